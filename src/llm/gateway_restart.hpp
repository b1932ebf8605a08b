#pragma once
// After a change of model keys or tiers: the gateway's credential files are
// rewritten at once, and one restart of both gateway instances runs 800 ms
// after the last change (a burst of changes gives one restart).
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "llm/gateway_restarter.hpp"
#include "platform/data_protection.hpp"
#include "platform/event_sink.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kelo::llm {

// Writes one instance's credential file from a provider key map.
using AuthProfileWriter =
    std::function<Status(const std::map<std::string, std::string>& keys, const std::filesystem::path& state_dir)>;

// The two gateway state folders below the user's home.
std::vector<std::filesystem::path> gateway_state_dirs(const std::filesystem::path& user_home);

// Rewrites both instances' credential files from the settings document;
// failures are logged, never returned. The folders are made owner-only first:
// the files hold the keys in the clear.
void refresh_auth_profiles(const nlohmann::json& doc, const std::filesystem::path& user_home,
                           const AuthProfileWriter& writer);

// The same from the document on disk, as every gateway restart does first;
// an unreadable document is logged and nothing is written.
void refresh_auth_profiles_from_config(const std::filesystem::path& home, DataProtection& dp,
                                       const std::filesystem::path& user_home, const AuthProfileWriter& writer);

inline constexpr std::chrono::milliseconds kRestartDebounce{800};
// How often a restart waiting for a run looks again.
inline constexpr std::chrono::milliseconds kRestartBusyPoll{1'000};

class ConfigRestart {
 public:
  // The restart flag is the application's, shared with the watchdog; left
  // empty, a fresh one is made. The restart itself wakes a parked watchdog.
  ConfigRestart(asio::any_io_executor ex, std::shared_ptr<Clock> clock,
                std::shared_ptr<llm::GatewayRestarter> restarter, std::shared_ptr<EventSink> app,
                std::shared_ptr<std::atomic<bool>> in_progress = nullptr);

  // Returns at once; replaces (cancels) a restart scheduled earlier.
  void schedule();

  // Whether a run is on the gateway now. Set once at start-up, before the
  // first schedule(): a due restart then waits while it answers true
  // (announcing `openclaw_restart_waiting` once), so that a change of the
  // tools (a provider connected or disconnected) never ends a running task.
  void set_busy_probe(std::function<bool()> busy);

  // Set while a scheduled restart runs; the watchdog skips its own meanwhile.
  const std::shared_ptr<std::atomic<bool>>& in_progress() const { return in_progress_; }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> in_progress_;
};

}  // namespace kelo::llm
