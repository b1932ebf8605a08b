/*
 * Rewrites the gateway instances' credential files through a supplied writer, and runs delayed
 * gateway restarts. `schedule` posts to a strand, where it cancels the previous task, raises the
 * generation and spawns `restart_task`. That task waits out the debounce, then any busy run, calls
 * the restarter and emits the outcome. The signal and the generation are shared state kept to the
 * strand, and each task holds the shared block itself, so it does not depend on the
 * `ConfigRestart` object staying alive.
 */
#include "llm/gateway_restart.hpp"

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "llm/settings_file.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <sys/stat.h>

namespace kelo::llm {

namespace gateway_restart_detail {

auto logger() { return log::get("kelo_lib::commands::llm"); }

}  // namespace gateway_restart_detail

std::vector<std::filesystem::path> gateway_state_dirs(const std::filesystem::path& user_home) {
  return {user_home / ".openclaw", user_home / ".openclaw-orchestrator"};
}

// With no keys the folders are neither made nor changed, but the writer is still called for each
// instance with the empty map. A failure for one instance does not keep the other from being
// written.
void refresh_auth_profiles(const nlohmann::json& doc, const std::filesystem::path& user_home,
                           const AuthProfileWriter& writer) {
  auto keys = provider_key_map(doc);
  for (const auto& dir : gateway_state_dirs(user_home)) {
    if (!keys.empty()) {
      // Owner-only folders down to the file, made before the writer runs.
      std::error_code ec;
      auto leaf = dir / "agents" / "main" / "agent";
      std::filesystem::create_directories(leaf, ec);
      // Walks up from the leaf: agent, main, agents, then `dir`, where it stops so that the user's
      // home keeps its mode. The explicit chmod also covers folders that existed before, which
      // `create_directories` leaves as they are. If creation failed, `ec` skips the walk.
      for (auto p = leaf; !ec; p = p.parent_path()) {
        ::chmod(p.c_str(), 0700);
        if (p == dir) break;
      }
    }
    auto st = writer(keys, dir);
    if (!st) {
      gateway_restart_detail::logger()->warn("Failed to refresh auth-profiles for {}: {}", paths::display(dir),
                                             st.error());
    }
  }
  if (!keys.empty()) {
    gateway_restart_detail::logger()->info("Refreshed OpenClaw auth-profiles ({} provider(s), both instances)",
                                           keys.size());
  }
}

void refresh_auth_profiles_from_config(const std::filesystem::path& home, DataProtection& dp,
                                       const std::filesystem::path& user_home, const AuthProfileWriter& writer) {
  auto doc = read_llm_config_json(home, dp);
  if (!doc) {
    gateway_restart_detail::logger()->warn("Failed to load llm_config for auth-profiles refresh: {}", doc.error());
    return;
  }
  refresh_auth_profiles(*doc, user_home, writer);
}

struct ConfigRestart::Shared {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<llm::GatewayRestarter> restarter;
  std::shared_ptr<EventSink> app;
  std::shared_ptr<std::atomic<bool>> in_progress;
  std::function<bool()> busy;
  // Touched only on the strand.
  std::shared_ptr<asio::cancellation_signal> pending;
  // Counts the schedules. A task carries the number it was started with and gives up once the two
  // differ.
  std::uint64_t generation = 0;
};

namespace gateway_restart_detail {

// `signal` rides along so it outlives every operation bound to its slot.
Task<void> restart_task(std::shared_ptr<ConfigRestart::Shared> s, std::uint64_t generation,
                        std::shared_ptr<asio::cancellation_signal> signal) {
  try {
    co_await s->clock->sleep_for(kRestartDebounce);
  } catch (const boost::system::system_error&) {
    co_return;  // replaced while waiting
  }
  // A sleep can end normally just before the cancellation reaches it; then nothing is thrown, and
  // only the number shows that this task was replaced.
  if (generation != s->generation) co_return;
  if (s->busy && s->busy()) {
    // A run is on the gateway: the restart would end it. It waits, saying so.
    logger()->info("Gateway restart waits for the running task to finish");
    if (s->app) s->app->emit("openclaw_restart_waiting", nlohmann::json{{"reason", "a task is running"}});
    while (s->busy()) {
      try {
        co_await s->clock->sleep_for(kRestartBusyPoll);
      } catch (const boost::system::system_error&) {
        co_return;  // replaced while waiting
      }
      if (generation != s->generation) co_return;
    }
  }
  s->in_progress->store(true);
  bool ok = false;
  // An exception leaves `ok` false and goes no further, so the flag below is still cleared and the
  // failure announced.
  try {
    ok = co_await s->restarter->restart_openclaw_internal();
  } catch (const std::exception& e) {
    logger()->warn("Gateway restart failed: {}", e.what());
  }
  // A newer schedule took over: it sets the flag again and announces itself.
  if (generation != s->generation) co_return;
  s->in_progress->store(false);
  if (s->app) s->app->emit("openclaw_restart", nlohmann::json{{"ok", ok}});
}

}  // namespace gateway_restart_detail

// `in_progress` is moved into `Shared`, so the member is read back from `shared_`. This relies on
// `shared_` being declared, and so initialised, first.
ConfigRestart::ConfigRestart(asio::any_io_executor ex, std::shared_ptr<Clock> clock,
                             std::shared_ptr<llm::GatewayRestarter> restarter, std::shared_ptr<EventSink> app,
                             std::shared_ptr<std::atomic<bool>> in_progress)
    : shared_(std::make_shared<Shared>(
          Shared{asio::make_strand(ex), std::move(clock), std::move(restarter), std::move(app),
                 in_progress ? std::move(in_progress) : std::make_shared<std::atomic<bool>>(false), {}, nullptr, 0})),
      in_progress_(shared_->in_progress) {}

// Written directly and not through the strand, so it must happen before the first `schedule()`;
// later a running task may be reading it.
void ConfigRestart::set_busy_probe(std::function<bool()> busy) { shared_->busy = std::move(busy); }

// Calls at 0, 300 and 600 ms cancel the first two waits and lead to one restart at about 1400 ms,
// if no run is busy by then.
void ConfigRestart::schedule() {
  asio::post(shared_->strand, [s = shared_] {
    if (s->pending) s->pending->emit(asio::cancellation_type::terminal);
    // Each task gets a fresh signal, since the old one's slot belongs to the task just cancelled.
    s->pending = std::make_shared<asio::cancellation_signal>();
    // Raised before the spawn, so the new task holds the current number and every earlier one is
    // out of date.
    auto generation = ++s->generation;
    asio::co_spawn(s->strand, gateway_restart_detail::restart_task(s, generation, s->pending),
                   asio::bind_cancellation_slot(s->pending->slot(), asio::detached));
  });
}

}  // namespace kelo::llm
