/*
 * Records how a run ended and what it used, and emits the matching events. For a queue run, the
 * run map gives the row, a second map gives up the kept text, the end is written under the queue's
 * lock, and only then does the run leave the map. Ends are written with retries, and a plain
 * "failed" with a reason is the fallback when the real end can't be stored. Usage takes its own
 * path: a reader turns gateway JSON into RunUsage, and record_task_usage prices, stores and
 * announces it. Write errors are at most logged, not returned to the caller.
 */
#include "agent/run_completion.hpp"

#include "core/logging.hpp"
#include "llm/startup_keys.hpp"
#include "openclaw/client.hpp"
#include "platform/event_sink.hpp"
#include "safety/pii.hpp"
#include "core/text.hpp"
#include "queue/task_queue.hpp"
#include "storage/database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <limits>

namespace kelo {

namespace run_completion_detail {

auto logger() { return log::get("kelo_lib::event_relay"); }

// A whole JSON number within 64 signed bits; 12.5, "7" and 2^63 are not.
std::optional<std::int64_t> count_field(const json& usage, const char* key) {
  if (!usage.is_object()) return std::nullopt;
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  // The JSON library counts an unsigned number as an integer too, so this test has to come first:
  // the branch below would turn 2^63 into a negative count.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// The briefing of a queue row that is a scheduled job's run (other rows get
// none): the text redacted as a model's input is, then cut to the summary's
// length, so no cut leaves part of a secret unmatched.
Task<void> leave_briefing(storage::Database& db, std::string row_id, std::string text) {
  std::string summary = text::take_chars(safety::redact_for_model(text, {}), storage::Database::kSummaryChars);
  auto added = co_await db.add_run_briefing(row_id, std::move(summary));
  if (!added) logger()->warn("[EventRelay] No briefing for queue {}: {}", row_id, added.error());
}

std::optional<std::string> text_field(const json& meta, const char* key) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// A task's end that could not be written for a full disk is written again
// after these waits, about half a minute in all: the disk may have room again.
constexpr std::chrono::seconds kEndRetryWaits[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                   std::chrono::seconds(4), std::chrono::seconds(8),
                                                   std::chrono::seconds(15)};

// Makes at most six attempts: one at once and one after each wait (1 + 2 + 4 + 8 + 15 = 30
// seconds). Success, or an error other than a full disk, ends it early, and the last status is the
// answer. The callable may run several times, so it must not move from what it captures.
template <class Write>
Task<Status> write_with_retries(Clock& clock, Write write) {
  Status st = co_await write();
  for (auto wait : kEndRetryWaits) {
    if (st || !storage::is_disk_full(st.error())) break;
    co_await clock.sleep_for(wait);
    st = co_await write();
  }
  co_return st;
}

using storage::unsaved_end_reason;

}  // namespace run_completion_detail

void emit_event(const std::shared_ptr<EventSink>& app, std::string_view event, const json& payload) {
  if (!app) return;
  try {
    app->emit(event, payload);
  } catch (...) {
    // Ignored on purpose, see the header.
  }
}

RunUsage read_run_usage(const json& payload) {
  using namespace run_completion_detail;
  // Something to point at while a part is missing, so the field readers below get a JSON null and
  // need no pointer checks.
  static const json null_value;
  const json* meta = &null_value;
  if (payload.is_object()) {
    auto data = payload.find("data");
    if (data != payload.end() && data->is_object() && data->contains("agentMeta")) {
      meta = &(*data)["agentMeta"];
    } else if (payload.contains("agentMeta")) {
      meta = &payload["agentMeta"];
    }
  }
  const json* usage = &null_value;
  if (meta->is_object()) {
    if (auto it = meta->find("usage"); it != meta->end()) usage = &*it;
  }
  // With input 100, output 20 and no total, the total becomes 120; a reported total is kept even
  // when it differs from that sum.
  RunUsage u;
  u.input = count_field(*usage, "input").value_or(0);
  u.output = count_field(*usage, "output").value_or(0);
  // Wrapping on overflow beats undefined behaviour; real counts are far from it.
  u.total = count_field(*usage, "total")
                .value_or(static_cast<std::int64_t>(static_cast<std::uint64_t>(u.input) +
                                                    static_cast<std::uint64_t>(u.output)));
  u.model = text_field(*meta, "model");
  u.provider = text_field(*meta, "provider");
  return u;
}

// The whole key is lower-cased: "Task-A1" becomes "agent:main:task-a1". The unsigned char
// parameter matters, as tolower is undefined for most negative values a plain char can hold.
std::string gateway_session_store_key(const std::string& session_key) {
  std::string key = "agent:main:" + session_key;
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

RunUsage read_session_usage(const json& answer) {
  using namespace run_completion_detail;
  RunUsage u;
  if (!answer.is_object()) return u;
  auto sessions = answer.find("sessions");
  if (sessions == answer.end() || !sessions->is_array() || sessions->empty()) return u;
  // Only the first session is read, which fits the limit of 1 that record_session_usage puts in
  // its request.
  const json& session = sessions->front();
  if (!session.is_object()) return u;
  static const json null_value;
  auto found = session.find("usage");
  const json& usage = found != session.end() ? *found : null_value;
  u.input = count_field(usage, "input").value_or(0);
  u.output = count_field(usage, "output").value_or(0);
  u.total = count_field(usage, "totalTokens")
                .value_or(static_cast<std::int64_t>(static_cast<std::uint64_t>(u.input) +
                                                    static_cast<std::uint64_t>(u.output)));
  // The model the session's messages ran on, else the one its entry names.
  if (usage.is_object()) {
    if (auto models = usage.find("modelUsage"); models != usage.end() && models->is_array() && !models->empty()) {
      u.model = text_field(models->front(), "model");
      u.provider = text_field(models->front(), "provider");
    }
  }
  // Model and provider fall back separately, so the session's entry can supply one of them when
  // the usage names only the other.
  if (!u.model) u.model = text_field(session, "model");
  if (!u.provider) u.provider = text_field(session, "modelProvider");
  return u;
}

// finish_task_history passes these words to the database as the task's final state, so changing
// one changes more than the log.
std::string_view outcome_text(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Completed:
      return "completed";
    case RunOutcome::Cancelled:
      return "cancelled";
    case RunOutcome::Failed:
      return "failed";
  }
  return "completed";
}

Task<void> end_unstarted_run(std::string run_id, std::string task_id, std::string error, QueueUpdateHandles h) {
  bool silent = false;
  {
    // Looked up before the queue update, which erases the run. A run that is not in the map counts
    // as not silent, so its event goes out. The lock ends with this block because
    // update_queue_after_run takes the same mutex.
    auto lock = co_await h.queue_runs->mutex.lock();
    auto it = h.queue_runs->runs.find(run_id);
    silent = it != h.queue_runs->runs.end() && !it->second.mobile;
  }
  co_await finish_task_history(h.database, task_id, RunOutcome::Failed, error);
  if (!silent) emit_event(h.app, "task_finished", {{"task_id", task_id}, {"state", "FAILED"}, {"error", error}});
  std::optional<std::string> given = std::move(error);
  co_await update_queue_after_run(std::move(run_id), RunOutcome::Failed, std::move(given), std::move(h));
}

Task<void> update_queue_after_run(std::string run_id, RunOutcome outcome, std::optional<std::string> error,
                                  QueueUpdateHandles h) {
  using namespace run_completion_detail;
  std::string row_id;
  {
    auto lock = co_await h.queue_runs->mutex.lock();
    auto it = h.queue_runs->runs.find(run_id);
    if (it == h.queue_runs->runs.end()) co_return;
    row_id = it->second.row_id;
  }
  // The kept text goes whatever the outcome, so a failed run leaves nothing behind.
  std::string result = "Task completed";
  bool had_text = false;
  {
    auto lock = co_await h.queue_run_texts->mutex.lock();
    // Taking the node out of the map in one step lets the text be moved instead of copied, and no
    // other call can find it afterwards. With no kept text, the default result above stands.
    auto node = h.queue_run_texts->texts.extract(run_id);
    if (!node.empty()) {
      result = std::move(node.mapped());
      had_text = true;
    }
  }
  // What a scheduled job's run tells the user in the chat: its final agent
  // message, or why it failed. A cancelled run was the user's own doing.
  std::optional<std::string> briefing;
  if (outcome == RunOutcome::Completed) briefing = result;
  // With no kept text and the error "timeout", the user reads "The run failed: timeout".
  if (outcome == RunOutcome::Failed) briefing = had_text ? result : "The run failed: " + error.value_or("Unknown error");

  // Starts empty and is filled only when there is a queue. It is held to the end of the function,
  // retry waits included: on a full disk that can be three rounds of up to 30 seconds of waiting
  // each.
  AsyncMutex::Guard queue_lock;
  if (h.queue) queue_lock = co_await h.queue->mutex.lock();
  auto& clock = *h.database->clock();
  auto& db = *h.database;
  // The result is passed without a move, since a retry needs it again and so does the fallback
  // below.
  Status st = co_await write_with_retries(clock, [&]() -> Task<Status> {
    switch (outcome) {
      case RunOutcome::Completed:
        co_return co_await db.mark_task_completed(row_id, result);
      case RunOutcome::Cancelled:
        co_return co_await db.cancel_task(row_id);
      case RunOutcome::Failed:
        co_return co_await db.mark_task_failed(row_id, error.value_or("Unknown error"));
    }
    co_return ok();
  });
  if (st) {
    logger()->info("[EventRelay] Queue {} → {}", row_id, outcome_text(outcome));
    if (briefing) co_await run_completion_detail::leave_briefing(*h.database, row_id, std::move(*briefing));
  } else {
    // The end it had cannot be saved: "failed" with the reason, the run's
    // result kept in the row where it still fits, said lost where not.
    logger()->warn("[EventRelay] Failed to update queue {}: {}", row_id, st.error());
    std::string reason = unsaved_end_reason(st.error());
    std::optional<std::string> kept;
    if (had_text) kept = result;
    Status failed = co_await write_with_retries(clock, [&] { return db.mark_task_failed(row_id, reason, kept); });
    // Despite its name, this is the status of the write, so true means the row now says "failed".
    // Another round is tried only when there was a text to leave out, as the row may fit without
    // it.
    if (!failed && kept) {
      reason += fmt::format("; its result ({} characters) could not be kept", text::char_count(*kept));
      failed = co_await write_with_retries(clock, [&] { return db.mark_task_failed(row_id, reason); });
    }
    if (failed) {
      logger()->warn("[EventRelay] Queue {} → failed: {}", row_id, reason);
    } else {
      logger()->error("[EventRelay] The end of queue {} could not be saved either ({}); it stays as it was",
                      row_id, failed.error());
    }
  }

  {
    // The run is dropped last, and even when no end could be saved: until here it is still known
    // as a queue run, and afterwards another call for it returns at the first lookup. The queue's
    // lock is still held, so code that needs both locks must take the queue's first or risk a
    // deadlock.
    auto lock = co_await h.queue_runs->mutex.lock();
    h.queue_runs->runs.erase(run_id);
  }
  emit_event(h.app, "task_queue_updated", json::object());
}

// The parameters are taken by value because nobody awaits this task: its own frame has to keep the
// texts and the database alive until the write is over.
Task<void> write_result_summary(std::shared_ptr<storage::Database> database, std::string task_id, std::string text) {
  // No such row is the usual case (most tasks don't come from the queue).
  (void)co_await database->set_result_summary(std::move(task_id), std::move(text));
}

Task<void> finish_task_history(std::shared_ptr<storage::Database> database, std::string task_id, RunOutcome outcome,
                               std::optional<std::string> error) {
  if (!database) co_return;
  namespace d = run_completion_detail;
  // A failed task is given a reason even when the caller has none; for the other outcomes the
  // error is passed on as it came.
  if (outcome == RunOutcome::Failed && !error) error = "Unknown error";
  auto& clock = *database->clock();
  auto st = co_await d::write_with_retries(clock, [&] {
    return database->finish_started_task(task_id, std::string(outcome_text(outcome)), error);
  });
  if (st) co_return;
  d::logger()->error("[EventRelay] Failed to end history of task {}: {}", task_id, st.error());
  // As for the queue: "failed" with the reason the end could not be saved.
  const std::string reason = d::unsaved_end_reason(st.error());
  st = co_await d::write_with_retries(clock, [&] { return database->finish_started_task(task_id, "failed", reason); });
  if (!st) d::logger()->error("[EventRelay] The end of task {} could not be saved either: {}", task_id, st.error());
}

Task<void> record_session_usage(std::shared_ptr<openclaw::OpenClawClient> gateway, std::string task_id,
                                std::string session_key, std::shared_ptr<storage::Database> database,
                                std::shared_ptr<EventSink> app, std::optional<std::string> queue_row_id) {
  if (!gateway) co_return;
  std::string method = "sessions.usage";
  json params{{"key", gateway_session_store_key(session_key)}, {"limit", 1}};
  auto answer = co_await gateway->request(std::move(method), std::move(params), kSessionUsageTimeoutSecs);
  if (!answer) {
    run_completion_detail::logger()->warn("[Usage] The gateway did not report the usage of task {}: {}", task_id,
                                          answer.error());
    co_return;
  }
  RunUsage usage = read_session_usage(*answer);
  // An answer without counts stops here, so zeros don't replace usage already stored for the task.
  if (!usage.has_counts()) co_return;
  co_await record_task_usage(std::move(task_id), std::move(usage), std::move(database), std::move(app),
                             std::move(queue_row_id));
}

Task<void> record_task_usage(std::string task_id, RunUsage usage, std::shared_ptr<storage::Database> database,
                             std::shared_ptr<EventSink> app, std::optional<std::string> queue_row_id) {
  using namespace run_completion_detail;
  double cost =
      llm::estimate_task_cost(usage.provider.value_or(""), usage.model.value_or(""), usage.input, usage.output);
  std::string key = queue_row_id.value_or(task_id);
  auto saved = co_await database->record_usage(key, usage.input, usage.output, usage.total, cost, usage.model,
                                               usage.provider);
  if (!saved) logger()->warn("[Usage] Failed to save task usage for {}: {}", key, saved.error());

  // Read after the save, so that the totals can include this run. Without them no event is sent,
  // while a failed save alone does not hold the event back.
  auto session = co_await database->usage_since();
  if (!session) {
    logger()->warn("[Usage] Failed to get session usage: {}", session.error());
    co_return;
  }
  json task_usage{{"task_id", task_id},
                  {"prompt_tokens", usage.input},
                  {"completion_tokens", usage.output},
                  {"total_tokens", usage.total},
                  {"cost_usd", cost},
                  {"model", text_or_null(usage.model)},
                  {"provider", text_or_null(usage.provider)},
                  {"call_count", 1}};
  emit_event(app, "token_usage",
             json{{"task_id", task_id}, {"task_usage", std::move(task_usage)}, {"session_usage", std::move(*session)}});
}

}  // namespace kelo
