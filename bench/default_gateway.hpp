#pragma once
// The pinned gateway started as the package comes, with no configuration
// file, for the benchmarks that set Kelo's configuration beside the
// package's default: its home and state under `root`, its temporary folder
// (and so its caches) in `tmp`, its output in root/default-gateway.log, in a
// process group of its own (end it with a signal to -pid). Beside it, what
// both gateway benchmarks need around a start: the processes of a group, the
// wait until the default gateway listens, and its end.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "fakes/test_runtime.hpp"
#include "openclaw/client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kelo::bench {

struct DefaultGateway {
  pid_t pid = -1;  // -1: it could not be started
  std::string log;
};

inline DefaultGateway spawn_default_gateway(const std::filesystem::path& node, const std::filesystem::path& package,
                                            const std::filesystem::path& root, const std::filesystem::path& tmp,
                                            std::uint16_t port, const std::string& token) {
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(tmp);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool dropped = false;
    for (std::string_view k : {"HOME=", "TMPDIR=", "DISPLAY=", "NODE_COMPILE_CACHE=", "OPENCLAW_"}) {
      dropped = dropped || kv.starts_with(k);
    }
    if (!dropped) env.emplace_back(kv);
  }
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("TMPDIR=" + tmp.string());
  env.push_back("OPENCLAW_STATE_DIR=" + (root / "state").string());
  env.push_back("OPENCLAW_GATEWAY_TOKEN=" + token);
  std::vector<std::string> args = {node.string(), (package / "openclaw.mjs").string(), "gateway", "run",
                                   "--port", std::to_string(port), "--bind", "loopback", "--auth", "token",
                                   "--allow-unconfigured"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  DefaultGateway out;
  out.log = (root / "default-gateway.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, package.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) out.pid = pid;
  return out;
}

// Calls `visit` with the /proc folder and the /proc/<pid>/stat fields from the
// state on (state ppid pgrp ... utime(11) stime cutime cstime) of every
// process in group `pgid`.
inline void for_each_in_group(pid_t pgid,
                              const std::function<void(const std::filesystem::path&, const std::vector<std::string>&)>& visit) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    if (f.size() < 3 || std::stol(f[2]) != pgid) continue;
    visit(e.path(), f);
  }
}

// Waits until the gateway of group `pid` accepts a WebSocket connection on
// `port`, at most `limit` from `t0`; an error names its log when it exits or
// never listens. `on_ready` runs once it listens.
inline Status wait_until_listening(test::TestRuntime& rt, pid_t pid, std::uint16_t port, const std::string& log,
                                   std::chrono::steady_clock::time_point t0, std::chrono::seconds limit,
                                   const std::function<void()>& on_ready) {
  auto clock = make_system_clock(rt.rt.executor());
  while (std::chrono::steady_clock::now() - t0 < limit) {
    if (rt.run(openclaw::probe_gateway_socket(clock, port, std::chrono::seconds(5)))) {
      on_ready();
      return ok();
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return Error{"the gateway exited; see " + log};
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return Error{"the gateway did not listen; see " + log};
}

// Ends the process group `pid`: SIGTERM, up to ten seconds for it to exit,
// then SIGKILL.
inline void end_gateway_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 1000 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
}

}  // namespace kelo::bench
