#include "agent/task_control.hpp"

#include "agent/execution.hpp"
#include "agent/plan_lists.hpp"
#include "agent/tool_dispatch.hpp"
#include "core/logging.hpp"
#include "openclaw/client.hpp"
#include "safety/lease.hpp"
#include "safety/sentinel.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelo::agent {

namespace task_control_detail {

auto logger() { return log::get("kelo_lib::agent::runner"); }

// The run on the gateway is marked aborted: it stays the run on the gateway
// until it has really ended, so no run is sent beside it. Its frames reach
// no window from now (the gateway's aborted notice is no task's end).
void disown_aborted(AgentRunner& runner, const GatewayRun& run) {
  runner.mark_gateway_run_aborted(run.run_id);
  runner.disown_run(run.run_id);
}

// The run is aborted on the gateway now when its agent has begun there, else
// by its first event (the relay sends it). Sent last, after every table
// change, with the runner's lock let go while the gateway answers: the other
// task commands answer meanwhile.
Task<void> abort_on_gateway(AgentRunner& runner, GatewayRun run) {
  auto now = runner.take_abort(run.run_id);
  if (!now) {
    logger()->info("Task {}: run {} is aborted once its agent has begun on the gateway", run.task_id, run.run_id);
    co_return;
  }
  auto aborting = abort_stopped_run(runner.handles().executor, std::move(*now));
  (void)co_await runner.without_lock(std::move(aborting));
}

// The stopped tasks' prompts close in the window; their calls are refused.
Task<void> close_prompts(AgentRunner& runner, std::vector<std::string> task_ids, bool all) {
  const auto& guards = runner.handles().tool_calls;
  if (!guards) co_return;
  co_await close_task_prompts(*guards, std::move(task_ids), all);
}

}  // namespace task_control_detail

Task<std::vector<std::string>> end_task(AgentRunner& runner, std::string task_id) {
  using namespace task_control_detail;
  // A run never sent has nothing to abort, and its queue row ends here.
  std::vector<std::string> dropped;
  while (auto waiting = runner.drop_waiting(task_id)) dropped.push_back(std::move(waiting->run_id));
  runner.report_dropped(std::move(dropped));
  // Taken first: the abort below disowns the run on the gateway.
  std::vector<std::string> runs = runner.runs_of_task(task_id);
  // A start in progress ends at its next step; every wait of it ends now.
  (void)runner.stop_start(task_id);
  std::vector<std::string> asking{task_id};
  co_await close_prompts(runner, std::move(asking), false);
  std::optional<GatewayRun> aborted;
  if (auto on_gateway = runner.gateway_run(); on_gateway && on_gateway->task_id == task_id) {
    aborted = std::move(on_gateway);
    disown_aborted(runner, *aborted);
  }
  co_await runner.revoke_task_lease(task_id);
  if (const auto& cell = runner.handles().sentinel) {
    auto guard = co_await cell->mutex.lock();
    cell->sentinel.remove_task_budget(task_id);
    cell->sentinel.clear_task_verdict(task_id);
  }
  if (std::find(runs.begin(), runs.end(), task_id) == runs.end()) runs.push_back(task_id);
  // Pending native steps are keyed by run id; forgetting by task id alone
  // would leave them behind.
  for (const auto& run : runs) runner.pending_native_steps.erase(run);
  runner.forget_task(task_id);
  if (aborted) co_await abort_on_gateway(runner, std::move(*aborted));
  co_return runs;
}

Task<std::vector<std::string>> end_all_tasks(AgentRunner& runner) {
  using namespace task_control_detail;
  auto sessions = std::exchange(runner.task_sessions, {});
  std::vector<std::string> ended;
  ended.reserve(sessions.size());
  for (const auto& [task_id, key] : sessions) ended.push_back(task_id);
  // The waiting runs never reached the gateway; the one on it is aborted,
  // also when its task was stopped before and its run has not ended yet.
  std::vector<std::string> dropped;
  for (auto& w : runner.drop_all_waiting()) dropped.push_back(std::move(w.run_id));
  runner.report_dropped(std::move(dropped));
  // Every start in progress, planned, judged, asking or handing over.
  for (const auto& id : runner.starting_tasks()) {
    (void)runner.stop_start(id);
    if (std::find(ended.begin(), ended.end(), id) == ended.end()) ended.push_back(id);
  }
  // Every open prompt closes; those of the ended tasks never open later.
  std::vector<std::string> closing = ended;
  co_await close_prompts(runner, std::move(closing), true);
  auto aborted = runner.gateway_run();
  if (aborted) disown_aborted(runner, *aborted);
  if (const auto& cell = runner.handles().leases) {
    auto guard = co_await cell->mutex.lock();
    for (const auto& id : ended) (void)cell->leases.revoke_lease(id);
  }
  if (const auto& cell = runner.handles().sentinel) {
    auto guard = co_await cell->mutex.lock();
    for (const auto& id : ended) cell->sentinel.remove_task_budget(id);
  }
  std::vector<std::string> forgotten = ended;
  for (const auto& [id, _] : runner.suspended_tasks) forgotten.push_back(id);
  runner.task_records.clear();
  runner.task_plans.clear();
  runner.pending_native_steps.clear();
  runner.suspended_tasks.clear();
  // Ended tasks stop counting towards the running limit at once.
  for (const auto& id : forgotten) runner.forget_task(id);
  if (aborted) co_await abort_on_gateway(runner, std::move(*aborted));
  co_return ended;
}

json active_tasks_json(const AgentRunner& runner) {
  json out = json::array();
  for (const auto& [_, task] : runner.task_records) {
    try {
      out.push_back(task.to_json());
    } catch (const std::exception&) {
      out.push_back(nullptr);
    }
  }
  return out;
}

bool task_in_progress(const AgentRunner& runner, const std::string& task_id) {
  if (task_id.empty()) return false;
  if (runner.running_task(task_id) || runner.suspended_tasks.contains(task_id) || runner.is_waiting(task_id)) return true;
  const auto starting = runner.starting_tasks();
  if (std::find(starting.begin(), starting.end(), task_id) != starting.end()) return true;
  auto on_gateway = runner.gateway_run();
  return on_gateway && on_gateway->task_id == task_id && !on_gateway->aborted;
}

void report_stopped(const AgentRunner& runner, const std::string& task_id) {
  runner.emit("task_finished", {{"state", "CANCELLED"}, {"task_id", task_id}});
}

void show_waiting(json& rows, const std::set<std::string>& waiting) {
  if (waiting.empty()) return;
  auto mark = [&waiting](json& row) {
    if (!row.is_object()) return;
    auto id = row.find("id");
    auto status = row.find("status");
    if (id == row.end() || !id->is_string() || status == row.end() || *status != "active") return;
    if (waiting.contains(id->get_ref<const std::string&>())) *status = kWaitingStatus;
  };
  if (rows.is_array()) {
    for (auto& row : rows) mark(row);
  } else {
    mark(rows);
  }
}

json suspended_tasks_json(const AgentRunner& runner) { return collect_suspended_tasks_json(runner.suspended_tasks); }

Task<bool> cancel_suspended_task(AgentRunner& runner, std::string task_id) {
  using namespace task_control_detail;
  auto node = runner.suspended_tasks.extract(task_id);
  if (node.empty()) co_return false;
  if (const auto& cell = runner.handles().sentinel) {
    auto guard = co_await cell->mutex.lock();
    cell->sentinel.remove_task_budget(task_id);
    logger()->info("[dep-gate] task={} suspended plan cancelled", task_id);
  }
  // Neither listed nor counted as active any longer.
  runner.forget_task(task_id);
  co_return true;
}

Task<Status> continue_task(AgentRunner& runner, std::string task_id, std::string message) {
  using namespace task_control_detail;
  auto it = runner.task_sessions.find(task_id);
  if (it == runner.task_sessions.end()) co_return Error{fmt::format("No active session for task {}", task_id)};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                runner.handles().clock->wall_now().time_since_epoch())
                .count();
  std::string key = fmt::format("kelo-cont-{}-{}", task_id, ms < 0 ? 0 : ms);
  std::string session = it->second;
  json params{{"sessionKey", session}, {"message", std::move(message)}, {"idempotencyKey", key}};
  // A run of its own in the task's session, after the run on the gateway:
  // sent into a busy session, the gateway would fold it into a later turn
  // that no run of Kelo's accounts for.
  auto sent = co_await runner.hand_off(task_id, std::move(session), std::move(params));
  if (!sent) {
    logger()->error("Task {} continue FAILED: {}", task_id, sent.error());
    co_return Error{fmt::format("Failed to continue task: {}", sent.error())};
  }
  logger()->info("Task {} continue handed over as run {}", task_id, *sent);
  co_return Status{};
}

void seed_conversation(AgentRunner& runner, const json& chat_history) {
  if (!runner.turns().empty() || !chat_history.is_array()) return;
  std::size_t n = chat_history.size();
  std::size_t first = n > kChatHistorySeedLimit ? n - kChatHistorySeedLimit : 0;
  for (std::size_t i = first; i < n; ++i) {
    const json& element = chat_history[i];
    if (!element.is_object()) continue;  // no text content either
    auto content = element.find("content");
    if (content == element.end() || !content->is_string() || content->get_ref<const std::string&>().empty()) continue;
    auto role = element.find("role");
    std::string r = role != element.end() && role->is_string() ? role->get<std::string>() : "user";
    runner.remember_turn(r, content->get_ref<const std::string&>());
  }
}

}  // namespace kelo::agent
