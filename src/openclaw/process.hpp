#pragma once
// Starting, restarting and releasing one gateway instance as a child process.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "openclaw/config.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo::openclaw {

// Where and how the launcher runs the gateway; the defaults are the
// application's, tests put everything in temporary folders.
struct LaunchOptions {
  std::shared_ptr<Clock> clock;
  asio::thread_pool* blocking = nullptr;
  std::filesystem::path node_exe;  // empty: paths::node_exe_path()
  std::filesystem::path home;      // empty: the user's home folder, "." when unknown
  // Kelo's data folder, below which each gateway keeps its compile cache,
  // temporary files and log (gateway_folders); empty: `.kelo` in `home`.
  std::filesystem::path data_dir;
  // The pinned gateway writes below a fixed /tmp/openclaw, which every
  // gateway of the machine shares, whatever TMPDIR says: with this set it
  // runs in a user and mount namespace of its own whose /tmp is its own
  // temporary folder (the folders of Kelo's it is handed that lie in the
  // machine's /tmp stay visible there). Where the system allows no such
  // namespace it runs without one, on TMPDIR and its log file alone.
  bool private_tmp = true;
  // How long a started gateway may take to accept connections. A first start
  // of both gateways side by side on a loaded two-core machine (cold caches)
  // takes well over a minute, and the start-up screen promises up to three.
  // A child that exits ends the wait at once, whatever this says.
  std::chrono::seconds ready_timeout{180};

  // The pause between readiness probes: the first one, doubled after each
  // failed probe up to the last. A probe is one loopback connection attempt,
  // so the last pause is short: it bounds how long a gateway that is ready
  // waits to be noticed.
  std::chrono::milliseconds ready_retry_first{10};
  std::chrono::milliseconds ready_retry_max{40};
  std::chrono::seconds stop_wait{5};
  // Data-segment bound of each gateway process (RLIMIT_DATA); 0 for none.
  std::uint64_t memory_limit_bytes = 2ull * 1024 * 1024 * 1024;
  // Given when the gateway's process, once ready, ends without Kelo ending
  // it (a stop, a restart or a release does); kept by restarts. Null: nobody is told.
  std::shared_ptr<Notifier> ended;
};

// The home folder a launch uses: `home`, else the user's, "." when unknown.
std::filesystem::path launch_home(const LaunchOptions& options);

// What a gateway instance writes besides its state folder, in Kelo's data
// folder and owner-only, so that neither a reboot nor another account empties
// or shares it.
struct GatewayFolders {
  std::filesystem::path compile_cache;  // Node's compiled code, one for every instance
  std::filesystem::path tmp;            // the instance's TMPDIR (and /tmp), emptied at each start
  std::filesystem::path logs;           // the instance's own log files
};
GatewayFolders gateway_folders(const LaunchOptions& options, const std::string& name);

// The major version of `node --version` output; 0 when unreadable.
std::uint32_t node_major_version(std::string_view version_text);
// The version text: output trimmed, leading "v"s removed.
std::string node_version_text(std::string_view output);

// Linux stand-in for the job object: the child's own process group (the child
// and everything it starts), and a cgroup bounding the process count when
// one can be made.
// The child's process group, and its keeper: the system shell, started
// without a copy of Kelo's memory, waiting on a pipe whose writing end only
// Kelo holds. However Kelo
// ends (killed included), the pipe closes and the keeper ends the whole group,
// the gateway's own children with it.
struct ProcessSandbox {
  pid_t pgid = -1;
  std::optional<std::filesystem::path> cgroup;
  pid_t keeper = -1;
  int keeper_fd = -1;
  void close();  // ends every process still in the group
};

// A child whose standard streams lead to Kelo (its input a stream socket, its
// output and error the reading ends of pipes; the caller owns all three),
// started without a shell from an argument vector with exactly `env`, in a
// process group of its own that a keeper ends however Kelo ends. The caller
// reaps `pid` and closes `group` when it is done with the child.
struct PipedChild {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  ProcessSandbox group;
};
Result<PipedChild> spawn_piped_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const std::filesystem::path& cwd, const std::vector<std::string>& env);

namespace process_detail {
class ExitWatch;
}

class GatewayProcess {
 public:
  GatewayProcess() = default;
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  std::optional<ProcessSandbox> job;
  std::optional<pid_t> child;
  std::string token;
  std::filesystem::path package_dir;
  std::string name;
  std::filesystem::path state_dir;
  std::uint16_t port = 0;
  bool browser_disabled = false;
  // The node commands the running gateway was started with and lets
  // through (none for the Orchestrator).
  std::vector<std::string> node_commands;
  // Where its judge plugin asks, kept for a restart.
  std::uint16_t judge_port = 0;
  std::string judge_secret;
  std::chrono::milliseconds judge_wait{0};
  LaunchOptions options;
  // Watches the running child for an end Kelo did not ask for.
  std::shared_ptr<process_detail::ExitWatch> exit_watch;
};

Task<Result<std::unique_ptr<GatewayProcess>>> start_gateway(std::filesystem::path package_dir, GatewayConfig config,
                                                           LaunchOptions options);
// Replaces the child in place with a fresh token on the same port, letting
// through the record's node commands. The caller holds the instance's lock.
Task<Status> restart_gateway(GatewayProcess& process);
Task<void> stop_gateway(GatewayProcess& process);
Status apply_job_sandbox(GatewayProcess& process);

// Node writes a gateway's compiled code to the cache when the gateway ends
// cleanly. Warm: the cache holds the code of this runtime and this package
// (warm_compile_cache ran for both).
Task<bool> compile_cache_warm(std::filesystem::path package_dir, LaunchOptions options);
// One start of the gateway, ended cleanly once it is ready, so that the
// starts after it find its code compiled; then the cache counts as warm.
Task<Status> warm_compile_cache(std::filesystem::path package_dir, GatewayConfig config, LaunchOptions options);

}  // namespace kelo::openclaw
