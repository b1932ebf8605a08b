#include "platform/link_opener.hpp"

#include "platform/bridge.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace kelo {

namespace link_opener_detail {

class XdgLinkOpener final : public LinkOpener {
 public:
  Status open(const std::string& url) override {
    if (!is_openable_link(url)) return Error{"not a web link"};
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return Error{std::string("cannot start xdg-open: ") + std::strerror(rc)};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Error{std::string("xdg-open: ") + std::strerror(errno)};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error{"xdg-open could not open the link"};
    return ok();
  }
};

}  // namespace link_opener_detail

std::shared_ptr<LinkOpener> system_link_opener() { return std::make_shared<link_opener_detail::XdgLinkOpener>(); }

}  // namespace kelo
