#pragma once
// Ending tasks on the user's word or the supervisor's: the gateway run is
// aborted, the task's lease, budget and verdict go, and the runner forgets it,
// so that nothing can act for a task that is reported over. Every operation
// runs while the caller holds the runner's lock; a stop lets it go only for
// the gateway's answer to its abort, after all its table changes.
#include "agent/runner.hpp"

#include <set>
#include <string>
#include <vector>

namespace kelo::agent {

// One task: its runs still waiting for the gateway dropped, "chat.abort" with
// its session key when its run is on the gateway (a failed send is dropped;
// the gateway is free again at the run's end frame), its lease revoked, its action budget and stored verdict
// removed, and every runner table cleared of it, its suspended plan included.
// Answers the run ids that belonged to the task (the task id among them), for
// whoever closes its queue row.
Task<std::vector<std::string>> end_task(AgentRunner& runner, std::string task_id);

// Every task handed to the gateway, and every suspended one: the waiting runs
// dropped, the run on the gateway aborted (also a stopped task's run that has
// not ended yet). Answers the ids of the tasks that had a session.
Task<std::vector<std::string>> end_all_tasks(AgentRunner& runner);

// The `Task` records of the tasks from their admission on, as JSON: one
// object per task (null for one that cannot be written), in task id order;
// `state` is PENDING while a task is planned, judged or asked about,
// RUNNING once it is handed to the gateway, WAITING_FOR_DEPENDENCY while it
// is suspended.
json active_tasks_json(const AgentRunner& runner);

// Whether a stop of the task ends something: it is admitted, starting,
// suspended, waiting for the gateway or on it.
bool task_in_progress(const AgentRunner& runner, const std::string& task_id);

// The end a stopped task's views hear at once: its run, if it had one, was
// disowned and reports nothing.
void report_stopped(const AgentRunner& runner, const std::string& task_id);

// History rows ({"id", "status", …}: one object or a list of them) of tasks
// waiting for another task's run to end on the gateway read "waiting" where
// the queue database says "active": the database's own state stays active.
inline constexpr const char* kWaitingStatus = "waiting";
void show_waiting(json& rows, const std::set<std::string>& waiting);

// {task_id, instruction, missing} per suspended task.
json suspended_tasks_json(const AgentRunner& runner);

// Drops one suspended task with its action budget; false when no task with
// that id is suspended.
Task<bool> cancel_suspended_task(AgentRunner& runner, std::string task_id);

// Sends a follow-up message into the task's gateway session as a run of the
// task's own, handed over like any run ("chat.send", 15 s; after the run on
// the gateway when there is one). Fails "No active session for task {}" or
// "Failed to continue task: {}".
Task<Status> continue_task(AgentRunner& runner, std::string task_id, std::string message);

// Conversation seeding of a task start: on an empty memory, the last
// `kChatHistorySeedLimit` elements of the front-end's history, oldest first;
// a role that is no text is "user", an element without a non-empty text
// content is skipped (it still takes its place among the last ones).
inline constexpr std::size_t kChatHistorySeedLimit = 8;
void seed_conversation(AgentRunner& runner, const json& chat_history);

inline constexpr std::size_t kMaxConcurrentTasks = 3;
inline constexpr const char* kTooManyTasks = "Too many concurrent tasks (max 3). Wait for an active task to finish.";

}  // namespace kelo::agent
