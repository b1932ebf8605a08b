// A task without a plan: the guardian's verdict alone decides, the lease
// comes from the instruction's keywords, and the gateway's agent chooses
// every step.
#include "agent/agent_prompts.hpp"
#include "agent/execution.hpp"
#include "agent/plan_lists.hpp"
#include "agent/planning.hpp"
#include "agent/runner.hpp"
#include "agent/system_prompt.hpp"
#include "core/logging.hpp"
#include "openclaw/client.hpp"
#include "safety/guardian.hpp"
#include "safety/lease.hpp"
#include "safety/pii.hpp"
#include "safety/sentinel.hpp"

namespace kelo::agent {

namespace guardian_flow_detail {

// The verdict of a copy of the judge, asked without any lock held.
Task<safety::GuardianVerdict> evaluate_with(safety::Guardian judge, std::string instruction, json catalogue,
                                            json prefs, std::vector<safety::ConversationTurn> turns) {
  // Waiting in a coroutine that takes its arguments by value keeps the judge and all it reads
  // alive in this frame until the verdict arrives.
  co_return co_await judge.evaluate(std::move(instruction), std::move(catalogue), std::move(prefs), std::move(turns));
}

}  // namespace guardian_flow_detail

// Asks a copy of the guardian for a verdict, stores what the task may do, then hands one message
// to the gateway and returns the id of the started run. A block or a failed hand-off returns an
// error, and a stop seen at one of the checks leaves through `stopped_start`.
Task<Result<std::string>> AgentRunner::run_legacy(models::Task task, models::ActionBudget budget) {
  auto log = log::get("kelo_lib::agent::runner");
  (void)budget;  // registered with the sentinel by planning
  // Both are copies because `task` itself is moved into `task_records` at the end, while the id is
  // still needed for the last log line.
  const std::string task_id = task.id;
  const std::string instruction = task.instruction;

  json catalogue = co_await registry_catalogue(handles_.registry.get());
  json prefs = co_await load_user_profile();
  auto turns = judge_turns(turns_for(task_id));
  std::optional<safety::Guardian> judge;
  {
    auto lock = co_await handles_.guardian->mutex.lock();
    // Copying under the lock lets it go before the model is asked, so other users of the guardian
    // don't wait for a slow answer.
    judge.emplace(handles_.guardian->guardian);
  }
  // A stop cancels the model's request itself, not only the wait for it.
  judge->cancel_with(cancel_flag_of_start(task_id));
  // The call consumes its arguments, and the instruction is needed again below for the lease scope
  // and the intent.
  std::string asked = instruction;
  auto call = guardian_flow_detail::evaluate_with(std::move(*judge), std::move(asked), std::move(catalogue),
                                                  std::move(prefs), std::move(turns));
  auto judged = co_await unless_stopped(task_id, std::move(call));
  // An empty result means the stop came before the verdict. No lease has been issued and no
  // verdict stored by then.
  if (!judged) co_return co_await stopped_start(task_id);
  safety::GuardianVerdict verdict = std::move(*judged);
  log->info("Task {} guardian verdict (legacy): {} (risk: {})", task_id, safety::log_form(verdict.decision),
            safety::log_form(verdict.risk_level));

  if (verdict.decision == safety::SafetyDecision::Block) {
    emit("task_blocked", {{"explanation", verdict.explanation},
                          {"risk_level", safety::risk_level_json(verdict.risk_level)},
                          {"task_id", task_id}});
    // Only the budget has to go here: the verdict and intent are stored and the lease issued
    // further down, so a blocked task never had them.
    auto lock = co_await handles_.sentinel->mutex.lock();
    handles_.sentinel->sentinel.remove_task_budget(task_id);
    co_return Error{"Guardian blocked: " + verdict.explanation};
  }
  if (verdict.decision == safety::SafetyDecision::Partial) {
    emit("task_modified", {{"constraints", verdict.constraints},
                           {"explanation", verdict.explanation},
                           {"risk_level", safety::risk_level_json(verdict.risk_level)},
                           {"task_id", task_id}});
  }

  // The agent gets the guardian's rewording when there is one, but the lease scope and the intent
  // below are still taken from the user's own instruction.
  const std::string effective = verdict.modified_instruction.value_or(instruction);
  auto tools = safety::lease_scope_from_instruction(instruction, verdict.decision, verdict.constraints);
  // Copied before the verdict is moved into the sentinel, since the message needs the constraints
  // later.
  const std::vector<std::string> constraints = verdict.constraints;
  safety::PiiOverrides pii;
  {
    auto lock = co_await handles_.sentinel->mutex.lock();
    handles_.sentinel->sentinel.set_task_verdict(task_id, std::move(verdict));
    // The step list is empty because there is no plan: the instruction alone describes what the
    // task is about.
    handles_.sentinel->sentinel.set_task_intent(task_id, safety::TaskIntent{instruction, {}});
    // This must come before the lease is issued, which moves `tools` away. The sentinel's lock is
    // released before the leases' lock is taken, so the two are never held together here.
    cover_lease_tools(handles_.sentinel->sentinel, task_id, tools);
    pii = handles_.sentinel->sentinel.policy().pii_overrides;
  }
  {
    auto lock = co_await handles_.leases->mutex.lock();
    (void)handles_.leases->leases.issue_lease(task_id, std::move(tools), {}, kLeaseTtlSecs);
  }

  std::string session = task_session_key(task_id);
  std::string key = legacy_run_id(task_id);
  // Loaded again because the first copy was moved into the guardian's call.
  json profile = co_await load_user_profile();
  std::string message;
  message.reserve(AGENT_PERSONA.size() + effective.size() + LEGACY_EXECUTION_BEHAVIOR.size() + 64);
  message += AGENT_PERSONA;
  message += user_profile_section(profile, pii);
  message += "\n\n## Task\n";
  // The instruction passes the redaction with the same overrides as the profile section, as both
  // end up in the model's prompt.
  message += safety::redact_for_model(effective, pii);
  message += LEGACY_EXECUTION_BEHAVIOR;
  // The gateway takes no parameters beyond its own: the guardian's
  // constraints go to the agent in the message, as a planned task's do.
  if (!constraints.empty()) {
    message += "\n## Safety Constraints\n";
    for (const auto& c : constraints) message += "- " + c + "\n";
  }
  json params{{"idempotencyKey", key}, {"message", std::move(message)}, {"sessionKey", session}};

  // The last check before the gateway hears of the task.
  if (start_stopped(task_id)) co_return co_await stopped_start(task_id);
  auto started = co_await hand_off(task_id, session, std::move(params));
  // Checked before the result, so a task stopped while its hand-off failed ends as stopped and not
  // as a failed start.
  if (start_stopped(task_id)) co_return co_await stopped_start(task_id);
  if (!started) {
    std::string undone = task_id;
    co_await undo_failed_start(*this, std::move(undone));
    co_return Error{"Failed to start task via OpenClaw: " + started.error()};
  }
  std::string run_id = *started;
  // The session and the record are written only once the run has started, so a failed start leaves
  // neither behind from here.
  task_sessions[task_id] = session;
  task.state = models::TaskState::Running;
  task_records[task_id] = std::move(task);
  log->info("Task {} started via OpenClaw (legacy, runId={})", task_id, run_id);
  co_return run_id;
}

}  // namespace kelo::agent
