// The schedule commands: cron schedules created, listed, switched and
// deleted through the scheduler, and a schedule with its recurring group.
// Each holds the scheduler's lock from its first scheduler call to its answer.
#include "commands/registry.hpp"
#include "commands/schedule_commands.hpp"
#include "models/task_template.hpp"
#include "queue/task_queue.hpp"
#include "scheduler/scheduler.hpp"

namespace kelo::commands {

namespace schedule_commands_detail {

using scheduler::SchedulerCell;

// Answers with the new schedule's id, or with the scheduler's own error. A missing skill_id is
// passed on as an empty optional.
Task<Result<json>> schedule_create(SchedulerCell& cell, std::string name, std::string cron, std::string instruction,
                                   std::optional<std::string> skill_id) {
  auto guard = co_await cell.mutex.lock();
  auto id = co_await cell.scheduler.create_scheduled_job(std::move(name), std::move(cron), std::move(instruction),
                                                         std::move(skill_id));
  if (!id) co_return Error{id.error()};
  co_return json{{"id", *id}};
}

// The scheduler hands over one job at a time and the callback appends it. Starting from an
// explicit array makes an empty schedule answer [] and not null. If the walk fails partway, the
// jobs gathered so far are dropped and only the error is returned.
Task<Result<json>> schedule_list(SchedulerCell& cell) {
  auto guard = co_await cell.mutex.lock();
  json jobs = json::array();
  auto st = co_await cell.scheduler.each_scheduled_job([&jobs](json job) { jobs.push_back(std::move(job)); });
  if (!st) co_return Error{st.error()};
  co_return jobs;
}

// The templates are read before anything is locked or stored; a schedule
// whose group then fails to store stays behind, enabled.
Task<Result<json>> schedule_create_group(SchedulerCell& cell, queue::TaskQueueCell& queue, std::string name,
                                         std::string cron, std::string instruction, std::vector<json> tasks) {
  std::vector<models::TaskTemplate> templates;
  templates.reserve(tasks.size());
  for (const auto& t : tasks) {
    auto read = models::TaskTemplate::read_json(t);
    // The first task that doesn't convert ends the command, so a bad third entry among five leaves
    // neither a schedule nor a group.
    if (!read) co_return Error{read.error()};
    templates.push_back(std::move(*read));
  }
  // Counted now because the templates are moved into the queue below, after which their size says
  // nothing about the group.
  const std::size_t count = templates.size();
  auto guard = co_await cell.mutex.lock();
  // The name is copied here, unlike the cron and the instruction, because the group is stored
  // under the same name afterwards. The schedule itself is created without a skill.
  auto schedule_id =
      co_await cell.scheduler.create_scheduled_job(name, std::move(cron), std::move(instruction), std::nullopt);
  if (!schedule_id) co_return Error{schedule_id.error()};
  // The group records the schedule's id as its owner, so the schedule has to exist first. The id
  // is copied since the answer needs it too.
  std::optional<std::string> owner = *schedule_id;
  auto group = co_await queue.queue.save_recurring_group(std::move(name), std::move(owner), std::move(templates));
  if (!group) co_return Error{group.error()};
  co_return json{{"group_id", group->id}, {"schedule_id", *schedule_id}, {"task_count", count}};
}

// The scheduler's error is passed on unchanged; otherwise the answer is a fixed status without the
// id.
Task<Result<json>> schedule_delete(SchedulerCell& cell, std::string id) {
  auto guard = co_await cell.mutex.lock();
  auto st = co_await cell.scheduler.delete_scheduled_job(std::move(id));
  if (!st) co_return Error{st.error()};
  co_return json{{"status", "deleted"}};
}

}  // namespace schedule_commands_detail

// Kept outside the detail namespace because the job commands call it through the shared header.
// The enabled value in the answer echoes the argument and is not read back from the scheduler.
Task<Result<json>> toggle_schedule(scheduler::SchedulerCell& cell, std::string id, bool enabled) {
  auto guard = co_await cell.mutex.lock();
  auto st = co_await cell.scheduler.toggle_scheduled_job(std::move(id), enabled);
  if (!st) co_return Error{st.error()};
  co_return json{{"enabled", enabled}, {"status", "toggled"}};
}

void register_schedule_commands(Dispatcher& d) {
  namespace scd = schedule_commands_detail;
  d.add("schedule_create", {"state", "name", "cron", "instruction", "skill_id"}, scd::schedule_create);
  d.add("schedule_list", {"state"}, scd::schedule_list);
  d.add("schedule_create_group", {"state", "state", "name", "cron", "instruction", "tasks"},
        scd::schedule_create_group);
  d.add("schedule_toggle", {"state", "id", "enabled"}, toggle_schedule);
  d.add("schedule_delete", {"state", "id"}, scd::schedule_delete);
}

}  // namespace kelo::commands
