/*
 * Turns stored cron jobs into queued tasks, and keeps each job's next run in step with the clock.
 * The `Scheduler` methods write and read the job rows, while the loop works through its own
 * handles and shares only the database with them. Each pass reads the due rows, tests them again,
 * and either lets a claimer start the job or enqueues it together with its new run times. The
 * stored next run is what stops a job firing again on the following pass, so each path that fires
 * a job also writes a fresh one. One job's failure is logged and the pass goes on to the next.
 */
#include "scheduler/scheduler.hpp"

#include "core/logging.hpp"
#include "models/ids.hpp"
#include "queue/task_queue.hpp"
#include "core/cron.hpp"
#include "storage/database.hpp"

#include <cmath>

namespace kelo::scheduler {

// The trailing empty line matters: the job's instruction is appended directly behind this text, so
// without it the two would run together.
const std::string_view recurring_task_rules =
    "This is a recurring scheduled task. Follow these rules:\n"
    "1. REUSE existing browser tabs \u2014 do NOT open new tabs if the site is already open. Navigate to the URL "
    "in an existing tab instead.\n"
    "2. CLOSE tabs when done \u2014 use `action=\"close\"` with the targetId for any tabs you opened. Do not leave "
    "stale tabs behind.\n"
    "3. Put your main conclusion, signal, or answer in the FIRST 2 lines. Supporting details (tables, data) go "
    "AFTER. Be concise.\n"
    "\n";

namespace scheduler_detail {

auto logger() { return log::get("kelo_lib::scheduler::scheduler"); }

// An optional time as the log lines show it: Some(1767225600.0) or None.
std::string optional_secs(const std::optional<double>& v) {
  // Whole seconds are printed in fixed notation with one decimal, so 5 reads Some(5.0), while 5.25
  // takes the default form and reads Some(5.25).
  if (!v) return "None";
  if (std::isfinite(*v) && *v == std::trunc(*v)) return fmt::format("Some({:.1f})", *v);
  return fmt::format("Some({})", *v);
}

// Absent, null and non-numeric members all give no value; integers are accepted and converted. A
// null `next_run`, as stored for a cron with no further occurrence, therefore reads as none.
std::optional<double> number_member(const json& job, const char* key) {
  auto it = job.find(key);
  if (it == job.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool is_due(const storage::DueJob& job, double now) {
  if (job.enabled != 1) return false;
  // A next run equal to `now` is due already: 1000 is due at 1000 but not at 999. A job without a
  // next run is never due.
  if (!job.next_run || !(*job.next_run <= now)) return false;
  return !job.id.empty() && !job.instruction.empty();
}

}  // namespace scheduler_detail

Task<Result<std::string>> Scheduler::create_scheduled_job(std::string name, std::string cron, std::string instruction,
                                                          std::optional<std::string> skill_id) {
  namespace d = scheduler_detail;
  // The parse result serves only as a check before anything is written; the next run below is
  // worked out from the expression's text again.
  auto parsed = cron::parse_cron_expression(cron);
  if (!parsed) co_return Error{cron::invalid_cron_message(cron, parsed.error())};
  std::string id = models::new_record_id();
  const double now = clock_->unix_secs();
  std::optional<double> next_run = cron::next_cron_run(cron, now);
  // `name`, `cron` and `id` are copied into the row because the log line and the return value
  // still need them; only `instruction` can be moved. A cron with no coming occurrence is stored
  // with a null next run, which `is_due` passes over.
  json row{{"id", id},
           {"name", name},
           {"cron_expr", cron},
           {"instruction", std::move(instruction)},
           {"skill_id", skill_id ? json(*skill_id) : json(nullptr)},
           {"enabled", 1},
           {"next_run", next_run ? json(*next_run) : json(nullptr)},
           {"last_run", nullptr},
           {"created_at", now}};
  auto st = co_await db_->upsert_job(std::move(row));
  if (!st) co_return Error{st.error()};
  d::logger()->info("Scheduler: created job '{}' (id={}) cron='{}' next_run={}", name, id, cron,
                    d::optional_secs(next_run));
  co_return id;
}

Task<Status> Scheduler::toggle_scheduled_job(std::string id, bool enabled) {
  namespace d = scheduler_detail;
  auto st = co_await db_->set_job_enabled(id, enabled);
  if (!st) co_return st;
  // A job switched off keeps its old next run. If that was 1000 and the job is switched on at
  // 5000, the old value would make it due at once, so the next run is computed again from the
  // present. An id with no row, or a row without cron text, skips this step and still returns ok.
  if (enabled) {
    auto found = co_await db_->get_job(id);
    if (!found) co_return Error{found.error()};
    if (*found) {
      const json& job = **found;
      auto expr = job.find("cron_expr");
      if (expr != job.end() && expr->is_string()) {
        auto next = cron::next_cron_run(expr->get_ref<const std::string&>(), clock_->unix_secs());
        // The update writes both run times together, so the last run is read back and passed along
        // with the new next run.
        double last = d::number_member(job, "last_run").value_or(0.0);
        auto written = co_await db_->update_job_run_times(id, last, next);
        if (!written) co_return written;
      }
    }
  }
  d::logger()->info("Scheduler: toggled job {} enabled={}", id, enabled);
  co_return ok();
}

Task<Result<std::vector<json>>> Scheduler::list_scheduled_jobs() { co_return co_await db_->list_jobs(); }

Task<Status> Scheduler::each_scheduled_job(std::function<void(json)> sink) {
  co_return co_await db_->each_job(std::move(sink));
}

Task<Result<std::optional<json>>> Scheduler::get_scheduled_job(std::string id) {
  co_return co_await db_->get_job(std::move(id));
}

Task<Status> Scheduler::delete_scheduled_job(std::string id) {
  auto st = co_await db_->delete_job(id);
  if (!st) co_return st;
  scheduler_detail::logger()->info("Scheduler: deleted job {}", id);
  co_return ok();
}

Task<Status> scheduler_tick(const SchedulerLoopHandles& h) {
  namespace d = scheduler_detail;
  auto log = d::logger();
  // One reading of the clock decides what is due for the whole pass, and it is also the last run
  // stored for each job fired in it.
  const double now = h.clock->unix_secs();
  // Only the rows that can be due are read; the test below stays the one
  // that decides.
  auto jobs = co_await h.database->due_jobs(now);
  if (!jobs) co_return Error{jobs.error()};
  for (const storage::DueJob& job : *jobs) {
    if (!d::is_due(job, now)) continue;
    const std::string& id = job.id;
    const std::string& instruction = job.instruction;
    bool claimed = false;
    // The claimer is asked before any request is built, so a claimed job never reaches the queue.
    // Without a claimer every due job is queued.
    if (h.claim_job) claimed = co_await h.claim_job(job);
    if (claimed) {
      // The clock is read again here because the claim may have taken time. Occurrences missed
      // meanwhile are not replayed: a job due every minute that is five minutes late fires once
      // and then waits for its next occurrence.
      auto next = cron::next_cron_run(job.cron_expr, h.clock->unix_secs());
      auto moved = co_await h.database->update_job_run_times(id, now, next);
      if (!moved) log->warn("Scheduler: failed to move the run times of job {}: {}", id, moved.error());
      log->info("Scheduler: job '{}' started elsewhere, next_run={}", id, d::optional_secs(next));
      continue;
    }
    log->info("Scheduler: job '{}' is due, enqueueing", id);
    queue::QueueTaskRequest request;
    // The queued text carries the rules in front, while `own_instruction` further down keeps the
    // job's bare words.
    request.instruction = std::string(recurring_task_rules) + instruction;
    request.priority = 3;
    // The rules mention navigating to a URL; only the job's own words count.
    request.resource_lane = queue::lane_for_instruction(instruction);
    request.parent_schedule_id = id;
    if (!job.name.empty()) request.title = job.name;
    request.own_instruction = instruction;
    // The next occurrence after this moment, stored with the row in one
    // transaction: a failure leaves neither, and the job stays due.
    queue::JobRunTimes times{id, now, cron::next_cron_run(job.cron_expr, h.clock->unix_secs())};
    // `times` is moved into the enqueue call, so the value for the log line is copied out first.
    const std::optional<double> next_run = times.next_run;
    // Declared outside the block so that the result outlives the queue lock, which is held for the
    // enqueue alone and released before logging.
    Result<std::string> queued = std::string();
    {
      auto lock = co_await h.queue->mutex.lock();
      queued = co_await h.queue->queue.enqueue_for_job(std::move(request), std::move(times));
    }
    if (!queued) {
      log->warn("Scheduler: failed to enqueue for job {}: {}", id, queued.error());
      continue;
    }
    log->info("Scheduler: enqueued task {} for job {}", *queued, id);
    log->info("Scheduler: job '{}' updated, next_run={}", id, d::optional_secs(next_run));
  }
  co_return ok();
}

Task<Status> realign_after_clock_moved_back(const SchedulerLoopHandles& h, double by) {
  namespace d = scheduler_detail;
  auto log = d::logger();
  const double now = h.clock->unix_secs();
  auto jobs = co_await h.database->list_jobs();
  if (!jobs) co_return Error{jobs.error()};
  std::size_t moved = 0;
  for (const json& job : *jobs) {
    auto id = job.find("id");
    auto cron_expr = job.find("cron_expr");
    if (id == job.end() || !id->is_string() || cron_expr == job.end() || !cron_expr->is_string()) continue;
    if (job.value("enabled", 0) != 1) continue;
    auto next = cron::next_cron_run(cron_expr->get_ref<const std::string&>(), now);
    auto was = d::number_member(job, "next_run");
    // Only a next run later than the fresh one, or a missing one, is replaced. With an hourly
    // cron, a next run of 11:00 and a clock set back to 07:30, the fresh value is 08:00 and the
    // job moves; one stored for 07:15 stays and is simply due.
    if (!next || (was && *was <= *next)) continue;
    auto written = co_await h.database->update_job_run_times(*id, d::number_member(job, "last_run").value_or(0.0), next);
    if (!written) {
      log->warn("Scheduler: failed to move the next run of job {}: {}", id->get_ref<const std::string&>(), written.error());
      continue;
    }
    // Counts successful writes only, so the closing log line does not include jobs whose update
    // failed.
    ++moved;
    log->info("Scheduler: job '{}' next_run={} (was {})", id->get_ref<const std::string&>(), d::optional_secs(next),
              d::optional_secs(was));
  }
  log->warn("Scheduler: the clock moved back {:.0f} s; {} job(s) now run at their next occurrence from now", by, moved);
  co_return ok();
}

// The handles are taken by value so that they live in the coroutine's own frame; each tick borrows
// them by reference across its awaits.
Task<void> run_scheduler_loop(SchedulerLoopHandles h) {
  auto log = scheduler_detail::logger();
  log->info("Scheduler loop started — evaluating every 30s");
  double last = h.clock->unix_secs();
  if (auto st = co_await scheduler_tick(h); !st) log->warn("Scheduler initial tick error: {}", st.error());
  for (;;) {
    co_await h.clock->sleep_for(kTickPause);
    // Tested after the pause and before the clock is read, so no new tick starts once the flag is
    // seen, while a tick already under way finishes.
    if (h.stop && h.stop->load()) co_return;
    // A clock set back would leave every next run that far ahead of its
    // schedule: each is brought to the cron's next occurrence from now.
    const double now = h.clock->unix_secs();
    if (now < last) {
      // `by` is measured from the previous reading. With the last reading at 10000 and the clock
      // set back 3600 s during a 30 s pause, `now` is 6430 and `by` is 3570. Realigning comes
      // before the tick so that the tick sees the corrected next runs.
      if (auto st = co_await realign_after_clock_moved_back(h, last - now); !st) {
        log->warn("Scheduler: the next runs could not be moved after the clock moved back: {}", st.error());
      }
    }
    last = now;
    if (auto st = co_await scheduler_tick(h); !st) log->warn("Scheduler tick error: {}", st.error());
  }
}

}  // namespace kelo::scheduler
