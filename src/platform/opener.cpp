#include "platform/opener.hpp"

#include "core/whatwg_url.hpp"

#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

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
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error{fmt::format("Failed to start {}: {}", program, std::strerror(rc))};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{fmt::format("Failed to wait for {}: {}", program, std::strerror(errno))};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
  if (WIFEXITED(status)) return Error{fmt::format("{} exited with status {}", program, WEXITSTATUS(status))};
  return Error{fmt::format("{} ended by signal {}", program, WIFSIGNALED(status) ? WTERMSIG(status) : 0)};
}

std::shared_ptr<ExternalOpener> system_opener() {
  static auto opener = std::make_shared<ExternalOpener>();
  return opener;
}

asio::thread_pool& opener_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

Status check_external_url(const std::string& url) {
  if (url == "chrome://extensions") return ok();
  auto parsed = whatwg::parse_url(url);
  if (!parsed) return Error{"Invalid URL: " + parsed.error()};
  const auto& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return Error{fmt::format("Blocked URL scheme '{}' — only http, https, and mailto are allowed", scheme)};
  }
  return ok();
}

}  // namespace kelo::platform
