/*
 * Gives running gateways new processes and tokens while the client objects stay the same. Each
 * process is replaced under its cell's lock, and the resulting port and token leave the lock as a
 * `Restarted` copy, which `reconnect` hands to the client. The full restart runs credential
 * refresh, process replacement and reconnection in that order, and `restart_gateways` wraps it
 * with the bookkeeping of interrupted runs. Exceptions from the restart and reconnect calls become
 * error values, so one instance's failure can be judged apart from the other's.
 */
#include "openclaw/restart.hpp"

#include "core/logging.hpp"
#include "llm/gateway_restart.hpp"
#include "openclaw/client.hpp"
#include "openclaw/process.hpp"
#include "safety/safety_state.hpp"
#include "skills/registry.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo::openclaw {

namespace restart_detail {

// The restart's lines belong to the administration commands that start it.
auto logger() { return log::get("kelo_lib::commands::admin"); }

// Where an instance listens after its restart, with its new token.
struct Restarted {
  std::uint16_t port = 0;
  std::string token;
};

// `node_commands`, when given, are what the instance lets through from now on.
Task<Result<Restarted>> restart_instance(std::shared_ptr<ProcessCell> cell,
                                         std::optional<std::vector<std::string>> node_commands = std::nullopt) {
  // Held until the function returns, so the port and token copied out at the end belong to the
  // child just started.
  auto guard = co_await cell->mutex.lock();
  if (!cell->process) co_return Error{"gateway process not running"};
  // Stored before the restart because `restart_gateway` reads the list from the record. It stays
  // there even when the restart fails, so a later one uses it too.
  if (node_commands) cell->process->node_commands = std::move(*node_commands);
  Status st;
  try {
    // An exception must not leave this branch: the `&&` that joins the two restarts would cancel
    // the other one.
    st = co_await restart_gateway(*cell->process);
  } catch (const std::exception& e) {
    st = Error{e.what()};
  }
  if (!st) co_return Error{st.error()};
  co_return Restarted{cell->process->port, cell->process->token};
}

// The Orchestrator's branch has no outcome when there is no Orchestrator.
Task<std::optional<Result<Restarted>>> restart_optional(std::shared_ptr<ProcessCell> cell) {
  if (!cell) co_return std::nullopt;
  co_return co_await restart_instance(std::move(cell));
}

Task<Status> reconnect(const std::shared_ptr<OpenClawClient>& client, const Restarted& at) {
  // A missing client is an error, not a skipped step, so a restart without a node client reports
  // false.
  if (!client) co_return Error{"client not connected"};
  try {
    co_return co_await client->reconnect(at.port, at.token);
  } catch (const std::exception& e) {
    co_return Error{e.what()};
  }
}

}  // namespace restart_detail

ProcessCell::ProcessCell(std::unique_ptr<GatewayProcess> p) : process(std::move(p)) {}
// Defined here because destroying the `unique_ptr` needs the complete `GatewayProcess`, which the
// header only declares.
ProcessCell::~ProcessCell() = default;

Task<std::string> running_token(ProcessCell& cell) {
  // Waits out a restart in progress, so the token is not read while the child is being replaced.
  auto lock = co_await cell.mutex.lock();
  co_return cell.process ? cell.process->token : std::string();
}

CredentialRefresh refresh_from_settings(std::shared_ptr<safety::SafetyState> settings) {
  // The captured pointer lives in the function object, not in the coroutine's frame, so that
  // object must outlive the task it returns.
  return [settings]() -> Task<void> {
    if (!settings || !settings->auth_writer || !settings->protection) co_return;
    auto work = [settings] {
      llm::refresh_auth_profiles_from_config(settings->home, *settings->protection, settings->user_home,
                                             settings->auth_writer);
    };
    if (settings->pool) {
      co_await run_blocking(*settings->pool, std::move(work));
    } else {
      // Without a pool the file work runs on the calling thread and blocks it until done.
      work();
    }
  };
}

Task<bool> restart_openclaw_internal(RestartTargets t, CredentialRefresh refresh) {
  using namespace restart_detail;
  using namespace boost::asio::experimental::awaitable_operators;
  auto log = logger();
  log->info("[restart_openclaw] Restarting OpenClaw instance(s) concurrently...");

  if (refresh) {
    try {
      co_await refresh();
    } catch (const std::exception& e) {
      log->warn("Failed to refresh auth-profiles: {}", e.what());
    }
  }

  // The node announces the registry's tools again after the restart; the
  // Executor starts letting through the same list, read once for both.
  std::optional<std::vector<std::string>> names;
  // No registry leaves `names` unset and the Executor keeps its recorded commands; an empty
  // registry gives an empty list, which replaces them.
  if (t.registry) {
    auto guard = co_await t.registry->mutex.lock();
    names = t.registry->registry.tool_names();
  }

  // Both instances stop and start side by side on this task.
  auto executor_branch = restart_instance(t.executor, names);
  auto orchestrator_branch = restart_optional(t.orchestrator);
  auto [executor, orchestrator] = co_await on_one_strand(std::move(executor_branch) && std::move(orchestrator_branch));

  if (!executor) {
    log->error("[restart_openclaw] Executor restart failed: {}", executor.error());
    co_return false;
  }
  log->info("[restart_openclaw] Executor restarted on port={}", executor->port);

  auto op = co_await reconnect(t.operator_client, *executor);
  if (!op) {
    log->error("[restart_openclaw] Operator reconnect failed: {}", op.error());
    co_return false;
  }

  // Set before the node reconnects, so it comes back with the list the Executor was just started
  // with.
  if (names && t.node) co_await t.node->set_commands(std::move(*names));

  auto node = co_await reconnect(t.node, *executor);
  if (!node) {
    log->error("[restart_openclaw] Node reconnect failed: {}", node.error());
    co_return false;
  }
  log->info("[restart_openclaw] Executor done — both clients reconnected.");

  // Two levels: the outer optional is empty without an Orchestrator, the inner result holds its
  // restart's error or its new port and token.
  if (t.orchestrator_client && orchestrator) {
    if (!*orchestrator) {
      log->error("[restart_openclaw] Orchestrator restart failed: {}", orchestrator->error());
    } else {
      log->info("[restart_openclaw] Orchestrator restarted on port={}", (*orchestrator)->port);
      auto oc = co_await reconnect(t.orchestrator_client, **orchestrator);
      if (!oc) {
        log->error("[restart_openclaw] Orchestrator reconnect failed: {} — client stale until next restart",
                   oc.error());
      } else {
        log->info("[restart_openclaw] Orchestrator reconnected.");
      }
    }
  }
  co_return true;
}

Task<Status> start_with_node_commands(ProcessCell& executor, OpenClawClient& operator_client,
                                      std::vector<std::string> names) {
  // Lives outside the block so that the lock is released before the client reconnects.
  std::optional<restart_detail::Restarted> at;
  {
    auto guard = co_await executor.mutex.lock();
    if (!executor.process) co_return Error{"gateway process not running"};
    std::set<std::string> wanted(names.begin(), names.end());
    const auto& started = executor.process->node_commands;
    // Compared as sets, so order and repeats don't count: started with {b, a, a} and asked for {a,
    // b}, the Executor isn't restarted.
    if (std::set<std::string>(started.begin(), started.end()) == wanted) co_return ok();
    log::get("kelo_lib")->info("[Setup] Restarting the Executor to let through the node's {} commands",
                               wanted.size());
    executor.process->node_commands = std::move(names);
    Status st;
    try {
      st = co_await restart_gateway(*executor.process);
    } catch (const std::exception& e) {
      st = Error{e.what()};
    }
    if (!st) co_return st;
    at = restart_detail::Restarted{executor.process->port, executor.process->token};
  }
  try {
    co_return co_await operator_client.reconnect(at->port, at->token);
  } catch (const std::exception& e) {
    co_return Error{e.what()};
  }
}

std::shared_ptr<OpenClawClient> GatewayHandles::node() const {
  std::lock_guard lk(node_m_);
  return node_;
}

void GatewayHandles::set_node(std::shared_ptr<OpenClawClient> node) {
  std::lock_guard lk(node_m_);
  node_ = std::move(node);
}

RestartTargets GatewayHandles::targets() const {
  // Filled by position: the order must match the members of `RestartTargets`, and since several
  // share a type, a swap would still compile.
  return {executor, operator_client, node(), orchestrator, orchestrator_client, registry};
}

Task<bool> restart_gateways(GatewayHandles& gw) {
  std::vector<std::string> carried;
  // Read before the old process goes, so runs begun during the restart are not in the list and are
  // not ended below.
  if (gw.carried_runs) carried = gw.carried_runs();
  auto pending = openclaw::restart_openclaw_internal(gw.targets(), refresh_from_settings(gw.settings));
  bool back = co_await std::move(pending);
  if (gw.end_carried_runs && !carried.empty()) co_await gw.end_carried_runs(std::move(carried));
  if (back) gw.restarted->notify();
  co_return back;
}

Task<bool> GatewayRestart::restart_openclaw_internal() {
  // A copy in the coroutine's frame keeps the handles alive through the restart, even if this
  // object is destroyed meanwhile; `restart_gateways` takes them only by reference.
  auto handles = handles_;
  co_return co_await restart_gateways(*handles);
}

}  // namespace kelo::openclaw
