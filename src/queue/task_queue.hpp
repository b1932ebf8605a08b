#pragma once
// The persistent task queue: the rows that wait for, or went through, the
// agent runner, and the recurring groups of task templates. Callers hold the
// queue's lock (`TaskQueueCell::mutex`) around each operation; the database
// serialises the statements underneath.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "models/task_template.hpp"
#include "queue/recurring_group.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::storage {
class Database;
}

namespace kelo::queue {

enum class ResourceLane { Desktop, Browser, Llm, Mobile };

// "desktop", "browser", "llm", "mobile"
std::string_view lane_text(ResourceLane lane);

// Desktop words first, then browser words, else the model lane; plain
// substring tests on the lower-cased instruction. Never the mobile lane.
ResourceLane lane_for_instruction(std::string_view instruction);

struct QueueTaskRequest {
  std::optional<std::string> group_id;
  std::string instruction;
  std::int32_t priority = 3;
  std::vector<std::string> blocked_by;
  ResourceLane resource_lane = ResourceLane::Llm;
  std::optional<std::string> parent_schedule_id;
  // Set when `instruction` wraps the user's words in Kelo's own: the name of
  // the job, hook or workflow, and the user's instruction, for the lists.
  std::optional<std::string> title{};
  std::optional<std::string> own_instruction{};
};

// A scheduled job's run times, moved together with the row it enqueues.
struct JobRunTimes {
  std::string job_id;
  double last_run = 0;
  std::optional<double> next_run;
};

class TaskQueue {
 public:
  explicit TaskQueue(std::shared_ptr<storage::Database> database) : db_(std::move(database)) {}

  const std::shared_ptr<storage::Database>& database() const { return db_; }

  // The new row's id.
  Task<Result<std::string>> enqueue_queue_task(QueueTaskRequest request);
  // The row and the job's new run times in one transaction: either both are
  // stored or neither, so a failure leaves the job due without a row.
  Task<Result<std::string>> enqueue_for_job(QueueTaskRequest request, JobRunTimes times);
  Task<Status> complete_queue_task(std::string id, std::string result);
  Task<Status> fail_queue_task(std::string id, std::string error);
  Task<Status> requeue_queue_task(std::string id);
  Task<Status> cancel_queue_task(std::string id);

  Task<Result<RecurringGroup>> save_recurring_group(std::string name, std::optional<std::string> schedule_id,
                                                    std::vector<models::TaskTemplate> tasks);
  Task<Status> delete_recurring_group(std::string id);
  // Newest first; a stored list that can't be read back lists as empty.
  Task<Result<std::vector<RecurringGroup>>> list_recurring_groups();

 private:
  std::shared_ptr<storage::Database> db_;
};

// The one queue behind its lock.
struct TaskQueueCell {
  explicit TaskQueueCell(std::shared_ptr<storage::Database> database) : queue(std::move(database)) {}
  AsyncMutex mutex;
  TaskQueue queue;
  // How often the kill switch was pulled, under `mutex`: a row claimed
  // before a pull and handed to the runner after it is not started.
  std::uint64_t kills = 0;
};

}  // namespace kelo::queue
