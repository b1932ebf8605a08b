#pragma once
// One row of the persistent task queue as the queue, its executor and the job
// commands see it.
#include <cstdint>
#include <optional>
#include <string>

namespace kelo::storage {

struct QueueTask {
  std::string id;
  std::optional<std::string> group_id;
  std::string instruction;
  std::int32_t priority = 3;
  std::string status;
  std::string blocked_by;  // JSON text of a list of ids, not parsed here
  std::optional<std::string> result;
  std::int32_t attempt = 0;
  std::int32_t max_retries = 1;
  std::string resource_lane;
  double created_at = 0;
  std::optional<double> started_at;
  std::optional<double> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> parent_schedule_id;
};

// The columns a new queue row is inserted with; the rest take their defaults.
struct QueueInsert {
  std::string id;
  std::optional<std::string> group_id;
  std::string instruction;
  std::int32_t priority = 3;
  std::string blocked_by;
  std::string resource_lane;
  std::optional<std::string> parent_schedule_id;
  // What the lists show for a run whose instruction is Kelo's own wording
  // around the user's words: the name of the job, hook or workflow that made
  // it, and the user's own instruction.
  std::optional<std::string> title{};
  std::optional<std::string> own_instruction{};
};

// One row of `recurring_groups`; `tasks_json` is stored text, not parsed here.
struct RecurringGroupRow {
  std::string id;
  std::string name;
  std::optional<std::string> schedule_id;
  std::string tasks_json;
  double created_at = 0;
};

// A scheduled job as the tick reads it: the columns that decide whether it
// is due and what it queues.
struct DueJob {
  std::string id;
  std::string cron_expr;
  std::string instruction;
  std::int32_t enabled = 0;
  std::optional<double> next_run;
  std::string skill_id;  // empty when none
  std::string name{};
};

// A completed task that the planner shows as recent context.
struct RecentTask {
  std::string id;
  std::string instruction;
  std::optional<std::string> result_summary;
  double created_at = 0;
};

}  // namespace kelo::storage
