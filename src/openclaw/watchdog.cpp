/*
 * Runs a coroutine that pings the gateway on a fixed tick and counts failures in a row; once
 * enough have piled up, or the process is reported ended, it asks the restarter for a new gateway.
 * Each check is spawned on its own and answers through a one-shot channel, so the loop waits for
 * it only up to a limit. The counters are locals of the loop, while the restart flag, the restart
 * signal and the stop flag are shared through the handles. Once a window's restarts are used up,
 * the loop parks until the restart signal comes.
 */
#include "openclaw/watchdog.hpp"

#include "core/channels.hpp"
#include "core/logging.hpp"
#include "openclaw/client.hpp"

#include <nlohmann/json.hpp>

namespace kelo::openclaw {

namespace watchdog_detail {

auto logger() { return log::get("kelo_lib::openclaw::watchdog"); }

// The coroutine owns its copy of the check and the sender, so it can go on after the loop has
// stopped waiting for it.
Task<void> run_check(std::function<Task<Status>()> check, OneShotSender<Status> done) {
  auto st = co_await check();
  done.send(std::move(st));
}

void emit(const std::shared_ptr<EventSink>& sink, std::string_view name, const nlohmann::json& payload) {
  if (!sink) return;
  try {
    sink->emit(name, payload);
  } catch (...) {
    // A front-end that can't take the event changes nothing here.
  }
}

}  // namespace watchdog_detail

std::function<Task<Status>()> ping_check(std::shared_ptr<OpenClawClient> client) {
  return [client]() -> Task<Status> { return client->ping(); };
}

Task<void> run_gateway_watchdog(WatchdogHandles h) {
  using namespace watchdog_detail;
  using nlohmann::json;
  auto log = logger();
  auto ex = co_await asio::this_coro::executor;
  const auto& s = h.settings;
  auto start = h.clock->steady_now();
  // Due at once, so the first check runs without a wait. With a 10 s period, a restart that ends
  // at 47 s while the tick of 30 s was due leads to one check at 47 s and the next at 50 s.
  auto next_tick = start;
  auto window_start = start;
  std::uint32_t failures = 0;
  std::uint32_t restarts = 0;

  auto stopped = [&] { return h.stop && h.stop->load(); };
  for (;;) {
    // The process's end cuts the wait to the next check short.
    bool ended = false;
    if (h.process_ended) {
      // Picks up an end signalled while the loop was busy elsewhere; otherwise the wait below
      // lasts until the signal or the tick.
      ended = h.process_ended->try_take();
      auto left = next_tick - h.clock->steady_now();
      if (!ended && left > Clock::Steady::duration::zero()) ended = co_await h.process_ended->wait_for(*h.clock, left);
    } else if (next_tick > h.clock->steady_now()) {
      co_await h.clock->sleep_until(next_tick);
    }
    if (stopped()) co_return;
    auto now = h.clock->steady_now();

    if (ended) {
      log->warn("OpenClaw gateway process ended — counted as dead without waiting for the checks");
    } else {
      // Ticks that fell due while a restart ran are skipped, not made up.
      while (next_tick <= now) next_tick += s.tick_period;

      // The check runs on its own, so a ping that never ends can't hold the
      // watchdog past its limit.
      auto [tx, rx] = make_oneshot<Status>();
      spawn_detached(ex, run_check(h.check, std::move(tx)));
      auto result = co_await rx.recv_for(*h.clock, s.check_limit);
      bool passed = result && result->has_value();

      if (passed) {
        if (failures != 0) emit(h.events, "openclaw_health", json{{"status", "recovered"}});
        failures = 0;
        continue;
      }
      ++failures;
      log->warn("OpenClaw ping failed consecutive_failures={}", failures);
      // With a limit of 3, the first two failures go back to waiting. A failed restart leaves the
      // count as it is, so one more failed ping is then enough to try again.
      if (failures < s.dead_after) continue;
    }

    now = h.clock->steady_now();
    // The window is fixed, not sliding: it opens anew at the first need for a restart later than
    // 300 s (by default) after it began.
    if (now - window_start > s.window) {
      window_start = now;
      restarts = 0;
    }
    if (restarts >= s.restarts_per_window) {
      log->error("OpenClaw restart budget exhausted — entering crash-loop state");
      emit(h.events, "openclaw_health", json{{"status", "crash_loop"}});
      co_await h.restart_notifier->wait();
      if (stopped()) co_return;
      log->info("Watchdog resuming after manual restart signal");
      // An end of the process the manual restart replaced is no news.
      if (h.process_ended) (void)h.process_ended->try_take();
      restarts = 0;
      window_start = h.clock->steady_now();
      failures = 0;
      continue;
    }
    // Counted before the flag is looked at, so a turn skipped for another restart uses up budget
    // too.
    ++restarts;
    if (h.restart_in_progress->load()) {
      log->debug("Watchdog skipping auto-restart — debounce restart already in progress");
      failures = 0;
      continue;
    }
    log->warn("OpenClaw appears dead — auto-restarting (budget {}/{})", restarts, s.restarts_per_window);
    emit(h.events, "openclaw_health", json{{"restarting", true}, {"status", "dead"}});
    h.restart_in_progress->store(true);
    bool back = co_await h.restarter->restart_openclaw_internal();
    h.restart_in_progress->store(false);
    if (back) {
      failures = 0;
      emit(h.events, "openclaw_health", json{{"status", "recovered"}});
      emit(h.events, "openclaw_restart", json{{"ok", true}});
    } else {
      log->error("Watchdog auto-restart failed");
      emit(h.events, "openclaw_health",
           json{{"error", "restart_openclaw_internal returned false"}, {"status", "restart_failed"}});
    }
  }
}

}  // namespace kelo::openclaw
