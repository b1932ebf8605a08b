#pragma once
// The pinned gateway started as the package comes, with no configuration
// file, for the benchmarks that set Kelo's configuration beside the
// package's default: its home and state under `root`, its temporary folder
// (and so its caches) in `tmp`, its output in root/default-gateway.log, in a
// process group of its own (end it with a signal to -pid).
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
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

}  // namespace kelo::bench
