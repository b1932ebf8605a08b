#pragma once
// Keeps the Executor gateway alive: a liveness check every 10 s, a restart
// after three failed checks, or at once when its process ends without Kelo
// asking; at most three automatic restarts in 300 s.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "llm/gateway_restarter.hpp"
#include "platform/event_sink.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace kelo::openclaw {

class OpenClawClient;

struct WatchdogSettings {
  std::chrono::seconds tick_period{10};
  std::chrono::seconds check_limit{3};
  std::uint32_t dead_after = 3;
  std::uint32_t restarts_per_window = 3;
  std::chrono::seconds window{300};
};

struct WatchdogHandles {
  std::shared_ptr<Clock> clock;
  // The liveness check: the Executor operator client's ping.
  std::function<Task<Status>()> check;
  std::shared_ptr<llm::GatewayRestarter> restarter;
  std::shared_ptr<std::atomic<bool>> restart_in_progress;
  // Woken by every successful restart (this watchdog's own among them); only
  // a wait in progress ends, so the crash loop is left on a restart that
  // came after it began, never on an older one.
  std::shared_ptr<EdgeSignal> restart_notifier;
  std::shared_ptr<EventSink> events;
  // Given when the gateway's process ended without Kelo asking (the launch's
  // `ended`): the gateway counts as dead without waiting for the checks.
  // Null: only the checks tell.
  std::shared_ptr<Notifier> process_ended;
  WatchdogSettings settings;
  // Set to end the task at its next wake-up (tests; the application never stops it).
  std::shared_ptr<std::atomic<bool>> stop;
};

// The check of the real watchdog: `client->ping()`.
std::function<Task<Status>()> ping_check(std::shared_ptr<OpenClawClient> client);

// Runs until the process ends (or `stop` is set).
Task<void> run_gateway_watchdog(WatchdogHandles handles);

}  // namespace kelo::openclaw
