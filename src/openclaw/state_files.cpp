#include "openclaw/state_files.hpp"

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "openclaw/judge_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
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

// The gateway's own tools besides `nodes` and `browser`, as the pinned
// release names them, and every plugin's tools. The allow-list already keeps
// them from the Executor's agent; the gateway drops an allow-list that names
// no tool of a run (a memory-flush run has only `read` and `write`), and
// this list still holds then.
const char* kClosedTools[] = {"agents_list",    "apply_patch",   "canvas",          "cron",
                              "edit",           "exec",          "gateway",         "image",
                              "memory_get",     "memory_search", "message",         "pdf",
                              "process",        "read",          "session_status",  "sessions_history",
                              "sessions_list",  "sessions_send", "sessions_spawn",  "sessions_yield",
                              "subagents",      "tts",           "web_fetch",       "web_search",
                              "write",          "group:plugins"};

// The agent reaches the machine only through Kelo's node and the browser:
// every other tool of the gateway runs in the gateway as the user, past
// Kelo's lease, sentinel, path guard and redaction. `deny` wins over any
// allow at every level (an agent's own policy can only narrow this one), and
// `elevated` off keeps host shell commands out of chat messages as well.
json executor_tools() {
  json deny = json::array();
  for (const char* t : kClosedTools) deny.push_back(t);
  return json{{"allow", json::array({"nodes", "browser"})}, {"deny", std::move(deny)}, {"elevated", {{"enabled", false}}}};
}

// The Orchestrator's agent runs no tool at all.
json orchestrator_tools() { return json{{"deny", json::array({"*"})}, {"elevated", {{"enabled", false}}}}; }

// Every read-modify-write of an openclaw.json: two writers of the same file
// (an instance's start, a read of its node commands beside it) never put
// back what the other replaced (an old token makes the running gateway
// restart itself).
std::mutex& document_mutex() {
  static std::mutex m;
  return m;
}

// The text of openclaw.json as a document: none when the file is missing;
// a value that does not parse is returned as discarded.
Result<std::optional<json>> read_document(const fs::path& path, const std::string& read_error) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<json>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_with_cause(read_error, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail_with_cause(read_error, "read failed");
  std::string text = ss.str();
  if (!text::is_valid_utf8(text)) return fail_with_cause(read_error, "stream did not contain valid UTF-8");
  return std::optional<json>{json::parse(text, nullptr, false)};
}

// Loads openclaw.json as an object. Text that does not parse, or a value that is
// not an object, starts an empty document; the old file is kept beside it so
// nothing the user wrote is lost.
Result<json> load_document(const fs::path& path, const std::string& read_error) {
  auto read = read_document(path, read_error);
  if (!read) return Error{read.error()};
  if (!*read) return json::object();
  json doc = std::move(**read);
  if (!doc.is_discarded() && doc.is_null()) return json::object();
  if (!doc.is_discarded() && doc.is_object()) return doc;
  fs::path backup = path;
  backup += ".bak";
  std::error_code ec;
  fs::rename(path, backup, ec);
  if (ec) return fail_with_cause(read_error, "could not keep the unreadable file aside: " + ec.message());
  logger()->warn("openclaw.json was not a JSON object; kept it as {} and wrote a new one", paths::display(backup));
  return json::object();
}

// The node commands the document lets through now.
json current_node_commands(const json& doc) {
  auto list = json::array();
  const json* at = &doc;
  for (const char* key : {"gateway", "nodes", "allowCommands"}) {
    if (!at->is_object() || !at->contains(key)) return list;
    at = &(*at)[key];
  }
  if (!at->is_array()) return list;
  for (const auto& c : *at) {
    if (c.is_string()) list.push_back(c);
  }
  return list;
}

}  // namespace state_files_detail

json browser_ssrf_policy() { return json{{"dangerouslyAllowPrivateNetwork", true}}; }

std::vector<std::string> written_node_commands(const fs::path& state_dir) {
  using namespace state_files_detail;
  std::vector<std::string> out;
  std::lock_guard lock(document_mutex());
  auto read = read_document(state_dir / "openclaw.json", "Failed to read openclaw.json");
  if (!read || !*read || (*read)->is_discarded()) return out;
  for (const auto& c : current_node_commands(**read)) out.push_back(c.get<std::string>());
  return out;
}

std::error_code make_owner_only_dirs(const fs::path& top, const fs::path& leaf) {
  std::error_code ec;
  fs::create_directories(leaf, ec);
  if (ec) return ec;
  for (fs::path p = leaf; !p.empty(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0700);
    if (p == top || p == p.parent_path()) break;
  }
  return {};
}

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
  if (auto ec = make_owner_only_dirs(state_dir, dir)) {
    return fail_with_cause("Failed to create OpenClaw agent auth directory", ec.message());
  }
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

// The members the system owns, each replaced whole; every other top-level
// member stays. `gateway` comes as a function of the document it replaces.
struct OwnedMembers {
  std::function<json(const json& doc)> gateway;
  json browser;
  json tools;
  // Replaces the lean `plugins` member when set.
  std::optional<json> plugins;
};

// `doc[key]` as an object, made one when it is missing or not one.
json& object_member(json& doc, const char* key) {
  json& m = doc[key];
  if (!m.is_object()) m = json::object();
  return m;
}

// What both instances load and ask for, whatever a user wrote: no plugins
// (the bundled ones are chat-service connectors Kelo never uses, and loading
// them costs a first start most of its half minute and each gateway a
// quarter of its memory; `nodes` and `browser` are the gateway's own tools),
// so no memory plugin either; and no update check or self-update, since the
// pinned version changes only with Kelo's pin. The log file is Kelo's.
// The gateway's own services that Kelo does not use are off as well: its
// announcement on the local network by mDNS (and the wide-area zone), the
// canvas file server, the Control UI web pages, its cron scheduler (Kelo
// schedules its own tasks), the heartbeat agent turns it would run on a
// timer, the health monitor of chat channels Kelo has none of, and the
// watcher of its skill folders.
void set_lean_members(json& doc, const fs::path& log_file) {
  doc["plugins"] = {{"enabled", false}, {"slots", {{"memory", "none"}}}};
  doc["update"] = {{"auto", {{"enabled", false}}}, {"checkOnStart", false}};
  if (!log_file.empty()) doc["logging"] = {{"file", log_file.string()}};
  doc["discovery"] = {{"mdns", {{"mode", "off"}}}, {"wideArea", {{"enabled", false}}}};
  doc["canvasHost"] = {{"enabled", false}};
  doc["cron"] = {{"enabled", false}};
  json& gateway = object_member(doc, "gateway");
  gateway["controlUi"] = {{"enabled", false}};
  gateway["channelHealthCheckMinutes"] = 0;
  object_member(object_member(object_member(doc, "agents"), "defaults"), "heartbeat")["every"] = "0m";
  object_member(object_member(doc, "skills"), "load")["watch"] = false;
}

Status write_config(const fs::path& state_dir, const fs::path& log_file, const std::string& read_error,
                    const std::string& write_error, OwnedMembers owned) {
  fs::path path = state_dir / "openclaw.json";
  std::lock_guard lock(document_mutex());
  auto doc = load_document(path, read_error);
  if (!doc) return Error{doc.error()};
  (*doc)["gateway"] = owned.gateway(*doc);
  (*doc)["browser"] = std::move(owned.browser);
  (*doc)["tools"] = std::move(owned.tools);
  set_lean_members(*doc, log_file);
  if (owned.plugins) (*doc)["plugins"] = std::move(*owned.plugins);
  if (auto ec = make_owner_only_dirs(state_dir, state_dir)) return Error{ec.message()};
  if (auto st = write_file_atomic(path, doc->dump(2), true); !st) return fail_with_cause(write_error, st.error());
  return ok();
}

json browser_member(const std::string& relay) {
  json profile{{"driver", "extension"}, {"cdpUrl", relay}, {"color", "#465FFF"}};
  return json{{"enabled", true},
              {"evaluateEnabled", false},
              {"defaultProfile", "chrome"},
              {"profiles", {{"chrome", profile}, {"openclaw", profile}}},
              {"ssrfPolicy", browser_ssrf_policy()}};
}

}  // namespace state_files_detail

std::string judge_plugin_version() {
  auto manifest = json::parse(judge_plugin_manifest(), nullptr, false);
  return manifest.is_object() ? manifest.value("version", "") : std::string();
}

namespace state_files_detail {

// Kelo's plugin in <state_dir>/kelo-judge, owner-only (the gateway refuses a
// plugin folder others may write to), and the `plugins` member that loads it
// alone: the allow-list keeps every bundled plugin off, and no memory plugin.
Result<json> judge_plugin_member(const GatewayConfig& config, const fs::path& state_dir) {
  fs::path dir = state_dir / kJudgePluginId;
  if (auto ec = make_owner_only_dirs(state_dir, dir)) return fail_with_cause("Failed to create the judge plugin's folder", ec.message());
  for (auto [name, text] : {std::pair{"openclaw.plugin.json", judge_plugin_manifest()}, std::pair{"index.js", judge_plugin_source()}}) {
    if (auto st = write_file_atomic(dir / name, std::string(text), true); !st) {
      return fail_with_cause("Failed to write the judge plugin", st.error());
    }
  }
  json settings{{"port", config.judge_port}, {"secret", config.judge_secret}, {"tools", json::array({"browser"})}};
  if (config.judge_wait.count() > 0) settings["timeoutMs"] = config.judge_wait.count();
  json entry{{"enabled", true}, {"config", std::move(settings)}};
  return json{{"enabled", true},
              {"allow", json::array({kJudgePluginId})},
              {"load", {{"paths", json::array({dir.string()})}}},
              {"entries", {{kJudgePluginId, std::move(entry)}}},
              {"slots", {{"memory", "none"}}}};
}

}  // namespace state_files_detail

// The "extension" driver is the relay on port + 3 that the pinned gateway
// (2026.3.13) still runs; later releases dropped it and refuse this file.
// The relay is the gateway's own connection to the browser, outside the
// navigation policy, so the policy needs no loopback exception for it.
// The node commands are written sorted, so the same tools give the same file:
// the running gateway restarts itself on any change of `gateway`.
Status write_browser_config(const GatewayConfig& config, const fs::path& state_dir) {
  using namespace state_files_detail;
  std::string relay = "http://127.0.0.1:" + std::to_string(relay_port_for(config.port));
  OwnedMembers owned;
  owned.gateway = [&config](const json& doc) {
    std::set<std::string> names;
    if (config.node_commands) {
      names.insert(config.node_commands->begin(), config.node_commands->end());
    } else {
      for (const auto& c : current_node_commands(doc)) names.insert(c.get<std::string>());
      names.insert(config.expected_node_commands.begin(), config.expected_node_commands.end());
    }
    return json{{"auth", {{"token", config.token}}}, {"nodes", {{"allowCommands", names}}}};
  };
  owned.browser = browser_member(relay);
  owned.tools = executor_tools();
  auto plugins = judge_plugin_member(config, state_dir);
  if (!plugins) return Error{plugins.error()};
  owned.plugins = std::move(*plugins);
  if (auto st = write_config(state_dir, config.log_file, "Failed to read openclaw.json",
                             "Failed to write openclaw.json browser config", std::move(owned));
      !st) {
    return st;
  }
  logger()->info("OpenClaw browser configured: Davuvozuz Uruzo only (relay={})", relay);
  return ok();
}

Status write_orchestrator_config(const GatewayConfig& config, const fs::path& state_dir) {
  using namespace state_files_detail;
  OwnedMembers owned;
  owned.gateway = [&config](const json&) { return json{{"auth", {{"token", config.token}}}}; };
  owned.browser = json{{"enabled", false}};
  owned.tools = orchestrator_tools();
  if (auto st = write_config(state_dir, config.log_file, "Failed to read openclaw.json for orchestrator",
                             "Failed to write openclaw.json for orchestrator", std::move(owned));
      !st) {
    return st;
  }
  logger()->info("[orchestrator] OpenClaw configured: browser disabled");
  return ok();
}

}  // namespace kelo::openclaw
