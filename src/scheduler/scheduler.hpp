#pragma once
// The cron scheduler: scheduled jobs in `scheduler_jobs`, and the loop that
// puts each due job into the task queue with the recurring-task rules in
// front of its instruction and moves its next run to the following
// occurrence. Callers hold `SchedulerCell::mutex` around each job operation.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "storage/queue_task.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::storage {
class Database;
}
namespace kelo::queue {
struct TaskQueueCell;
}

namespace kelo::scheduler {

using json = nlohmann::json;

// Four rule lines and an empty line, written before a job's instruction each
// time it fires.
extern const std::string_view recurring_task_rules;

inline constexpr std::chrono::seconds kTickPause{30};

class Scheduler {
 public:
  Scheduler(std::shared_ptr<storage::Database> database, std::shared_ptr<Clock> clock)
      : db_(std::move(database)), clock_(std::move(clock)) {}

  const std::shared_ptr<storage::Database>& database() const { return db_; }

  // The new job's id, or the invalid-expression text (nothing stored).
  Task<Result<std::string>> create_scheduled_job(std::string name, std::string cron, std::string instruction,
                                                 std::optional<std::string> skill_id);
  // Switching on sets the next run afresh from now; switching off freezes it.
  Task<Status> toggle_scheduled_job(std::string id, bool enabled);
  Task<Result<std::vector<json>>> list_scheduled_jobs();
  // The same jobs handed to `sink` one at a time, for answers built row by row.
  Task<Status> each_scheduled_job(std::function<void(json)> sink);
  // The job with this id, read alone.
  Task<Result<std::optional<json>>> get_scheduled_job(std::string id);
  Task<Status> delete_scheduled_job(std::string id);

 private:
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<Clock> clock_;
};

// The one scheduler behind its lock.
struct SchedulerCell {
  SchedulerCell(std::shared_ptr<storage::Database> database, std::shared_ptr<Clock> clock)
      : scheduler(std::move(database), std::move(clock)) {}
  AsyncMutex mutex;
  Scheduler scheduler;
};

struct SchedulerLoopHandles {
  std::shared_ptr<storage::Database> database;
  std::shared_ptr<queue::TaskQueueCell> queue;
  std::shared_ptr<Clock> clock;
  // Ends the loop at its next wake-up; none runs it for the process's life.
  std::shared_ptr<std::atomic<bool>> stop = nullptr;
  // Offered each due job before it is queued: true when it started the job
  // itself (a workflow's schedule), which then only moves the job's run times.
  std::function<Task<bool>(const storage::DueJob& job)> claim_job = nullptr;
};

// One pass over the jobs read at its start: every due job is enqueued
// together with its new run times. A failed read ends the pass with its error.
Task<Status> scheduler_tick(const SchedulerLoopHandles& handles);

// After the clock moved back by `by` seconds: every enabled job whose next run
// lies beyond its cron's next occurrence from now is moved to that occurrence,
// each logged.
Task<Status> realign_after_clock_moved_back(const SchedulerLoopHandles& h, double by);

// A tick at once, then one 30 seconds after each tick ends; a tick that finds
// the clock set back first realigns the next runs.
Task<void> run_scheduler_loop(SchedulerLoopHandles handles);

}  // namespace kelo::scheduler
