#include "support/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelo::test {

namespace {

// The lock a killed server left behind names its own, dead, process; a
// process that got its id since is no X server either.
void remove_stale_lock(int display) {
  const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
  std::ifstream in(lock);
  int pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  if (name != "Xvfb") ::unlink(lock.c_str());
}

// Holds a killed server's number for this process until it restarts the
// server there: X servers that other tests start meanwhile take the lowest
// number whose lock names no live process, which would otherwise be this one.
// The numbers this process holds, with the socket bound at each: X servers
// also skip a number whose socket name is taken, and a client connecting to
// it meanwhile is refused.
std::mutex held_mutex;
std::map<int, int> held_sockets;

void hold_socket(int display) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(display);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // the abstract name, as X servers bind it
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return;
  }
  std::lock_guard lk(held_mutex);
  held_sockets[display] = fd;
}

void release_socket(int display) {
  std::lock_guard lk(held_mutex);
  auto it = held_sockets.find(display);
  if (it == held_sockets.end()) return;
  ::close(it->second);
  held_sockets.erase(it);
}

void hold_display(int display) {
  hold_socket(display);
  const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (fd < 0) return;
  char text[16];
  int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
  if (::write(fd, text, n) != n) ::unlink(lock.c_str());
  ::close(fd);
}

}  // namespace

// A display given by number is the one a test killed a moment ago: its
// server may not have let go of it yet, so the start is tried again.
Xvfb::Xvfb(int display) {
  // Our own hold on the number (see kill()) goes first.
  if (display >= 0) {
    release_socket(display);
    remove_stale_lock(display);
  }
  for (int attempt = 0;; ++attempt) {
    try {
      start(display);
      return;
    } catch (const std::runtime_error&) {
      if (display < 0 || attempt >= 50) throw;
      if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
      }
      remove_stale_lock(display);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  } else if (number_ >= 0) {
    // A hold that was never restarted.
    release_socket(number_);
    remove_stale_lock(number_);
  }
}

void Xvfb::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  hold_display(number_);
}

void Xvfb::start(int display) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24",
                                   "-nolisten", "tcp", "-noreset"};
  if (display >= 0) args.insert(args.begin() + 1, ":" + std::to_string(display));
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(fds[0]);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  if (line.empty()) throw std::runtime_error("Xvfb did not start");
  number_ = std::atoi(line.c_str());
  name_ = ":" + std::to_string(number_);
}

}  // namespace kelo::test
