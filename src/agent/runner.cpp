/*
 * Hands runs to the gateway one at a time and keeps the tables that tie tasks, runs, stops and the
 * chat's turns together. `hand_off` either queues a run in `waiting_` or passes it to `send_run`,
 * which fills the `on_gateway_` slot; `gateway_run_ended` and `release_stale_abort` empty that
 * slot and send the next waiting run. A stop reaches a starting task through its `TaskStop`, and a
 * run on the gateway through the `aborted` mark in the slot. `activity_mutex_` guards the slot,
 * the run records and the waiting list, and is let go before any `co_await` or callback. The
 * conversation and the other task tables rely on the runner's own lock, held by the caller.
 */
#include "agent/runner.hpp"

#include "agent/dependency_gate.hpp"
#include "agent/execution.hpp"
#include "agent/plan_lists.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "models/ids.hpp"
#include "platform/event_sink.hpp"
#include "safety/lease.hpp"
#include "safety/pii.hpp"
#include "vault/store.hpp"

#include <algorithm>

namespace kelo::agent {

std::string task_session_key(const std::string& task_id) { return "kelo-task-" + task_id; }
std::string planned_run_id(const std::string& task_id) { return "kelo-plan-" + task_id; }
std::string legacy_run_id(const std::string& task_id) { return "kelo-legacy-" + task_id; }

bool TaskStop::stopped() const {
  std::lock_guard lk(m_);
  return stopped_;
}

// Both lists are moved out under the lock and worked through after it, so a woken wait may call
// `watch` or `cancel_at_stop` again without blocking on `m_`. Cancel flags are set before the
// waits are notified, so a wait that wakes finds its requests already cancelled. A second stop
// finds both lists empty and does nothing more.
void TaskStop::stop() {
  std::vector<std::shared_ptr<Notifier>> waits;
  std::vector<std::shared_ptr<std::atomic<bool>>> cancels;
  {
    std::lock_guard lk(m_);
    stopped_ = true;
    waits = std::move(waits_);
    cancels = std::move(cancels_);
  }
  for (auto& c : cancels) c->store(true);
  for (auto& w : waits) w->notify();
}

// The check of `stopped_` and the push share one lock, so no stop can slip between them: it either
// finds the flag in the list or is seen here, and then the flag is set directly.
void TaskStop::cancel_at_stop(std::shared_ptr<std::atomic<bool>> flag) {
  {
    std::lock_guard lk(m_);
    if (!stopped_) {
      // Flags nobody else holds any more belong to requests that ended.
      std::erase_if(cancels_, [](const auto& c) { return c.use_count() == 1; });
      cancels_.push_back(std::move(flag));
      return;
    }
  }
  flag->store(true);
}

void TaskStop::watch(std::shared_ptr<Notifier> wake) {
  {
    std::lock_guard lk(m_);
    if (!stopped_) {
      // Waits that ended long ago only take room: one notified is let go.
      std::erase_if(waits_, [](const auto& w) { return w.use_count() == 1; });
      waits_.push_back(std::move(wake));
      return;
    }
  }
  // Reached only when the stop came first; without this the caller would wait for a notification
  // that `stop` has already given out.
  wake->notify();
}

// A second call for a task that is still starting gets the same `TaskStop`, so a stop set in
// between is not lost.
std::shared_ptr<TaskStop> AgentRunner::begin_start(const std::string& task_id) {
  auto& stop = starts_[task_id];
  if (!stop) stop = std::make_shared<TaskStop>();
  return stop;
}

void AgentRunner::end_start(const std::string& task_id) { starts_.erase(task_id); }

// The entry stays in `starts_` after the stop, so that `start_stopped` keeps answering true until
// `end_start` takes it out.
bool AgentRunner::stop_start(const std::string& task_id) {
  auto it = starts_.find(task_id);
  if (it == starts_.end()) return false;
  it->second->stop();
  return true;
}

std::vector<std::string> AgentRunner::starting_tasks() const {
  std::vector<std::string> out;
  for (const auto& [id, _] : starts_) out.push_back(id);
  return out;
}

bool AgentRunner::start_stopped(const std::string& task_id) const {
  auto it = starts_.find(task_id);
  return it != starts_.end() && it->second->stopped();
}

std::shared_ptr<std::atomic<bool>> AgentRunner::cancel_flag_of_start(const std::string& task_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // For a task that is not starting the flag is registered nowhere and simply stays false; the
  // caller need not tell the two cases apart.
  if (auto it = starts_.find(task_id); it != starts_.end()) it->second->cancel_at_stop(flag);
  return flag;
}

AgentRunner::AgentRunner(RunnerHandles handles) : handles_(std::move(handles)) {}

void AgentRunner::emit(std::string_view event, const json& payload) const { emit_to_window(app_.get(), event, payload); }

void AgentRunner::set_planning_services(std::shared_ptr<const PlanningServices> services) {
  services_ = std::move(services);
}

// The reference points into the services held at the time of the call, so it should not be kept
// over a `set_planning_services`. The defaults are built once, on first use.
const PlanningServices& AgentRunner::planning_services() const {
  if (!services_) {
    static const PlanningServices defaults;
    return defaults;
  }
  return *services_;
}

double AgentRunner::wall_secs() const {
  double now = handles_.clock->unix_secs();
  // A clock before 1970 counts as zero, so the idle checks never work with negative times.
  return now < 0 ? 0 : now;
}

void AgentRunner::record_run(const std::string& run_id, const std::string& task_id) {
  std::lock_guard lk(activity_mutex_);
  run_tasks_[run_id] = task_id;
}

// An unrecorded id is answered as it is, which lets callers such as `forget_task` take a run id or
// a task id alike.
std::string AgentRunner::task_for_run(const std::string& run_id) const {
  return known_task_for_run(run_id).value_or(run_id);
}

std::optional<std::string> AgentRunner::known_task_for_run(const std::string& run_id) const {
  std::lock_guard lk(activity_mutex_);
  auto it = run_tasks_.find(run_id);
  if (it == run_tasks_.end()) return std::nullopt;
  return it->second;
}

std::string AgentRunner::task_of_tool_call(const std::string& named) const {
  // Resolved before the lock is taken: `task_for_run` locks the same mutex, which is not
  // recursive.
  if (!named.empty()) return task_for_run(named);
  std::lock_guard lk(activity_mutex_);
  if (on_gateway_) return on_gateway_->task_id;
  return {};
}

std::vector<std::string> AgentRunner::runs_of_task(const std::string& task_id) const {
  std::vector<std::string> runs;
  std::lock_guard lk(activity_mutex_);
  for (const auto& [run, task] : run_tasks_) {
    if (task == task_id) runs.push_back(run);
  }
  return runs;
}

void AgentRunner::disown_run(const std::string& run_id) {
  std::lock_guard lk(activity_mutex_);
  run_tasks_.erase(run_id);
}

// The test and the entry are one step under the lock, so of two callers racing for the same end
// only one is told to report it.
bool AgentRunner::claim_run_end(const std::string& run_id) {
  if (run_id.empty()) return true;
  std::lock_guard lk(activity_mutex_);
  return claimed_runs_.add(run_id);
}

bool AgentRunner::run_end_claimed(const std::string& run_id) const {
  std::lock_guard lk(activity_mutex_);
  return claimed_runs_.contains(run_id);
}

void AgentRunner::remember_turn(const std::string& role, std::string_view content) {
  double now = wall_secs();
  // A conversation idle for more than half an hour starts afresh.
  if (!turns_.empty() && now - turns_.back().time > kConversationIdleSecs) clear_conversation();
  // Turns go back to models (the judge's messages, the agent's prompt): they
  // are kept redacted, before the cut, so no half of a number survives it.
  turns_.push_back(RememberedTurn{role, text::take_chars(safety::redact_for_model(content, {}), kTurnChars), now});
  while (turns_.size() > kMaxTurns) turns_.pop_front();
}

void AgentRunner::mask_in_turns(const std::vector<std::string>& values) {
  if (values.empty()) return;
  for (auto& turn : turns_) turn.content = safety::mask_values(turn.content, values);
}

// Asking for the id counts as activity and extends the thread's life. With the last activity at
// 1000, a call at 2799 keeps the thread and moves the mark to 2799; a call at 2800 gets a new id.
std::string AgentRunner::conversation_thread_id() {
  double now = wall_secs();
  if (thread_id_ && last_activity_ && now - *last_activity_ < kConversationIdleSecs) {
    last_activity_ = now;
    return *thread_id_;
  }
  thread_id_ = "kelo-thread-" + models::new_uuid_v4();
  last_activity_ = now;
  return *thread_id_;
}

std::vector<RememberedTurn> AgentRunner::turns_for(const std::string& task_id) const {
  if (!is_chat_task(task_id)) return {};
  return {turns_.begin(), turns_.end()};
}

// `chat_tasks_` is left alone, so a chat task still in progress remains one and its later turns
// open the new conversation.
void AgentRunner::clear_conversation() {
  turns_.clear();
  thread_id_.reset();
  last_activity_.reset();
}

void AgentRunner::touch_task(const std::string& run_id) {
  auto now = handles_.clock->steady_now();
  std::lock_guard lk(activity_mutex_);
  auto run = run_tasks_.find(run_id);
  // The run is resolved inline because `task_for_run` would lock `activity_mutex_` a second time.
  // A task without a running entry is passed over; touching never creates one.
  auto it = running_tasks.find(run == run_tasks_.end() ? run_id : run->second);
  if (it != running_tasks.end()) it->second.last_activity = now;
}

void AgentRunner::start_running(const std::string& task_id) {
  auto now = handles_.clock->steady_now();
  std::lock_guard lk(activity_mutex_);
  running_tasks[task_id] = RunningTask{now, now};
}

std::optional<RunningTask> AgentRunner::running_task(const std::string& task_id) const {
  std::lock_guard lk(activity_mutex_);
  auto it = running_tasks.find(task_id);
  if (it == running_tasks.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, RunningTask> AgentRunner::running_snapshot() const {
  std::lock_guard lk(activity_mutex_);
  return running_tasks;
}

// Leaves `waiting_`, `on_gateway_` and `starts_` as they are: a run still queued survives this and
// is recorded anew by `send_run`.
void AgentRunner::forget_task(const std::string& run_id) {
  // Resolved first, while the run's record still exists, and before the lock below, which the
  // lookup takes itself.
  const std::string task_id = task_for_run(run_id);
  task_records.erase(task_id);
  task_sessions.erase(task_id);
  task_plans.erase(task_id);
  // Native steps are kept under the gateway's run id.
  pending_native_steps.erase(run_id);
  pending_native_steps.erase(task_id);
  suspended_tasks.erase(task_id);
  chat_tasks_.erase(task_id);
  std::lock_guard lk(activity_mutex_);
  running_tasks.erase(task_id);
  history_rows_.erase(task_id);
  run_tasks_.erase(run_id);
  // A task forgotten by its own id takes its recorded runs with it.
  std::erase_if(run_tasks_, [&](const auto& entry) { return entry.second == task_id; });
}

Task<Result<std::string>> AgentRunner::hand_off(std::string task_id, std::string session, json params) {
  auto log = log::get("kelo_lib::agent::runner");
  // Params that are no object, or that lack the key, give an empty run id.
  std::string run_id = params.is_object() ? params.value("idempotencyKey", std::string()) : std::string();
  // Known before the send: the run's first frames may come before its answer.
  record_run(run_id, task_id);
  WaitingRun run{task_id, run_id, std::move(session), std::move(params)};
  // The slot's state is copied out so that logging and sending happen without the mutex. Between
  // this look and the insert below, the runner's lock is what keeps the slot from emptying;
  // otherwise the run could be queued after the last end that would have sent it.
  std::optional<std::string> busy;
  bool restarting = false;
  {
    std::lock_guard lk(activity_mutex_);
    if (on_gateway_) {
      busy = on_gateway_->task_id;
      restarting = on_gateway_->engine_lost;
    }
  }
  if (busy) {
    if (restarting) {
      log->info("[plan] task={} waits for the gateway's restart: the process that ran task {} is gone", task_id, *busy);
    } else {
      log->info("[plan] task={} waits for the gateway: task {} is running on it", task_id, *busy);
    }
    // What the user typed in the chat goes ahead of the background runs
    // (queue, schedule, phone) waiting for the gateway; among themselves each
    // kind keeps its order.
    const bool chat = is_chat_task(task_id);
    {
      std::lock_guard lk(activity_mutex_);
      auto at = waiting_.end();
      // A chat run goes in before the first background run. With chat A and background B and C
      // waiting, a chat run D gives A, D, B, C, and a background run E would go last.
      if (chat) {
        at = std::find_if(waiting_.begin(), waiting_.end(),
                          [this](const WaitingRun& w) { return !is_chat_task(w.task_id); });
      }
      waiting_.insert(at, std::move(run));
    }
    // Every task's wait is told, a background one's too: the chat shows
    // only its own.
    emit("task_waiting", {{"message", restarting ? kWaitingForRestart : kWaitingForGateway}, {"task_id", task_id}});
    // The same answer as for a run that was sent: a caller that must know the difference asks
    // `is_waiting`.
    co_return run_id;
  }
  co_return co_await send_run(std::move(run));
}

Task<Result<std::string>> AgentRunner::send_run(WaitingRun run) {
  auto log = log::get("kelo_lib::agent::runner");
  // Recorded again: a continuation may have waited past the end of its
  // task's earlier run, which took the task's records with it.
  record_run(run.run_id, run.task_id);
  {
    std::lock_guard lk(activity_mutex_);
    // The slot is taken before the send, not after its answer: the runner's lock is let go during
    // the wait, and a second `hand_off` in that gap must find the gateway busy. Tool calls that
    // arrive early also find their task here.
    on_gateway_ = GatewayRun{run.task_id, run.run_id, run.session, std::nullopt};
  }
  // Waiting is neither activity nor running time.
  start_running(run.task_id);
  log->info("[plan] task={} sending chat.send to OpenClaw (idempotencyKey={}, session={})...", run.task_id,
            run.run_id, run.session);
  auto executor = handles_.executor;
  // The gateway's answer is awaited without the runner's lock: a stop that
  // comes meanwhile finds the run on the gateway and aborts it by its id.
  auto sending = send_chat(executor, std::move(run.params));
  auto reply = co_await without_lock(std::move(sending));
  std::string error;
  if (!reply) {
    error = reply.error();
  } else if (!started_run(*reply, run.run_id)) {
    error = "the gateway did not start the run (" + text::take_chars(log_json(*reply), 300) + ")";
  } else {
    log->info("[plan] task={} chat.send ACK: {}", run.task_id, log_json(*reply));
    // A stop that came before the gateway knew the run may have aborted
    // nothing: the run that started anyway is aborted now. It stays the run
    // on the gateway until it has really ended.
    bool stopped = start_stopped(run.task_id);
    {
      std::lock_guard lk(activity_mutex_);
      if (on_gateway_ && on_gateway_->run_id == run.run_id && on_gateway_->aborted) stopped = true;
    }
    if (stopped) {
      log->info("[plan] task={} was stopped during its hand-off", run.task_id);
      mark_gateway_run_aborted(run.task_id);
      // The run is no task's any more: its frames reach no window, and its
      // end only frees the gateway.
      disown_run(run.run_id);
      // Answers nothing while the agent has not begun; the abort then goes out through
      // `note_run_started`. When it does answer, the run is already marked as sent, so an event
      // arriving during the wait below brings no second abort.
      if (auto now = take_abort(run.run_id)) {
        auto aborting = abort_stopped_run(executor, std::move(*now));
        (void)co_await without_lock(std::move(aborting));
      }
    }
    // A run stopped here still counts as handed over, since the gateway did start it; the slot is
    // freed by its end or by `release_stale_abort`.
    co_return run.run_id;
  }
  log->error("[plan] task={} chat.send FAILED: {}", run.task_id, error);
  std::lock_guard lk(activity_mutex_);
  // The slot is checked again because the runner's lock was let go during the send: it may have
  // been released and given to another run, which must not be thrown out. The running entry made
  // above stays; for queued runs `start_next_waiting` removes it with `forget_task`.
  if (on_gateway_ && on_gateway_->run_id == run.run_id) on_gateway_.reset();
  run_tasks_.erase(run.run_id);
  co_return Error{std::move(error)};
}

// Sends from the front until one run starts or the queue is empty. With A, B and C waiting, if A
// fails and B starts, the answer holds A alone and C waits for B to end.
Task<std::vector<FailedStart>> AgentRunner::start_next_waiting() {
  std::vector<FailedStart> failed;
  for (;;) {
    std::optional<WaitingRun> taken;
    {
      std::lock_guard lk(activity_mutex_);
      if (waiting_.empty()) break;
      taken.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    WaitingRun next = std::move(*taken);
    // Both ids are copied now, because `next` is moved into `send_run` and the failure path still
    // needs them.
    std::string task_id = next.task_id;
    std::string run_id = next.run_id;
    auto sent = co_await send_run(std::move(next));
    if (sent) break;
    std::string undone = task_id;
    co_await undo_failed_start(*this, std::move(undone));
    forget_task(task_id);
    failed.push_back({task_id, run_id, "Failed to start task via OpenClaw: " + sent.error()});
  }
  co_return failed;
}

Task<std::vector<FailedStart>> AgentRunner::gateway_run_ended(std::string run_id) {
  std::string task;
  {
    std::lock_guard lk(activity_mutex_);
    // End frames of other runs stop here. A repeated frame for the same run does too, as the slot
    // no longer holds it, so one end never sends two waiting runs.
    if (!on_gateway_ || on_gateway_->run_id != run_id) co_return std::vector<FailedStart>{};
    task = std::move(on_gateway_->task_id);
    on_gateway_.reset();
  }
  // Called without the mutex, so the callback may use the runner's methods that lock it, and
  // before the next run is sent, while the slot is still empty.
  if (on_run_left_gateway_) on_run_left_gateway_(task);
  co_return co_await start_next_waiting();
}

Task<std::vector<FailedStart>> AgentRunner::release_stale_abort() {
  auto now = handles_.clock->steady_now();
  std::string task;
  {
    std::lock_guard lk(activity_mutex_);
    // A run aborted at second 100 is kept at 129 and released at 130. A run that was not aborted
    // is never released here, however long it takes.
    if (!on_gateway_ || !on_gateway_->aborted || now - *on_gateway_->aborted < kAbortDrainSecs) {
      co_return std::vector<FailedStart>{};
    }
    log::get("kelo_lib::agent::runner")
        ->warn("[runner] run {} of task {} did not end within {}s of its abort; the next task goes ahead",
               on_gateway_->run_id, on_gateway_->task_id, kAbortDrainSecs.count());
    // Copied, not moved: the whole run may go into `released_unaborted_` just below and must keep
    // its task id there.
    task = on_gateway_->task_id;
    // The agent of such a run may still begin later, so the run is kept for `note_run_started` to
    // find. When a seventeenth is added, the oldest is dropped.
    if (!on_gateway_->abort_sent) {
      released_unaborted_.push_back(std::move(*on_gateway_));
      if (released_unaborted_.size() > kReleasedUnabortedKept) released_unaborted_.pop_front();
    }
    on_gateway_.reset();
  }
  if (on_run_left_gateway_) on_run_left_gateway_(task);
  co_return co_await start_next_waiting();
}

// Only the first abort sets the time. A repeated stop does not restart the drain, so it cannot
// hold the waiting runs back any longer.
void AgentRunner::mark_gateway_run_aborted(const std::string& task_or_run) {
  auto now = handles_.clock->steady_now();
  std::lock_guard lk(activity_mutex_);
  if (on_gateway_ && (on_gateway_->task_id == task_or_run || on_gateway_->run_id == task_or_run) &&
      !on_gateway_->aborted) {
    on_gateway_->aborted = now;
  }
}

// Gives out a copy, so the caller can send the abort without holding the mutex while the slot goes
// on being the record of the run.
std::optional<GatewayRun> AgentRunner::take_abort(const std::string& task_or_run) {
  std::lock_guard lk(activity_mutex_);
  if (!on_gateway_ || (on_gateway_->task_id != task_or_run && on_gateway_->run_id != task_or_run)) return std::nullopt;
  if (!on_gateway_->aborted || !on_gateway_->started) return std::nullopt;
  on_gateway_->abort_sent = true;
  return on_gateway_;
}

std::optional<GatewayRun> AgentRunner::note_run_started(const std::string& run_id) {
  {
    std::lock_guard lk(activity_mutex_);
    // Looked up first, since a run let go earlier is no longer in the slot. Taking it out of the
    // list means that its later events do not ask for the abort again.
    auto late = std::find_if(released_unaborted_.begin(), released_unaborted_.end(),
                             [&](const GatewayRun& r) { return r.run_id == run_id; });
    if (late != released_unaborted_.end()) {
      GatewayRun run = std::move(*late);
      released_unaborted_.erase(late);
      return run;
    }
    // Only the first event of the run in the slot goes on from here; later ones find `started` set
    // and cost just this check.
    if (!on_gateway_ || on_gateway_->run_id != run_id || on_gateway_->started) return std::nullopt;
    on_gateway_->started = true;
    // Sent once from here: the run's events stream in.
    if (on_gateway_->abort_sent) return std::nullopt;
  }
  // Outside the block above because `take_abort` locks the same mutex. It answers nothing for a
  // run that was not stopped, which is the ordinary case.
  return take_abort(run_id);
}

// The abort mark is what frees the slot here: a process that is gone may send no end frame, and
// `release_stale_abort` acts only on aborted runs. It is set before the lock below, which it takes
// itself.
void AgentRunner::mark_gateway_lost(const std::string& run_id) {
  mark_gateway_run_aborted(run_id);
  std::lock_guard lk(activity_mutex_);
  if (on_gateway_ && on_gateway_->run_id == run_id) on_gateway_->engine_lost = true;
}

std::optional<GatewayRun> AgentRunner::gateway_run() const {
  std::lock_guard lk(activity_mutex_);
  return on_gateway_;
}

// Ownership of the run passes to the caller. Nothing is reported and no table is cleared here, so
// `report_dropped` and `forget_task` are left to the caller.
std::optional<WaitingRun> AgentRunner::drop_waiting(const std::string& task_id) {
  std::lock_guard lk(activity_mutex_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const WaitingRun& w) { return w.task_id == task_id; });
  if (it == waiting_.end()) return std::nullopt;
  WaitingRun run = std::move(*it);
  waiting_.erase(it);
  return run;
}

std::vector<WaitingRun> AgentRunner::drop_all_waiting() {
  std::lock_guard lk(activity_mutex_);
  std::vector<WaitingRun> out(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  return out;
}

bool AgentRunner::is_waiting(const std::string& task_id) const {
  std::lock_guard lk(activity_mutex_);
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const WaitingRun& w) { return w.task_id == task_id; });
}

std::set<std::string> AgentRunner::waiting_history_ids() const {
  std::lock_guard lk(activity_mutex_);
  std::set<std::string> out;
  for (const auto& w : waiting_) {
    auto row = history_rows_.find(w.task_id);
    // A task `t1` with row `q7` is listed as `q7`; without a row it is listed as `t1`.
    out.insert(row == history_rows_.end() ? w.task_id : row->second);
  }
  return out;
}

void AgentRunner::set_history_row(const std::string& task_id, std::string row_id) {
  std::lock_guard lk(activity_mutex_);
  history_rows_[task_id] = std::move(row_id);
}

// Searches the whole table, as it is keyed by task; should two tasks share a row, either may be
// answered.
std::optional<std::string> AgentRunner::task_of_history_row(const std::string& row_id) const {
  std::lock_guard lk(activity_mutex_);
  for (const auto& [task, row] : history_rows_) {
    if (row == row_id) return task;
  }
  return std::nullopt;
}

void AgentRunner::report_dropped(std::vector<std::string> run_ids) const {
  if (dropped_runs_ && !run_ids.empty()) dropped_runs_(std::move(run_ids));
}

// Waits for the lease cell's own lock. The outcome of the revocation is dropped, so callers cannot
// learn from this whether there was a lease.
Task<void> AgentRunner::revoke_task_lease(std::string task_id) {
  auto& cell = *handles_.leases;
  auto guard = co_await cell.mutex.lock();
  (void)cell.leases.revoke_lease(task_id);
}

Task<json> AgentRunner::load_user_profile() {
  auto log = log::get("kelo_lib::agent");
  auto& cell = *handles_.vault;
  auto guard = co_await cell.mutex.lock();
  auto entry = cell.vault().get("user_profile");
  // Two layers are checked: the outer one is a failed read, the inner one a read that found no
  // entry. Both give an empty object, so a vault without a profile does not keep a task from being
  // planned.
  if (!entry) {
    log->warn("[plan] vault read failed: {}, using empty prefs", entry.error());
    co_return json::object();
  }
  if (!*entry) {
    log->debug("[plan] no user_profile in vault, using empty prefs");
    co_return json::object();
  }
  log->debug("[plan] loaded user_profile from vault for planner context");
  co_return json{{"user_profile", **entry}};
}

// Steps are given out once: a second call for the same run answers nothing. The id is matched as
// given and is not resolved to its task.
std::optional<std::vector<safety::PlanStep>> AgentRunner::take_pending_native_steps(const std::string& run_id) {
  auto it = pending_native_steps.find(run_id);
  if (it == pending_native_steps.end()) return std::nullopt;
  auto steps = std::move(it->second);
  pending_native_steps.erase(it);
  return steps;
}

Task<std::vector<std::string>> AgentRunner::resume_after_dependency(std::string dependency) {
  if (!dependency_gate_) co_return std::vector<std::string>{};
  // The copy lives in this coroutine until the gate is done. If the gate is a coroutine lambda,
  // its captures live in the function object, and a `set_dependency_gate` during the wait would
  // otherwise destroy them under it.
  auto gate = dependency_gate_;
  co_return co_await gate(*this, std::move(dependency));
}

}  // namespace kelo::agent
