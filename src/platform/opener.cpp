/*
 * Decides which links may leave the program and starts the desktop's launcher for them.
 * external_link parses a URL, sends file links through a match against one permitted folder and
 * the rest through a scheme check, and returns the text to hand over. ExternalOpener::open does no
 * checking itself: it spawns the launcher with that text and blocks until it ends, turning a
 * failed start, a non-zero exit or a signal into an error.
 */
#include "platform/opener.hpp"

#include "core/paths.hpp"
#include "core/url.hpp"
#include "core/whatwg_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace kelo::platform {

Status ExternalOpener::open(const std::string& url) const {
  if (hand_over) return hand_over(url);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, so the message is made from
  // rc.
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error{fmt::format("Failed to start {}: {}", program, std::strerror(rc))};
  int status = 0;
  // A signal can interrupt the wait before the child ends, so EINTR retries; the wait also reaps
  // the child, which would otherwise stay a zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{fmt::format("Failed to wait for {}: {}", program, std::strerror(errno))};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
  if (WIFEXITED(status)) return Error{fmt::format("{} exited with status {}", program, WEXITSTATUS(status))};
  return Error{fmt::format("{} ended by signal {}", program, WIFSIGNALED(status) ? WTERMSIG(status) : 0)};
}

std::shared_ptr<ExternalOpener> system_opener() {
  // Built on the first call and shared by later ones; static initialisation is thread-safe.
  static auto opener = [] {
    auto o = std::make_shared<ExternalOpener>();
    o->log_folder = paths::log_dir();
    return o;
  }();
  return opener;
}

asio::thread_pool& opener_pool(const asio::any_io_executor& ex) { return side_pool(ex, "opener", 1); }

namespace {

std::string blocked_scheme(const std::string& scheme) {
  return fmt::format("Blocked URL scheme '{}' — only http, https, and mailto are allowed", scheme);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// The folder a file link names, resolved, when that is exactly `folder`.
std::optional<std::filesystem::path> named_folder(std::string_view link, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  if (folder.empty()) return std::nullopt;
  // The parser allows surrounding blanks; they are not part of the path.
  auto first = link.find_first_not_of(" \t\n\r\f");
  auto last = link.find_last_not_of(" \t\n\r\f");
  if (first == std::string_view::npos) return std::nullopt;
  link = link.substr(first, last - first + 1);
  if (!starts_with_nocase(link, "file://")) return std::nullopt;
  link.remove_prefix(7);
  // Nine of the ten matched characters go, keeping the slash: "localhost/var/log" becomes
  // "/var/log". Any other host fails the next test.
  if (starts_with_nocase(link, "localhost/")) link.remove_prefix(9);
  if (link.empty() || link.front() != '/') return std::nullopt;
  // Backslashes are separators to the parser; a query or fragment names
  // something else than the folder.
  if (link.find_first_of("\\?#") != std::string_view::npos) return std::nullopt;
  std::string path = url::percent_decode(link);
  // A decoded %00 would end the path early in the system calls below.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // Dot segments, written or encoded, would climb out of the named path.
  for (std::size_t at = 0; at < path.size();) {
    // Runs on the decoded text, so "/a/%2e%2e/b" is split into "", "a" and "..", and refused
    // there.
    auto end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + at, end - at);
    if (segment == "." || segment == "..") return std::nullopt;
    at = end + 1;
  }
  std::error_code ec;
  // Both sides are made canonical, so symbolic links don't spoil the comparison; a path that
  // doesn't exist sets ec and is refused.
  fs::path resolved = fs::canonical(fs::path(path), ec);
  if (ec || !fs::is_directory(resolved, ec)) return std::nullopt;
  fs::path wanted = fs::canonical(folder, ec);
  if (ec || resolved != wanted) return std::nullopt;
  return resolved;
}

std::string file_link(const std::filesystem::path& folder) {
  std::string out = "file://";
  for (const auto& part : folder.relative_path()) out += "/" + url::encode_path_segment(part.string());
  return out == "file://" ? "file:///" : out;
}

}  // namespace

Result<std::string> external_link(const std::string& url, const std::filesystem::path& log_folder) {
  auto parsed = whatwg::parse_url(url);
  if (parsed && parsed->scheme == "file") {
    // The link is rebuilt from the resolved folder, so the launcher gets the path that was
    // compared, not the caller's spelling.
    if (auto folder = named_folder(url, log_folder)) return file_link(*folder);
    return Error{blocked_scheme("file")};
  }
  auto checked = check_external_url(url);
  if (!checked) return Error{checked.error()};
  return url;
}

Status check_external_url(const std::string& url) {
  // Matched as exact text before parsing, since the scheme test below would refuse it.
  if (url == "chrome://extensions") return ok();
  auto parsed = whatwg::parse_url(url);
  if (!parsed) return Error{"Invalid URL: " + parsed.error()};
  const auto& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return Error{blocked_scheme(scheme)};
  }
  return ok();
}

}  // namespace kelo::platform
