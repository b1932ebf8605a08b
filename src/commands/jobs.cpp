// The job commands: the front end's one view of queued tasks, scheduled jobs
// and recurring groups. Each command takes one of the scheduler, the task
// queue or the database at a time and releases it before the next.
#include "agent/runner.hpp"
#include "agent/task_control.hpp"
#include "commands/registry.hpp"
#include "commands/schedule_commands.hpp"
#include "core/text.hpp"
#include "models/task_template.hpp"
#include "queue/job_lists.hpp"
#include "queue/task_queue.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/database.hpp"

#include <algorithm>

namespace kelo::commands {

namespace job_commands_detail {

using queue::TaskQueueCell;
using scheduler::SchedulerCell;

inline constexpr std::size_t kDefaultNameChars = 40;

json status_of(const char* s) { return json{{"status", s}}; }

// Queue rows and runs come a page at a time, newest first: `limit` rows
// (kDefaultPage when absent) after `cursor`, with `next_cursor` beside them
// while more remain.
inline constexpr std::uint32_t kDefaultPage = 50;

std::uint32_t page_size(std::optional<std::int32_t> limit) {
  return limit ? static_cast<std::uint32_t>(std::max<std::int32_t>(*limit, 1)) : kDefaultPage;
}

// The page is read through the database's own turn, without the task
// queue's lock: the executor holds that lock through its cycle, and a list
// must not wait for it or hold it up.
Task<Result<json>> job_list(SchedulerCell& sched, storage::Database& db, TaskQueueCell& queue,
                            std::optional<std::int32_t> limit, std::optional<std::string> cursor) {
  // Each job is put in its front-end form as it is read.
  json scheduled = json::array();
  Status jobs = ok();
  {
    auto guard = co_await sched.mutex.lock();
    jobs = co_await sched.scheduler.each_scheduled_job(
        [&scheduled](json job) { scheduled.push_back(queue::map_scheduled_job_json(job)); });
  }
  if (!jobs) co_return Error{jobs.error()};
  auto page = co_await db.queue_page(std::nullopt, page_size(limit), cursor.value_or(""));
  if (!page) co_return Error{page.error()};
  auto groups = co_await queue.queue.list_recurring_groups();
  if (!groups) co_return Error{groups.error()};
  json out{{"scheduled", std::move(scheduled)},
           {"queued", queue::map_queued_tasks_json(std::move(page->rows))},
           {"groups", queue::map_group_entries_json(std::move(*groups))}};
  if (page->next_cursor) out["next_cursor"] = *page->next_cursor;
  co_return out;
}

// Only scheduled jobs are found; a queue row's or a group's id is not.
// A run whose task waits for another's run on the gateway reads "waiting".
Task<Result<json>> job_get(SchedulerCell& sched, storage::Database& db,
                           std::optional<std::shared_ptr<agent::RunnerCell>> runner, std::string id,
                           std::optional<std::int32_t> limit, std::optional<std::string> cursor) {
  Result<std::optional<json>> job = std::optional<json>{};
  {
    auto guard = co_await sched.mutex.lock();
    job = co_await sched.scheduler.get_scheduled_job(id);
  }
  if (!job) co_return Error{job.error()};
  if (!*job) co_return Error{"Job " + id + " not found"};
  auto runs = co_await db.queue_page(id, page_size(limit), cursor.value_or(""));
  if (!runs) co_return Error{runs.error()};
  json detail = queue::map_scheduled_job_json(**job);
  detail.erase("type");
  json rows = queue::map_job_runs_json(std::move(runs->rows));
  if (runner) agent::show_waiting(rows, (*runner)->runner.waiting_history_ids());
  json out{{"job", std::move(detail)}, {"runs", std::move(rows)}};
  if (runs->next_cursor) out["next_cursor"] = *runs->next_cursor;
  co_return out;
}

Task<Result<json>> job_create(SchedulerCell& sched, TaskQueueCell& queue, std::string instruction,
                              std::optional<std::string> cron, std::optional<std::string> name) {
  if (cron) {
    std::string job_name = name ? std::move(*name) : text::take_chars(instruction, kDefaultNameChars);
    auto guard = co_await sched.mutex.lock();
    auto id = co_await sched.scheduler.create_scheduled_job(std::move(job_name), std::move(*cron),
                                                            std::move(instruction), std::nullopt);
    if (!id) co_return Error{id.error()};
    co_return json{{"id", *id}, {"type", "scheduled"}};
  }
  queue::QueueTaskRequest request;
  request.resource_lane = queue::lane_for_instruction(instruction);
  request.instruction = std::move(instruction);
  request.priority = 3;
  auto guard = co_await queue.mutex.lock();
  auto id = co_await queue.queue.enqueue_queue_task(std::move(request));
  if (!id) co_return Error{id.error()};
  co_return json{{"id", *id}, {"type", "queued"}};
}

Task<Result<json>> job_rename(storage::Database& db, std::string id, std::string name) {
  auto st = co_await db.rename_job(std::move(id), name);
  if (!st) co_return Error{st.error()};
  co_return json{{"name", name}, {"status", "renamed"}};
}

// Whatever the row's state: a finished row is put back as well.
Task<Result<json>> job_retry(TaskQueueCell& queue, std::string id) {
  auto guard = co_await queue.mutex.lock();
  auto st = co_await queue.queue.requeue_queue_task(std::move(id));
  if (!st) co_return Error{st.error()};
  co_return status_of("retried");
}

// Marks the row only: a run already under way goes on.
Task<Result<json>> job_cancel(TaskQueueCell& queue, std::string id) {
  auto guard = co_await queue.mutex.lock();
  auto st = co_await queue.queue.cancel_queue_task(std::move(id));
  if (!st) co_return Error{st.error()};
  co_return status_of("cancelled");
}

// One record only: a job's rows and groups, a group's job stay.
Task<Result<json>> job_delete(SchedulerCell& sched, TaskQueueCell& queue, std::string id,
                              std::optional<std::string> job_type) {
  const std::string type = job_type.value_or("scheduled");
  Status st;
  if (type == "scheduled") {
    auto guard = co_await sched.mutex.lock();
    st = co_await sched.scheduler.delete_scheduled_job(std::move(id));
  } else if (type == "group") {
    st = co_await queue.queue.delete_recurring_group(std::move(id));
  } else if (type == "queued") {
    auto guard = co_await queue.mutex.lock();
    st = co_await queue.queue.database()->delete_queue_entry(std::move(id));
  } else {
    co_return Error{"Unknown job type: " + type};
  }
  if (!st) co_return Error{st.error()};
  co_return status_of("deleted");
}

Task<Result<json>> job_group_create(TaskQueueCell& queue, std::string name, std::vector<json> tasks) {
  std::vector<models::TaskTemplate> templates;
  templates.reserve(tasks.size());
  for (const auto& t : tasks) {
    auto read = models::TaskTemplate::read_json(t);
    if (!read) co_return Error{read.error()};
    templates.push_back(std::move(*read));
  }
  auto group = co_await queue.queue.save_recurring_group(std::move(name), std::nullopt, std::move(templates));
  if (!group) co_return Error{group.error()};
  co_return json{{"id", group->id}, {"type", "group"}};
}

Task<Result<json>> job_group_list(TaskQueueCell& queue) {
  auto groups = co_await queue.queue.list_recurring_groups();
  if (!groups) co_return Error{groups.error()};
  co_return json(queue::map_group_entries_json(std::move(*groups)));
}

Task<Result<json>> job_group_delete(TaskQueueCell& queue, std::string id) {
  auto st = co_await queue.queue.delete_recurring_group(std::move(id));
  if (!st) co_return Error{st.error()};
  co_return status_of("deleted");
}

}  // namespace job_commands_detail

void register_job_commands(Dispatcher& d) {
  namespace jcd = job_commands_detail;
  d.add("job_list", {"state", "state", "state", "limit", "cursor"}, jcd::job_list);
  d.add("job_get", {"state", "state", "state", "id", "limit", "cursor"}, jcd::job_get);
  d.add("job_create", {"state", "state", "instruction", "cron", "name"}, jcd::job_create);
  d.add("job_toggle", {"state", "id", "enabled"}, toggle_schedule);
  d.add("job_rename", {"state", "id", "name"}, jcd::job_rename);
  d.add("job_retry", {"state", "id"}, jcd::job_retry);
  d.add("job_cancel", {"state", "id"}, jcd::job_cancel);
  d.add("job_delete", {"state", "state", "id", "job_type"}, jcd::job_delete);
  d.add("job_group_create", {"state", "name", "tasks"}, jcd::job_group_create);
  d.add("job_group_list", {"state"}, jcd::job_group_list);
  d.add("job_group_delete", {"state", "id"}, jcd::job_group_delete);
}

}  // namespace kelo::commands
