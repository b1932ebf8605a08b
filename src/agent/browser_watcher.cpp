#include "agent/browser_watcher.hpp"

#include "agent/runner.hpp"
#include "core/logging.hpp"
#include "platform/event_sink.hpp"

#include <nlohmann/json.hpp>

namespace kelo {

Notifier& browser_relay_notify() {
  // Never destroyed: the watcher may still wait on it while the process
  // exits, after its run time is gone.
  static Notifier* notifier = new Notifier;
  return *notifier;
}

namespace browser_watcher_detail {

std::atomic<bool>& stopping() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace browser_watcher_detail

void stop_browser_watcher() {
  browser_watcher_detail::stopping().store(true);
  browser_relay_notify().notify();
}

Task<void> resume_browser_tasks(std::shared_ptr<EventSink> app, std::shared_ptr<agent::RunnerCell> runner) {
  auto log = log::get("kelo_lib::core::browser_watcher");
  for (;;) {
    co_await browser_relay_notify().wait();
    if (browser_watcher_detail::stopping().exchange(false)) co_return;
    log->info("[browser-watcher] Notify received — resuming browser tasks");
    std::vector<std::string> resumed;
    {
      auto g = co_await runner->mutex.lock();
      // The watcher has ended by now; a later suspension starts a new one.
      runner->runner.clear_relay_watcher();
      resumed = co_await runner->runner.resume_after_dependency("browser-relay");
    }
    if (!app) continue;
    for (const auto& id : resumed) {
      try {
        app->emit("task_dependency_resolved", nlohmann::json{{"task_id", id}, {"resolved_by", "browser-relay"}});
      } catch (const std::exception&) {
        // A window that is gone changes nothing for the resumed tasks.
      }
    }
  }
}

void spawn_browser_watcher(asio::any_io_executor ex, std::shared_ptr<EventSink> app,
                           std::shared_ptr<agent::RunnerCell> runner) {
  spawn_detached(std::move(ex), resume_browser_tasks(std::move(app), std::move(runner)));
}

}  // namespace kelo
