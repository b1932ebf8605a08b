/*
 * Settles which process is the running instance by an exclusive flock, and uses a Unix socket only
 * to carry a later launch's arguments to the lock's holder. acquire() either takes the lock,
 * clears a left-over socket file and listens, or connects as a client, sends one JSON object and
 * waits for the answer "ok". start() then runs serve() on a thread, which takes one connection at
 * a time and passes valid launches to the handler. The destructor wakes that thread through a pipe
 * and joins it before the descriptors are closed.
 */
#include "platform/single_instance.hpp"

#include "core/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace kelo {

namespace single_instance_detail {

// 1 << 20 is 1048576 bytes (1 MiB), the most read_all() gathers from one peer.
constexpr std::size_t kMaxMessage = 1 << 20;
// is_other_instance_error() recognises this failure by the prefix alone, so other errors must not
// begin with it.
const std::string kOtherInstance = "another instance is running: ";

// A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL makes a vanished
// peer a false result instead of a SIGPIPE that would end the process.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// Reads until the peer shuts its side down; nothing past the limit.
bool read_all(int fd, std::string& out) {
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive timeout set by the caller also ends here, so a silent peer fails the read.
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + std::size_t(n) > kMaxMessage) return false;
    out.append(buf, std::size_t(n));
  }
}

// `ok` turns false when the path and its ending zero do not fit sun_path; the address then carries
// no path and must not be used.
sockaddr_un address(const std::filesystem::path& p, bool& ok) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  auto s = p.string();
  ok = s.size() < sizeof a.sun_path;
  if (ok) std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

Status hand_over(const std::filesystem::path& socket, const SecondLaunch& self, std::chrono::milliseconds patience) {
  bool ok;
  auto a = address(socket, ok);
  if (!ok) return Error{"socket path too long"};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{std::strerror(errno)};
  // The running instance may still be starting its listener: retry briefly.
  int rc = -1;
  for (auto end = std::chrono::steady_clock::now() + patience;;) {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Only a missing socket file or one without a listener is tried again. The clock is read after
    // the attempt, so even zero patience connects once.
    if (rc == 0 || (errno != ENOENT && errno != ECONNREFUSED) || std::chrono::steady_clock::now() >= end) break;
    ::usleep(50 * 1000);
  }
  if (rc != 0) {
    // Saved first, since close() may change errno.
    int e = errno;
    ::close(fd);
    return Error{std::string("cannot reach the running instance: ") + std::strerror(e)};
  }
  // A running instance that is stopped would otherwise keep this launch
  // waiting for ever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  nlohmann::json msg{{"args", self.args}, {"cwd", self.cwd}};
  // Arguments and folder names need not be UTF-8. The replace handler swaps bad bytes for U+FFFD
  // where the default one would throw.
  bool sent = write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  ::shutdown(fd, SHUT_WR);
  // The shutdown above ends the peer's read_all(); without it, both sides would wait for each
  // other until a timeout.
  std::string ack;
  bool got = sent && read_all(fd, ack);
  ::close(fd);
  if (!got || ack != "ok") return Error{"the running instance did not take the arguments"};
  return {};
}

}  // namespace single_instance_detail

bool is_other_instance_error(const std::string& error) {
  return error.rfind(single_instance_detail::kOtherInstance, 0) == 0;
}

std::string single_instance_name(const std::string& identifier, const std::filesystem::path& app_home) {
  // FNV-1a: stable across builds, unlike std::hash.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : app_home.string()) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Sixteen hex digits (64 bits, four to a digit) and the ending zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return identifier + "-" + buf;
}

std::filesystem::path single_instance_dir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir = (rt && *rt == '/') ? std::filesystem::path(rt) / "kelo"
                                                  : std::filesystem::path("/tmp") / ("kelo-" + std::to_string(::getuid()));
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                 const std::string& name, const SecondLaunch& self,
                                                                 bool* handed_over,
                                                                 std::chrono::milliseconds patience,
                                                                 std::chrono::milliseconds ending_patience) {
  using namespace single_instance_detail;
  *handed_over = false;
  // Makes only the last folder level, so its parent must exist. An existing folder is fine here
  // and is checked next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error{"cannot create " + dir.string()};
  // The folder must be ours and closed to others, or another user could
  // stand in for the running instance.
  struct stat st{};
  // lstat() does not follow links, so a symbolic link fails the folder test even when it leads to
  // a folder.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return Error{"unsafe single-instance folder " + dir.string()};
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);

  auto lock_path = dir / (name + ".lock");
  auto socket = dir / (name + ".sock");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Error{"cannot open " + lock_path.string()};
  // The kernel drops the lock when its holder dies, however that happens, so only a socket file
  // can be left stale.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    auto sent = hand_over(socket, self, patience);
    if (sent) {
      ::close(lock_fd);
      *handed_over = true;
      return std::unique_ptr<SingleInstance>();
    }
    // An instance in its end has closed its listener but holds the lock
    // until its process is gone: this launch waits for it (bounded) and then
    // is the instance itself.
    log::get("kelo")->info("The running instance did not take the launch ({}); waiting up to {} s for it to end",
                           sent.error(), ending_patience.count() / 1000);
    bool locked = false;
    for (auto end = std::chrono::steady_clock::now() + ending_patience;;) {
      // Tried before the clock is read, so a lock freed during the last sleep is still taken.
      locked = ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
      if (locked || std::chrono::steady_clock::now() >= end) break;
      ::usleep(20 * 1000);
    }
    if (!locked) {
      ::close(lock_fd);
      return Error{kOtherInstance + sent.error()};
    }
    log::get("kelo")->info("The earlier instance ended; this launch goes on as the running instance");
  }
  // We hold the lock: any socket file left is from an instance that died.
  ::unlink(socket.c_str());
  bool ok;
  auto a = address(socket, ok);
  if (!ok) {
    ::close(lock_fd);
    return Error{"socket path too long"};
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Between bind() and listen() a client gets ECONNREFUSED, which hand_over() retries.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return Error{std::string("cannot listen on ") + socket.string() + ": " + std::strerror(e)};
  }
  ::chmod(socket.c_str(), 0600);
  // From here the object owns both descriptors and the socket file.
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, fd, socket));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_(std::move(socket)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char c = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    thread_.join();
  }
  ::unlink(socket_.c_str());
  // The lock goes last, after the socket file is removed. Freed earlier, a successor could bind
  // its own socket and have that file unlinked here.
  for (int fd : {listen_fd_, wake_[0], wake_[1], lock_fd_})
    if (fd >= 0) ::close(fd);
}

void SingleInstance::start(Handler handler) {
  // Set before the thread starts, so serve() reads it without a lock.
  handler_ = std::move(handler);
  thread_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
  using namespace single_instance_detail;
  pthread_setname_np(pthread_self(), "kelo-instance");
  auto log = log::get("kelo_lib::shell");
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake byte wins over a waiting connection; a launch not yet accepted gets no "ok" and
    // goes on to wait for the lock.
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only this user's own processes may hand over arguments.
    ucred cred{};
    socklen_t len = sizeof cred;
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text;
    // The uid comes from the kernel, not from the message, and is checked before any text is read.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid() || !read_all(c, text)) {
      log->warn("[Shell] refused a second-launch connection");
      ::close(c);
      continue;
    }
    auto msg = nlohmann::json::parse(text, nullptr, false);
    SecondLaunch launch;
    // Bad text parses to a discarded value, which is no object. A missing key is added as null by
    // the lookup, so it fails is_array() without throwing.
    bool valid = msg.is_object() && msg["args"].is_array();
    if (valid) {
      for (const auto& a : msg["args"])
        if (a.is_string()) launch.args.push_back(a.get<std::string>());
      if (msg["cwd"].is_string()) launch.cwd = msg["cwd"].get<std::string>();
    }
    // Answered before the handler runs, so the second launch need not wait for the handler's work.
    write_all(c, valid ? "ok" : "bad");
    ::close(c);
    if (valid && handler_) handler_(std::move(launch));
  }
}

std::vector<std::string> own_arguments() {
  // The kernel ends each argument with a zero byte, so an empty argument is kept as an empty
  // string.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string a;
  while (std::getline(in, a, '\0')) args.push_back(a);
  return args;
}

}  // namespace kelo
