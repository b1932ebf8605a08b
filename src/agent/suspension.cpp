// A planned task whose steps need something missing waits in the runner
// until it arrives.
#include "agent/browser_relay.hpp"
#include "agent/dependency_gate.hpp"
#include "agent/plan_lists.hpp"
#include "agent/runner.hpp"
#include "core/logging.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace kelo::agent {

namespace suspension_detail {

// A browser dependency blocks every browser step. Another kind blocks the steps whose tool name
// begins with its provider id, so "mail" would block "mail_send". The emptiness check matters
// because every string starts with an empty prefix, and such a dependency would otherwise block
// all steps.
bool blocks(const models::TaskDependency& d, const safety::PlanStep& step) {
  if (d.dependency_type == models::DependencyType::Browser) return is_browser_step(step);
  return d.provider_id && !d.provider_id->empty() && step.tool.starts_with(*d.provider_id);
}

}  // namespace suspension_detail

void AgentRunner::suspend_for_dependencies(models::Task task, safety::PlannerResponse plan,
                                           std::vector<safety::PlanStep> steps, models::ActionBudget budget,
                                           std::vector<models::TaskDependency> missing, asio::any_io_executor ex) {
  auto log = log::get("kelo_lib::agent::runner");
  std::vector<std::string> tools;
  for (const auto& d : missing) tools.push_back(fmt::format("\"{}\"", d.tool));
  log->info("[dep-gate] task={} suspended, missing {} dep(s): [{}]", task.id, missing.size(), fmt::join(tools, ", "));

  // A step is ready when no missing dependency blocks it, and one blocked by two dependencies
  // counts once. With five steps, two of them blocked, the event carries steps_ready 3 and
  // steps_blocked 2.
  auto ready = static_cast<std::size_t>(std::count_if(steps.begin(), steps.end(), [&](const auto& step) {
    return std::none_of(missing.begin(), missing.end(),
                        [&](const auto& d) { return suspension_detail::blocks(d, step); });
  }));
  emit("task_dependency_required", {{"missing", models::to_json(missing)},
                                    {"plan_summary", plan.reasoning},
                                    {"steps_blocked", steps.size() - ready},
                                    {"steps_ready", ready},
                                    {"task_id", task.id}});

  bool needs_browser = std::any_of(missing.begin(), missing.end(),
                                   [](const auto& d) { return d.dependency_type == models::DependencyType::Browser; });
  // Copied before the task is moved: an assignment evaluates its right side first, so task.id
  // would already be moved from when the map key is read.
  std::string id = task.id;
  if (auto record = task_records.find(id); record != task_records.end()) {
    record->second.state = models::TaskState::WaitingForDependency;
  }
  // Suspending the same id again replaces its earlier entry.
  suspended_tasks[id] =
      SuspendedTask{std::move(task), std::move(plan), std::move(steps), std::move(budget), std::move(missing)};
  if (!needs_browser) return;

  // The old watcher is told to stop before its pointer is dropped, because the detached coroutine
  // was handed the watcher too and resetting this member alone would not tell it to end.
  if (relay_watcher_) std::static_pointer_cast<RelayWatcher>(relay_watcher_)->stop();
  relay_watcher_.reset();
  const PlanningServices& services = planning_services();
  auto watcher = std::make_shared<RelayWatcher>(handles_.clock);
  spawn_detached(std::move(ex), browser_relay_watcher(watcher, services.relay, services.pool));
  relay_watcher_ = std::move(watcher);
  log->info("[browser-watcher] Started relay watcher");
}

}  // namespace kelo::agent
