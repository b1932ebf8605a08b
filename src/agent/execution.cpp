// Handing a judged plan to the gateway: the verdict and lease for the
// sentinel, native steps run at once or kept for after the run, and the
// agent's prompt sent with `chat.send`.
#include "agent/execution.hpp"

#include "agent/plan_lists.hpp"
#include "agent/planning.hpp"
#include "agent/runner.hpp"
#include "agent/system_prompt.hpp"
#include "core/logging.hpp"
#include "agent/native_steps.hpp"
#include "core/text.hpp"
#include "agent/tool_dispatch.hpp"
#include "openclaw/client.hpp"
#include "safety/lease.hpp"
#include "safety/pii.hpp"
#include "safety/sentinel.hpp"
#include "storage/database.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelo::agent {

bool started_run(const json& reply, const std::string& run_id) {
  if (!reply.is_object()) return false;
  auto status = reply.find("status");
  auto run = reply.find("runId");
  return status != reply.end() && *status == "started" && run != reply.end() && *run == run_id;
}

json carry_account_id(json args, const std::optional<json>& previous) {
  if (!previous || !args.is_object()) return args;
  if (auto own = args.find("account_id"); own != args.end() && own->is_string() && !own->get_ref<const std::string&>().empty())
    return args;
  if (!previous->is_object()) return args;
  auto accounts = previous->find("accounts");
  if (accounts == previous->end() || !accounts->is_array() || accounts->empty()) return args;
  const json& first = accounts->front();
  if (!first.is_object()) return args;
  auto id = first.find("id");
  if (id == first.end() || !id->is_string()) return args;
  args["account_id"] = *id;
  return args;
}

Task<Result<json>> send_chat(std::shared_ptr<openclaw::OpenClawClient> executor, json params) {
  if (!executor) co_return Error{"no gateway connection"};
  std::string method = "chat.send";
  co_return co_await executor->request(std::move(method), std::move(params), kChatSendTimeoutSecs);
}

Task<Result<json>> send_abort(std::shared_ptr<openclaw::OpenClawClient> executor, std::string session,
                              std::optional<std::string> run_id) {
  if (!executor) co_return Error{"no gateway connection"};
  json params{{"sessionKey", std::move(session)}};
  if (run_id) params["runId"] = std::move(*run_id);
  std::string method = "chat.abort";
  co_return co_await executor->request(std::move(method), std::move(params), kChatAbortTimeoutSecs);
}

Task<Result<json>> wait_for_run_end(std::shared_ptr<openclaw::OpenClawClient> executor, std::string run_id) {
  if (!executor) co_return Error{"no gateway connection"};
  json params{{"runId", std::move(run_id)}, {"timeoutMs", kRunEndWaitSecs * 1000}};
  std::string method = "agent.wait";
  // The gateway's own wait runs out first.
  co_return co_await executor->request(std::move(method), std::move(params), kRunEndWaitSecs + 5);
}

Task<bool> abort_stopped_run(std::shared_ptr<openclaw::OpenClawClient> executor, GatewayRun run) {
  auto log = log::get("kelo_lib::agent::runner");
  auto answer = co_await send_abort(std::move(executor), run.session, run.run_id);
  if (!answer) {
    log->warn("Failed to abort task {}: {}", run.task_id, answer.error());
    co_return false;
  }
  log->info("Task {}: chat.abort of run {} answered {}", run.task_id, run.run_id, answer->dump());
  co_return answer->is_object() && answer->value("aborted", false);
}

Task<void> undo_failed_start(AgentRunner& runner, std::string task_id) {
  std::string revoked = task_id;
  co_await runner.revoke_task_lease(std::move(revoked));
  auto& cell = *runner.handles().sentinel;
  auto lock = co_await cell.mutex.lock();
  cell.sentinel.remove_task_budget(task_id);
  cell.sentinel.clear_task_verdict(task_id);
}

Task<Result<std::string>> AgentRunner::execute_plan(models::Task task, safety::PlannerResponse plan,
                                                    std::vector<safety::PlanStep> steps, models::ActionBudget budget) {
  auto log = log::get("kelo_lib::agent::runner");
  const std::string task_id = task.id;
  const std::string instruction = task.instruction;
  // The sentinel holds the task's budget since planning registered it; the
  // lease's tools are added to it below.
  (void)budget;
  // A value the plan passes as a secret goes to its call alone. The agent's
  // prompt keeps only those a browser step takes, which the agent types itself.
  const std::vector<std::string> secrets = safety::planned_secret_values(plan.steps);
  std::vector<std::string> kept_for_agent = safety::planned_secret_values(copy_browser_steps(plan.steps));
  std::vector<std::string> agent_secrets;
  for (const auto& s : secrets) {
    if (std::find(kept_for_agent.begin(), kept_for_agent.end(), s) == kept_for_agent.end()) agent_secrets.push_back(s);
  }

  // Lease scope, verdict, lease.
  auto tools = safety::lease_tools_from_plan(steps);
  log->info("[plan] task={} lease tools={} prefixes={}", task_id, safety::set_form(tools),
            safety::list_form({}));
  safety::GuardianVerdict verdict{plan.decision, plan.risk_level, plan.explanation, plan.constraints, std::nullopt};
  safety::PiiOverrides pii;
  {
    auto lock = co_await handles_.sentinel->mutex.lock();
    handles_.sentinel->sentinel.set_task_verdict(task_id, verdict);
    // What the task's calls are held against: its words and planned steps.
    handles_.sentinel->sentinel.set_task_intent(task_id, safety::TaskIntent{safety::mask_values(instruction, secrets), steps});
    cover_lease_tools(handles_.sentinel->sentinel, task_id, tools);
    pii = handles_.sentinel->sentinel.policy().pii_overrides;
  }
  {
    auto lock = co_await handles_.leases->mutex.lock();
    auto lease = handles_.leases->leases.issue_lease(task_id, std::move(tools), {}, kLeaseTtlSecs);
    log->info("[plan] task={} lease issued: {}", task_id, lease.lease_id);
  }

  json steps_json = plan_steps_json(steps);
  log->info("[plan] task={} emitting plan_created ({} steps)", task_id, steps.size());
  emit("plan_created", {{"plan", {{"steps", std::move(steps_json)}, {"summary", plan.reasoning}, {"type", "kelo_planned"}}},
                        {"task_id", task_id}});

  auto browser = copy_browser_steps(steps);
  auto native = copy_native_steps(steps);
  const bool pre_exec = browser.empty() && !native.empty();
  const bool mixed = !browser.empty() && !native.empty();
  if (!native.empty()) {
    log->info("[plan] task={} split: {} browser steps → OpenClaw, {} native steps → {}", task_id, browser.size(),
              native.size(), pre_exec ? "Kelo pre-exec (results in prompt)" : "Kelo post-exec");
  }

  std::optional<std::string> retrieved;
  if (pre_exec) {
    // Each step is a guarded call like the gateway's: lease, sentinel (its
    // rate, budget and consent), the user's consent and the vault's
    // passphrase when asked for, the result redacted for the model.
    const ToolCallGuards guards =
        handles_.tool_calls ? *handles_.tool_calls : ToolCallGuards{handles_.leases, handles_.sentinel, handles_.registry};
    std::vector<std::string> entries;
    std::optional<json> previous;
    for (const auto& step : native) {
      // A stop between two steps runs none of those left.
      if (start_stopped(task_id)) co_return co_await stopped_start(task_id);
      json args = carry_account_id(step.args, previous);
      log->info("[plan] task={} pre-exec: tool={} args={}", task_id, step.tool, safety::redact_json_for_log(args));
      // Arguments are named first: g++ 12 destroys some temporaries inside a
      // co_await expression twice.
      ToolCallGuards g = guards;
      std::string who = task_id;
      std::string tool = step.tool;
      // A step may wait for the user's consent or the vault's passphrase:
      // the runner's lock is not held meanwhile, and a stop ends the wait
      // (the task's prompt is closed by the stop; its step never runs).
      auto call = guarded_tool_call(std::move(g), std::move(who), std::move(tool), std::move(args));
      auto done = co_await unless_stopped(task_id, std::move(call));
      if (!done) co_return co_await stopped_start(task_id);
      ToolCallOutcome r = std::move(*done);
      if (!r.ok) {
        // The prompt goes to the gateway's model: an error text gets there
        // only redacted, as a node result does.
        std::string shown;
        {
          auto lock = co_await handles_.sentinel->mutex.lock();
          shown = handles_.sentinel->sentinel.redact_output(r.error);
        }
        entries.push_back(fmt::format("**{}** error: {}", step.tool, shown));
        log->warn("[plan] task={} pre-exec {} failed: {}", task_id, step.tool, safety::redact_for_log(r.error));
        continue;
      }
      entries.push_back(fmt::format("**{}**:\n```json\n{}\n```", step.tool,
                                    r.payload.dump(2, ' ', false, json::error_handler_t::replace)));
      log->info("[plan] task={} pre-exec {} OK ({} chars)", task_id, step.tool, text::char_count(log_json(r.result)));
      // The next step gets the account as the tool gave it.
      previous = std::move(r.result);
    }
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) joined += "\n\n";
      joined += entries[i];
    }
    retrieved = std::move(joined);
  }

  std::vector<safety::PlanStep> prompt_steps = pre_exec ? std::vector<safety::PlanStep>{} : (!native.empty() ? browser : steps);
  for (auto& step : prompt_steps) step.description = safety::mask_values(step.description, agent_secrets);
  json prefs = co_await load_user_profile();

  std::vector<storage::RecentTask> recent;
  if (handles_.database) {
    auto rows = co_await handles_.database->recent_tasks_for_context(7, 5);
    if (rows) {
      recent = std::move(*rows);
    } else {
      log->warn("[runner] DB query failed (recent_tasks_for_context): {} — planning without history", rows.error());
    }
  }
  std::vector<RememberedTurn> turns = turns_for(task_id);
  std::string prompt =
      build_agent_system_prompt(safety::mask_values(instruction, agent_secrets), prompt_steps, plan.constraints, mixed, prefs, retrieved, recent, turns, pii);
  // The prompt holds the profile and account data: only its size is logged.
  log->info("[plan] task={} structured instruction: {} chars", task_id, text::char_count(prompt));

  std::string session = task_session_key(task_id);
  std::string key = planned_run_id(task_id);
  json params{{"idempotencyKey", key}, {"message", std::move(prompt)}, {"sessionKey", session}};
  if (start_stopped(task_id)) co_return co_await stopped_start(task_id);
  auto started = co_await hand_off(task_id, session, std::move(params));
  if (!started) {
    if (start_stopped(task_id)) co_return co_await stopped_start(task_id);
    std::string undone = task_id;
    co_await undo_failed_start(*this, std::move(undone));
    co_return Error{"Failed to start task via OpenClaw: " + started.error()};
  }
  // Stopped during the hand-off: its run, if the gateway started it, is
  // aborted once its agent has begun and stays the gateway's run until it
  // has ended.
  if (start_stopped(task_id)) co_return co_await stopped_start(task_id);
  std::string run_id = *started;
  if (!pre_exec && !native.empty()) {
    log->info("[plan] task={} storing {} native steps for post-exec (runId={})", task_id, native.size(), run_id);
    pending_native_steps[run_id] = std::move(native);
  }
  task_sessions[task_id] = session;
  task.state = models::TaskState::Running;
  task_records[task_id] = std::move(task);
  task_plans[task_id] = std::move(steps);
  log->info("[plan] task={} started (runId={}), instruction sent to OpenClaw", task_id, run_id);
  co_return run_id;
}

}  // namespace kelo::agent
