/*
 * Decides whether a plan's tools can run now, and restarts suspended tasks once what they waited
 * for is there. A tool is looked for first in the registry, then among the browser tools, then by
 * its provider, both when listing the connections a plan lacks and when listing the tools nothing
 * could offer. Resuming runs the first of these checks again on the stored steps, so a task goes
 * on only when nothing at all is missing. Suspended tasks live in the runner's `suspended_tasks`,
 * which may change during any wait, so entries are looked up again after one.
 */
#include "agent/dependency_gate.hpp"

#include "agent/browser_relay.hpp"
#include "agent/plan_lists.hpp"
#include "agent/runner.hpp"
#include "core/logging.hpp"
#include "agent/run_completion.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/token_vault.hpp"
#include "skills/registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

namespace kelo::agent {

namespace dependency_gate_detail {

models::TaskDependency browser_need(const std::string& tool) {
  models::TaskDependency d;
  d.tool = tool;
  d.dependency_type = models::DependencyType::Browser;
  d.provider_id = std::string(kBrowserRelayId);
  d.display_name = std::string(kBrowserRelayName);
  d.resolution = std::string(kBrowserResolution);
  return d;
}

// The provider part of a tool name: what comes before its first ".".
std::string provider_key(const std::string& tool) { return tool.substr(0, tool.find('.')); }

// Answers lookups from the catalogue, which is dereferenced unchecked: `catalogue_providers` makes
// this object only for a catalogue that is there.
class CatalogueProviders : public ProviderLookup {
 public:
  explicit CatalogueProviders(std::shared_ptr<const mcp::ProviderRegistry> catalogue)
      : catalogue_(std::move(catalogue)) {}
  std::optional<ProviderEntry> get(std::string_view key) const override {
    auto entry = catalogue_->get(key);
    if (!entry) return std::nullopt;
    return ProviderEntry{entry->provider_id, entry->display_name};
  }

 private:
  std::shared_ptr<const mcp::ProviderRegistry> catalogue_;
};

// Without a vault nothing counts as connected. `stored` is tested twice because the read can fail,
// and a read that succeeds can still find no connection.
Task<bool> connection_active(TokenVault* connections, std::string provider_id) {
  if (!connections) co_return false;
  auto stored = co_await connections->get_connection(std::move(provider_id));
  // A read that fails (a locked vault) counts as missing, without a word.
  co_return stored && *stored && (*stored)->is_active;
}

}  // namespace dependency_gate_detail

// An empty answer means every step can run. Needs are grouped by the part before the first ".":
// with "mail.send" and "mail.search" both unregistered and unconnected, one need comes back,
// naming "mail.send".
Task<std::vector<models::TaskDependency>> AgentRunner::check_task_dependencies(std::vector<safety::PlanStep> steps) {
  namespace d = dependency_gate_detail;
  const PlanningServices& services = planning_services();
  std::vector<models::TaskDependency> missing;
  std::set<std::string> handled;
  // Declared out here so that the lock outlives the `if` below: it is held through the whole loop,
  // its relay probe and vault reads included, until the function returns.
  AsyncMutex::Guard registry_guard;
  if (handles_.registry) {
    auto held = co_await handles_.registry->mutex.lock();
    registry_guard = std::move(held);
  }
  for (const auto& step : steps) {
    const std::string& tool = step.tool;
    if (handles_.registry && handles_.registry->registry.has_tool(tool)) continue;
    if (is_browser_tool(tool)) {
      // Recorded before the probe, so a plan with several browser steps asks the relay once,
      // whatever the answer.
      if (!handled.insert(std::string(kBrowserRelayId)).second) continue;
      if (!co_await relay_extension_connected(services.relay, services.pool)) missing.push_back(d::browser_need(tool));
      continue;
    }
    std::string key = d::provider_key(tool);
    if (!handled.insert(key).second) continue;
    std::string provider = key;
    std::optional<std::string> display;
    // The first lookup turns the tool's prefix into the provider's id, the second finds the
    // display name under that id. With no catalogue, or no entry, the prefix itself is the id the
    // vault is asked for.
    if (services.providers) {
      if (auto entry = services.providers->get(key)) provider = entry->provider_id;
      if (auto entry = services.providers->get(provider)) display = entry->display_name;
    }
    // A copy to give away, since `provider` is still needed for the entry below.
    std::string asked = provider;
    if (co_await d::connection_active(services.connections.get(), std::move(asked))) continue;
    models::TaskDependency need;
    need.tool = tool;
    need.dependency_type = models::DependencyType::Mcp;
    need.provider_id = provider;
    need.display_name = display;
    // For "mail.send" with no display name this reads "Connect mail to use mail.send".
    need.resolution = fmt::format("Connect {} to use {}", display.value_or(provider), tool);
    missing.push_back(std::move(need));
  }
  co_return missing;
}

std::shared_ptr<const ProviderLookup> catalogue_providers(std::shared_ptr<const mcp::ProviderRegistry> catalogue) {
  if (!catalogue) return nullptr;
  return std::make_shared<dependency_gate_detail::CatalogueProviders>(std::move(catalogue));
}

// Unlike `check_task_dependencies`, this never asks whether a provider is connected, only whether
// one is known: a tool that is merely unconnected is left out. Without a lookup, every tool that
// is neither registered nor a browser tool is listed. Each name appears once, in plan order.
Task<std::vector<std::string>> unavailable_tools(AgentRunner& runner, std::vector<safety::PlanStep> steps) {
  const ProviderLookup* providers = runner.planning_services().providers.get();
  const auto& registry = runner.handles().registry;
  std::vector<std::string> unknown;
  AsyncMutex::Guard registry_guard;
  if (registry) {
    auto held = co_await registry->mutex.lock();
    registry_guard = std::move(held);
  }
  for (const auto& step : steps) {
    const std::string& tool = step.tool;
    if (registry && registry->registry.has_tool(tool)) continue;
    if (is_browser_tool(tool)) continue;
    if (providers && providers->get(dependency_gate_detail::provider_key(tool))) continue;
    if (std::find(unknown.begin(), unknown.end(), tool) == unknown.end()) unknown.push_back(tool);
  }
  co_return unknown;
}

// Expects at least one tool. For a.x and b.y it gives "Unknown tools 'a.x', 'b.y': no registered
// tool or connectable provider offers them".
std::string unavailable_tools_error(const std::vector<std::string>& tools) {
  std::vector<std::string> quoted;
  for (const auto& t : tools) quoted.push_back("'" + t + "'");
  return fmt::format("Unknown tool{} {}: no registered tool or connectable provider offers {}",
                     tools.size() == 1 ? "" : "s", fmt::join(quoted, ", "), tools.size() == 1 ? "it" : "them");
}

// Writes nothing to the task's history; `resume_waiting_tasks` does that itself before calling
// this.
void fail_task(AgentRunner& runner, const std::string& task_id, const std::string& error) {
  runner.emit("task_finished", {{"error", error}, {"state", "FAILED"}, {"task_id", task_id}});
  runner.forget_task(task_id);
}

Task<std::vector<std::string>> resume_waiting_tasks(AgentRunner& runner, std::string dependency) {
  auto log = log::get("kelo_lib::agent::runner");
  std::vector<std::string> resumed;
  for (const auto& id : tasks_waiting_for(runner.suspended_tasks, dependency)) {
    auto entry = runner.suspended_tasks.find(id);
    // A resumption before this one may have forgotten it.
    if (entry == runner.suspended_tasks.end()) continue;
    // Copies, because the entry may be gone after the wait below, and is erased before the plan is
    // started.
    models::Task task = entry->second.task;
    safety::PlannerResponse plan = entry->second.plan;
    std::vector<safety::PlanStep> steps = entry->second.steps;
    models::ActionBudget budget = entry->second.budget;
    const std::size_t stored = entry->second.missing.size();

    auto again = steps;
    auto still = co_await runner.check_task_dependencies(std::move(again));
    // The check waits, so the old iterator may no longer be valid, and the task may have been
    // forgotten meanwhile.
    entry = runner.suspended_tasks.find(id);
    if (entry == runner.suspended_tasks.end()) continue;
    if (!still.empty()) {
      log->info("[dep-gate] task={} still missing {} dep(s) after {} connected", id, still.size(), dependency);
      // Built before the list is moved into the entry, which leaves `still` unusable.
      json remaining = models::to_json(still);
      entry->second.missing = std::move(still);
      // Progress is told only when the list got shorter: from 2 to 1 emits, from 2 to 2 stays
      // silent, though the stored list is replaced either way.
      if (entry->second.missing.size() < stored) {
        runner.emit("task_dependency_progress", {{"remaining", std::move(remaining)}, {"task_id", id}});
      }
      continue;
    }
    // Erased before the start, whose waits would otherwise leave the task open to being resumed a
    // second time.
    runner.suspended_tasks.erase(entry);
    log->info("[dep-gate] task={} all deps satisfied, resuming", id);
    std::string message = dependency == kBrowserRelayId ? "Browser connected — continuing your task..."
                                                        : "Connection established — continuing your task...";
    runner.emit("task_resumed", {{"task_id", id}});
    runner.emit("agent_message", {{"content", message}, {"task_id", id}});
    // A resumed start is stopped as a first one is, in any of its waits.
    (void)runner.begin_start(id);
    auto started = co_await runner.execute_plan(std::move(task), std::move(plan), std::move(steps), std::move(budget));
    // Called before the outcome is looked at, so that success, stop and failure alike close what
    // `begin_start` opened.
    runner.end_start(id);
    if (started) {
      log->info("[dep-gate] task={} resumed (runId={})", id, *started);
      resumed.push_back(id);
    } else if (started.error() == kTaskStopped) {
      // Its stop ended it and wrote its end.
      log->info("[dep-gate] task={} was stopped while it resumed", id);
    } else {
      // The user was told the task continues: tell them it did not, and let
      // it go so it no longer counts as running.
      log->error("[dep-gate] task={} resume failed: {}", id, started.error());
      co_await finish_task_history(runner.handles().database, id, RunOutcome::Failed, started.error());
      fail_task(runner, id, started.error());
    }
  }
  co_return resumed;
}

// The runner's lock is held until `announce` has returned, so the callback must not block on that
// lock. It is called even when no task was resumed, with an empty list.
Task<void> resume_and_announce(std::shared_ptr<RunnerCell> runner, std::string dependency,
                               AnnounceResumed announce) {
  auto guard = co_await runner->mutex.lock();
  auto resumed = co_await runner->runner.resume_after_dependency(std::move(dependency));
  announce(resumed);
}

}  // namespace kelo::agent
