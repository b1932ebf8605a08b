#pragma once
// The queue executor: the background task that claims the ready rows of the
// task queue every few seconds, marks them active and hands each to the
// agent runner as a task of its own. A row stays active while its run goes
// on; run completion gives it the state the run really ended in.
#include "core/clock.hpp"
#include "queue/queue_runs.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "models/task.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelo {
class EventSink;
namespace agent {
struct RunnerCell;
}
}  // namespace kelo

namespace kelo::queue {

struct TaskQueueCell;

inline constexpr std::chrono::seconds kFirstClaimDelay{2};
inline constexpr std::chrono::seconds kClaimPause{5};

// Where a claimed row's task goes: the runner's lock, held across the start
// and the recording of its run, and the start itself (the run id or the
// start's error), told the row the task runs for.
struct QueueRunner {
  std::shared_ptr<AsyncMutex> lock;
  std::function<Task<Result<std::string>>(models::Task, std::string row_id)> plan_and_run;
};

// The agent runner behind its own lock.
QueueRunner agent_queue_runner(std::shared_ptr<agent::RunnerCell> runner);

struct ExecutorHandles {
  std::shared_ptr<EventSink> app;
  std::shared_ptr<TaskQueueCell> queue;
  QueueRunner runner;
  std::shared_ptr<QueueRuns> queue_runs;
  std::shared_ptr<Clock> clock;
  // Ends the loop at its next wake-up; none runs it for the process's life.
  std::shared_ptr<std::atomic<bool>> stop;
};

// One claim cycle: claims up to ten ready rows, starts a dispatch for each
// row it could activate and emits `task_queue_updated` when it claimed any.
// Answers the number of rows claimed.
Task<std::size_t> run_claim_cycle(const ExecutorHandles& handles);

// Hands one activated row's task to the runner and records its run, or
// fails the row (requeueing it while retries remain). A row claimed when the
// queue's kill count read `kills_at_claim` is cancelled instead, unstarted,
// when the kill switch was pulled since.
Task<void> dispatch_queue_task(std::string row_id, models::Task task, bool mobile, ExecutorHandles handles,
                               std::optional<std::uint64_t> kills_at_claim = std::nullopt);

// What the kill switch does to the queue: every pending row ends cancelled
// with `kKilledQueueRow` as its error and in its audit trail, and no row
// claimed before it starts; a row whose task it stops while that task starts
// ends with `kKilledStartingQueueRow`. Answers the rows cancelled.
inline constexpr const char* kKilledQueueRow = "Stopped by the kill switch before it started";
inline constexpr const char* kKilledStartingQueueRow = "Stopped by the kill switch while it started";
Task<std::vector<std::string>> cancel_queued_work(TaskQueueCell& queue, std::shared_ptr<EventSink> app);

// The first claim two seconds after the start, then one five seconds after
// each cycle ends.
Task<void> run_queue_executor(ExecutorHandles handles);

}  // namespace kelo::queue
