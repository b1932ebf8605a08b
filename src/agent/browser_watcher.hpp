#pragma once
// Wakes the tasks that wait for the browser: the runner's relay watcher
// signals once the extension's relay connects, and every suspended task that
// needed the browser is handed back to execution.
#include "core/runtime.hpp"
#include "core/sync.hpp"

#include <memory>

namespace kelo {
class EventSink;
namespace agent {
struct RunnerCell;
}
}  // namespace kelo

namespace kelo {

// The process-wide signal of a connected browser relay, made on first use.
// A signal while nobody waits is kept once.
Notifier& browser_relay_notify();

// Runs for the life of the process: each signal resumes the tasks waiting
// for "browser-relay" and emits `task_dependency_resolved` for each, in the
// order the runner resumed them.
Task<void> resume_browser_tasks(std::shared_ptr<EventSink> app, std::shared_ptr<agent::RunnerCell> runner);

// Ends the watcher at its next wake-up, which this call gives it.
void stop_browser_watcher();

// Starts it, detached, on `ex`.
void spawn_browser_watcher(asio::any_io_executor ex, std::shared_ptr<EventSink> app,
                           std::shared_ptr<agent::RunnerCell> runner);

}  // namespace kelo
