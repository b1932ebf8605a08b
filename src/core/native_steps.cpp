/*
 * Runs a plan's kept tool calls one after another, each only once the lease, the registry and the
 * sentinel have let it through. run_native_steps takes the steps from the runner, looks up the
 * run's text and sends every step through run_guarded_step, whose result kind decides the log
 * line. The shared cells are locked one at a time in short blocks, and no lock taken here is still
 * held when a tool is called.
 */
#include "core/native_steps.hpp"

#include "agent/runner.hpp"
#include "core/logging.hpp"
#include "core/report_html.hpp"
#include "core/text.hpp"
#include "safety/lease.hpp"
#include "safety/pii.hpp"
#include "safety/sentinel.hpp"
#include "skills/registry.hpp"

#include <optional>
#include <variant>

namespace kelo {

namespace native_steps_detail {

auto logger() { return log::get("kelo_lib::native_steps"); }

using Kind = GuardedStepResult::Kind;

GuardedStepResult blocked(std::string why) { return {Kind::Blocked, nullptr, std::move(why)}; }

// The sentinel has no switch for the budget, so a call that must not spend it
// checks with the task's budget set aside; all of it under the sentinel's lock.
safety::ToolCallVerdict check_with_sentinel(safety::Sentinel& s, const std::string& tool, const json& args,
                                            const std::string& task_id, bool consume_budget) {
  std::optional<models::ActionBudget> set_aside;
  if (!consume_budget) {
    if (const auto* b = s.budget(task_id)) {
      // Copied before the removal so that the same budget can be registered again after the check.
      // A task without a budget is checked as it stands.
      set_aside = *b;
      s.remove_task_budget(task_id);
    }
  }
  auto verdict = s.check_tool_call(tool, args, task_id);
  // Done for every verdict, so a blocked call doesn't leave the task without its budget.
  if (set_aside) s.register_task_budget(task_id, std::move(*set_aside));
  return verdict;
}

// The mail body becomes the HTML report of the run's text.
void put_report_body(json& args, const std::string& run_text) {
  // A missing subject, or one that isn't a string, leaves the default title. `args` must be an
  // object, which the caller checks: indexing an array by a string throws. A body already there is
  // overwritten.
  std::string title(kReportTitle);
  if (auto it = args.find("subject"); it != args.end() && it->is_string()) title = it->get<std::string>();
  args["body"] = render_report_html(run_text, title);
}

}  // namespace native_steps_detail

Task<GuardedStepResult> run_guarded_step(StepGuards guards, std::shared_ptr<skills::SkillRegistryCell> registry,
                                         std::string task_id, std::string tool, json args, GuardedStepOptions options) {
  using namespace native_steps_detail;
  if (!guards.leases || !guards.sentinel || !registry) co_return blocked("no lease or sentinel to check against");

  {
    auto lock = co_await guards.leases->mutex.lock();
    // The lease comes first, so a task not allowed the tool gets Blocked even if the tool isn't
    // registered.
    auto lease = guards.leases->leases.check_lease(task_id, tool);
    if (!lease) co_return blocked(std::move(lease.error()));
  }
  {
    auto lock = co_await registry->mutex.lock();
    if (!registry->registry.has_tool(tool))
      co_return GuardedStepResult{Kind::Failed, nullptr, skills::tool_not_found(tool)};
  }
  // Declared outside the block so it outlives the sentinel's lock; the tool must get these
  // arguments, not `args`.
  json checked;
  {
    auto lock = co_await guards.sentinel->mutex.lock();
    auto verdict = check_with_sentinel(guards.sentinel->sentinel, tool, args, task_id, options.consume_budget);
    if (auto* b = std::get_if<safety::BlockCall>(&verdict)) co_return blocked(std::move(b->message));
    // Nobody can answer a consent prompt for a step the user never sees.
    if (std::holds_alternative<safety::AskConsent>(verdict)) co_return blocked("needs the user's consent");
    // Blocked calls and consent requests have returned by now. std::get throws on anything but
    // AllowCall, so a new kind of verdict needs its own branch above.
    checked = std::move(std::get<safety::AllowCall>(verdict).args);
  }

  auto result = co_await skills::find_tool(*registry, tool, std::move(checked));
  if (!result) co_return GuardedStepResult{Kind::Failed, nullptr, std::move(result.error())};
  co_return GuardedStepResult{Kind::Done, std::move(*result), {}};
}

Task<void> run_native_steps(std::string run_id, std::string task_id, NativeStepHandles h) {
  using namespace native_steps_detail;
  // Held in a local so that the runner's lock is free again before the first step runs.
  std::optional<std::vector<safety::PlanStep>> steps;
  {
    auto lock = co_await h.runner->mutex.lock();
    steps = h.runner->runner.take_pending_native_steps(run_id);
  }
  if (!steps || steps->empty()) co_return;
  auto log = logger();
  log->info("[NativeExec] task={} executing {} pending native steps", task_id, steps->size());

  std::string run_text;
  if (h.queue_run_texts) {
    auto lock = co_await h.queue_run_texts->mutex.lock();
    // Copied under the lock, because the entry may change once it is released. A run with no entry
    // leaves the text empty.
    if (auto it = h.queue_run_texts->texts.find(run_id); it != h.queue_run_texts->texts.end()) run_text = it->second;
  }

  for (const auto& step : *steps) {
    // Descriptions and results can carry the user's data: the log gets them
    // redacted, as every other line about a task's steps.
    log->info("[NativeExec] task={} step {} tool={} desc={}", task_id, step.step_number, step.tool,
              safety::redact_for_log(step.description));
    json args = step.args;
    // Changes only this step's copy. Without a run text the mail keeps the body the plan gave it.
    if (step.tool == "gmail.send" && !run_text.empty() && args.is_object()) put_report_body(args, run_text);

    auto r = co_await run_guarded_step(h.guards, h.registry, task_id, step.tool, std::move(args));
    switch (r.kind) {
      case Kind::Blocked:
        log->warn("[NativeExec] task={} step {} ({}) BLOCKED: {}", task_id, step.step_number, step.tool,
                  safety::redact_for_log(r.message));
        break;
      case Kind::Failed:
        log->error("[NativeExec] task={} step {} ({}) FAILED: {}", task_id, step.step_number, step.tool,
                   safety::redact_for_log(r.message));
        break;
      case Kind::Done: {
        std::string shown;
        try {
          // Redacting before the cut to 200 characters keeps the cut from splitting something that
          // redaction has to see whole.
          shown = text::take_chars(safety::redact_for_log(r.value.dump()), 200);
        } catch (const std::exception&) {
          // Invalid UTF-8 in a result can't be written; the line shows nothing.
        }
        log->info("[NativeExec] task={} step {} ({}) succeeded: {}", task_id, step.step_number, step.tool, shown);
        break;
      }
    }
  }
}

}  // namespace kelo
