#include "agent/native_steps.hpp"

#include "agent/runner.hpp"
#include "core/logging.hpp"
#include "agent/report_html.hpp"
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

// The mail body becomes the HTML report of the run's text.
void put_report_body(json& args, const std::string& run_text) {
  std::string title(kReportTitle);
  if (auto it = args.find("subject"); it != args.end() && it->is_string()) title = it->get<std::string>();
  args["body"] = render_report_html(run_text, title);
}

}  // namespace native_steps_detail

Task<GuardedStepResult> run_guarded_step(ToolCallGuards guards, std::string task_id, std::string tool, json args) {
  using Kind = GuardedStepResult::Kind;
  auto out = co_await guarded_tool_call(std::move(guards), std::move(task_id), std::move(tool), std::move(args));
  if (out.ok) co_return GuardedStepResult{Kind::Done, std::move(out.result), {}};
  const bool failed = out.code == "TOOL_FAILED" || out.code == "UNKNOWN_TOOL";
  co_return GuardedStepResult{failed ? Kind::Failed : Kind::Blocked, nullptr, std::move(out.error)};
}

namespace native_steps_detail {

Task<void> run_steps(std::string task_id, std::vector<safety::PlanStep> steps, std::string run_text,
                     ToolCallGuards guards) {
  auto log = logger();
  for (const auto& step : steps) {
    // Descriptions and results can carry the user's data: the log gets them
    // redacted, as every other line about a task's steps.
    log->info("[NativeExec] task={} step {} tool={} desc={}", task_id, step.step_number, step.tool,
              safety::redact_for_log(step.description));
    json args = step.args;
    if (step.tool == "gmail.send" && !run_text.empty() && args.is_object()) put_report_body(args, run_text);

    auto r = co_await run_guarded_step(guards, task_id, step.tool, std::move(args));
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

}  // namespace native_steps_detail

Task<void> run_native_steps(std::string run_id, std::string task_id, NativeStepHandles h) {
  using namespace native_steps_detail;
  std::optional<std::vector<safety::PlanStep>> steps;
  ToolCallGuards guards{h.guards.leases, h.guards.sentinel, h.registry};
  {
    auto lock = co_await h.runner->mutex.lock();
    steps = h.runner->runner.take_pending_native_steps(run_id);
    if (const auto& own = h.runner->runner.handles().tool_calls) guards = *own;
  }
  if (!steps || steps->empty()) co_return;
  logger()->info("[NativeExec] task={} executing {} pending native steps", task_id, steps->size());

  std::string run_text;
  if (h.queue_run_texts) {
    auto lock = co_await h.queue_run_texts->mutex.lock();
    if (auto it = h.queue_run_texts->texts.find(run_id); it != h.queue_run_texts->texts.end()) run_text = it->second;
  }

  // A step may wait up to two minutes for the user's consent or the vault's
  // passphrase: where someone can be asked, the steps go on in a task of
  // their own, so that the caller (the relay of every run's events) is not
  // held up meanwhile. Where nobody can be asked, nothing waits.
  if (guards.app && guards.consent_gate && guards.clock) {
    spawn_detached(co_await asio::this_coro::executor,
                   run_steps(std::move(task_id), std::move(*steps), std::move(run_text), std::move(guards)));
    co_return;
  }
  co_await run_steps(std::move(task_id), std::move(*steps), std::move(run_text), std::move(guards));
}

}  // namespace kelo
