#pragma once
// What the phone can ask of the desktop through the relay: the agent's
// status, the active tasks, queuing a task, the scheduled jobs, one task in
// detail and the task history. A command never fails: a failure is the
// value {"error": text}. Times go out as whole milliseconds since the epoch.
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::storage {
class Database;
}
namespace kelo::agent {
struct RunnerCell;
}
namespace kelo::queue {
struct TaskQueueCell;
}
namespace kelo::scheduler {
struct SchedulerCell;
}

namespace kelo::cloud {

using nlohmann::json;

// The four handles the relay keeps for its whole life.
struct MobileHandles {
  std::shared_ptr<storage::Database> database;
  std::shared_ptr<agent::RunnerCell> runner;
  std::shared_ptr<scheduler::SchedulerCell> scheduler;
  std::shared_ptr<queue::TaskQueueCell> queue;
  // Where the webhook deliveries the service forwards go; none refuses them.
  std::function<Task<json>(json)> webhook_delivery;
};

Task<json> handle_mobile_command(std::string command, const json& params, const MobileHandles& handles);

// The relay's lists: a history page kept to one status (items whose "status"
// is that text, in order), and whole lists in their phone forms.
void filter_tasks_by_status(std::vector<json>& items, const std::string& status);
std::vector<json> map_tasks_for_mobile(std::vector<json> items);
std::vector<json> map_jobs_for_mobile(std::vector<json> jobs);

json mobile_schedule_json(const json& job);
json mobile_task_detail_json(const json& task);
json mobile_task_json(const json& task);
// The text, or its first whole characters within `max_bytes` followed by "…".
std::string truncate_for_mobile(std::string_view text, std::size_t max_bytes);
// Seconds (any number) to whole milliseconds, clamped; null for anything else.
json mobile_ms(const json& seconds);

}  // namespace kelo::cloud
