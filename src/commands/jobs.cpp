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

namespace kelo::commands {

namespace job_commands_detail {

using queue::TaskQueueCell;
using scheduler::SchedulerCell;

inline constexpr std::size_t kDefaultNameChars = 40;

json status_of(const char* s) { return json{{"status", s}}; }

Task<Result<json>> job_list(SchedulerCell& sched, TaskQueueCell& queue) {
  // Each job is put in its front-end form as it is read.
  json scheduled = json::array();
  Status jobs = ok();
  {
    auto guard = co_await sched.mutex.lock();
    jobs = co_await sched.scheduler.each_scheduled_job(
        [&scheduled](json job) { scheduled.push_back(queue::map_scheduled_job_json(job)); });
  }
  if (!jobs) co_return Error{jobs.error()};
  Result<std::vector<storage::QueueTask>> rows = std::vector<storage::QueueTask>{};
  {
    auto guard = co_await queue.mutex.lock();
    rows = co_await queue.queue.database()->list_tasks(std::nullopt);
  }
  if (!rows) co_return Error{rows.error()};
  auto groups = co_await queue.queue.list_recurring_groups();
  if (!groups) co_return Error{groups.error()};
  co_return json{{"scheduled", std::move(scheduled)},
                 {"queued", queue::map_queued_tasks_json(std::move(*rows))},
                 {"groups", queue::map_group_entries_json(std::move(*groups))}};
}

// Only scheduled jobs are found; a queue row's or a group's id is not.
// A run whose task waits for another's run on the gateway reads "waiting".
Task<Result<json>> job_get(SchedulerCell& sched, storage::Database& db,
                           std::optional<std::shared_ptr<agent::RunnerCell>> runner, std::string id) {
  Result<std::optional<json>> job = std::optional<json>{};
  {
    auto guard = co_await sched.mutex.lock();
    job = co_await sched.scheduler.get_scheduled_job(id);
  }
  if (!job) co_return Error{job.error()};
  if (!*job) co_return Error{"Job " + id + " not found"};
  auto runs = co_await db.tasks_for_schedule(id);
  if (!runs) co_return Error{runs.error()};
  json detail = queue::map_scheduled_job_json(**job);
  detail.erase("type");
  json rows = queue::map_job_runs_json(std::move(*runs));
  if (runner) agent::show_waiting(rows, (*runner)->runner.waiting_history_ids());
  co_return json{{"job", std::move(detail)}, {"runs", std::move(rows)}};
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
  d.add("job_list", {"state", "state"}, jcd::job_list);
  d.add("job_get", {"state", "state", "state", "id"}, jcd::job_get);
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
