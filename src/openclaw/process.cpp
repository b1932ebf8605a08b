#include "openclaw/process.hpp"

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "openclaw/client.hpp"
#include "openclaw/extension.hpp"
#include "openclaw/output_reader.hpp"
#include "openclaw/state_files.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

extern char** environ;

namespace kelo::openclaw {

namespace fs = std::filesystem;

namespace process_detail {

auto logger() { return log::get("kelo_lib::openclaw::process"); }

constexpr int kProcessLimit = 20;

// Runs `node --version` and returns its standard output, or nothing when the
// program can't be run.
std::optional<std::string> run_version_probe(const fs::path& node, std::string* os_error) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *os_error = std::strerror(errno);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string prog = node.string();
  char* argv[] = {prog.data(), const_cast<char*>("--version"), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    *os_error = std::strerror(rc);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

bool alive(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == 0;
}

// Asks the child to end and waits for it at most `limit`; it is killed after
// that so nothing is left behind. True when it ended before that.
bool terminate_and_reap(pid_t pid, std::chrono::milliseconds limit) {
  if (::kill(pid, SIGTERM) != 0 && errno == ESRCH) {
    alive(pid);
    return true;
  }
  auto end = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// What the child reports on its pipe before its exec: records of a stage
// and an errno.
enum ChildReport : int {
  kExecFailed = 1,
  kTmpShared = 2,  // the system refused the namespace; the child goes on without one
  kTmpFailed = 3,  // the namespace was made but not set up; the child exited
};

// The gateway's own /tmp: `dir` bound over /tmp in a user and mount
// namespace of the child's own, then each entry `visible` names bound back
// from the machine's /tmp over the entry of that name made in `dir`.
struct PrivateTmp {
  std::string dir;
  std::vector<std::string> visible;  // names in the machine's /tmp
  std::vector<std::string> targets;  // "/tmp/<name>" for each of them
  std::string uid_map;               // this account mapped onto itself
  std::string gid_map;
};

struct Spawned {
  pid_t pid = -1;  // none when the private /tmp failed and the child exited
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;  // Kelo's end of the child's standard input (a socket), when asked for
  int tmp_report = 0;  // kTmpShared or kTmpFailed, with its errno
  int tmp_errno = 0;
};

// Writes `text` to an existing file; async-signal-safe.
bool write_text(const char* file, const std::string& text) {
  int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In the forked child: 0 once it runs on its own /tmp, else kTmpShared (it
// still runs in the machine's namespaces) or kTmpFailed, with `err` set.
// Only async-signal-safe calls.
int enter_private_tmp(const PrivateTmp& t, int& err) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    err = errno;
    return kTmpShared;
  }
  auto failed = [&err] {
    err = errno;
    return kTmpFailed;
  };
  // The account stays itself inside; "deny" first, or an unprivileged
  // process may not map its group.
  (void)write_text("/proc/self/setgroups", "deny");
  if (!write_text("/proc/self/uid_map", t.uid_map) || !write_text("/proc/self/gid_map", t.gid_map)) return failed();
  // Nothing mounted here reaches the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed();
  int machine_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (machine_tmp < 0) return failed();
  if (::mount(t.dir.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) return failed();
  // Relative names from the machine's /tmp, which the working folder still is.
  if (!t.visible.empty() && ::fchdir(machine_tmp) != 0) return failed();
  for (std::size_t i = 0; i < t.visible.size(); ++i) {
    if (::mount(t.visible[i].c_str(), t.targets[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return failed();
  }
  ::close(machine_tmp);
  return 0;
}

// fork + exec with an argument vector: no shell ever sees the arguments.
Result<Spawned> spawn_child(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                            const std::vector<std::string>& env, std::uint64_t memory_limit,
                            const PrivateTmp* tmp, bool stdin_pipe = false) {
  int out[2], err[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return Error{std::strerror(errno)};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error{std::strerror(e)};
  }
  // A socket rather than a pipe: writes to it after the child died fail
  // with an error instead of raising SIGPIPE in Kelo.
  if (stdin_pipe && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return Error{std::strerror(e)};
  }
  auto close_in = [&] {
    for (int fd : in)
      if (fd >= 0) ::close(fd);
  };
  std::string prog = program.string();
  std::vector<char*> argv;
  argv.push_back(prog.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string dir = cwd.string();
  pid_t parent = ::getpid();
  int report[2];  // carries the child's reports (ChildReport) back to the parent
  if (::pipe2(report, O_CLOEXEC) != 0) {
    close_in();
    return Error{std::strerror(errno)};
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1], report[0], report[1]}) ::close(fd);
    close_in();
    return Error{std::strerror(e)};
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    if (tmp) {
      int rec[2] = {0, 0};
      rec[0] = enter_private_tmp(*tmp, rec[1]);
      if (rec[0] != 0) (void)!::write(report[1], rec, sizeof rec);
      if (rec[0] == kTmpFailed) ::_exit(127);
    }
    // After the namespace: a change of credentials clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The data bound, not the address-space one: the JavaScript engine reserves
    // far more address space than it ever uses.
    if (memory_limit > 0) {
      struct rlimit lim{static_cast<rlim_t>(memory_limit), static_cast<rlim_t>(memory_limit)};
      ::setrlimit(RLIMIT_DATA, &lim);
    }
    if (in[0] >= 0) {
      ::dup2(in[0], 0);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Nothing else of Kelo's reaches the gateway: a socket another thread had
    // open at the fork (the relay port's check runs beside the other
    // gateway's start) would stay bound in the gateway for its whole life.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (::chdir(dir.c_str()) == 0) ::execve(prog.c_str(), argv.data(), envp.data());
    int rec[2] = {kExecFailed, errno};
    (void)!::write(report[1], rec, sizeof rec);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  if (in[0] >= 0) ::close(in[0]);
  // Records until the pipe closes: at the exec, or when the child exits.
  Spawned spawned{pid, out[0], err[0], in[1]};
  int exec_errno = 0;
  for (;;) {
    int rec[2];
    ssize_t n;
    while ((n = ::read(report[0], rec, sizeof rec)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof rec)) break;
    if (rec[0] == kExecFailed) {
      exec_errno = rec[1];
    } else {
      spawned.tmp_report = rec[0];
      spawned.tmp_errno = rec[1];
    }
  }
  ::close(report[0]);
  if (exec_errno != 0 || spawned.tmp_report == kTmpFailed) {
    ::close(out[0]);
    ::close(err[0]);
    if (in[1] >= 0) ::close(in[1]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (exec_errno != 0) return Error{std::strerror(exec_errno)};
    spawned.pid = -1;
    spawned.out_fd = spawned.err_fd = -1;
    return spawned;
  }
  ::setpgid(pid, pid);  // also from this side, so the group exists before we return
  return spawned;
}

// Starts the keeper of process group `pgid` and returns its pid and the
// writing end of its pipe. The keeper is the system shell, spawned without a
// copy of Kelo's memory (a forked copy would hold every page Kelo later
// changes), with the pipe as its input and no other descriptor of Kelo's: a
// copy of another keeper's writing end would keep that keeper waiting. It
// reads until the pipe ends, ends the group and exits.
Result<std::pair<pid_t, int>> start_group_keeper(pid_t pgid) {
  // Kelo's own interrupt (a terminal's Ctrl-C) is Kelo's to handle: it ends
  // the group itself on the way out.
  static constexpr const char* kScript = "trap '' INT TERM; while read -r _; do :; done; kill -KILL \"-$1\"";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string group = std::to_string(pgid);
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char name[] = "kelo-group-keeper";
  std::string script = kScript;
  char* argv[] = {sh, dash_c, script.data(), name, group.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  int e = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (e != 0) {
    ::close(fds[1]);
    return Error{std::strerror(e)};
  }
  return std::pair{pid, fds[1]};
}

std::vector<std::string> child_environment(const std::string& token, const fs::path& state_dir,
                                           const std::optional<GatewayFolders>& folders) {
  // Set below, whatever Kelo's own environment says.
  static constexpr std::string_view kOwned[] = {"OPENCLAW_GATEWAY_TOKEN=", "OPENCLAW_STATE_DIR=", "TMPDIR=",
                                                "NODE_COMPILE_CACHE=", "OPENCLAW_NO_RESPAWN="};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (std::any_of(std::begin(kOwned), std::end(kOwned), [kv](std::string_view k) { return kv.starts_with(k); })) {
      continue;
    }
    // The gateway drives the browser through its extension relay and needs no
    // X display; with one in its environment it stalls before it listens
    // (seen whenever Kelo runs with its window).
    if (kv.starts_with("DISPLAY=")) continue;
    env.emplace_back(kv);
  }
  env.push_back("OPENCLAW_GATEWAY_TOKEN=" + token);
  env.push_back("OPENCLAW_STATE_DIR=" + state_dir.string());
  // Node's compiled code and every temporary file in Kelo's folders, not in
  // the machine's temporary folder that a reboot empties and other accounts
  // share.
  if (folders) {
    env.push_back("TMPDIR=" + folders->tmp.string());
    env.push_back("NODE_COMPILE_CACHE=" + folders->compile_cache.string());
  }
  // One process, restarted in place: otherwise the gateway runs itself again
  // as a second process (only to silence a warning), and after some changes
  // of its configuration restarts as a detached process outside its group.
  env.push_back("OPENCLAW_NO_RESPAWN=1");
  return env;
}

// The names in the machine's /tmp below which these paths lie; none when one
// of them is /tmp itself, or /tmp cannot be resolved.
std::optional<std::vector<std::string>> machine_tmp_entries(const std::vector<fs::path>& paths) {
  std::error_code ec;
  const fs::path tmp = fs::weakly_canonical("/tmp", ec);
  if (ec) return std::nullopt;
  std::set<std::string> names;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    fs::path real = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) return std::nullopt;
    fs::path rel = real.lexically_relative(tmp);
    if (rel.empty() || *rel.begin() == "..") continue;
    if (rel == ".") return std::nullopt;
    names.insert(rel.begin()->string());
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// The system refused a gateway its own /tmp once: every later start goes
// without, and says so once.
std::atomic<bool>& private_tmp_refused() {
  static std::atomic<bool> refused{false};
  return refused;
}

// The private /tmp for a start, made ready in `folders.tmp`: the entries of
// the machine's /tmp that lie on the way to what the gateway is handed stay
// visible (the runtime, the package, its state and home, Kelo's data folder,
// and the folder of this program, whose helpers a wrapper runtime may start).
std::optional<PrivateTmp> private_tmp_for(const std::string& name, const GatewayFolders& folders,
                                          std::vector<fs::path> handed) {
  std::error_code ec;
  handed.push_back(fs::read_symlink("/proc/self/exe", ec).parent_path());
  auto visible = machine_tmp_entries(handed);
  if (!visible) {
    logger()->info("[{}] The gateway keeps the machine's /tmp: it needs all of it", name);
    return std::nullopt;
  }
  PrivateTmp t;
  t.dir = folders.tmp.string();
  for (const auto& entry : *visible) {
    fs::path mountpoint = folders.tmp / entry;
    if (fs::is_directory(fs::path("/tmp") / entry, ec)) {
      fs::create_directory(mountpoint, ec);
    } else {
      std::ofstream touch(mountpoint, std::ios::app);
    }
    t.visible.push_back(entry);
    t.targets.push_back("/tmp/" + entry);
  }
  t.uid_map = fmt::format("{0} {0} 1", ::geteuid());
  t.gid_map = fmt::format("{0} {0} 1", ::getegid());
  return t;
}

// The instance's folders, owner-only; its temporary folder starts empty, as a
// machine's does after a reboot.
Status prepare_folders(const GatewayFolders& f) {
  const fs::path top = f.compile_cache.parent_path();
  std::error_code ec;
  fs::remove_all(f.tmp, ec);
  if (ec) logger()->warn("Could not empty {}: {}", paths::display(f.tmp), ec.message());
  for (const auto& dir : {f.compile_cache, f.tmp, f.logs}) {
    if (auto made = make_owner_only_dirs(top, dir)) {
      return Error{"Failed to create " + paths::display(dir) + ": " + made.message()};
    }
  }
  return ok();
}

// The gateway's log file for a start today: its rolling name, whose folder
// the gateway keeps to a day of files.
fs::path log_file_for(const fs::path& logs) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  return logs / ("openclaw-" + std::string(day) + ".log");
}

fs::path resolved_home(const LaunchOptions& o) {
  if (!o.home.empty()) return o.home;
  return paths::user_home(paths::process_env).value_or(fs::path("."));
}

fs::path gateway_top(const LaunchOptions& o) {
  return (o.data_dir.empty() ? resolved_home(o) / ".kelo" : o.data_dir) / "gateway";
}

bool relay_port_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  if (ec) return false;
  // Taken means somebody listens there. Connections of the gateway that held
  // it before (a restart on the same port) may linger in time-wait; they
  // don't keep the new gateway from it.
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (ec) return false;
  acceptor.bind(ep, ec);
  if (ec) return false;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  acceptor.close(ec);
  return true;
}

bool write_control(const fs::path& file, const std::string& value) { return write_text(file.c_str(), value); }

// How the child ended, when it has (without reaping it: releasing the record
// does that); nothing while it runs.
std::optional<std::string> child_exit(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Reaped by someone else (children ignored wholesale): gone all the same.
    if (errno == ECHILD) return "exited";
    return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return fmt::format("exited with status {}", info.si_status);
  return fmt::format("was ended by signal {}", info.si_status);
}

// Wakes the readiness wait (`exited`, which the child's output readers also
// notify) the moment the child exits: its pidfd becomes readable then. The
// wait lives on a strand of its own, so that ending the watch never races
// the wait. Armed once the gateway is ready, it goes on
// watching and tells the launch's `ended` of an end nobody asked for.
class ExitWatch : public std::enable_shared_from_this<ExitWatch> {
 public:
  ExitWatch(asio::any_io_executor ex, int pidfd, std::shared_ptr<Notifier> wake)
      : exited(std::move(wake)), strand_(asio::make_strand(std::move(ex))), fd_(strand_, pidfd) {}

  // Nothing where the kernel has no pidfds; the probes' own check of the
  // child then notices an exit within one pause.
  static std::shared_ptr<ExitWatch> start(asio::any_io_executor ex, pid_t pid, std::shared_ptr<Notifier> wake) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec always
    if (fd < 0) return nullptr;
    auto w = std::make_shared<ExitWatch>(std::move(ex), fd, std::move(wake));
    spawn_detached(w->strand_, wait_exit(w));
    return w;
  }

  // From now on an end is told to `sink`, one that came already at once.
  void arm(std::shared_ptr<Notifier> sink, std::string name) {
    std::lock_guard lk(m_);
    sink_ = std::move(sink);
    name_ = std::move(name);
    if (ended_) tell_locked();
  }

  // Kelo ends the child (or no longer cares): its end is nobody's news.
  void stop() {
    {
      std::lock_guard lk(m_);
      asked_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->fd_.cancel(ec);
    });
  }

  const std::shared_ptr<Notifier> exited;

 private:
  static Task<void> wait_exit(std::shared_ptr<ExitWatch> w) {
    boost::system::error_code ec;
    co_await w->fd_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    w->exited->notify();
    std::lock_guard lk(w->m_);
    w->ended_ = true;
    w->tell_locked();
  }

  void tell_locked() {
    if (asked_ || !sink_) return;
    logger()->warn("[{}] The OpenClaw gateway process ended without Kelo asking", name_);
    std::exchange(sink_, nullptr)->notify();
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor fd_;
  std::mutex m_;
  bool asked_ = false;
  bool ended_ = false;
  std::shared_ptr<Notifier> sink_;
  std::string name_;
};

// Kelo is about to end the record's child, or lets the record go.
void release_watch(GatewayProcess& p) {
  if (p.exit_watch) std::exchange(p.exit_watch, nullptr)->stop();
}

// The readiness error of a child that exited: how it ended and its last lines.
std::string early_exit_error(Clock::Steady::duration waited, const std::string& how,
                             const std::vector<std::string>& last_lines) {
  auto secs = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(waited).count());
  std::string text =
      fmt::format("OpenClaw gateway not ready after {}s: the gateway process {} before it was ready", secs, how);
  if (last_lines.empty()) return text + " and wrote nothing.";
  text += ". Its last output:";
  for (const auto& line : last_lines) text += "\n" + line;
  return text;
}

template <class F>
auto blocking(LaunchOptions& o, F fn) -> Task<std::invoke_result_t<F&>> {
  if (o.blocking) co_return co_await run_blocking(*o.blocking, std::move(fn));
  co_return fn();
}

// A launch's own work (the runtime's probe, the files, the spawn and the
// sandbox) on threads of its own, one per instance of a start side by side:
// it waits on child processes and on the kernel's move of the child into its
// cgroup (tens of milliseconds on a busy machine), and on the shared blocking
// pool it would hold the threads the application state's stores need
// meanwhile.
template <class F>
auto launching(LaunchOptions& o, F fn) -> Task<std::invoke_result_t<F&>> {
  if (!o.blocking) co_return fn();
  auto& pool = side_pool(co_await asio::this_coro::executor, "gateway launch", 2);
  co_return co_await run_blocking(pool, std::move(fn));
}

// A started gateway's record and the read ends of its output, closed unless
// taken.
class Launched {
 public:
  Launched(int out, int err) : out_(out), err_(err) {}
  Launched(Launched&& o) noexcept
      : record(std::move(o.record)), out_(std::exchange(o.out_, -1)), err_(std::exchange(o.err_, -1)) {}
  Launched& operator=(Launched&&) = delete;
  ~Launched() {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  int take_out() { return std::exchange(out_, -1); }
  int take_err() { return std::exchange(err_, -1); }

  std::unique_ptr<GatewayProcess> record;

 private:
  int out_;
  int err_;
};

}  // namespace process_detail

std::filesystem::path launch_home(const LaunchOptions& options) { return process_detail::resolved_home(options); }

std::string node_version_text(std::string_view output) {
  std::string text;
  std::size_t pos = 0;
  while (pos < output.size()) text::append_utf8(text, text::decode_utf8(output, pos));
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  text = text.substr(b, e - b);
  std::size_t v = 0;
  while (v < text.size() && text[v] == 'v') ++v;
  return text.substr(v);
}

std::uint32_t node_major_version(std::string_view version_text) {
  auto major = version_text.substr(0, version_text.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return 0;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
  if (ec != std::errc() || p != major.data() + major.size()) return 0;
  return n;
}

void ProcessSandbox::close() {
  if (pgid > 0) ::kill(-pgid, SIGKILL);
  if (keeper_fd >= 0) {
    ::close(keeper_fd);
    keeper_fd = -1;
  }
  if (keeper > 0) {
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    keeper = -1;
  }
  if (cgroup) {
    std::error_code ec;
    // Killing the group empties the cgroup soon after; removing it can fail
    // while the kernel still counts a dying process, which is harmless.
    for (int i = 0; i < 50 && fs::exists(*cgroup, ec); ++i) {
      if (::rmdir(cgroup->c_str()) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pgid = -1;
  cgroup.reset();
}

Result<PipedChild> spawn_piped_child(const fs::path& program, const std::vector<std::string>& args,
                                     const fs::path& cwd, const std::vector<std::string>& env) {
  auto spawned = process_detail::spawn_child(program, args, cwd, env, 0, nullptr, true);
  if (!spawned) return Error{spawned.error()};
  PipedChild child;
  child.pid = spawned->pid;
  child.in_fd = spawned->in_fd;
  child.out_fd = spawned->out_fd;
  child.err_fd = spawned->err_fd;
  child.group.pgid = spawned->pid;
  auto keeper = process_detail::start_group_keeper(spawned->pid);
  if (!keeper) {
    child.group.close();
    process_detail::kill_and_reap(spawned->pid);
    for (int fd : {child.in_fd, child.out_fd, child.err_fd}) ::close(fd);
    return Error{keeper.error()};
  }
  child.group.keeper = keeper->first;
  child.group.keeper_fd = keeper->second;
  return child;
}

GatewayProcess::~GatewayProcess() {
  process_detail::release_watch(*this);
  if (child) process_detail::kill_and_reap(*child);
  if (job) job->close();
}

Status apply_job_sandbox(GatewayProcess& p) {
  if (!p.child || *p.child <= 0) return Error{"Child process has no PID"};
  ProcessSandbox sb;
  sb.pgid = *p.child;
  if (auto keeper = process_detail::start_group_keeper(sb.pgid); !keeper) {
    return Error{keeper.error()};
  } else {
    sb.keeper = keeper->first;
    sb.keeper_fd = keeper->second;
  }
  // The process-count bound needs a cgroup we may write (the unified tree, or
  // the pids controller's own); without one it is not enforced, and we say so.
  bool bounded = false;
  for (const fs::path& root : {fs::path("/sys/fs/cgroup"), fs::path("/sys/fs/cgroup/pids")}) {
    std::error_code ec;
    bool is_cgroup = fs::exists(root / "cgroup.controllers", ec) ||
                     (root.filename() == "pids" && fs::exists(root / "cgroup.procs", ec));
    if (!is_cgroup) continue;
    fs::path dir = root / ("kelo-gateway-" + p.name + "-" + std::to_string(*p.child));
    if (!fs::create_directory(dir, ec)) continue;
    // A real cgroup folder comes with its control files; writing never creates one.
    bool limited = process_detail::write_control(dir / "pids.max", std::to_string(process_detail::kProcessLimit)) &&
                   process_detail::write_control(dir / "cgroup.procs", std::to_string(*p.child));
    if (!limited) {
      ::rmdir(dir.c_str());
      continue;
    }
    sb.cgroup = dir;
    bounded = true;
    break;
  }
  if (!bounded) {
    process_detail::logger()->info("[{}] Process-count limit not enforced: no writable cgroup", p.name);
  }
  p.job = std::move(sb);
  process_detail::logger()->info("[{}] Process group sandbox applied (pid={})", p.name, *p.child);
  return ok();
}

Task<Result<std::unique_ptr<GatewayProcess>>> start_gateway(fs::path package_dir, GatewayConfig config,
                                                           LaunchOptions options) {
  using namespace process_detail;
  auto log = logger();
  auto ex = co_await asio::this_coro::executor;
  fs::path node = options.node_exe.empty() ? paths::node_exe_path() : options.node_exe;
  fs::path home = resolved_home(options);

  // 1. runtime check
  std::string os_error;
  auto probe = [&] { return run_version_probe(node, &os_error); };
  auto output = co_await launching(options, std::move(probe));
  if (!output) {
    log->warn("Node.js not found at {}: {}", paths::display(node), os_error);
    co_return Error{"Node.js not found. OpenClaw requires Node.js >= 22."};
  }
  std::string version = node_version_text(*output);
  if (node_major_version(version) < 22) {
    co_return Error{"Node.js >= 22 required, found v" + version + ". Please upgrade."};
  }
  log->info("Node.js v{} detected ({})", version, paths::display(node));

  // 2.-13. The files, the spawn and the sandbox touch the disk and fork:
  // off the run-time threads (and a strand the caller's group shares).
  auto launch = [&]() -> Result<Launched> {
    // 2.-4. state folder and files, and the instance's folders in Kelo's
    const fs::path state_dir = config.state_dir ? *config.state_dir : home / ".openclaw";
    // Where those cannot be made (an unusable data folder, which start-up
    // reports in its own words) the gateway keeps its defaults.
    std::optional<GatewayFolders> folders = gateway_folders(options, config.name);
    if (auto st = prepare_folders(*folders); !st) {
      log->warn("[{}] The gateway keeps its caches and log in the machine's temporary folder: {}", config.name,
                st.error());
      folders.reset();
    } else {
      config.log_file = log_file_for(folders->logs);
    }
    if (!config.auth_profiles.empty()) {
      if (auto st = write_agent_auth_profiles(config.auth_profiles, state_dir); !st) return Error{st.error()};
    }
    std::vector<std::string> node_commands;
    if (config.browser_disabled) {
      if (auto st = write_orchestrator_config(config, state_dir); !st) return Error{st.error()};
    } else {
      if (auto st = write_browser_config(config, state_dir); !st) return Error{st.error()};
      node_commands = written_node_commands(state_dir);
      if (auto st = install_browser_extension(package_dir, config, home); !st) return Error{st.error()};
    }

    // 5. entry
    fs::path entry = package_dir / "openclaw.mjs";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(entry, ec))) {
      return Error{"OpenClaw entry point not found: " + paths::display(entry)};
    }

    // 6.-8. command line and child settings. The token stays off the command
    // line (/proc/<pid>/cmdline is world-readable): the gateway reads it from
    // gateway.auth.token in the owner-only openclaw.json and from its environment.
    std::vector<std::string> args = {entry.string(), "gateway", "run", "--port", std::to_string(config.port),
                                     "--bind", config.bind, "--auth", "token"};
    if (config.allow_unconfigured) args.emplace_back("--allow-unconfigured");
    log->info("[{}] Spawning OpenClaw gateway: node {} (port={}, bind={}, allow_unconfigured={})", config.name,
              paths::display(entry), config.port, config.bind, config.allow_unconfigured ? "true" : "false");
    auto env = child_environment(config.token, state_dir, folders);

    // 9. relay port
    if (!config.browser_disabled) {
      auto relay = relay_port_for(config.port);
      if (!relay_port_free(relay)) {
        return Error{fmt::format("Browser relay port {} is already in use by another application. Free the port and "
                                 "restart Kelo to enable browser control.",
                                 relay)};
      }
    }

    // 10. spawn, on a /tmp of its own where the system allows one
    std::optional<PrivateTmp> tmp;
    if (folders && options.private_tmp && !private_tmp_refused().load()) {
      tmp = private_tmp_for(config.name, *folders,
                            {node, package_dir, state_dir, home, folders->compile_cache.parent_path()});
    }
    auto spawned = spawn_child(node, args, package_dir, env, options.memory_limit_bytes, tmp ? &*tmp : nullptr);
    if (spawned && spawned->tmp_report != 0) {
      if (!private_tmp_refused().exchange(true)) {
        log->warn("[{}] The gateway shares the machine's /tmp: the system gives it no namespace of its own ({})",
                  config.name, std::strerror(spawned->tmp_errno));
      }
      if (spawned->pid < 0) spawned = spawn_child(node, args, package_dir, env, options.memory_limit_bytes, nullptr);
    }
    if (!spawned) {
      log->error("[{}] Failed to spawn OpenClaw process: {}", config.name, spawned.error());
      return Error{"Failed to spawn OpenClaw process"};
    }

    // 12. the record owns the child from here: any failure below releases it.
    auto record = std::make_unique<GatewayProcess>();
    record->child = spawned->pid;
    record->token = std::move(config.token);
    record->package_dir = package_dir;
    record->name = config.name;
    record->state_dir = state_dir;
    record->port = config.port;
    record->browser_disabled = config.browser_disabled;
    record->node_commands = std::move(node_commands);
    record->judge_port = config.judge_port;
    record->judge_secret = config.judge_secret;
    record->judge_wait = config.judge_wait;
    record->options = options;

    // 13. sandbox; the output readers (11.) start once the job is back.
    Launched launched(spawned->out_fd, spawned->err_fd);
    if (auto st = apply_job_sandbox(*record); !st) return Error{st.error()};
    launched.record = std::move(record);
    return launched;
  };
  auto launched = co_await launching(options, std::move(launch));
  if (!launched) co_return Error{launched.error()};
  auto record = std::move(launched->record);

  // 11. output readers, which keep the last lines for an early exit's error
  // and wake the readiness wait below with each line: a gateway says when it
  // listens, and the probe then need not wait out its pause.
  auto wake = std::make_shared<Notifier>();
  auto tail = std::make_shared<OutputTail>(2, wake);
  pipe_gateway_output(ex, record->name, launched->take_out(), OutputStream::Stdout, tail);
  pipe_gateway_output(ex, record->name, launched->take_err(), OutputStream::Stderr, tail);

  // 14. readiness: probes with a short back-off until the deadline, and at
  // once whenever the gateway writes a line. A gateway that is alive may be
  // slow to start; one that exited never will be, and ends the wait at once.
  auto clock = options.clock;
  const auto begun = clock->steady_now();
  const auto deadline = begun + options.ready_timeout;
  auto watch = ExitWatch::start(ex, *record->child, wake);
  auto pause = Clock::Steady::duration(options.ready_retry_first);
  std::string last_error;
  std::optional<std::string> exited;
  for (;;) {
    // An attempt that neither succeeds nor fails ends with the deadline.
    auto left = std::chrono::ceil<std::chrono::seconds>(deadline - clock->steady_now());
    auto attempt = co_await probe_gateway_socket(clock, record->port, std::max(left, std::chrono::seconds(1)));
    if (attempt) {
      if (watch && options.ended) {
        watch->arm(options.ended, record->name);
        record->exit_watch = std::move(watch);
      } else if (watch) {
        watch->stop();
      }
      log->info("[{}] OpenClaw gateway ready on port {}", record->name, record->port);
      co_return std::move(record);
    }
    last_error = attempt.error();
    if ((exited = child_exit(*record->child))) break;
    auto now = clock->steady_now();
    if (now >= deadline) break;
    auto step = std::min(pause, deadline - now);
    (void)co_await wake->wait_for(*clock, step);
    pause = std::min(pause * 2, Clock::Steady::duration(options.ready_retry_max));
  }
  if (watch) watch->stop();
  const auto waited = clock->steady_now() - begun;
  const std::string name = record->name;
  // Releasing the record ends the child (and its group) off the run-time threads.
  auto release = [r = std::move(record)]() mutable { r.reset(); };
  co_await blocking(options, std::move(release));
  if (exited) {
    log->error("[{}] OpenClaw gateway {} before it was ready", name, *exited);
    // With the group gone nothing holds the pipes: the readers reach their
    // ends and the tail is whole.
    (void)co_await tail->wait_ended(*clock, std::chrono::seconds(2));
    co_return Error{early_exit_error(waited, *exited, tail->lines())};
  }
  co_return Error{fmt::format("OpenClaw gateway not ready after {}s: {}", options.ready_timeout.count(), last_error)};
}

GatewayFolders gateway_folders(const LaunchOptions& options, const std::string& name) {
  const fs::path top = process_detail::gateway_top(options);
  return {top / "compile-cache", top / name / "tmp", top / name / "logs"};
}

namespace process_detail {

// What the cache was warmed with: the runtime's version and the package's.
// None when the runtime cannot be run (the start fails on its own then).
Task<std::optional<std::string>> cache_stamp(const fs::path& package_dir, LaunchOptions& options) {
  fs::path node = options.node_exe.empty() ? paths::node_exe_path() : options.node_exe;
  std::string os_error;
  auto probe = [&] { return run_version_probe(node, &os_error); };
  auto output = co_await blocking(options, std::move(probe));
  if (!output) co_return std::nullopt;
  std::ifstream in(package_dir / "package.json");
  auto manifest = nlohmann::json::parse(in, nullptr, false);
  std::string version = manifest.is_object() ? manifest.value("version", "") : "";
  co_return "node " + node_version_text(*output) + "\nopenclaw " + version + "\n";
}

fs::path stamp_path(const LaunchOptions& options) { return gateway_top(options) / "compile-cache.stamp"; }

}  // namespace process_detail

Task<bool> compile_cache_warm(fs::path package_dir, LaunchOptions options) {
  auto stamp = co_await process_detail::cache_stamp(package_dir, options);
  if (!stamp) co_return true;
  std::ifstream in(process_detail::stamp_path(options), std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  co_return written == *stamp;
}

Task<Status> warm_compile_cache(fs::path package_dir, GatewayConfig config, LaunchOptions options) {
  using namespace process_detail;
  const std::string name = config.name;
  auto started = co_await start_gateway(package_dir, std::move(config), options);
  if (!started) co_return Error{started.error()};
  // Node writes the cache as the gateway ends on its own.
  std::unique_ptr<GatewayProcess> record = std::move(*started);
  release_watch(*record);
  const pid_t pid = *record->child;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.stop_wait);
  bool clean = co_await blocking(options, [pid, limit] { return terminate_and_reap(pid, limit); });
  record->child.reset();
  auto release = [r = std::move(record)]() mutable { r.reset(); };
  co_await blocking(options, std::move(release));
  if (!clean) {
    logger()->warn("[{}] The gateway did not end in time: its compiled code was not kept", name);
    co_return ok();
  }
  auto stamp = co_await cache_stamp(package_dir, options);
  if (!stamp) co_return ok();
  if (auto st = write_file_atomic(stamp_path(options), *stamp, true); !st) {
    logger()->warn("Could not note the warmed compile cache: {}", st.error());
  }
  logger()->info("[{}] Compile cache warmed in {}", name, paths::display(gateway_folders(options, name).compile_cache));
  co_return ok();
}

Task<void> stop_gateway(GatewayProcess& p) {
  if (!p.child) co_return;
  process_detail::logger()->info("[{}] Stopping OpenClaw process...", p.name);
  process_detail::release_watch(p);
  pid_t pid = *p.child;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(p.options.stop_wait);
  auto end_child = [pid, limit] { (void)process_detail::terminate_and_reap(pid, limit); };
  co_await process_detail::blocking(p.options, std::move(end_child));
  p.child.reset();
}

Task<Status> restart_gateway(GatewayProcess& p) {
  co_await stop_gateway(p);
  GatewayConfig cfg = GatewayConfig::make_default();
  cfg.port = p.port;
  cfg.name = p.name;
  cfg.state_dir = p.state_dir;
  cfg.browser_disabled = p.browser_disabled;
  if (!p.browser_disabled) cfg.node_commands = p.node_commands;
  cfg.judge_port = p.judge_port;
  cfg.judge_secret = p.judge_secret;
  cfg.judge_wait = p.judge_wait;
  auto started = co_await start_gateway(p.package_dir, std::move(cfg), p.options);
  if (!started) co_return Error{started.error()};
  auto& fresh = **started;
  p.token = fresh.token;
  p.node_commands = fresh.node_commands;
  p.child = fresh.child;
  fresh.child.reset();
  p.exit_watch = std::move(fresh.exit_watch);
  // Closing the old group ends whatever the old gateway left running.
  if (p.job) p.job->close();
  p.job = std::move(fresh.job);
  fresh.job.reset();
  co_return ok();
}

}  // namespace kelo::openclaw
