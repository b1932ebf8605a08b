#pragma once
// The agent runner's memory and tables: the shared handles that planning and
// execution need, the recent conversation, and the per-task tables through
// which the task commands, the runtime relay and the hung-task supervisor
// find a task again. Every operation runs while the caller holds the
// runner's lock (`RunnerCell::mutex`); a task's start lets that lock go for
// each of its waits (a model, a prompt, the gateway) and takes it back after.
#include "core/clock.hpp"
#include "core/recent_set.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "models/task.hpp"
#include "safety/verdict.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelo {
class EventSink;
class VaultCell;
struct ToolCallGuards;
namespace openclaw {
class OpenClawClient;
}
namespace storage {
class Database;
}
namespace safety {
struct SentinelCell;
struct GuardianCell;
struct LeaseCell;
}  // namespace safety
namespace skills {
struct SkillRegistryCell;
}
}  // namespace kelo

namespace kelo::agent {

using json = nlohmann::json;

// One remembered turn; the time is wall-clock Unix seconds.
struct RememberedTurn {
  std::string role;
  std::string content;  // redacted, at most 2,000 characters
  double time = 0;
};

// A task waiting for a missing dependency, with what planning decided.
struct SuspendedTask {
  models::Task task;
  safety::PlannerResponse plan;
  std::vector<safety::PlanStep> steps;
  models::ActionBudget budget;
  std::vector<models::TaskDependency> missing;
};

struct RunningTask {
  Clock::Steady::time_point started;
  Clock::Steady::time_point last_activity;
};

// The run Kelo handed to the gateway last and has not yet seen end. The
// gateway's tool calls name no session, run or task, so only one of Kelo's
// runs is on the gateway at a time, and every call belongs to it. A stopped
// run stays here until its lifecycle end arrives (its lease is gone, so its
// late calls are refused; the gateway's aborted notice is no end), or until
// `kAbortDrainSecs` after the abort.
//
// The gateway aborts a run only once its agent's loop has begun: an abort
// that comes earlier (between `chat.send`'s answer and the loop's start, while
// the gateway still prepares the run) is spent on the run's signal before the
// loop exists, the loop then starts unaborted and makes its model call, and
// the gateway knows the run no longer, so a second abort finds nothing. A
// stopped run's abort is therefore sent once the run is `started` (an event
// of its agent arrived), and only once.
struct GatewayRun {
  std::string task_id;
  std::string run_id;
  std::string session;
  std::optional<Clock::Steady::time_point> aborted;
  bool started = false;
  bool abort_sent = false;
  // The gateway process went away under it: the slot is held for the
  // watchdog's restart, not for a task.
  bool engine_lost = false;
};

// A task's prepared `chat.send`, waiting for the run on the gateway to end.
struct WaitingRun {
  std::string task_id;
  std::string run_id;
  std::string session;
  json params;
};

// A waiting run whose hand-off failed once its turn came.
struct FailedStart {
  std::string task_id;
  std::string run_id;
  std::string error;
};

// A task's stop as the waits of its start see it: set by a stop or the kill
// switch while the task is planned, judged, asked about or handed over. A
// wait of the start ends at once, and the start does nothing more for it.
class TaskStop {
 public:
  bool stopped() const;
  void stop();
  // `wake` is notified at the stop, at once when the task is stopped already.
  void watch(std::shared_ptr<Notifier> wake);
  // `flag` is set at the stop (at once when the task is stopped already):
  // the requests it cancels end, and their servers see the connection close.
  void cancel_at_stop(std::shared_ptr<std::atomic<bool>> flag);

 private:
  mutable std::mutex m_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Notifier>> waits_;
  std::vector<std::shared_ptr<std::atomic<bool>>> cancels_;
};

namespace runner_detail {
template <class T>
Task<void> deliver(Task<T> work, std::shared_ptr<std::optional<T>> out, std::shared_ptr<Notifier> wake) {
  try {
    out->emplace(co_await std::move(work));
  } catch (...) {
    // Nothing delivered: the waiter takes it as a start that cannot go on.
  }
  wake->notify();
}
}  // namespace runner_detail

// What a start answers when its task was stopped during one of its waits.
inline constexpr const char* kTaskStopped = "Task stopped";

// The run ids a task's start gives its first run: known before the start, so
// that a queue run is on record before its run can end.
std::string planned_run_id(const std::string& task_id);
std::string legacy_run_id(const std::string& task_id);

inline constexpr std::chrono::seconds kAbortDrainSecs{30};
inline constexpr std::size_t kReleasedUnabortedKept = 16;
inline constexpr const char* kWaitingForGateway = "Waiting for another task to finish";
inline constexpr const char* kWaitingForRestart = "Waiting for the agent engine to restart";

// Every task talks to the gateway in a session of its own, so the gateway
// never queues one task's message behind another's or folds it into another
// task's turn.
std::string task_session_key(const std::string& task_id);

struct PlanningServices;

struct RunnerHandles {
  std::shared_ptr<openclaw::OpenClawClient> executor;
  std::shared_ptr<storage::Database> database;
  std::shared_ptr<safety::SentinelCell> sentinel;
  std::shared_ptr<safety::GuardianCell> guardian;
  std::shared_ptr<safety::LeaseCell> leases;
  std::shared_ptr<skills::SkillRegistryCell> registry;
  std::shared_ptr<VaultCell> vault;
  std::shared_ptr<Clock> clock;
  // What the plan's own tool calls pass, as the gateway's do (the user's
  // consent and the vault's passphrase included); null: lease and sentinel
  // alone, and nobody to ask.
  std::shared_ptr<const ToolCallGuards> tool_calls;
};

inline constexpr std::size_t kMaxTurns = 20;
inline constexpr std::size_t kTurnChars = 2000;
inline constexpr double kConversationIdleSecs = 1800;
inline constexpr std::size_t kClaimedRunsKept = 1024;

class AgentRunner {
 public:
  explicit AgentRunner(RunnerHandles handles);

  const RunnerHandles& handles() const { return handles_; }

  // The lock the runner sits behind; a start lets it go for its waits.
  void bind_lock(AsyncMutex* lock) { lock_ = lock; }

  // Tasks whose start (planning to hand-over) is in progress. `begin_start`
  // registers one; `end_start` takes it out when the start is over. A stop
  // of one sets its `TaskStop`: answers whether the task was starting.
  std::shared_ptr<TaskStop> begin_start(const std::string& task_id);
  void end_start(const std::string& task_id);
  bool stop_start(const std::string& task_id);
  std::vector<std::string> starting_tasks() const;
  bool start_stopped(const std::string& task_id) const;
  // A flag set when the starting task is stopped, for the model requests of
  // its start (never set for a task that is not starting).
  std::shared_ptr<std::atomic<bool>> cancel_flag_of_start(const std::string& task_id);

  // Awaits `work` without the runner's lock (when the caller holds it, it is
  // taken back before the answer). Answers nothing when the task was stopped
  // meanwhile; its work is then left to end on its own and its result goes.
  template <class T>
  Task<std::optional<T>> unless_stopped(std::string task_id, Task<T> work);
  // Awaits `work` without the runner's lock (when the caller holds it, it is
  // taken back before the answer): for a wait on the gateway that no table
  // change of the caller's comes after.
  template <class T>
  Task<T> without_lock(Task<T> work);

  // Where the runner's task events go; empty until start-up stores it, and
  // while empty every event is skipped.
  void set_app(std::shared_ptr<EventSink> app) { app_ = std::move(app); }
  const std::shared_ptr<EventSink>& app() const { return app_; }
  void emit(std::string_view event, const json& payload) const;

  // The gateway names a run by its own run id; the runner records which task
  // a run belongs to when the gateway acknowledges it. Unknown run ids are
  // their own task id. These and the activity instants below sit behind a
  // short lock of their own, so the runtime relay may use them without the
  // runner's lock while another task plans.
  void record_run(const std::string& run_id, const std::string& task_id);
  std::string task_for_run(const std::string& run_id) const;
  // The task of a run the runner has recorded, nothing for any other.
  std::optional<std::string> known_task_for_run(const std::string& run_id) const;
  // The run ids recorded for a task.
  std::vector<std::string> runs_of_task(const std::string& task_id) const;
  // The run belongs to no task from now: a run being aborted, whose frames
  // (the gateway's aborted notice among them) must reach no window.
  void disown_run(const std::string& run_id);
  // The task a tool call from the gateway is made for. A call that names a
  // run or task resolves as `task_for_run`; the gateway's own invoke requests
  // name neither, and belong to the task whose run is on the gateway, or to
  // none when no run is (empty text: no lease matches it).
  std::string task_of_tool_call(const std::string& named) const;
  // A run's end is reported once: by the runtime relay on the gateway's end
  // frame, or by the hung-task supervisor, which ends the task and says so
  // itself (the end frame its abort brings then reports nothing more and
  // leaves the queue row alone). Whoever claims the end first reports it;
  // a claim answers false when the run's end was claimed already. An empty
  // run id names no run and is never claimed. The newest
  // `kClaimedRunsKept` claims are remembered.
  bool claim_run_end(const std::string& run_id);
  bool run_end_claimed(const std::string& run_id) const;

  // Conversation memory: the chat's turns. Tasks started from the chat read
  // and add to it; background tasks (queue, schedule, phone) do neither.
  void remember_turn(const std::string& role, std::string_view content);
  // Every remembered turn with each of `values` masked (`safety::mask_values`).
  void mask_in_turns(const std::vector<std::string>& values);
  std::string conversation_thread_id();
  void mark_chat_task(const std::string& task_id) { chat_tasks_.insert(task_id); }
  bool is_chat_task(const std::string& task_id) const { return chat_tasks_.contains(task_id); }
  // The turns a task's planning and prompt carry: none for a background task.
  std::vector<RememberedTurn> turns_for(const std::string& task_id) const;
  const std::deque<RememberedTurn>& turns() const { return turns_; }
  void clear_conversation();

  // Per-task bookkeeping; a run id resolves to its task. `touch_task` is safe
  // without the runner's lock; the rest expect it.
  void touch_task(const std::string& run_id);
  void forget_task(const std::string& run_id);
  // A running-task entry started now (an older one is replaced).
  void start_running(const std::string& task_id);
  // Copies taken under the short lock, for readers that must not race a touch.
  std::optional<RunningTask> running_task(const std::string& task_id) const;
  std::map<std::string, RunningTask> running_snapshot() const;

  // The gateway's one run at a time. `hand_off` records the run under the
  // task (its run id is the idempotency key, known before the send) and sends
  // it when no run of Kelo's is on the gateway, else queues it behind the
  // run in progress; either answers the run id. A send the gateway does not
  // answer with a started run of that id fails with the gateway's reason and
  // leaves no record. `gateway_run_ended` is called for every end frame: when
  // the run was the one on the gateway, the next waiting runs are sent until
  // one starts, and those that failed are answered for their own end.
  // `drop_waiting` takes a task's run out of the queue. All with the
  // runner's lock held.
  Task<Result<std::string>> hand_off(std::string task_id, std::string session, json params);
  Task<std::vector<FailedStart>> gateway_run_ended(std::string run_id);
  // Told the task of each run that leaves the gateway (its end, or the
  // release of a stale abort): the browser's tabs it opened go then. Set at
  // start-up, before the first run.
  void set_on_run_left_gateway(std::function<void(const std::string& task_id)> told) {
    on_run_left_gateway_ = std::move(told);
  }
  std::optional<WaitingRun> drop_waiting(const std::string& task_id);
  std::vector<WaitingRun> drop_all_waiting();
  bool is_waiting(const std::string& task_id) const;
  // The ids the tasks now waiting for the gateway have in the task history:
  // the queue row a background task runs for (`set_history_row`), else the
  // task's own. Short lock only: the history readers call it without the
  // runner's lock.
  std::set<std::string> waiting_history_ids() const;
  void set_history_row(const std::string& task_id, std::string row_id);
  // The task a background task's history row runs for (short lock only).
  std::optional<std::string> task_of_history_row(const std::string& row_id) const;
  // The run on the gateway, if any (short lock only).
  std::optional<GatewayRun> gateway_run() const;
  // The run on the gateway (named by its task or its own id) was aborted: it
  // is let go when it has really ended (the gateway's aborted notice is not
  // that end), or by `release_stale_abort` once `kAbortDrainSecs` have
  // passed without one.
  void mark_gateway_run_aborted(const std::string& task_or_run);
  // The run on the gateway that is to be aborted now: the one named, when it
  // was stopped and its agent has begun (it is marked sent). Nothing for a
  // run whose agent has not begun: its first event sends the abort
  // (`note_run_started`).
  std::optional<GatewayRun> take_abort(const std::string& task_or_run);
  // An event of the named run's agent arrived: the run on the gateway, if it
  // is that one, has begun. Answers the run when it was stopped before and
  // its abort is to be sent now; also for a stopped run let go by
  // `release_stale_abort` before its agent began.
  std::optional<GatewayRun> note_run_started(const std::string& run_id);
  // The same for a run whose gateway process is gone: the runs sent after it
  // wait for the restart, and say so.
  void mark_gateway_lost(const std::string& run_id);
  Task<std::vector<FailedStart>> release_stale_abort();
  // Runs Kelo dropped before they reached the gateway (a stopped waiting
  // task): their queue rows end cancelled. Set by start-up.
  using DroppedRunsSink = std::function<void(std::vector<std::string> run_ids)>;
  void set_dropped_runs_sink(DroppedRunsSink sink) { dropped_runs_ = std::move(sink); }
  void report_dropped(std::vector<std::string> run_ids) const;

  // Planning and starting a task on the gateway. The caller holds the
  // runner's lock, which the start lets go while it waits. Answers the gateway's run id, or
  // "Guardian blocked: …", "Task suspended: waiting for dependencies", or the
  // start's error. A task from the chat joins the conversation.
  enum class Origin { Chat, Background };
  // The admission: the task counts as running and starting from now (a task
  // from the chat joins the conversation). `plan_and_run` admits a task that
  // was not admitted before. Both with the runner's lock held; the start
  // lets it go for each of its waits, and answers `kTaskStopped` when the
  // task was stopped during one.
  void admit(const models::Task& task, Origin origin);
  Task<Result<std::string>> plan_and_run(models::Task task, Origin origin = Origin::Chat);
  Task<Result<std::string>> execute_plan(models::Task task, safety::PlannerResponse plan,
                                         std::vector<safety::PlanStep> steps, models::ActionBudget budget);
  Task<Result<std::string>> run_legacy(models::Task task, models::ActionBudget budget);
  void suspend_for_dependencies(models::Task task, safety::PlannerResponse plan, std::vector<safety::PlanStep> steps,
                                models::ActionBudget budget, std::vector<models::TaskDependency> missing,
                                asio::any_io_executor ex);
  Task<std::vector<models::TaskDependency>> check_task_dependencies(std::vector<safety::PlanStep> steps);

  // What the dependency gate, the skill suggestions and the relay probe use;
  // defaults (nothing catalogued, no connections, the standard relay port)
  // until start-up stores the program's own.
  void set_planning_services(std::shared_ptr<const PlanningServices> services);
  const PlanningServices& planning_services() const;
  Task<void> revoke_task_lease(std::string task_id);
  // {"user_profile": …} from the vault, or {} when there is none.
  Task<json> load_user_profile();

  // Native steps kept for after the gateway run, keyed by run id.
  std::optional<std::vector<safety::PlanStep>> take_pending_native_steps(const std::string& run_id);

  // The tasks waiting for a dependency that just became available are
  // re-checked and those with nothing missing continue; answers the ids of
  // the tasks resumed, in the order handled. The dependency gate (the
  // runner's suspension and execution steps) does the work; without one
  // nothing resumes.
  Task<std::vector<std::string>> resume_after_dependency(std::string dependency);
  using DependencyGate = std::function<Task<std::vector<std::string>>(AgentRunner&, std::string dependency)>;
  void set_dependency_gate(DependencyGate gate) { dependency_gate_ = std::move(gate); }

  // The relay watcher of a browser suspension: cleared, never stopped, by the
  // browser watcher after each wake-up.
  void clear_relay_watcher() { relay_watcher_.reset(); }
  const std::shared_ptr<void>& relay_watcher() const { return relay_watcher_; }
  void set_relay_watcher(std::shared_ptr<void> watcher) { relay_watcher_ = std::move(watcher); }
  bool has_relay_watcher() const { return relay_watcher_ != nullptr; }

  // The tables, open to the runner's own operations and to tests.
  std::map<std::string, models::Task> task_records;
  std::map<std::string, std::string> task_sessions;
  std::map<std::string, std::vector<safety::PlanStep>> task_plans;
  std::map<std::string, std::vector<safety::PlanStep>> pending_native_steps;
  std::map<std::string, SuspendedTask> suspended_tasks;
  // Entries are added and removed under both locks; `touch_task` changes an
  // entry's last activity under the short lock alone.
  std::map<std::string, RunningTask> running_tasks;

 private:
  double wall_secs() const;

  RunnerHandles handles_;
  std::shared_ptr<EventSink> app_;
  std::deque<RememberedTurn> turns_;
  std::optional<std::string> thread_id_;
  std::optional<double> last_activity_;
  mutable std::mutex activity_mutex_;
  std::unordered_map<std::string, std::string> run_tasks_;
  RecentSet claimed_runs_{kClaimedRunsKept};
  std::shared_ptr<void> relay_watcher_;
  DependencyGate dependency_gate_;
  std::shared_ptr<const PlanningServices> services_;
  std::unordered_set<std::string> chat_tasks_;
  // Under the short lock: the dispatcher reads it for every call.
  std::optional<GatewayRun> on_gateway_;
  std::function<void(const std::string& task_id)> on_run_left_gateway_;
  // Under the short lock: stopped runs let go before their agent began, whose
  // abort is still to be sent when it does (the newest few).
  std::deque<GatewayRun> released_unaborted_;
  // Under both locks: the history readers list it with the short one alone.
  std::deque<WaitingRun> waiting_;
  std::unordered_map<std::string, std::string> history_rows_;
  DroppedRunsSink dropped_runs_;
  AsyncMutex* lock_ = nullptr;
  std::map<std::string, std::shared_ptr<TaskStop>> starts_;
  Task<Result<std::string>> send_run(WaitingRun run);
  Task<Result<std::string>> plan_and_start(models::Task task);
 public:
  // A start whose task was stopped: what it had set up goes.
  Task<Result<std::string>> stopped_start(std::string task_id);
 private:
  Task<std::vector<FailedStart>> start_next_waiting();
};

// The one runner behind its lock.
struct RunnerCell {
  explicit RunnerCell(RunnerHandles handles) : runner(std::move(handles)) { runner.bind_lock(&mutex); }
  RunnerCell(const RunnerCell&) = delete;
  RunnerCell& operator=(const RunnerCell&) = delete;
  AsyncMutex mutex;
  AgentRunner runner;
  // Cuts the browser's action in progress, so no keystroke or click the
  // gateway still sends reaches a page; set at start-up, under the lock.
  std::function<void()> cut_browser;
};

// Under the cell's lock, at a stop of `task_id` (empty: every task): cuts
// the browser's action in progress when the browser works for that task
// (the one run on the gateway).
inline void cut_browser_action(RunnerCell& cell, std::string_view task_id = {}) {
  if (!cell.cut_browser) return;
  auto run = cell.runner.gateway_run();
  if (task_id.empty() || (run && run->task_id == task_id)) cell.cut_browser();
}

template <class T>
Task<T> AgentRunner::without_lock(Task<T> work) {
  AsyncMutex* gap = lock_ && lock_->locked() ? lock_ : nullptr;
  if (gap) gap->release_for_wait();
  std::optional<T> out;
  std::exception_ptr failed;
  try {
    out.emplace(co_await std::move(work));
  } catch (...) {
    failed = std::current_exception();
  }
  if (gap) co_await gap->retake_after_wait();
  if (failed) std::rethrow_exception(failed);
  co_return std::move(*out);
}

template <class T>
Task<std::optional<T>> AgentRunner::unless_stopped(std::string task_id, Task<T> work) {
  std::shared_ptr<TaskStop> stop;
  if (auto it = starts_.find(task_id); it != starts_.end()) stop = it->second;
  auto wake = std::make_shared<Notifier>();
  auto out = std::make_shared<std::optional<T>>();
  // Only a lock the caller holds is let go.
  AsyncMutex* gap = lock_ && lock_->locked() ? lock_ : nullptr;
  if (gap) gap->release_for_wait();
  spawn_detached(co_await asio::this_coro::executor, runner_detail::deliver(std::move(work), out, wake));
  if (stop) stop->watch(wake);
  co_await wake->wait();
  if (gap) co_await gap->retake_after_wait();
  if ((stop && stop->stopped()) || !out->has_value()) co_return std::nullopt;
  co_return std::move(**out);
}

}  // namespace kelo::agent
