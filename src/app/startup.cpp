// The asynchronous initialisation, as one function that reads as its steps:
// the application state and its stores, the starter skills (before the key
// scan), the provider tools of the tool gateway and the bank and broker tools
// (before the node connects), the scheduler loop and the queue executor
// (beside the browser watcher), the token refresh loop and the cloud session
// check (after them), the mobile relay (before readiness) and the hung-task
// supervisor (after the watchdog).
#include "app/startup.hpp"

#include "agent/dependency_gate.hpp"
#include "agent/runner.hpp"
#include "agent/supervisor.hpp"
#include "agent/browser_watcher.hpp"
#include "agent/event_relay.hpp"
#include "core/flags.hpp"
#include "core/logging.hpp"
#include "agent/mobile_commands.hpp"
#include "agent/orchestrator_drain.hpp"
#include "queue/queue_runs.hpp"
#include "agent/run_completion.hpp"
#include "core/paths.hpp"
#include "core/state_registry.hpp"
#include "agent/tool_dispatch.hpp"
#include "cloud/mobile_relay.hpp"
#include "mcp/oauth_commands.hpp"
#include "mcp/oauth_redirect_listener.hpp"
#include "mcp/provider_tools.hpp"
#include "mcp/tools_list.hpp"
#include "mcp/token_refresh.hpp"
#include "teller/tools.hpp"
#include "llm/gateway_restart.hpp"
#include "llm/startup_keys.hpp"
#include "openclaw/client.hpp"
#include "openclaw/device_identity.hpp"
#include "openclaw/extension.hpp"
#include "openclaw/process.hpp"
#include "openclaw/restart.hpp"
#include "openclaw/config.hpp"
#include "safety/browser_guard.hpp"
#include "agent/browser_judge.hpp"
#include "safety/firewall_log.hpp"
#include "safety/safety_state.hpp"
#include "platform/data_protection.hpp"
#include "platform/resources.hpp"
#include "skills/starter_skills.hpp"
#include "platform/event_sink.hpp"
#include "agent/queue_executor.hpp"
#include "queue/task_queue.hpp"
#include "scheduler/scheduler.hpp"
#include "skills/builtin_tools.hpp"
#include "skills/registry.hpp"
#include "snaptrade/trading_tools.hpp"
#include "webhooks/webhooks.hpp"
#include "workflows/workflows.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <fstream>
#include <iterator>

namespace kelo {

namespace startup_detail {

using ProcessResult = Result<std::unique_ptr<openclaw::GatewayProcess>>;

// Optional so the pair of starts can be awaited together.
Task<std::optional<ProcessResult>> start_one(std::filesystem::path package_dir, openclaw::GatewayConfig config,
                                             openclaw::LaunchOptions launch) {
  co_return co_await openclaw::start_gateway(std::move(package_dir), std::move(config), std::move(launch));
}

Task<Result<std::shared_ptr<openclaw::OpenClawClient>>> connect(const BackendOptions& o, const openclaw::GatewayProcess& p,
                                                                std::string role, std::vector<std::string> commands,
                                                                std::shared_ptr<const openclaw::DeviceIdentity> identity) {
  openclaw::ConnectOptions c;
  c.identity = std::move(identity);
  c.clock = o.state.clock;
  c.port = p.port;
  c.token = p.token;
  c.role = std::move(role);
  c.commands = std::move(commands);
  c.handshake_timeout = o.handshake_timeout;
  co_return co_await openclaw::OpenClawClient::connect(std::move(c));
}

// Optional likewise, to be awaited beside the pair.
Task<std::optional<Result<std::shared_ptr<AppState>>>> prepare_state(const StateOptions& options,
                                                                    std::shared_ptr<EventSink> app) {
  co_return co_await AppState::prepare(options, std::move(app));
}

// Every connection presents the instance's one device identity.
Task<std::shared_ptr<const openclaw::DeviceIdentity>> load_identity(const StateOptions& options) {
  auto load = [file = openclaw::device_identity_path(options.app_home)] { return openclaw::load_device_identity(file); };
  co_return co_await run_blocking(*options.blocking, std::move(load));
}

// An operator connection to a started instance; none without one.
Task<std::optional<Result<std::shared_ptr<openclaw::OpenClawClient>>>> connect_operator(
    const BackendOptions& o, std::shared_ptr<openclaw::ProcessCell> cell,
    std::shared_ptr<const openclaw::DeviceIdentity> identity) {
  if (!cell) co_return std::nullopt;
  co_return co_await connect(o, *cell->process, "operator", {}, std::move(identity));
}

// The gateways' side of the start: both instances and the device identity
// side by side, then, with the Executor started, both operator connections
// together, without waiting for the application state. Every outcome is
// kept for the caller to look at in its own order.
struct GatewaysUp {
  std::optional<ProcessResult> executor_started;
  std::optional<ProcessResult> orchestrator_started;
  std::shared_ptr<const openclaw::DeviceIdentity> identity;
  std::shared_ptr<openclaw::ProcessCell> executor;
  std::shared_ptr<openclaw::ProcessCell> orchestrator;
  std::optional<Result<std::shared_ptr<openclaw::OpenClawClient>>> operator_client;
  std::optional<Result<std::shared_ptr<openclaw::OpenClawClient>>> orchestrator_client;
};

Task<GatewaysUp> start_gateways(const BackendOptions& o, std::filesystem::path package_dir,
                                openclaw::GatewayConfig exec_cfg, openclaw::LaunchOptions exec_launch,
                                openclaw::GatewayConfig orch_cfg) {
  using namespace boost::asio::experimental::awaitable_operators;
  GatewaysUp up;
  auto starts = start_one(package_dir, std::move(exec_cfg), std::move(exec_launch)) &&
                start_one(package_dir, std::move(orch_cfg), o.launch) && load_identity(o.state);
  auto started = co_await on_one_strand(std::move(starts));
  up.executor_started = std::move(std::get<0>(started));
  up.orchestrator_started = std::move(std::get<1>(started));
  up.identity = std::move(std::get<2>(started));
  if (!*up.executor_started) co_return up;
  up.executor = std::make_shared<openclaw::ProcessCell>(std::move(**up.executor_started));
  if (*up.orchestrator_started) {
    up.orchestrator = std::make_shared<openclaw::ProcessCell>(std::move(**up.orchestrator_started));
  }
  auto connections = connect_operator(o, up.executor, up.identity) && connect_operator(o, up.orchestrator, up.identity);
  auto connected = co_await on_one_strand(std::move(connections));
  up.operator_client = std::move(std::get<0>(connected));
  up.orchestrator_client = std::move(std::get<1>(connected));
  co_return up;
}

// The registry's names once start-up has registered its tools, as far as
// they are known before anything is built: the built-in tools, the tool list,
// the bank's and the broker's and the extra ones. The active provider
// connections' tools need the catalogue and the token vault; the list the
// Executor kept from its last start holds those.
std::vector<std::string> expected_node_commands(const std::vector<skills::RegisteredTool>& extra) {
  std::vector<std::string> names = skills::builtin_tool_names();
  names.emplace_back(mcp::kToolsListName);
  for (auto name : teller::teller_tool_names()) names.emplace_back(name);
  for (const auto& def : snaptrade::trading_tool_definitions()) names.push_back(def["name"].get<std::string>());
  for (const auto& tool : extra) names.push_back(tool.name);
  return names;
}

// The overlay's line while the gateway warms, on the engine's install step.
constexpr const char* kWarmingText = "Warming up the agent engine…";

// Warms the gateway's compile cache with one Executor start of its own when
// it is cold; its error when that start fails.
Task<Status> warm_gateway(EventSink& app, const std::filesystem::path& package_dir,
                          const openclaw::GatewayConfig& exec_cfg, const openclaw::LaunchOptions& launch) {
  if (co_await openclaw::compile_cache_warm(package_dir, launch)) co_return ok();
  flags::gateway_warming().store(true);
  app.emit("sidecar_download_progress", nlohmann::json{{"message", kWarmingText}, {"status", "warming"}});
  auto warm = exec_cfg;
  warm.token = openclaw::new_gateway_token();
  auto warmed = co_await openclaw::warm_compile_cache(package_dir, std::move(warm), launch);
  flags::gateway_warming().store(false);
  if (warmed) app.emit("sidecar_download_progress", nlohmann::json{{"status", "complete"}});
  co_return warmed;
}

void fail(EventSink& app, const char* phase, const std::string& reason) {
  // Kept first: a page that loads after the event asks for it.
  flags::startup_failure().set({phase, reason});
  app.emit("startup_failed", nlohmann::json{{"phase", phase}, {"reason", reason}});
}

// A first start's vault is made once the program is ready, under the vault's
// lock and on its thread, as a rule before the user does anything with it.
// A making that fails is start-up's failure, as it was when the vault was
// made before readiness; the vault stays empty and its next write makes it.
Task<void> finish_vault_making(std::shared_ptr<EventSink> app, std::shared_ptr<VaultCell> cell) {
  auto guard = co_await cell->mutex.lock();
  if (!cell->vault().making_pending()) co_return;
  Status made = co_await run_blocking(cell->worker(), [&cell] { return cell->vault().finish_making(); });
  if (made) co_return;
  log::get("kelo_lib")->error("[Setup] Failed to make the vault: {}", made.error());
  fail(*app, "storage", made.error());
}

// Why the browser is not offered now: empty once Kelo's judge has been
// heard from the gateway that runs.
Task<std::string> judge_unheard(std::weak_ptr<agent::BrowserJudge> judge, std::shared_ptr<openclaw::ProcessCell> executor) {
  auto j = judge.lock();
  if (!j || !executor) co_return "Kelo's judge of the browser's calls is not running, so the browser is not offered";
  co_return co_await j->unheard(*executor);
}

}  // namespace startup_detail

std::filesystem::path choose_gateway_package_dir(const std::filesystem::path& installed,
                                                 const std::filesystem::path& fallback) {
  // Any error reading the entry's metadata counts as absent.
  std::error_code ec;
  auto st = std::filesystem::status(installed / "openclaw.mjs", ec);
  return !ec && std::filesystem::exists(st) ? installed : fallback;
}

llm::ModelServiceAddresses model_service_addresses(const paths::EnvLookup& env) {
  auto base = env("KELO_MODEL_URL");
  if (!base || base->empty()) return {};
  return llm::ModelServiceAddresses::all_at(llm::trim_trailing_slashes(*base));
}

void apply_service_overrides(StateOptions& state, const paths::EnvLookup& env) {
  auto named = [&env](std::string_view name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  state.services = model_service_addresses(env);
  // A stand-in cloud service (the run script's) when one is named.
  if (auto base = named("KELO_CLOUD_URL")) state.cloud = cloud::CloudSettings::at(*base);
  // A stand-in skill hub, likewise.
  if (auto hub = named("KELO_SKILL_HUB_URL")) state.skill_hub_url = llm::trim_trailing_slashes(*hub);
  // The services the pages reach themselves, likewise.
  auto& c = state.cloud;
  for (auto [name, value] : {std::pair{"KELO_LOGO_ORIGIN", &c.logo_origin}, std::pair{"KELO_LOGO_CLIENT_ID", &c.logo_client_id},
                             std::pair{"KELO_ICON_ORIGIN", &c.icon_origin},
                             std::pair{"KELO_TELLER_SIGNUP_URL", &c.teller_signup_url},
                             std::pair{"KELO_SNAPTRADE_DOCS_URL", &c.snaptrade_docs_url},
                             std::pair{"KELO_WEBHOOK_ROOT", &c.webhook_root},
                             std::pair{"KELO_MAKER_WEB_BASE", &c.maker_web_base}}) {
    if (auto v = named(name)) *value = *v;
  }
  // A consent prompt's wait, in whole seconds from 1 to an hour (tests
  // shorten it); anything else keeps the standard two minutes.
  if (auto v = named("KELO_CONSENT_TIMEOUT_SECS")) {
    unsigned secs = 0;
    const char* end = v->data() + v->size();
    auto [at, ec] = std::from_chars(v->data(), end, secs);
    if (ec == std::errc() && at == end && secs >= 1 && secs <= 3600) state.consent_limit = std::chrono::seconds(secs);
  }
  // The brokerage service and the bank API with its Connect script's host.
  if (auto v = named("KELO_SNAPTRADE_URL")) state.snaptrade.base_url = *v;
  if (auto v = named("KELO_TELLER_CONNECT_HOST")) state.teller.connect_host = *v;
  if (auto v = named("KELO_TELLER_API_URL")) {
    state.teller.api_base = *v;
    // A stand-in bank may bring its own certificate authority, which the
    // bank client then trusts; only beside a stand-in's address, so the real
    // bank is never reached with it.
    if (auto ca = named("KELO_TELLER_CA_FILE")) {
      std::ifstream in(*ca, std::ios::binary);
      std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in && pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
        state.teller.extra_ca_pem = std::move(pem);
      } else {
        log::get("kelo_lib")->warn("[Setup] The bank certificate file {} holds no certificate", *ca);
      }
    }
  }
}

BackendOptions BackendOptions::standard(Runtime& runtime) {
  BackendOptions o;
  o.state.clock = make_system_clock(runtime.executor());
  o.state.executor = runtime.executor();
  o.state.blocking = &runtime.blocking_pool();
  o.state.app_home = paths::app_home();
  o.state.user_home = paths::user_home(paths::process_env).value_or(std::filesystem::path("."));
  o.state.protection = user_data_protection();
  apply_service_overrides(o.state, paths::process_env);
  o.launch.clock = o.state.clock;
  o.launch.blocking = o.state.blocking;
  o.launch.data_dir = o.state.app_home;
  return o;
}

Task<void> initialize_backend(std::shared_ptr<EventSink> app, std::shared_ptr<StateRegistry> states,
                              std::filesystem::path package_dir, BackendOptions options) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace d = startup_detail;
  auto log = log::get("kelo_lib");
  const StateOptions& so = options.state;

  // 1-3. The gateways' model keys from the settings file.
  log->info("[Setup] Starting asynchronous initialization...");
  // The starter skills go in before anything else, to the end.
  co_await run_blocking(*so.blocking, [&so] {
    skills::install_bundled_skills(platform::resource_dir(), so.app_home, so.user_home / ".openclaw" / "skills",
                                   so.clock->wall_now());
  });
  auto protection = so.protection;
  const auto& home = so.app_home;
  auto keys = co_await run_blocking(*so.blocking, [&home, &protection] { return llm::scan_llm_api_keys(home, *protection); });

  // 4. Both instances start from the defaults, each with its own token.
  auto exec_cfg = openclaw::GatewayConfig::make_default();
  exec_cfg.name = "executor";
  exec_cfg.port = options.executor_port;
  exec_cfg.auth_profiles = keys;
  // Let through from the first start what the node will announce, so the
  // Executor needs no second start before the node connects.
  exec_cfg.expected_node_commands = d::expected_node_commands(options.extra_tools);
  // The Executor's plugin asks Kelo before each browser call; until the
  // guards are in place below, it is told no.
  std::shared_ptr<agent::BrowserJudge> browser_judge;
  if (auto judge = agent::BrowserJudge::start(so.executor, so.clock)) {
    browser_judge = *judge;
    exec_cfg.judge_port = browser_judge->port();
    exec_cfg.judge_secret = browser_judge->secret();
    // A call that asks the user waits for the answer inside its judgement;
    // the rest of the judgement (the guard, the relay) takes the minute.
    exec_cfg.judge_wait = so.consent_limit + std::chrono::minutes(1);
  } else {
    log->warn("[Setup] {}; the agent's browser calls are all refused", judge.error());
  }
  auto orch_cfg = openclaw::GatewayConfig::make_default();
  orch_cfg.name = "orchestrator";
  orch_cfg.port = options.orchestrator_port;
  orch_cfg.browser_disabled = true;
  orch_cfg.state_dir = so.user_home / ".openclaw-orchestrator";
  orch_cfg.auth_profiles = keys;

  // 5. Both start side by side, on a warm compile cache; neither result is
  // looked at before both end.
  if (options.warm_gateway_cache) {
    if (auto warmed = co_await d::warm_gateway(*app, package_dir, exec_cfg, options.launch); !warmed) {
      log->error("[Setup] Failed to spawn Executor OpenClaw: {}", warmed.error());
      d::fail(*app, "process", warmed.error());
      co_return;
    }
  }
  // What needs no gateway is built meanwhile: the application state's
  // stores (the task database and its migrations, the vault with its key
  // derivation on a migration or when the kept key is missing; a first
  // start's vault is made after readiness) and components. The gateways'
  // operator connections are made as soon as the gateways are up, beside
  // the state. The state's outcome is looked at where it always was, after
  // the connections, so a gateway's failure is still what start-up reports
  // first.
  // The Executor's process ending without Kelo asking wakes the watchdog.
  auto executor_ended = std::make_shared<Notifier>();
  auto exec_launch = options.launch;
  exec_launch.ended = executor_ended;
  auto gateways_and_state =
      d::start_gateways(options, package_dir, exec_cfg, exec_launch, orch_cfg) && d::prepare_state(so, app);
  auto started = co_await on_one_strand(std::move(gateways_and_state));
  auto& up = std::get<0>(started);
  auto& prepared = *std::get<1>(started);
  auto& identity = up.identity;

  // 6-7. The Executor and its operator connection are required.
  if (!*up.executor_started) {
    log->error("[Setup] Failed to spawn Executor OpenClaw: {}", up.executor_started->error());
    d::fail(*app, "process", up.executor_started->error());
    co_return;
  }
  auto executor_process = up.executor;
  // The Orchestrator's outcome is looked at only once the Executor's is good.
  auto& operator_client = *up.operator_client;
  if (!operator_client) {
    log->error("[Setup] Failed to connect operator to Executor: {}", operator_client.error());
    d::fail(*app, "connection", operator_client.error());
    co_return;
  }

  // 8. The Orchestrator is optional.
  std::shared_ptr<openclaw::OpenClawClient> orchestrator;
  std::shared_ptr<openclaw::ProcessCell> orchestrator_process;
  if (!*up.orchestrator_started) {
    log->error("[Setup] Orchestrator spawn failed: {}. Running without orchestrator.", up.orchestrator_started->error());
  } else if (auto& client = *up.orchestrator_client; !client) {
    log->error("[Setup] Orchestrator connect failed: {}. Running without orchestrator.", client.error());
  } else {
    orchestrator = std::move(*client);
    orchestrator_process = std::move(up.orchestrator);
  }

  // 9. The application state.
  if (!prepared) {
    log->error("[Setup] Failed to init AppState: {}", prepared.error());
    d::fail(*app, "storage", prepared.error());
    co_return;
  }
  std::shared_ptr<AppState> state = std::move(*prepared);
  state->attach_gateways(so, orchestrator, orchestrator_process, *operator_client, executor_process, app);

  // 10. The meta-tool that lists the agent's tools, and the tools of the
  // active provider connections.
  if (auto registered = co_await state->tool_gateway->initialize(); !registered) {
    log->error("[Setup] MCP initialization failed: {}", registered.error());
  }
  // The banking tools, whether or not a bank is linked yet.
  co_await teller::register_teller_tools(state->vault, state->teller, state->skills);
  // The trading tools, whatever brokerage credentials are stored.
  co_await snaptrade::register_snaptrade_tools(state->vault, state->token_vault, state->skills, state->snaptrade);

  // 13-15. The node announces every registered tool as its commands.
  std::vector<std::string> names;
  {
    auto guard = co_await state->skills->mutex.lock();
    for (auto& tool : options.extra_tools) state->skills->registry.register_tool(std::move(tool));
    names = state->skills->registry.tool_names();
  }
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& n : names) quoted.push_back(fmt::format("\"{}\"", n));
  if (auto aligned = co_await openclaw::start_with_node_commands(*executor_process, **operator_client, names);
      !aligned) {
    log->error("[Setup] Failed to restart the Executor with the node's commands: {}", aligned.error());
    d::fail(*app, "process", aligned.error());
    co_return;
  }
  log->info("[Setup] Connecting node with {} commands: [{}]", names.size(), fmt::join(quoted, ", "));
  auto node = co_await d::connect(options, *executor_process->process, "node", names, identity);
  if (!node) {
    log->error("[Setup] Failed to connect node to OpenClaw: {}", node.error());
    d::fail(*app, "connection", "node connect: " + node.error());
    co_return;
  }
  state->openclaw_node = *node;
  state->gateway->set_node(*node);

  // The agent's browser reaches the web through the guard beside the relay;
  // an extension counts as attached only while its browser does.
  {
    safety::BrowserGuardOptions guarded;
    guarded.rules = state->safety->firewall_rules;
    guarded.pool = so.blocking;
    guarded.relay_port = openclaw::relay_port_for(options.executor_port);
    guarded.extension_origin = openclaw::extension_origin(openclaw::launch_home(options.launch));
    // The agent's browser works for the task whose run is on the gateway.
    guarded.decisions = [log = safety::record_decisions(state->db, so.executor),
                         runner = std::weak_ptr<agent::RunnerCell>(state->runner)](safety::FirewallDecision d) {
      if (auto cell = runner.lock()) {
        if (auto run = cell->runner.gateway_run()) d.task_id = run->task_id;
      }
      log(std::move(d));
    };
    guarded.scope = [runner = std::weak_ptr<agent::RunnerCell>(state->runner)]() -> std::string {
      if (auto cell = runner.lock()) {
        if (auto run = cell->runner.gateway_run()) return run->task_id;
      }
      return {};
    };
    guarded.relay_refusal = [judge = std::weak_ptr<agent::BrowserJudge>(browser_judge), executor = executor_process] {
      return d::judge_unheard(judge, executor);
    };
    // Kelo's blank tab from the moment the browser attaches, and the tabs
    // a stopped task left while the browser was cut off closed as it
    // comes back.
    guarded.on_relay_attached = [judge = std::weak_ptr<agent::BrowserJudge>(browser_judge), ex = so.executor,
                                 clock = so.clock] {
      auto j = judge.lock();
      if (auto handles = j ? j->handles() : std::nullopt) spawn_detached(ex, agent::tend_tabs(std::move(*handles), clock));
    };
    auto guard = safety::BrowserGuard::start(so.executor, safety::browser_guard_port_for(options.executor_port),
                                             std::move(guarded));
    if (guard) {
      state->browser_guard = *guard;
    } else {
      log->warn("[Setup] {}; the agent's browser stays detached", guard.error());
    }
  }

  // 16. The runner emits its task events through the shell; its dependency
  // gate asks the token vault and the Executor's browser relay.
  {
    auto services = std::make_shared<agent::PlanningServices>();
    services->providers = agent::catalogue_providers(state->providers);
    services->connections = state->token_vault;
    services->relay.status_url = openclaw::relay_status_url(options.executor_port);
    services->relay.through_guard = [guard = std::weak_ptr<safety::BrowserGuard>(state->browser_guard)] {
      auto g = guard.lock();
      return g && g->relay_reached();
    };
    services->pool = so.blocking;
    services->app_home = so.app_home;
    auto guard = co_await state->runner->mutex.lock();
    state->runner->cut_browser = [weak = std::weak_ptr<safety::BrowserGuard>(state->browser_guard)] {
      if (auto g = weak.lock()) g->cut_relay();
    };
    state->runner->runner.set_app(app);
    state->runner->runner.set_planning_services(std::move(services));
    state->runner->runner.set_dependency_gate(agent::resume_waiting_tasks);
  }

  // 17-21. Background tasks.
  auto ex = so.executor;
  DispatchHandles dispatch{state->openclaw_node, state->skills, state->sentinel, state->leases, app,
                           state->consent_waiters, state->consent_gate, so.clock};
  dispatch.task_of_call = [runner = state->runner](const std::string& named) {
    return runner->runner.task_of_tool_call(named);
  };
  dispatch.vault = state->vault;
  dispatch.unlock_requests = state->unlock_requests;
  dispatch.address_gate = address_gate_on(*so.blocking, state->tool_address_gate);
  dispatch.record_audit = state->record_audit;
  if (browser_judge) {
    state->browser_judge = browser_judge;
    agent::BrowserJudgeHandles judged;
    judged.guards = guards_of(dispatch);
    judged.task_of_run = [runner = std::weak_ptr<agent::RunnerCell>(state->runner)](
                             const std::string& run) -> std::optional<std::string> {
      auto cell = runner.lock();
      if (!cell) return std::nullopt;
      return cell->runner.known_task_for_run(run);
    };
    judged.relay_url = fmt::format("http://127.0.0.1:{}", openclaw::relay_port_for(options.executor_port));
    judged.executor = executor_process;
    judged.pool = so.blocking;
    judged.tabs = std::make_shared<agent::BrowserTabs>();
    judged.guard = state->browser_guard;
    {
      // A task's tabs go when its run leaves the gateway.
      auto cell = co_await state->runner->mutex.lock();
      agent::BrowserJudgeHandles relay_of_tabs;
      relay_of_tabs.relay_url = judged.relay_url;
      relay_of_tabs.executor = judged.executor;
      relay_of_tabs.pool = judged.pool;
      relay_of_tabs.tabs = judged.tabs;
      state->runner->runner.set_on_run_left_gateway(
          [relay_of_tabs, ex = so.executor, clock = so.clock](const std::string& task) {
            auto closing = agent::release_task_tabs(*relay_of_tabs.tabs, task);
            if (!closing.empty()) spawn_detached(ex, agent::close_tabs(relay_of_tabs, clock, std::move(closing)));
          });
    }
    browser_judge->watch_relay(openclaw::RelayWatch::start(
        so.executor, so.clock, openclaw::relay_port_for(options.executor_port),
        [executor = judged.executor]() { return openclaw::running_token(*executor); },
        [tabs = judged.tabs, judge = std::weak_ptr<agent::BrowserJudge>(browser_judge), ex = so.executor,
         clock = so.clock](const nlohmann::json& event) {
          agent::note_relay_event(*tabs, event);
          // A tab attached: the extension can make Kelo's blank tab now (it
          // makes none before it has a tab of its own).
          if (event.value("method", "") != "Target.attachedToTarget") return;
          auto j = judge.lock();
          if (auto handles = j ? j->handles() : std::nullopt) spawn_detached(ex, agent::tend_tabs(std::move(*handles), clock));
        }));
    // The browser may have attached before the handles were here.
    if (state->browser_guard && state->browser_guard->relay_reached()) spawn_detached(ex, agent::tend_tabs(judged, so.clock));
    browser_judge->set_handles(std::move(judged));
  }
  spawn_dispatch(ex, std::move(dispatch));
  auto queue_runs = std::make_shared<QueueRuns>();
  auto queue_run_texts = std::make_shared<QueueRunTexts>();
  EventRelayHandles relay;
  relay.app = app;
  relay.runner = state->runner;
  relay.registry = state->skills;
  relay.queue_runs = queue_runs;
  relay.queue_run_texts = queue_run_texts;
  relay.database = state->db;
  relay.leases = state->leases;
  relay.sentinel = state->sentinel;
  relay.clock = so.clock;
  relay.queue = state->queue;
  {
    // A stopped task's runs that never reached the gateway: their queue rows
    // end cancelled, as a run's aborted end frame would leave them.
    QueueUpdateHandles rows{state->db, queue_runs, queue_run_texts, app, state->queue};
    auto guard = co_await state->runner->mutex.lock();
    state->runner->runner.set_dropped_runs_sink([ex, rows](std::vector<std::string> runs) {
      for (auto& run : runs) {
        spawn_detached(ex, update_queue_after_run(std::move(run), RunOutcome::Cancelled, std::nullopt, rows));
      }
    });
  }
  spawn_event_relay(ex, state->openclaw, std::move(relay));
  // A restarted Executor's runs end here: the old process took their end
  // frames with it.
  {
    agent::SupervisorHandles ends{state->runner, {state->db, queue_runs, queue_run_texts, app, state->queue},
                                  so.clock, nullptr};
    state->gateway->carried_runs = [runner = state->runner] { return agent::runs_on_gateway(runner->runner); };
    state->gateway->end_carried_runs = [ends](std::vector<std::string> runs) {
      return agent::end_runs_of_restarted_gateway(ends, std::move(runs));
    };
  }
  if (state->orchestrator) drain_orchestrator_events(ex, state->orchestrator);
  {
    scheduler::SchedulerLoopHandles loop;
    {
      auto guard = co_await state->scheduler->mutex.lock();
      loop.database = state->scheduler->scheduler.database();
    }
    loop.queue = state->queue;
    loop.clock = so.clock;
    loop.stop = state->watchdog_stop;
    loop.claim_job = workflows::schedule_claim(state->workflows);
    spawn_detached(ex, scheduler::run_scheduler_loop(std::move(loop)));
  }
  queue::ExecutorHandles executor{app, state->queue, queue::agent_queue_runner(state->runner), queue_runs, so.clock,
                                  state->watchdog_stop};
  spawn_detached(ex, queue::run_queue_executor(std::move(executor)));
  spawn_browser_watcher(ex, app, state->runner);

  // 21. The provider-token refresh loop, which tells the front-end of
  // revoked connections; the OAuth redirect listener completes what the
  // browser brings back as the polling command does.
  {
    auto guard = co_await state->token_refresher->events->mutex.lock();
    state->token_refresher->events->app = app;
  }
  {
    mcp::CompletionHandles oauth{state->oauth, state->tool_gateway, {}, app, {}};
    oauth.resume = [runner = state->runner](std::string provider_id, mcp::AnnounceResumed announce) {
      return agent::resume_and_announce(runner, std::move(provider_id), std::move(announce));
    };
    if (auto restart = state->config_restart) oauth.tools_changed = [restart] { restart->schedule(); };
    mcp::attach_redirect_listener(*state->oauth_listener, std::move(oauth));
  }
  // Connections an earlier version stored learn the address they were made
  // for before any token of theirs is sent or refreshed.
  if (auto filled = co_await mcp::fill_earlier_connection_addresses(*state->token_vault, *state->providers); !filled) {
    log::get("kelo_lib::mcp::token_refresh")->warn("Connections of earlier versions not given their address: {}",
                                                    filled.error());
  } else if (*filled > 0) {
    log::get("kelo_lib::mcp::token_refresh")->info("{} connections of earlier versions given their address", *filled);
  }
  spawn_detached(ex, mcp::run_token_refresh_loop(state->token_refresher));

  // 22. The restored cloud session is checked once against the service.
  spawn_detached(ex, cloud::verify_persisted_session(state->cloud));

  // 24. The phone relay, when mobile access is on and the session holds a token.
  {
    auto cloud_guard = co_await state->cloud->mutex.lock();
    const auto& session = state->cloud->state;
    if (session.mobile_access_enabled && session.auth_token) {
      auto slot_guard = co_await state->mobile_relay_task->mutex.lock();
      auto relay = cloud::relay_options_for(
          session, *session.auth_token,
          agent::mobile_commands_for({state->db, state->runner, state->scheduler, state->queue}),
          webhooks::relay_handler(state->webhooks), so.clock);
      if (Status started = cloud::start_mobile_relay(*state->mobile_relay_task, ex, std::move(relay)); !started) {
        log::get("kelo_lib")->warn("[Setup] The phone relay did not start: {}", started.error());
      }
    }
  }

  // 25. From here on commands reach the state.
  state->manage(*states, state);

  // 28-29. Readiness.
  flags::backend_ready().store(true);
  app->emit("backend_ready", nullptr);
  if (flags::vault_auto_unlock_failed().load()) {
    json why;
    if (auto f = flags::vault_unlock_failure()) why = json{{"file", f->file}, {"reason", f->reason}, {"damaged", f->damaged}};
    app->emit("vault_unlock_failed", why);
    log->warn("[Setup] Vault unlock failed at startup — emitted vault_unlock_failed event");
  }
  // What start-up went on from (a damaged file kept and replaced, a folder
  // open to others), for the window's notice; a page that loads later reads
  // it from startup_status.
  if (auto warnings = flags::startup_warnings(); !warnings.empty()) {
    app->emit("startup_warnings", json{{"warnings", std::move(warnings)}});
  }
  // A first start's vault is made now, off the road to readiness.
  spawn_detached(so.executor, d::finish_vault_making(app, state->vault));

  // 30. The watchdog over the Executor.
  openclaw::WatchdogHandles wd;
  wd.clock = so.clock;
  wd.check = openclaw::ping_check(state->openclaw);
  wd.restarter = std::make_shared<openclaw::GatewayRestart>(state->gateway);
  wd.restart_in_progress = state->restarting;
  wd.restart_notifier = state->gateway->restarted;
  wd.events = app;
  wd.process_ended = executor_ended;
  wd.settings = options.watchdog;
  wd.stop = state->watchdog_stop;
  spawn_detached(ex, openclaw::run_gateway_watchdog(std::move(wd)));

  // 31. The hung-task supervisor.
  agent::SupervisorHandles sup{state->runner, {state->db, queue_runs, queue_run_texts, app, state->queue}, so.clock,
                               state->watchdog_stop};
  spawn_detached(ex, agent::run_task_supervisor(std::move(sup)));

  log->info("[Setup] Asynchronous initialization complete.");
}

}  // namespace kelo
