#include "agent/runner.hpp"

#include "agent/dependency_gate.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "models/ids.hpp"
#include "platform/event_sink.hpp"
#include "safety/lease.hpp"
#include "safety/pii.hpp"
#include "vault/store.hpp"

namespace kelo::agent {

AgentRunner::AgentRunner(RunnerHandles handles) : handles_(std::move(handles)) {}

void AgentRunner::emit(std::string_view event, const json& payload) const {
  if (!app_) return;
  try {
    app_->emit(event, payload);
  } catch (const std::exception&) {
    // A window that is gone changes nothing for the task.
  }
}

void AgentRunner::set_planning_services(std::shared_ptr<const PlanningServices> services) {
  services_ = std::move(services);
}

const PlanningServices& AgentRunner::planning_services() const {
  if (!services_) {
    static const PlanningServices defaults;
    return defaults;
  }
  return *services_;
}

double AgentRunner::wall_secs() const {
  double now = handles_.clock->unix_secs();
  return now < 0 ? 0 : now;
}

void AgentRunner::record_run(const std::string& run_id, const std::string& task_id) {
  std::lock_guard lk(activity_mutex_);
  run_tasks_[run_id] = task_id;
}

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
  if (!named.empty()) return task_for_run(named);
  std::lock_guard lk(activity_mutex_);
  if (running_tasks.size() == 1) return running_tasks.begin()->first;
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

bool AgentRunner::claim_run_end(const std::string& run_id) {
  if (run_id.empty()) return true;
  std::lock_guard lk(activity_mutex_);
  if (!claimed_runs_.insert(run_id).second) return false;
  claimed_order_.push_back(run_id);
  if (claimed_order_.size() > kClaimedRunsKept) {
    claimed_runs_.erase(claimed_order_.front());
    claimed_order_.pop_front();
  }
  return true;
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

void AgentRunner::clear_conversation() {
  turns_.clear();
  thread_id_.reset();
  last_activity_.reset();
}

void AgentRunner::touch_task(const std::string& run_id) {
  auto now = handles_.clock->steady_now();
  std::lock_guard lk(activity_mutex_);
  auto run = run_tasks_.find(run_id);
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

void AgentRunner::forget_task(const std::string& run_id) {
  const std::string task_id = task_for_run(run_id);
  task_records.erase(task_id);
  task_sessions.erase(task_id);
  task_plans.erase(task_id);
  // Native steps are kept under the gateway's run id.
  pending_native_steps.erase(run_id);
  pending_native_steps.erase(task_id);
  suspended_tasks.erase(task_id);
  std::lock_guard lk(activity_mutex_);
  running_tasks.erase(task_id);
  run_tasks_.erase(run_id);
  // A task forgotten by its own id takes its recorded runs with it.
  std::erase_if(run_tasks_, [&](const auto& entry) { return entry.second == task_id; });
}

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

std::optional<std::vector<safety::PlanStep>> AgentRunner::take_pending_native_steps(const std::string& run_id) {
  auto it = pending_native_steps.find(run_id);
  if (it == pending_native_steps.end()) return std::nullopt;
  auto steps = std::move(it->second);
  pending_native_steps.erase(it);
  return steps;
}

Task<std::vector<std::string>> AgentRunner::resume_after_dependency(std::string dependency) {
  if (!dependency_gate_) co_return std::vector<std::string>{};
  auto gate = dependency_gate_;
  co_return co_await gate(*this, std::move(dependency));
}

}  // namespace kelo::agent
