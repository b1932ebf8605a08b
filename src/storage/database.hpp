#pragma once
// The task database `kelo.db`: task queue, scheduled jobs, recurring groups and
// token usage. One connection; statements run one at a time on the blocking
// pool, first come first served, each waiting at most 30 s for its turn.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "storage/queue_task.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace kelo::storage {

// One decision of the domain firewall on a request made for the agent.
struct FirewallDecisionRow {
  std::string domain;
  bool allowed = true;
  std::string reason;
  std::string source;  // what asked: "tool" or "browser"
  std::string task_id{};  // the task whose request it was; empty when unknown
};

// One page of queue rows, newest first, and the cursor that asks for the
// rows after it (none when the page holds the last of them).
struct QueuePage {
  std::vector<QueueTask> rows;
  std::optional<std::string> next_cursor;
};

// Whether a statement's error is SQLite's "database or disk is full".
bool is_disk_full(const std::string& error);
// Why a task's end is "failed" when the end it had could not be saved.
std::string unsaved_end_reason(const std::string& error);

class Database {
 public:
  using json = nlohmann::json;

  static constexpr std::chrono::seconds kAcquireTimeout{30};
  static constexpr std::chrono::seconds kSlowAcquire{2};
  static constexpr std::size_t kSummaryChars = 3000;

  // Opens `kelo.db` in the data folder (which must exist), brings the schema up
  // to date and repairs what an earlier run left half done.
  static Task<Result<std::shared_ptr<Database>>> open(asio::thread_pool& pool, std::shared_ptr<Clock> clock);
  // The same on a given file. With `used_before` (the data folder shows an
  // earlier start), a file emptied or cut shorter than a header is kept under
  // a dated name and said before the start goes on from a fresh one.
  static Task<Result<std::shared_ptr<Database>>> open_file(std::filesystem::path file, asio::thread_pool& pool,
                                                           std::shared_ptr<Clock> clock, bool used_before = false);

  // How often the log is folded back into the file while running.
  static constexpr std::chrono::seconds kFoldEvery{60};

  ~Database();
  // Folds the log back into the file and closes the connection, so that
  // `kelo.db` alone holds everything and its `-wal` and `-shm` are gone; a
  // statement after it fails. Only once nothing else runs on the database
  // (the run time has stopped).
  void close();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // When this process opened the database (Unix seconds); the session of usage_since.
  double session_start() const { return session_start_; }
  const std::filesystem::path& file() const { return file_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // --- task queue ---
  Task<Status> enqueue_task(std::string id, std::optional<std::string> group_id, std::string instruction,
                            std::int32_t priority, std::string blocked_by, std::string resource_lane,
                            std::optional<std::string> parent_schedule_id);
  Task<Status> enqueue_row(QueueInsert row);
  // A scheduled job's row and the job's new run times, in one transaction.
  Task<Status> enqueue_task_for_job(QueueInsert row, std::string job_id, double last_run,
                                    std::optional<double> next_run);
  Task<Result<std::vector<QueueTask>>> claim_ready_tasks();
  // True when the row was still pending and is now active; a row cancelled (or
  // otherwise moved) since its claim is left alone and must not be started.
  Task<Result<bool>> mark_task_active(std::string id);
  Task<Result<std::optional<QueueTask>>> get_task(std::string id);
  Task<Result<std::vector<QueueTask>>> list_tasks(std::optional<std::string> status);
  Task<Result<std::vector<QueueTask>>> tasks_for_schedule(std::string schedule_id);
  // Lists over history read one page by an index, newest first (created_at,
  // then the row's insertion, both descending): at most `limit` rows (at
  // least one, at most kMaxPage) after the row `cursor` names, from the
  // newest when it is empty. A cursor is the opaque text a page gave as its
  // next; any other text fails with kBadCursor.
  static constexpr std::uint32_t kMaxPage = 200;
  static constexpr const char* kBadCursor = "Invalid page cursor";
  // Every queue row, or a scheduled job's runs when `schedule_id` is given.
  Task<Result<QueuePage>> queue_page(std::optional<std::string> schedule_id, std::uint32_t limit,
                                     std::string cursor);
  Task<Status> mark_task_completed(std::string id, std::string result);
  // With `result`, the run's result is kept in the failed row too.
  Task<Status> mark_task_failed(std::string id, std::string error, std::optional<std::string> result = std::nullopt);
  Task<Status> requeue_task(std::string id);
  Task<Status> cancel_task(std::string id);
  // Every row still pending ends cancelled with `reason` as its error and an
  // audit entry ("Cancelled", `reason`), in one transaction; answers their ids.
  Task<Result<std::vector<std::string>>> cancel_pending_tasks(std::string reason);
  Task<Status> delete_queue_entry(std::string id);
  Task<Status> set_result_summary(std::string id, std::string summary);
  // The instruction as later tasks' context shows it (the plan's secrets
  // masked); the row's own instruction stays as the user wrote it.
  Task<Status> set_context_instruction(std::string id, std::string instruction);
  // A task started outside the queue gets a history row that is active from
  // its start: the queue executor claims only pending rows, and a crash leaves
  // it to start-up recovery, which ends it failed.
  Task<Status> record_started_task(std::string id, std::string instruction);
  // Its end: the final status, the error and the end time, written once (a
  // row no longer active, or none at all, is left alone).
  Task<Status> finish_started_task(std::string id, std::string status, std::optional<std::string> error);

  // --- scheduled jobs and recurring groups ---
  Task<Result<std::vector<json>>> list_jobs();
  // The same rows in the same order, handed to `sink` one at a time while the
  // statement runs (on the database's thread, the caller suspended), so a
  // caller builds its own answer without a list of every row first.
  Task<Status> each_job(std::function<void(json)> sink);
  // The enabled jobs whose next run is at or before `now`, in table order.
  Task<Result<std::vector<DueJob>>> due_jobs(double now);
  Task<Result<std::optional<json>>> get_job(std::string id);
  Task<Status> upsert_job(json job);
  Task<Status> delete_job(std::string id);
  Task<Status> rename_job(std::string id, std::string name);
  Task<Status> set_job_enabled(std::string id, bool enabled);
  Task<Status> update_job_run_times(std::string id, double last_run, std::optional<double> next_run);
  Task<Status> upsert_group(std::string id, std::string name, std::optional<std::string> schedule_id,
                            std::string tasks_json);
  Task<Result<std::vector<RecurringGroupRow>>> list_groups();
  Task<Status> delete_group(std::string id);

  // --- history, usage and analytics ---
  Task<Result<json>> task_history(std::uint32_t limit, std::uint32_t offset);
  // The same entries a page at a time (the paging rules of queue_page):
  // {`tasks`: the entries, `next_cursor`: text, or null after the last}.
  Task<Result<json>> task_history_page(std::uint32_t limit, std::string cursor);
  Task<Result<std::optional<json>>> get_task_detail(std::string id);
  Task<Result<std::vector<RecentTask>>> recent_tasks_for_context(std::uint32_t days, std::uint32_t limit);
  Task<Status> delete_task(std::string id);
  Task<Status> clear_history();
  // One line of a task's audit trail (a step the user denied or let time
  // out), shown with the task in the history and its detail as
  // `audit_trail`: [{timestamp (Unix seconds), action, details}], oldest first.
  Task<Status> record_audit(std::string task_id, std::string action, std::string details);
  Task<Status> record_usage(std::string task_id, std::int64_t prompt_tokens, std::int64_t completion_tokens,
                            std::int64_t total_tokens, double cost_usd, std::optional<std::string> model,
                            std::optional<std::string> provider);
  Task<Result<json>> usage_since();
  Task<Result<json>> analytics_summary(double since);
  Task<Result<json>> token_usage_totals(double since);
  Task<Result<json>> analytics_by_skill(double since);
  Task<Result<json>> analytics_by_date(double since);
  Task<Result<json>> task_status_counts();
  Task<Result<json>> admin_stats();

  // --- the firewall's decisions: newest first, the newest kFirewallLogRows kept ---
  static constexpr std::size_t kFirewallLogRows = 500;
  Task<Status> record_firewall_decision(FirewallDecisionRow row);
  // Each entry {`time`, `domain`, `allowed`, `reason`, `source`}, newest first.
  Task<Result<json>> firewall_log(std::uint32_t limit);
  Task<Status> clear_firewall_log();

  // --- briefings: what a scheduled job's run left for the user ---
  static constexpr std::size_t kBriefingRows = 200;
  // One briefing for queue row `row_id` when that row is a scheduled job's
  // run (false when it is not, or already has one), named after the job.
  Task<Result<bool>> add_run_briefing(std::string row_id, std::string summary);
  // The unread ones, newest first: {`id`, `summary`, `created_at`, `schedule_name`}.
  Task<Result<json>> pending_briefings();
  Task<Status> mark_briefings_read(std::vector<std::string> ids);
  Task<Status> mark_all_briefings_read();

  // --- an area's own tables ---
  // Runs `fn` on the one connection in its turn, on the blocking pool; a
  // thrown SQLite error becomes the answer's error.
  Task<Result<json>> with_connection(std::function<json(SQLite::Database&)> fn);

  struct Impl;

 private:
  Database(std::filesystem::path file, asio::thread_pool& pool, std::shared_ptr<Clock> clock);
  Task<Status> recover_at_startup();

  template <class R, class F>
  Task<Result<R>> run(F fn);
  // Run in the connection's turn after each statement.
  void watch_log();
  // After a task's end was written (`st`): one that failed is kept, as the
  // task's "failed" `error`, for the next start.
  void note_end(const std::string& id, const Status& st, std::string error);

  std::filesystem::path file_;
  asio::thread_pool& pool_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Impl> impl_;
  double session_start_ = 0;
};

}  // namespace kelo::storage
