/*
 * Builds the rows and groups of the task queue and hands them to the database, which does the
 * storing. Both enqueue methods make the record id themselves, fill in the same row and answer the
 * id only once the database reports success. Changes to a row's state are passed straight through
 * with the database's own status. Recurring groups are written as text made from their templates
 * and parsed again when listed.
 */
#include "queue/task_queue.hpp"

#include "models/ids.hpp"
#include "models/skills.hpp"
#include "storage/database.hpp"

#include <nlohmann/json.hpp>

namespace kelo::queue {

namespace task_queue_detail {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The ids are stored as the text of a JSON array: two ids give ["a","b"] and no ids give [].
std::string blocked_by_text(const std::vector<std::string>& ids) { return nlohmann::json(ids).dump(); }

}  // namespace task_queue_detail

std::string_view lane_text(ResourceLane lane) {
  // There is no default case, so a compiler that checks enum switches can point at a lane added
  // later without a text here. Llm leaves through the break to the return at the end.
  switch (lane) {
    case ResourceLane::Desktop:
      return "desktop";
    case ResourceLane::Browser:
      return "browser";
    case ResourceLane::Mobile:
      return "mobile";
    case ResourceLane::Llm:
      break;
  }
  return "llm";
}

ResourceLane lane_for_instruction(std::string_view instruction) {
  using task_queue_detail::contains_any;
  const std::string lower = models::lower_text(instruction);
  // The order decides when both lists match: "Click the url" goes to the desktop lane. The space
  // in "type " keeps words such as "typed" from matching.
  if (contains_any(lower, {"screenshot", "click", "type ", "desktop"})) return ResourceLane::Desktop;
  if (contains_any(lower, {"browse", "navigate", "http", "url"})) return ResourceLane::Browser;
  return ResourceLane::Llm;
}

// Takes the request by value so that its strings can be moved into the row and stay alive in the
// coroutine while it is suspended.
Task<Result<std::string>> TaskQueue::enqueue_queue_task(QueueTaskRequest r) {
  // The row gets a copy of the id, since the row is moved away before the id is answered.
  std::string id = models::new_record_id();
  std::string blocked = task_queue_detail::blocked_by_text(r.blocked_by);
  // Named first: g++ 12 destroys some temporaries inside a co_await expression twice.
  storage::QueueInsert row{id,
                           std::move(r.group_id),
                           std::move(r.instruction),
                           r.priority,
                           std::move(blocked),
                           std::string(lane_text(r.resource_lane)),
                           std::move(r.parent_schedule_id),
                           std::move(r.title),
                           std::move(r.own_instruction)};
  auto st = co_await db_->enqueue_row(std::move(row));
  if (!st) co_return Error{st.error()};
  co_return id;
}

// Fills the row as enqueue_queue_task does, so a new field of QueueInsert has to be added in both
// places. A next_run without a value is handed on as it is.
Task<Result<std::string>> TaskQueue::enqueue_for_job(QueueTaskRequest r, JobRunTimes times) {
  std::string id = models::new_record_id();
  storage::QueueInsert row{id,
                           std::move(r.group_id),
                           std::move(r.instruction),
                           r.priority,
                           task_queue_detail::blocked_by_text(r.blocked_by),
                           std::string(lane_text(r.resource_lane)),
                           std::move(r.parent_schedule_id),
                           std::move(r.title),
                           std::move(r.own_instruction)};
  auto st = co_await db_->enqueue_task_for_job(std::move(row), std::move(times.job_id), times.last_run,
                                               times.next_run);
  if (!st) co_return Error{st.error()};
  co_return id;
}

// The parameter is a value and not a reference, so the coroutine owns the text for as long as it
// waits. The same holds for the three methods that follow.
Task<Status> TaskQueue::complete_queue_task(std::string id, std::string result) {
  co_return co_await db_->mark_task_completed(std::move(id), std::move(result));
}

Task<Status> TaskQueue::fail_queue_task(std::string id, std::string error) {
  co_return co_await db_->mark_task_failed(std::move(id), std::move(error));
}

Task<Status> TaskQueue::requeue_queue_task(std::string id) { co_return co_await db_->requeue_task(std::move(id)); }

Task<Status> TaskQueue::cancel_queue_task(std::string id) { co_return co_await db_->cancel_task(std::move(id)); }

Task<Result<RecurringGroup>> TaskQueue::save_recurring_group(std::string name, std::optional<std::string> schedule_id,
                                                             std::vector<models::TaskTemplate> tasks) {
  // Each call makes a new id, so saving a group under a name used before does not reuse the
  // earlier id.
  std::string id = models::new_record_id();
  std::string text = models::templates_to_text(tasks);
  // id, name and schedule_id are passed without a move because the answered group still needs
  // them. Only the text made from the templates is given away.
  auto st = co_await db_->upsert_group(id, name, schedule_id, std::move(text));
  if (!st) co_return Error{st.error()};
  co_return RecurringGroup{std::move(id), std::move(name), std::move(tasks), std::move(schedule_id)};
}

Task<Status> TaskQueue::delete_recurring_group(std::string id) { co_return co_await db_->delete_group(std::move(id)); }

Task<Result<std::vector<RecurringGroup>>> TaskQueue::list_recurring_groups() {
  auto rows = co_await db_->list_groups();
  if (!rows) co_return Error{rows.error()};
  std::vector<RecurringGroup> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // A parse failure affects this one group: it keeps its id, name and schedule and lists no
    // tasks, while the others list as usual.
    auto tasks = models::templates_from_text(row.tasks_json);
    out.push_back(RecurringGroup{std::move(row.id), std::move(row.name),
                                 tasks ? std::move(*tasks) : std::vector<models::TaskTemplate>{},
                                 std::move(row.schedule_id)});
  }
  co_return out;
}

}  // namespace kelo::queue
