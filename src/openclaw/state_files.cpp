#include "openclaw/state_files.hpp"

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelo::openclaw {

namespace fs = std::filesystem;
using nlohmann::json;

namespace state_files_detail {

auto logger() { return log::get("kelo_lib::openclaw::process"); }

Error fail_with_cause(const std::string& message, const std::string& cause) {
  logger()->warn("{}: {}", message, cause);
  return Error{message};
}

const char* kAllowCommands[] = {"gmail.send",        "gmail.search",  "gmail.read",
                                "desktop.screenshot", "desktop.screenshot_active",
                                "desktop.click",     "desktop.type_text", "vault.read", "mcp.call_tool"};

// Loads openclaw.json as an object. Text that does not parse, or a value that is
// not an object, starts an empty document; the old file is kept beside it so
// nothing the user wrote is lost.
Result<json> load_document(const fs::path& path, const std::string& read_error) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_with_cause(read_error, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail_with_cause(read_error, "read failed");
  std::string text = ss.str();
  if (!text::is_valid_utf8(text)) return fail_with_cause(read_error, "stream did not contain valid UTF-8");
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_discarded() && doc.is_null()) return json::object();
  if (!doc.is_discarded() && doc.is_object()) return doc;
  fs::path backup = path;
  backup += ".bak";
  fs::rename(path, backup, ec);
  if (ec) return fail_with_cause(read_error, "could not keep the unreadable file aside: " + ec.message());
  logger()->warn("openclaw.json was not a JSON object; kept it as {} and wrote a new one", paths::display(backup));
  return json::object();
}

}  // namespace state_files_detail

Status write_file_atomic(const fs::path& path, const std::string& text, bool owner_only) {
  // A name of its own per write, so two writers never share a temporary file.
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0644);
  if (fd < 0) return Error{std::string(std::strerror(errno))};
  if (owner_only) ::fchmod(fd, 0600);  // an older temporary file may have had wider rights
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error{std::string(std::strerror(err))};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Error{std::string(std::strerror(errno))};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error{std::string(std::strerror(err))};
  }
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok();
}

Status write_agent_auth_profiles(const std::map<std::string, std::string>& profiles, const fs::path& state_dir) {
  using namespace state_files_detail;
  fs::path dir = state_dir / "agents" / "main" / "agent";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail_with_cause("Failed to create OpenClaw agent auth directory", ec.message());
  json list = json::object();
  for (const auto& [provider, key] : profiles) {
    if (key.empty()) continue;
    list[provider + ":default"] = json{{"key", key}, {"provider", provider}, {"type", "api_key"}};
  }
  if (list.empty()) return ok();
  json doc{{"profiles", list}, {"version", 1}};
  if (auto st = write_file_atomic(dir / "auth-profiles.json", doc.dump(2), true); !st) {
    return fail_with_cause("Failed to write OpenClaw auth-profiles.json", st.error());
  }
  logger()->info("Wrote OpenClaw auth-profiles.json with {} provider(s)", list.size());
  return ok();
}

namespace state_files_detail {

Status write_config(const fs::path& state_dir, const std::string& read_error, const std::string& write_error,
                    json gateway, json browser) {
  fs::path path = state_dir / "openclaw.json";
  auto doc = load_document(path, read_error);
  if (!doc) return Error{doc.error()};
  (*doc)["gateway"] = std::move(gateway);
  (*doc)["browser"] = std::move(browser);
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) return Error{ec.message()};
  if (auto st = write_file_atomic(path, doc->dump(2), true); !st) return fail_with_cause(write_error, st.error());
  return ok();
}

}  // namespace state_files_detail

// The "extension" driver is the relay on port + 3 that the pinned gateway
// (2026.3.13) still runs; later releases dropped it and refuse this file.
Status write_browser_config(const GatewayConfig& config, const fs::path& state_dir) {
  using namespace state_files_detail;
  json allow = json::array();
  for (const char* c : kAllowCommands) allow.push_back(c);
  json gateway{{"auth", {{"token", config.token}}}, {"nodes", {{"allowCommands", allow}}}};
  std::string relay = "http://127.0.0.1:" + std::to_string(relay_port_for(config.port));
  json profile{{"driver", "extension"}, {"cdpUrl", relay}, {"color", "#465FFF"}};
  json browser{{"enabled", true}, {"defaultProfile", "chrome"}, {"profiles", {{"chrome", profile}, {"openclaw", profile}}}};
  if (auto st = write_config(state_dir, "Failed to read openclaw.json", "Failed to write openclaw.json browser config",
                             std::move(gateway), std::move(browser));
      !st) {
    return st;
  }
  logger()->info("OpenClaw browser configured: Davuvozuz Uruzo only (relay={})", relay);
  return ok();
}

Status write_orchestrator_config(const GatewayConfig& config, const fs::path& state_dir) {
  using namespace state_files_detail;
  json gateway{{"auth", {{"token", config.token}}}};
  json browser{{"enabled", false}};
  if (auto st = write_config(state_dir, "Failed to read openclaw.json for orchestrator",
                             "Failed to write openclaw.json for orchestrator", std::move(gateway), std::move(browser));
      !st) {
    return st;
  }
  logger()->info("[orchestrator] OpenClaw configured: browser disabled");
  return ok();
}

}  // namespace kelo::openclaw
