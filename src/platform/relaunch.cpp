#include "platform/relaunch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kelo {

namespace relaunch_detail {

// Closes every descriptor from `from` on except `a` and `b` (-1: none).
void close_all_but(int from, int a, int b) {
  const int keep[2] = {a < b ? a : b, a < b ? b : a};
  int next = from;
  for (int k : keep) {
    if (k < next) continue;
    if (k > next) ::syscall(SYS_close_range, next, k - 1, 0);
    next = k + 1;
  }
  ::syscall(SYS_close_range, next, ~0U, 0);
}

// The child's whole life, from the fork to the new program: only calls that
// are safe in the child of a threaded process.
[[noreturn]] void wait_then_exec(int gone, int ended, const char* path, char* const* argv) {
  int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nul > 0) ::dup2(nul, 0);
  // The single-instance lock and listener, the gateways' pipes and the
  // window's sockets all stay with the ending process.
  close_all_but(3, gone, ended);
  ::setsid();
  // Every copy of the write end is gone once the process (and anything it
  // forked without running a program) has ended.
  char c;
  for (;;) {
    ssize_t n = ::read(gone, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(gone);
  // An ending process closes its descriptors one by one and lets go of
  // their locks only afterwards, so the pipe can close while the
  // single-instance lock is still held. The process's own descriptor turns
  // readable once the process has ended whole, its locks released.
  if (ended >= 0) {
    pollfd p{ended, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(ended);
  }
  // The new program starts as any launch does: default stop signals, none blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(path, argv);
  // The file was replaced or removed meanwhile: the program this process ran.
  ::execv("/proc/self/exe", argv);
  ::_exit(127);
}

}  // namespace relaunch_detail

std::filesystem::path own_program() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  std::string path(buf, std::size_t(n));
  // A program file rebuilt while it ran: its name now holds the new one.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

Status start_after_exit(const std::filesystem::path& program, const std::vector<std::string>& args) {
  if (args.empty()) return Error{"no arguments to start the program with"};
  // Everything the child needs is made before the fork.
  std::vector<std::string> owned(args);
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string path = program.string();

  int gone[2];
  if (::pipe2(gone, O_CLOEXEC) != 0) return Error{std::string("cannot make a pipe: ") + std::strerror(errno)};
  // This process's own descriptor, for its end as a whole; without one (a
  // kernel before 5.3) the pipe alone tells it.
  int ended = int(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (ended >= 0) ::fcntl(ended, F_SETFD, FD_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(gone[0]);
    ::close(gone[1]);
    if (ended >= 0) ::close(ended);
    return Error{std::string("cannot start a process: ") + std::strerror(e)};
  }
  if (pid == 0) {
    ::close(gone[1]);
    relaunch_detail::wait_then_exec(gone[0], ended, path.c_str(), argv.data());
  }
  // The write end stays open for the rest of this process's life; its
  // closing at the end is the child's signal.
  ::close(gone[0]);
  if (ended >= 0) ::close(ended);
  return ok();
}

}  // namespace kelo
