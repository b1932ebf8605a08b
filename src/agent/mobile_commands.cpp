/*
 * Answers named commands with JSON shaped for a mobile client: status, active tasks, queueing a
 * task, scheduled jobs and task history. `mobile_commands_for` wraps the handles in a callable,
 * which passes each command through `serve` to `handle_mobile_command`. That dispatcher checks the
 * parameters, asks the runner, queue, scheduler or database, and lets the mapping functions rename
 * fields, turn seconds into milliseconds and shorten long texts. Failures come back as an object
 * with an `error` text. The two commands on running tasks only try the runner's lock and answer at
 * once when it is taken, while the queue and scheduler locks are waited for.
 */
#include "agent/mobile_commands.hpp"

#include "agent/runner.hpp"
#include "agent/task_control.hpp"
#include "queue/task_queue.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/database.hpp"

#include <cmath>
#include <limits>

namespace kelo::agent {

namespace mobile_commands_detail {

// A missing key, a null value and a non-object all give null, so callers need only test the type
// of what they get.
json member_or_null(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? json(nullptr) : *it;
}

// A string parameter; anything else is the empty text.
std::string text_param(const json& params, const char* key) {
  auto v = member_or_null(params, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A non-negative integer's low 32 bits as a signed value; otherwise nothing.
std::optional<std::int32_t> int_param(const json& params, const char* key) {
  auto v = member_or_null(params, key);
  std::uint64_t n = 0;
  // The JSON library stores parsed non-negative integers as unsigned, but a value built in code
  // from a signed integer stays signed, so both forms are accepted.
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return std::nullopt;  // negatives, fractions and other types
  }
  // Large values wrap: 4294967297 becomes 1, and 4294967295 becomes -1. Callers must therefore
  // handle a negative result although negative input is refused above.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(n & 0xFFFFFFFFu));
}

json error(std::string text) { return json{{"error", std::move(text)}}; }

// Matches the exact text only, so an equivalent expression with other spacing falls through to the
// raw form. Without a text expression the bare prefix remains.
std::string schedule_label(const json& cron) {
  if (!cron.is_string()) return "Schedule: ";
  const auto& c = cron.get_ref<const std::string&>();
  if (c == "0 8 * * *") return "Every day at 8:00 AM";
  if (c == "0 9 * * *") return "Every day at 9:00 AM";
  if (c == "0 0 * * *") return "Every day at midnight";
  if (c == "0 0 * * 1") return "Every Monday at midnight";
  if (c == "0 17 * * 5") return "Every Friday at 5:00 PM";
  return "Schedule: " + c;
}

// Reads the flag as a signed 64-bit integer: nonzero is on, and an unsigned value too large for
// that type is off. A JSON `true` is not a number and gives false.
bool enabled_flag(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0 && v.get<std::uint64_t>() <= 0x7FFFFFFFFFFFFFFFull;
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  return false;
}

json text_cut(const json& v, std::size_t max_bytes) {
  if (!v.is_string()) return nullptr;
  return truncate_for_mobile(v.get_ref<const std::string&>(), max_bytes);
}

// The lock is held until the list has been read, and released when this coroutine ends.
Task<Result<std::vector<json>>> all_jobs(scheduler::SchedulerCell& cell) {
  auto guard = co_await cell.mutex.lock();
  co_return co_await cell.scheduler.list_scheduled_jobs();
}

json status_object(const char* status, std::size_t count) {
  return json{{"active_count", count}, {"jobs_due_today", 0}, {"last_activity", nullptr}, {"status", status}};
}

}  // namespace mobile_commands_detail

// Converts seconds to whole milliseconds, dropping the fraction towards zero: 1.5 gives 1500 and
// -0.0015 gives -1. Anything but a number gives null, so an unset time stays unset.
json mobile_ms(const json& seconds) {
  if (!seconds.is_number()) return nullptr;
  double ms = std::trunc(seconds.get<double>() * 1000.0);
  // NaN fails both range checks below and would reach the cast, which is undefined for it.
  if (std::isnan(ms)) return 0;
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // The bound is 2^63, written out because the largest 64-bit integer has no exact double. A cast
  // from 2^63 or above would be undefined, so such values, infinity included, are clamped.
  if (ms >= 9223372036854775808.0) return hi;
  if (ms < -9223372036854775808.0) return lo;
  return static_cast<std::int64_t>(ms);
}

// The limit counts bytes of the kept text. The ellipsis comes on top and takes three more bytes in
// UTF-8.
std::string truncate_for_mobile(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // `text[cut]` is within range because the text is longer than the limit. For "aéb" with a limit
  // of 2, byte 2 is the second half of "é", so the cut moves back to 1 and the result is "a…".
  std::size_t cut = max_bytes;
  // Back to the start of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

// Each key is set even when the job lacks the field, so the client can rely on the shape and finds
// null for what is absent.
json mobile_schedule_json(const json& job) {
  namespace d = mobile_commands_detail;
  json out = json::object();
  out["id"] = d::member_or_null(job, "id");
  out["name"] = d::member_or_null(job, "name");
  out["cron"] = d::member_or_null(job, "cron_expr");
  out["schedule_label"] = d::schedule_label(d::member_or_null(job, "cron_expr"));
  out["next_run"] = mobile_ms(d::member_or_null(job, "next_run"));
  out["enabled"] = d::enabled_flag(d::member_or_null(job, "enabled"));
  return out;
}

json mobile_task_detail_json(const json& task) {
  namespace d = mobile_commands_detail;
  json out = json::object();
  for (const char* key : {"id", "instruction", "status", "error", "result_summary"}) out[key] = d::member_or_null(task, key);
  auto started = d::member_or_null(task, "started_at");
  auto completed = d::member_or_null(task, "completed_at");
  out["created_at"] = mobile_ms(d::member_or_null(task, "created_at"));
  out["started_at"] = mobile_ms(started);
  out["completed_at"] = mobile_ms(completed);
  // Subtracted in seconds and converted once: a start at 10.0 and an end at 12.5 give 2500. A task
  // without both times gets null.
  out["elapsed_ms"] = started.is_number() && completed.is_number()
                          ? mobile_ms(completed.get<double>() - started.get<double>())
                          : json(nullptr);
  out["steps"] = json::array();
  return out;
}

// A list row is the detail object without its steps and with both long texts cut, so a field added
// to the detail shows up in lists too.
json mobile_task_json(const json& task) {
  namespace d = mobile_commands_detail;
  json out = mobile_task_detail_json(task);
  out.erase("steps");
  out["instruction"] = d::text_cut(d::member_or_null(task, "instruction"), 120);
  out["result_summary"] = d::text_cut(d::member_or_null(task, "result_summary"), 300);
  return out;
}

// Rows whose status is missing or not text are dropped as well. The comparison is exact, including
// case.
void filter_tasks_by_status(std::vector<json>& items, const std::string& status) {
  std::erase_if(items, [&status](const json& item) {
    auto s = mobile_commands_detail::member_or_null(item, "status");
    return !s.is_string() || s.get_ref<const std::string&>() != status;
  });
}

std::vector<json> map_tasks_for_mobile(std::vector<json> items) {
  for (auto& item : items) item = mobile_task_json(item);
  return items;
}

std::vector<json> map_jobs_for_mobile(std::vector<json> jobs) {
  for (auto& job : jobs) job = mobile_schedule_json(job);
  return jobs;
}

// `params` and `h` are references, so the caller must keep both alive until the task has finished.
// `serve` does this by holding them in its own frame.
Task<json> handle_mobile_command(std::string command, const json& params, const MobileHandles& h) {
  namespace d = mobile_commands_detail;
  if (command == "agent_status") {
    auto guard = h.runner->mutex.try_lock();
    // A taken lock is read as a busy runner: the answer is "running" with a count of 1 instead of
    // a wait.
    if (!guard) co_return d::status_object("running", 1);
    auto count = h.runner->runner.running_tasks.size();
    co_return d::status_object(count > 0 ? "running" : "idle", count);
  }
  if (command == "active_tasks") {
    auto guard = h.runner->mutex.try_lock();
    // Nothing can be read while the lock is taken, so an empty list can also mean that the runner
    // was busy.
    if (!guard) co_return json::array();
    // A task waiting for another task's run on the gateway says so beside
    // its record's state.
    json tasks = active_tasks_json(h.runner->runner);
    for (auto& t : tasks) {
      if (!t.is_object() || !t.contains("id") || !t["id"].is_string()) continue;
      if (h.runner->runner.is_waiting(t["id"].get<std::string>())) t["waiting"] = true;
    }
    co_return tasks;
  }
  if (command == "run_task") {
    auto instruction = d::text_param(params, "instruction");
    if (instruction.empty()) co_return d::error("instruction required");
    queue::QueueTaskRequest req;
    req.instruction = std::move(instruction);
    req.priority = 0;
    req.resource_lane = queue::ResourceLane::Mobile;
    // Declared outside the block so that the queue's lock is released before the reply is built.
    // The empty error is only a starting value and is overwritten by the enqueue.
    Result<std::string> id = Error{""};
    {
      auto guard = co_await h.queue->mutex.lock();
      id = co_await h.queue->queue.enqueue_queue_task(std::move(req));
    }
    if (!id) co_return d::error(id.error());
    co_return json{{"status", "queued"}, {"task_id", *id}};
  }
  if (command == "job_list" || command == "job_get") {
    std::string wanted;
    if (command == "job_get") {
      wanted = d::text_param(params, "id");
      if (wanted.empty()) co_return d::error("id required");
    }
    // Both commands read the whole list, and `job_get` then searches it for the id.
    auto jobs = co_await d::all_jobs(*h.scheduler);
    if (!jobs) co_return d::error(jobs.error());
    if (command == "job_list") co_return json(map_jobs_for_mobile(std::move(*jobs)));
    for (const auto& j : *jobs) {
      auto id = d::member_or_null(j, "id");
      if (id.is_string() && id.get_ref<const std::string&>() == wanted) co_return mobile_schedule_json(j);
    }
    co_return d::error("not_found");
  }
  if (command == "get_task_detail") {
    auto id = d::text_param(params, "id");
    if (id.empty()) co_return d::error("id required");
    auto row = co_await h.database->get_task_detail(std::move(id));
    if (!row) co_return d::error(row.error());
    // There are two layers to unwrap: the outer one fails when the query does, the inner one is
    // empty when no row has this id.
    if (!*row) co_return d::error("not_found");
    json detail = std::move(**row);
    show_waiting(detail, h.runner->runner.waiting_history_ids());
    co_return mobile_task_detail_json(detail);
  }
  if (command == "get_task_history") {
    // A sent limit of -1 is refused by `int_param` and becomes 20. The negative case below is
    // reached by large values instead: 3000000000 wraps to -1294967296 and asks for the largest
    // page.
    std::int32_t limit = d::int_param(params, "limit").value_or(20);
    std::int32_t offset = d::int_param(params, "offset").value_or(0);
    auto status = d::member_or_null(params, "status");
    // A negative limit is the largest page; a negative offset skips nothing.
    const auto max_page = storage::Database::kMaxPage;
    auto rows = co_await h.database->task_history(
        limit < 0 ? max_page : std::min(static_cast<std::uint32_t>(limit), max_page),
        offset < 0 ? 0u : static_cast<std::uint32_t>(offset));
    if (!rows) co_return d::error(rows.error());
    // Runs before the filter and the mapping, so both work on the rows as this call leaves them.
    show_waiting(*rows, h.runner->runner.waiting_history_ids());
    std::vector<json> page(rows->begin(), rows->end());
    if (status.is_string()) filter_tasks_by_status(page, status.get<std::string>());
    co_return json(map_tasks_for_mobile(std::move(page)));
  }
  co_return d::error("unknown_command: " + command);
}

namespace mobile_commands_detail {

// Holds its own copies: the relay's options outlive no command they serve.
Task<json> serve(std::string command, json params, MobileHandles handles) {
  co_return co_await handle_mobile_command(std::move(command), params, handles);
}

}  // namespace mobile_commands_detail

std::function<Task<json>(std::string command, json params)> mobile_commands_for(MobileHandles handles) {
  // A plain lambda that only starts `serve`: were it a coroutine itself, it would reach its
  // captured handles through the lambda object, which may be gone before the command ends.
  return [handles = std::move(handles)](std::string command, json params) {
    return mobile_commands_detail::serve(std::move(command), std::move(params), handles);
  };
}

}  // namespace kelo::agent
