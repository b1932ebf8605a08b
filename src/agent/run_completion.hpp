#pragma once
// What a finished gateway run leaves behind: the final state and result of its
// task-queue row, the result summary of a task started elsewhere, and the
// run's token usage and estimated cost.
#include "queue/queue_runs.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {
class EventSink;
namespace openclaw {
class OpenClawClient;
}
namespace queue {
struct TaskQueueCell;
}
namespace storage {
class Database;
}
}  // namespace kelo

namespace kelo {

using json = nlohmann::json;

// The outcome of an emit is never acted upon: a window that can't take an
// event changes nothing in the back end. A null sink drops the event.
void emit_event(const std::shared_ptr<EventSink>& app, std::string_view event, const json& payload);

// Token usage as the frame that ended a run reports it.
struct RunUsage {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t total = 0;
  std::optional<std::string> model;
  std::optional<std::string> provider;

  // A frame without usage reads as zeros; only one with counts may replace
  // what an earlier frame of the same run recorded.
  bool has_counts() const { return input != 0 || output != 0 || total != 0; }
};

// From `data.agentMeta`, else the top-level `agentMeta`; counts must be whole
// numbers that fit 64 bits, and a missing total is input + output.
RunUsage read_run_usage(const json& payload);

inline constexpr std::uint64_t kSessionUsageTimeoutSecs = 10;

// The gateway keeps a session's token counts in its transcript and reports
// them through `sessions.usage`, not in its end frames. The session of a task
// is Kelo's key under the gateway's "main" agent, as the gateway stores it.
std::string gateway_session_store_key(const std::string& session_key);
// The first session of a `sessions.usage` answer: its input, output and total
// counts, and the model and provider it ran on; zeros when there is none.
RunUsage read_session_usage(const json& answer);

enum class RunOutcome { Completed, Cancelled, Failed };
// "completed", "cancelled", "failed"
std::string_view outcome_text(RunOutcome outcome);

struct QueueUpdateHandles {
  std::shared_ptr<storage::Database> database;
  std::shared_ptr<QueueRuns> queue_runs;
  std::shared_ptr<QueueRunTexts> queue_run_texts;
  std::shared_ptr<EventSink> app;
  // Held around the row's update, so it never lands between the executor's
  // fail, re-read and requeue of the same row. None updates without it.
  std::shared_ptr<queue::TaskQueueCell> queue = nullptr;
};

// Gives a queue run's row the state the run really ended in, with the run's
// kept text as its result, and emits `task_queue_updated`. A run that is not
// a queue run (or whose row was already updated) changes nothing.
Task<void> update_queue_after_run(std::string run_id, RunOutcome outcome, std::optional<std::string> error,
                                  QueueUpdateHandles handles);

// A run Kelo queued for the gateway whose start failed when its turn came:
// its task ends failed as a run's would (`task_finished` FAILED, unless it is
// a silent queue run, and the queue row failed with the error).
Task<void> end_unstarted_run(std::string run_id, std::string task_id, std::string error, QueueUpdateHandles handles);

// The last assistant text of a task that did not come from the queue, as the
// result summary of the queue row with the task's id, when there is one.
// Started on its own and never awaited; reports nothing.
Task<void> write_result_summary(std::shared_ptr<storage::Database> database, std::string task_id, std::string text);

// The end of a task started outside the queue: its history row (the queue
// row with the task's id, when there is one still active) takes the final
// state and error. The first end written stands: a stopped task's late end
// frame changes nothing.
Task<void> finish_task_history(std::shared_ptr<storage::Database> database, std::string task_id, RunOutcome outcome,
                               std::optional<std::string> error = std::nullopt);

// Asks the gateway for the counts of the task's session (every run of the
// task so far) and, when it has any, records them as the task's usage.
// Started on its own by the relay, so the request never holds up the frames
// behind it; a gateway that can't say leaves the usage as it was.
Task<void> record_session_usage(std::shared_ptr<openclaw::OpenClawClient> gateway, std::string task_id,
                                std::string session_key, std::shared_ptr<storage::Database> database,
                                std::shared_ptr<EventSink> app, std::optional<std::string> queue_row_id);

// Stores the run's usage row (replacing an earlier one of the task) and emits
// `token_usage` with the session totals. A queue run's usage is stored under
// its queue row's id, which is what the usage reports join on and what
// deleting the row's history removes; the event still names the task.
Task<void> record_task_usage(std::string task_id, RunUsage usage, std::shared_ptr<storage::Database> database,
                             std::shared_ptr<EventSink> app, std::optional<std::string> queue_row_id = std::nullopt);

}  // namespace kelo
