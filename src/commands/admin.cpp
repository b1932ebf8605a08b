// The administration commands: restarting the agent gateway, a health
// snapshot of the back end, and the browser relay's status and switch.
#include "agent/runner.hpp"
#include "commands/registry.hpp"
#include "core/logging.hpp"
#include "openclaw/browser_relay.hpp"
#include "openclaw/client.hpp"
#include "openclaw/restart.hpp"
#include "vault/store.hpp"

#include <boost/asio/thread_pool.hpp>

namespace kelo::commands {

namespace admin_commands_detail {

using openclaw::GatewayHandles;

auto logger() { return log::get("kelo_lib::commands::admin"); }

// Gives the permit back however the routine ends.
struct PermitGuard {
  Semaphore& s;
  ~PermitGuard() { s.release(); }
};

Task<Result<json>> restart_openclaw(GatewayHandles& gw) {
  auto& sem = *gw.restart_semaphore;
  co_await sem.acquire();
  bool back = false;
  {
    PermitGuard permit{sem};
    back = co_await openclaw::restart_openclaw_internal(gw.targets(), openclaw::refresh_from_settings(gw.settings));
  }
  if (!back) co_return Error{"OpenClaw restart failed — check logs for details"};
  co_return json{{"status", "restarted"}};
}

const char* connection_text(const std::shared_ptr<openclaw::OpenClawClient>& c) {
  return c && c->is_connected() ? "connected" : "disconnected";
}

// The values are read one after the other; the two locks are never held together.
Task<Result<json>> get_health_status(VaultCell& vault, agent::RunnerCell& runner, GatewayHandles& gw) {
  bool unlocked = false;
  {
    auto guard = co_await vault.mutex.lock();
    unlocked = vault.vault().is_unlocked();
  }
  const char* executor = connection_text(gw.operator_client);
  const char* node = connection_text(gw.node());
  const char* orchestrator = connection_text(gw.orchestrator_client);
  std::size_t active = 0;
  {
    auto guard = co_await runner.mutex.lock();
    active = runner.runner.running_tasks.size();
  }
  bool restarting = gw.restarting && gw.restarting->load();
  co_return json{{"active_tasks", active},          {"openclaw_executor", executor},
                 {"openclaw_node", node},           {"openclaw_orchestrator", orchestrator},
                 {"restart_in_progress", restarting}, {"vault", unlocked ? "unlocked" : "locked"}};
}

// The status request runs on a pool of its own: it is short and bounded, and
// must not queue behind other blocking work.
asio::thread_pool& relay_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

// The address is a setting; without one registered, the Executor's default.
Task<Result<json>> openclaw_browser_relay_status(std::optional<std::shared_ptr<openclaw::BrowserRelaySettings>> s) {
  bool disabled = openclaw::browser_relay_disabled().load();
  openclaw::BrowserRelaySettings settings;
  if (s) settings = **s;
  bool connected = false;
  try {
    connected = co_await openclaw::relay_reports_connected(relay_pool(), settings);
  } catch (const std::exception&) {
    connected = false;  // a client that can't be built counts as not connected
  }
  co_return json{{"connected", connected && !disabled}, {"disabled", disabled}};
}

Task<Result<json>> browser_relay_set_disabled(bool disabled) {
  openclaw::browser_relay_disabled().store(disabled);
  logger()->info("[BrowserRelay] disabled={}", disabled);
  co_return json{{"disabled", disabled}, {"ok", true}};
}

}  // namespace admin_commands_detail

void register_admin_commands(Dispatcher& d) {
  using namespace admin_commands_detail;
  d.add("restart_openclaw", {"state"}, restart_openclaw);
  d.add("get_health_status", {"state", "state", "state"}, get_health_status);
  d.add("openclaw_browser_relay_status", {"settings"}, openclaw_browser_relay_status);
  d.add("browser_relay_set_disabled", {"disabled"}, browser_relay_set_disabled);
}

}  // namespace kelo::commands
