#pragma once
// Queue rows and scheduled jobs as the entries the job commands answer. The
// conversions keep the order they are given; objects travel with sorted keys.
#include "queue/recurring_group.hpp"
#include "storage/queue_task.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace kelo::queue {

using json = nlohmann::json;

// A stored Unix time as RFC 3339 text in UTC ("+00:00", fraction only when
// not zero), or null for nothing, a time not after the epoch or one past the
// four-digit years.
json time_json(std::optional<double> unix_secs);

std::vector<json> map_queued_tasks_json(std::vector<storage::QueueTask> tasks);
std::vector<json> map_scheduled_jobs_json(std::vector<json> jobs);
// One job of that list.
json map_scheduled_job_json(const json& job);
std::vector<json> map_job_runs_json(std::vector<storage::QueueTask> tasks);
std::vector<json> map_group_entries_json(std::vector<RecurringGroup> groups);

// The first job whose `id` member is a text equal to `id`.
std::optional<json> find_job_json_by_id(std::vector<json> jobs, std::string_view id);

}  // namespace kelo::queue
