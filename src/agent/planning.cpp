// The entry of every agent task: the plan and its verdict, the step filters,
// skill suggestions, and then suspension, execution or the guardian-only flow.
#include "agent/planning.hpp"

#include "agent/dependency_gate.hpp"
#include "agent/execution.hpp"
#include "agent/plan_lists.hpp"
#include "agent/runner.hpp"
#include "agent/skill_suggestions.hpp"
#include "core/logging.hpp"
#include "safety/guardian.hpp"
#include "safety/pii.hpp"
#include "safety/policy.hpp"
#include "safety/sentinel.hpp"
#include "skills/registry.hpp"

#include <algorithm>

namespace kelo::agent {

models::ActionBudget default_action_budget(const Clock& clock) {
  models::ActionBudget b;
  static const std::pair<const char*, std::uint32_t> kLimits[] = {
      {"desktop.screenshot", 100}, {"desktop.screenshot_active", 100}, {"desktop.clipboard_read", 50},
      {"gmail.search", 30},        {"gmail.read", 30},                 {"filesystem.read", 100},
      {"desktop.type_text", 50},   {"desktop.hotkey", 50},             {"desktop.click", 50},
      {"desktop.run_sequence", 25}, {"desktop.clipboard_write", 30},   {"desktop.vision_act", 25},
      {"gmail.send", 10},          {"filesystem.write", 20},           {"filesystem.delete", 5},
      {"shell.execute", 10},
      // The gateway's browser: its snapshots take most of its calls; each
      // going and acting call passes the site rules as well.
      {"browser", 100}};
  for (const auto& [tool, limit] : kLimits) b.limits.emplace(tool, limit);
  b.max_duration_seconds = 1800;
  b.max_total_actions = 500;
  double now = clock.unix_secs();
  b.started_at = now < 0 ? 0 : now;
  return b;
}

std::uint32_t default_tool_limit(const safety::Sentinel& sentinel, std::string_view tool) {
  return sentinel.default_limit(std::string(tool));
}

void add_default_limits(models::ActionBudget& budget, const std::vector<std::string>& tools,
                        const safety::Sentinel& sentinel) {
  for (const auto& tool : tools) {
    if (!budget.limits.contains(tool)) budget.limits.emplace(tool, default_tool_limit(sentinel, tool));
  }
}

void cover_lease_tools(safety::Sentinel& sentinel, const std::string& task_id, const std::set<std::string>& tools) {
  const models::ActionBudget* registered = sentinel.budget(task_id);
  if (!registered) return;
  models::ActionBudget budget = *registered;
  add_default_limits(budget, {tools.begin(), tools.end()}, sentinel);
  sentinel.register_task_budget(task_id, std::move(budget));
}

namespace planning_detail {

bool is_financial(const safety::PlanStep& s) { return s.tool.starts_with("teller.") || s.tool.starts_with("snaptrade."); }

}  // namespace planning_detail

namespace planning_detail {

// The plan asked of a copy of the judge: the call holds no lock, so two
// tasks are planned side by side, and a stop need not wait for it.
Task<std::optional<safety::PlannerResponse>> plan_with(safety::Guardian judge, std::string instruction, json catalogue,
                                                       json prefs, std::vector<safety::ConversationTurn> turns) {
  co_return co_await safety::plan_and_evaluate(judge, std::move(instruction), std::move(catalogue), std::move(prefs),
                                               std::move(turns));
}

}  // namespace planning_detail

void AgentRunner::admit(const models::Task& task, Origin origin) {
  start_running(task.id);
  begin_start(task.id);
  // Listed among the active tasks from now, pending until it is handed over.
  auto& record = task_records.insert_or_assign(task.id, task).first->second;
  record.state = models::TaskState::Pending;
  if (origin == Origin::Chat) {
    mark_chat_task(task.id);
    remember_turn("user", task.instruction);
  }
}

Task<Result<std::string>> AgentRunner::stopped_start(std::string task_id) {
  log::get("kelo_lib::agent::runner")->info("[plan] task={} was stopped during its start; nothing more is done for it", task_id);
  std::string undone = task_id;
  co_await undo_failed_start(*this, std::move(undone));
  forget_task(task_id);
  co_return Error{std::string(kTaskStopped)};
}

Task<Result<std::string>> AgentRunner::plan_and_run(models::Task task, Origin origin) {
  const std::string task_id = task.id;
  if (!starts_.contains(task_id)) admit(task, origin);
  Result<std::string> started = Error{std::string(kTaskStopped)};
  if (start_stopped(task_id)) {
    started = co_await stopped_start(task_id);
  } else {
    started = co_await plan_and_start(std::move(task));
  }
  end_start(task_id);
  co_return started;
}

Task<Result<std::string>> AgentRunner::plan_and_start(models::Task task) {
  namespace d = planning_detail;
  auto log = log::get("kelo_lib::agent::runner");
  const std::string task_id = task.id;
  const std::string instruction = task.instruction;
  // The lease's tools get their limits when the lease is issued.
  models::ActionBudget budget = default_action_budget(*handles_.clock);
  models::ActionBudget kept_budget;
  {
    auto lock = co_await handles_.sentinel->mutex.lock();
    kept_budget = budget;
    handles_.sentinel->sentinel.register_task_budget(task_id, std::move(budget));
    handles_.sentinel->sentinel.clear_task_approvals(task_id);
  }
  log->info("[plan] task={} budget registered", task_id);

  json catalogue = co_await registry_catalogue(handles_.registry.get());
  json prefs = co_await load_user_profile();
  log->info("[plan] task={} calling plan_and_evaluate...", task_id);
  auto turns = judge_turns(turns_for(task_id));
  std::optional<safety::Guardian> judge;
  {
    auto lock = co_await handles_.guardian->mutex.lock();
    judge.emplace(handles_.guardian->guardian);
  }
  // A stop cancels the model's request itself, not only the wait for it.
  judge->cancel_with(cancel_flag_of_start(task_id));
  // Arguments are named first: g++ 12 destroys some temporaries inside a
  // co_await expression twice.
  std::string asked = instruction;
  auto call = d::plan_with(std::move(*judge), std::move(asked), std::move(catalogue), std::move(prefs), std::move(turns));
  auto answered = co_await unless_stopped(task_id, std::move(call));
  if (!answered) co_return co_await stopped_start(task_id);
  std::optional<safety::PlannerResponse> planned = std::move(*answered);
  // What the plan passes as a secret (a password, a token, a code) is
  // needed by its call alone: from here on the instruction goes to the log,
  // the conversation and later tasks' history with it masked. It may carry
  // e-mail addresses or card numbers as well.
  const std::vector<std::string> secrets = planned ? safety::planned_secret_values(planned->steps) : std::vector<std::string>{};
  const std::string shared = safety::mask_values(instruction, secrets);
  log->info("[plan] task={} instruction={}", task_id, safety::redact_for_log(shared));
  if (shared != instruction) {
    mask_in_turns(secrets);
    if (handles_.database) {
      if (auto st = co_await handles_.database->set_context_instruction(task_id, shared); !st) {
        log->warn("[plan] task={} the masked instruction was not stored: {}", task_id, st.error());
      }
    }
  }
  if (!planned) {
    log->info("[plan] task={} planner returned None, using legacy flow", task_id);
    auto started = co_await run_legacy(std::move(task), std::move(kept_budget));
    // A task that never reached the gateway no longer counts as running.
    if (!started) forget_task(task_id);
    co_return started;
  }
  safety::PlannerResponse& plan = *planned;

  log->info("[plan] task={} verdict={} risk={} steps={}", task_id, safety::log_form(plan.decision),
            safety::log_form(plan.risk_level), plan.steps.size());
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const auto& s = plan.steps[i];
    // Secrets named as such (a password, a token) are masked whatever they hold.
    log->info("[plan] task={} step[{}] tool={} safety={} desc={} args={}", task_id, i + 1, s.tool,
              safety::log_form(s.safety), safety::redact_for_log(safety::mask_values(s.description, secrets)),
              safety::redact_json_for_log(s.args));
  }
  log->info("[plan] task={} reasoning={}", task_id, safety::redact_for_log(safety::mask_values(plan.reasoning, secrets)));
  if (plan.user_guidance) {
    log->info("[plan] task={} user_guidance={}", task_id,
              safety::redact_for_log(safety::mask_values(*plan.user_guidance, secrets)));
  }

  std::vector<safety::PlanStep> kept;
  switch (plan.decision) {
    case safety::SafetyDecision::Block: {
      log->warn("[plan] task={} BLOCKED: {}", task_id, safety::redact_for_log(safety::mask_values(plan.explanation, secrets)));
      emit("task_blocked", {{"explanation", plan.explanation},
                            {"risk_level", safety::risk_level_json(plan.risk_level)},
                            {"task_id", task_id},
                            {"user_guidance", plan.user_guidance ? json(*plan.user_guidance) : json(nullptr)}});
      {
        auto lock = co_await handles_.sentinel->mutex.lock();
        handles_.sentinel->sentinel.remove_task_budget(task_id);
      }
      forget_task(task_id);
      co_return Error{"Guardian blocked: " + plan.explanation};
    }
    case safety::SafetyDecision::Partial: {
      log->info("[plan] task={} PARTIAL — filtering unsafe steps", task_id);
      emit("task_modified", {{"constraints", plan.constraints},
                             {"explanation", plan.explanation},
                             {"risk_level", safety::risk_level_json(plan.risk_level)},
                             {"task_id", task_id}});
      kept = copy_permitted_steps(plan.steps);
      log->info("[plan] task={} filtered: {} safe steps out of {}", task_id, kept.size(), plan.steps.size());
      break;
    }
    case safety::SafetyDecision::Allow:
      kept = plan.steps;
      break;
  }

  if (std::any_of(kept.begin(), kept.end(), d::is_financial)) {
    const std::size_t before = kept.size();
    kept = strip_browser_steps(std::move(kept));
    if (kept.size() < before) {
      log->info("[plan] task={} stripped {} browser step(s) from financial plan", task_id, before - kept.size());
    }
  }

  if (app()) {
    const PlanningServices& services = planning_services();
    auto suggestions = suggest_skills(services.curated.get(), services.app_home, instruction, kept);
    if (!suggestions.empty()) {
      emit("skill_suggestion", {{"suggestions", skill_suggestions_json(suggestions)}, {"task_id", task_id}});
    }
  }

  // A step whose tool nothing can supply fails the task now: suspended, it
  // would wait for a connection that never brings the tool.
  auto named = kept;
  auto unknown = co_await unavailable_tools(*this, std::move(named));
  if (!unknown.empty()) {
    const std::string error = unavailable_tools_error(unknown);
    log->warn("[plan] task={} FAILED: {}", task_id, error);
    {
      auto lock = co_await handles_.sentinel->mutex.lock();
      handles_.sentinel->sentinel.remove_task_budget(task_id);
    }
    fail_task(*this, task_id, error);
    co_return Error{error};
  }

  auto to_check = kept;
  auto missing = co_await check_task_dependencies(std::move(to_check));
  if (!missing.empty()) {
    auto ex = co_await asio::this_coro::executor;
    suspend_for_dependencies(std::move(task), std::move(plan), std::move(kept), std::move(kept_budget),
                             std::move(missing), std::move(ex));
    co_return Error{"Task suspended: waiting for dependencies"};
  }
  if (start_stopped(task_id)) co_return co_await stopped_start(task_id);
  auto started = co_await execute_plan(std::move(task), std::move(plan), std::move(kept), std::move(kept_budget));
  if (!started) forget_task(task_id);
  co_return started;
}

}  // namespace kelo::agent
