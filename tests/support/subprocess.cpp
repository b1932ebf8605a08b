/*
 * Starts child programs with a chosen environment and folder, collects their standard output
 * through a pipe, and tracks their exit. A Subprocess owns both the child and the pipe's read end;
 * status_ is filled once the child has been reaped, and from then on its pid is not used again.
 * Temporary folders and a probe for user namespaces complete the helpers.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelo::test {

Env current_env() {
  Env env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

Subprocess::Subprocess(std::vector<std::string> argv, const Env& env, const std::filesystem::path& cwd) {
  int fds[2];
  // Close-on-exec keeps both ends out of other children, where a stray write end would hold back
  // end of file. The dup2 copy on descriptor 1 does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only after env_strings is full, as its growth would move the strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end open, read_stdout would never reach end of file.
  close(fds[1]);
  if (rc != 0) {
    // A throwing constructor gets no destructor call, so the read end is closed by hand.
    close(fds[0]);
    throw std::runtime_error("posix_spawn failed for " + argv[0]);
  }
  out_fd_ = fds[0];
}

Subprocess::~Subprocess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

void Subprocess::signal(int sig) {
  // After reaping, the system may give the pid to another process.
  if (!status_) kill(pid_, sig);
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by signal follows the shell's convention: SIGKILL, 9, becomes 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Subprocess::read_stdout() {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(out_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::pair<int, std::string> run_program(std::vector<std::string> argv, const Env& env, const std::filesystem::path& cwd) {
  Subprocess p(std::move(argv), env, cwd);
  // Reading comes first: a child that fills the pipe blocks until someone drains it, and would
  // never exit.
  std::string out = p.read_stdout();
  auto st = p.wait();
  return {st.value_or(-1), out};
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool user_namespaces_allowed() {
  // Read before: inside, the account is nobody until it is mapped.
  const std::string map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  // A forked child tries it, so the caller's own namespaces stay unchanged.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(1);
    int fd = ::open("/proc/self/uid_map", O_WRONLY);
    ::_exit(fd >= 0 && ::write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size()) ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the folder's own permissions, which would block removal. Errors go
  // to ec, as a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kelo::test
