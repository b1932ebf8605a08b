#include "app/app_state.hpp"

#include "agent/dependency_gate.hpp"
#include "agent/runner.hpp"
#include "agent/task_control.hpp"
#include "clawhub/catalog.hpp"
#include "cloud/mobile_relay.hpp"
#include "agent/browser_watcher.hpp"
#include "core/atomic_file.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/state_registry.hpp"
#include "agent/tool_dispatch.hpp"
#include "vault/unlock_requests.hpp"
#include "desktop/relay.hpp"
#include "llm/gateway_restart.hpp"
#include "llm/settings_file.hpp"
#include "mcp/provider_catalog_data.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/provider_tools.hpp"
#include "agent/runner_resumer.hpp"
#include "mcp/oauth_flow.hpp"
#include "mcp/oauth_redirect_listener.hpp"
#include "mcp/token_refresh.hpp"
#include "mcp/token_vault.hpp"
#include "openclaw/client.hpp"
#include "openclaw/process.hpp"
#include "openclaw/restart.hpp"
#include "openclaw/state_files.hpp"
#include "platform/data_protection.hpp"
#include "platform/event_sink.hpp"
#include "platform/link_opener.hpp"
#include "platform/resources.hpp"
#include "platform/x11_desktop.hpp"
#include "queue/task_queue.hpp"
#include "safety/firewall.hpp"
#include "safety/firewall_gate.hpp"
#include "safety/browser_guard.hpp"
#include "agent/browser_judge.hpp"
#include "safety/firewall_log.hpp"
#include "safety/guardian.hpp"
#include "safety/lease.hpp"
#include "safety/policy.hpp"
#include "safety/safety_state.hpp"
#include "safety/sentinel.hpp"
#include "scheduler/scheduler.hpp"
#include "webhooks/webhooks.hpp"
#include "workflows/workflows.hpp"
#include "clawhub/client.hpp"
#include "skills/marketplace.hpp"
#include "skills/registry.hpp"
#include "snaptrade/client.hpp"
#include "storage/database.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kelo {

namespace app_state_detail {

// The judge's client on threads of its own: a planner or judge call may wait
// 45 s for its model, and three tasks may be planned at once; on the shared
// blocking pool they would hold the threads the database and the vault need,
// and one task's planning would wait for another's. The run time keeps the
// threads and stops them with its own, so a call still on them at the stop
// never resumes on a run time that is gone.
std::shared_ptr<http::HttpClient> judge_client(const asio::any_io_executor& ex) {
  return std::make_shared<http::HttpClient>(side_pool(ex, "judge", agent::kMaxConcurrentTasks + 1));
}

std::shared_ptr<http::HttpClient> skill_hub_client(asio::thread_pool& pool) {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  o.user_agent = "Kelo/1.0";
  return std::make_shared<http::HttpClient>(pool, o);
}

std::shared_ptr<skills::MarketplaceCell> marketplace(std::shared_ptr<http::HttpClient> transport,
                                                     std::shared_ptr<cloud::CloudCell> session,
                                                     const StateOptions& options, std::shared_ptr<EventSink> app) {
  auto m = std::make_shared<skills::MarketplaceCell>();
  m->hub = std::make_shared<clawhub::HubClient>(std::move(transport), options.skill_hub_url, options.clock);
  m->cloud = std::move(session);
  m->app = std::move(app);
  m->clock = options.clock;
  m->blocking = options.blocking;
  m->app_home = options.app_home;
  m->skills_dir = options.user_home / ".openclaw" / "skills";
  std::error_code ec;
  m->temp_dir = options.temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : options.temp_dir;
  if (m->temp_dir.empty()) m->temp_dir = "/tmp";
  if (auto resources = platform::resource_dir()) m->bundled_catalog = *resources / "bundled-skills.json";
  return m;
}

// The agent runner's skill suggestions draw from the curated catalogue.
class CuratedSkills final : public agent::CuratedCatalogue {
 public:
  std::vector<models::CuratedEntry> entries() const override { return clawhub::curated_entries(); }
};

// Where the agent's requests' firewall verdicts go: the task database's log.
safety::FirewallDecisionSink decision_log(const AppState& s, const StateOptions& options) {
  return safety::record_decisions(s.db, options.executor);
}

// The handles provider tool registration and the built-in tool sets share.
std::shared_ptr<mcp::ToolGateway> tool_gateway(const AppState& s, const StateOptions& options) {
  auto context = std::make_shared<mcp::ToolSetContext>();
  context->addresses = options.tool_services;
  context->clock = options.clock;
  // The tools' requests are made for the agent: the user's domain firewall
  // is asked before each. The token refresh is Kelo's own.
  http::ClientOptions for_agent;
  for_agent.gate = safety::agent_request_gate(options.app_home, decision_log(s, options));
  context->gmail_http = std::make_shared<http::HttpClient>(*options.blocking, for_agent);
  context->plaid_http = std::make_shared<http::HttpClient>(*options.blocking, for_agent);
  context->mcp_http = std::make_shared<http::HttpClient>(*options.blocking, for_agent);
  context->token_http = std::make_shared<http::HttpClient>(*options.blocking);
  context->compiled_catalogue = mcp::embedded_provider_catalog();
  context->provider_file = s.providers->user_file();
  context->blocking = options.blocking;
  context->icon_origin = options.cloud.icon_origin;
  // A server's request for a wider scope reaches the provider's next sign-in.
  context->wider_scope_requested = [flow = std::weak_ptr<mcp::OAuthFlow>(s.oauth)](const std::string& provider_id,
                                                                                  const std::string& scope) {
    if (auto f = flow.lock()) f->request_wider_scope(provider_id, scope);
  };
  context->refresh_remote_token = [refresher = s.token_refresher](std::string provider_id, std::string rejected) {
    return mcp::fresh_access_token(refresher, std::move(provider_id), std::move(rejected));
  };
  auto gw = std::make_shared<mcp::ToolGateway>();
  gw->providers = s.providers;
  gw->token_vault = s.token_vault;
  gw->vault = s.vault;
  gw->workers = s.workers;
  gw->skills = s.skills;
  gw->sentinel = s.sentinel;
  gw->context = std::move(context);
  return gw;
}

// The OAuth flow on the catalogue and the token vault, its redirect
// listener, and the refresh loop's handles (its event sink still empty).
void provider_authorization(AppState& s, const StateOptions& options) {
  mcp::OAuthSettings settings;
  settings.cloud_api_base = options.cloud.cloud_api_base;
  settings.listener_port = options.cloud.oauth_listener_port;
  // A sign-in's requests go where a provider's own calls may: the user's
  // domain firewall is asked before each, as it is for the tools' calls.
  settings.gate = safety::agent_request_gate(options.app_home, decision_log(s, options));
  s.oauth = std::make_shared<mcp::OAuthFlow>(s.providers, s.token_vault, options.clock, *options.blocking, settings);
  mcp::RedirectListenerOptions listening;
  listening.executor = options.executor;
  listening.clock = options.clock;
  listening.port = settings.listener_port;
  s.oauth_listener = std::make_shared<mcp::OAuthRedirectListener>(std::move(listening));
  s.oauth->set_redirect_listener(s.oauth_listener);
  s.token_refresher = mcp::new_token_refresher(s.providers, s.token_vault, options.clock, *options.blocking);
  s.token_refresher->gate = settings.gate;
}

std::shared_ptr<safety::SafetyState> safety_settings(const StateOptions& options) {
  auto s = std::make_shared<safety::SafetyState>();
  s->home = options.app_home;
  s->protection = options.protection;
  s->services = options.services;
  s->pool = options.blocking;
  s->user_home = options.user_home;
  const auto& m = options.services;
  s->always_allow = safety::hosts_of({m.anthropic, m.openai, m.groq, m.openrouter, m.gemini,
                                      options.cloud.cloud_api_base, options.cloud.cloud_relay_url});
  // A key change rewrites the gateways' own credential files.
  s->auth_writer = [](const std::map<std::string, std::string>& keys, const std::filesystem::path& state_dir) {
    return openclaw::write_agent_auth_profiles(keys, state_dir);
  };
  return s;
}

Task<bool> ask_workflow_consent(std::shared_ptr<EventSink> app, std::shared_ptr<ConsentWaiters> waiters,
                                std::shared_ptr<Semaphore> gate, std::shared_ptr<Clock> clock, json prompt) {
  if (!app) co_return false;
  co_await gate->acquire();
  bool timed_out = false;
  auto decision = co_await prompt_consent(*app, *waiters, *clock, std::move(prompt), timed_out);
  gate->release();
  co_return decision && decision->approved;
}

// Workflow steps run as queued tasks; an approval step asks through the
// window's consent prompt, one prompt at a time like a tool's.
std::shared_ptr<workflows::WorkflowService> workflow_service(const AppState& s, std::shared_ptr<EventSink> app,
                                                             std::shared_ptr<Clock> clock) {
  workflows::WorkflowHandles h{s.db, s.scheduler, s.webhooks, app, clock,
                               workflows::queue_step_runner(s.queue, clock), nullptr};
  h.ask_consent = [app, waiters = s.consent_waiters, gate = s.consent_gate, clock](json prompt) {
    return ask_workflow_consent(app, waiters, gate, clock, std::move(prompt));
  };
  return std::make_shared<workflows::WorkflowService>(std::move(h));
}

}  // namespace app_state_detail

Task<Result<Vault>> AppState::open_vault(const StateOptions& options) {
  // Key derivation takes a while: off the run time's threads.
  VaultOptions vo;
  vo.home = options.app_home;
  vo.iterations = options.vault_iterations;
  vo.protection = options.protection;
  auto open = [vo]() -> Result<Vault> {
    if (Status dirs = paths::ensure_data_dirs(vo.home); !dirs) return Error{dirs.error()};
    return open_vault_at_startup(vo);
  };
  co_return co_await run_blocking(*options.blocking, std::move(open));
}

namespace app_state_detail {

// Left in the data folder once its task database has been opened, so that a
// later start tells an emptied database from a first start.
constexpr const char* kStartedMark = ".kelo_started";

// Whether the data folder shows an earlier start: the vault's files, the
// model settings or the mark above. Read before this start writes any of
// them (the device identity is left out: it is made beside this).
bool used_before(const std::filesystem::path& home) {
  std::error_code ec;
  for (const char* name : {"vault.json", ".vault_passphrase", ".vault_check", ".vault_key", "llm_config.json", kStartedMark}) {
    if (std::filesystem::exists(std::filesystem::symlink_status(home / name, ec))) return true;
  }
  return false;
}

// Optional, so that the database and the vault open side by side.
Task<std::optional<Result<std::shared_ptr<storage::Database>>>> open_database(const StateOptions& options, bool used) {
  auto opened =
      co_await storage::Database::open_file(options.app_home / "kelo.db", *options.blocking, options.clock, used);
  if (opened) {
    auto mark = options.app_home / kStartedMark;
    co_await run_blocking(*options.blocking, [&mark] {
      std::error_code ec;
      if (std::filesystem::exists(mark, ec)) return;
      if (auto st = atomic_file::write_file(mark, "", atomic_file::Mode::Secret); !st) {
        log::get("kelo_lib")->warn("[Setup] The start mark {} was not written: {}", paths::display(mark), st.error());
      }
    });
  }
  co_return opened;
}

Task<std::optional<Result<Vault>>> open_vault_unless_given(const StateOptions& options,
                                                           std::optional<Result<Vault>> given) {
  if (given) co_return std::move(given);
  co_return co_await AppState::open_vault(options);
}

}  // namespace app_state_detail

Task<Result<std::shared_ptr<AppState>>> AppState::prepare(const StateOptions& options, std::shared_ptr<EventSink> app,
                                                         std::optional<Result<Vault>> opened_vault) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace d = app_state_detail;
  auto& pool = *options.blocking;
  auto s = std::make_shared<AppState>();

  const auto& home = options.app_home;
  Status dirs = co_await run_blocking(pool, [&home] { return paths::ensure_data_dirs(home); });
  if (!dirs) co_return Error{dirs.error()};
  s->data_dir = home;
  const bool used = co_await run_blocking(pool, [&home] { return d::used_before(home); });

  // The database's migrations and the vault's key derivation (when it has
  // one to do) run side by side; the database's error is told first.
  auto both = d::open_database(options, used) && d::open_vault_unless_given(options, std::move(opened_vault));
  auto opened = co_await on_one_strand(std::move(both));
  auto& database = *std::get<0>(opened);
  auto& vault = *std::get<1>(opened);
  if (!database) co_return Error{database.error()};
  s->db = std::move(*database);
  s->queue = std::make_shared<queue::TaskQueueCell>(s->db);
  s->scheduler = std::make_shared<scheduler::SchedulerCell>(s->db, options.clock);

  if (!vault) co_return Error{vault.error()};
  s->vault = std::make_shared<VaultCell>(std::move(*vault));
  s->desktop = std::make_shared<desktop::DesktopCell>(desktop::DesktopRelay::create(platform::x11_desktop_opener(options.clock)), options.clock);
  s->skills = std::make_shared<skills::SkillRegistryCell>();
  s->skills->registry = skills::build_skill_registry(s->desktop, s->vault);

  // A settings file that can't be read leaves its guard closed, never open
  // on defaults; start-up says which file once.
  auto read_policy = co_await run_blocking(pool, [&home] { return safety::read_permissions_config(home); });
  auto read_firewall = co_await run_blocking(pool, [&home] { return safety::read_firewall_config(home); });
  for (const auto& [error, file] : {std::pair{read_policy ? std::string() : read_policy.error(), home / "permissions.json"},
                                    std::pair{read_firewall ? std::string() : read_firewall.error(),
                                              safety::firewall_path(home)}}) {
    if (error.empty()) continue;
    log::get("kelo_lib")->warn("[Setup] {}: {} stays closed until it is fixed or reset", error,
                                      paths::display(file));
  }
  auto policy = read_policy ? std::move(*read_policy) : safety::closed_permissions_config();
  s->sentinel = std::make_shared<safety::SentinelCell>(safety::Sentinel(std::move(policy), options.clock));
  s->leases = std::make_shared<safety::LeaseCell>(options.clock);
  auto protection = options.protection;
  auto judge_config = co_await run_blocking(pool, [&home, &protection] { return llm::load_llm_config(home, *protection); });
  s->judge = std::make_shared<safety::GuardianCell>(safety::Guardian(
      std::move(judge_config), app_state_detail::judge_client(options.executor), options.services, options.clock));

  s->token_vault = new_token_vault(s->vault);
  s->providers = mcp::ProviderRegistry::for_home(home);
  auto load_catalogue = [providers = s->providers] { providers->load(); };
  co_await run_blocking(pool, std::move(load_catalogue));
  s->workers = std::make_shared<mcp::WorkerManager>();
  d::provider_authorization(*s, options);
  s->tool_gateway = d::tool_gateway(*s, options);
  s->cloud = options.cloud_session;
  if (!s->cloud) {
    // The kept session's files are read, and rewritten where they move on.
    auto restore = [&home, &options, &pool] {
      return cloud::make_cloud_cell({home, options.protection}, options.cloud, pool);
    };
    s->cloud = co_await run_blocking(pool, std::move(restore));
    s->cloud->clock = options.clock;
  }
  s->mobile_relay_task = s->cloud->relay;
  s->http = d::skill_hub_client(pool);
  s->marketplace = d::marketplace(s->http, s->cloud, options, app);
  s->safety = d::safety_settings(options);
  // The browser guard's rules are in memory before any request asks.
  s->safety->firewall_rules = std::make_shared<safety::FirewallRules>(home);
  co_await run_blocking(pool, [rules = s->safety->firewall_rules.get()] { rules->reload(); });
  s->teller = std::make_shared<teller::TellerEnv>();
  s->teller->settings = options.teller;
  s->teller->blocking = options.blocking;
  s->teller->clock = options.clock;
  s->teller->agent_gate = safety::agent_request_gate(home, d::decision_log(*s, options));

  s->consent_waiters = std::make_shared<ConsentWaiters>();
  s->consent_waiters->limit = options.consent_limit;
  s->consent_gate = std::make_shared<Semaphore>(1, 1);
  s->unlock_requests = std::make_shared<VaultUnlockRequests>();
  s->webhooks = std::make_shared<webhooks::WebhookService>(
      webhooks::WebhookHandles{s->db, s->vault, s->judge, s->queue, app, options.clock, nullptr});
  s->workflows = d::workflow_service(*s, app, options.clock);
  s->webhooks->handles().run_workflow = workflows::webhook_starter(s->workflows);
  if (auto st = co_await s->workflows->recover_interrupted(); !st) co_return Error{st.error()};

  s->tool_address_gate = safety::agent_request_gate(home, d::decision_log(*s, options));
  s->record_audit = [db = s->db](std::string task_id, std::string action, std::string details) -> Task<void> {
    auto st = co_await db->record_audit(std::move(task_id), std::move(action), std::move(details));
    if (!st) log::get("kelo_lib::app")->warn("A task's audit line was not kept: {}", st.error());
  };

  s->snaptrade = std::make_shared<snaptrade::Services>();
  s->snaptrade->settings = options.snaptrade;
  s->snaptrade->pool = &pool;
  s->snaptrade->clock = options.clock;
  s->snaptrade->agent_gate = safety::agent_request_gate(home, d::decision_log(*s, options));
  s->snaptrade->consent_waiters = s->consent_waiters;
  s->snaptrade->consent_gate = s->consent_gate;
  s->snaptrade->consent_timeout = options.consent_limit;
  s->snaptrade->app = app;
  s->snaptrade->task_context = order_task_context(s->sentinel);
  s->snaptrade->opener = options.link_opener ? options.link_opener : system_link_opener();
  co_return s;
}

void AppState::attach_gateways(const StateOptions& options, std::shared_ptr<openclaw::OpenClawClient> orchestrator_client,
                               std::shared_ptr<openclaw::ProcessCell> orchestrator_cell,
                               std::shared_ptr<openclaw::OpenClawClient> executor,
                               std::shared_ptr<openclaw::ProcessCell> executor_cell, std::shared_ptr<EventSink> app) {
  agent::RunnerHandles rh;
  rh.executor = executor;
  rh.database = db;
  rh.sentinel = sentinel;
  rh.guardian = judge;
  rh.leases = leases;
  rh.registry = skills;
  rh.vault = vault;
  rh.clock = options.clock;
  rh.tool_calls = std::make_shared<const ToolCallGuards>(ToolCallGuards{
      leases, sentinel, skills, app, consent_waiters, consent_gate, options.clock, vault, unlock_requests,
      address_gate_on(*options.blocking, tool_address_gate), record_audit});
  runner = std::make_shared<agent::RunnerCell>(std::move(rh));
  {
    // Skill suggestions come from the curated catalogue; nothing else of
    // planning's services is filled here.
    auto planning = std::make_shared<agent::PlanningServices>();
    planning->curated = std::make_shared<app_state_detail::CuratedSkills>();
    planning->app_home = options.app_home;
    runner->runner.set_planning_services(std::move(planning));
  }

  openclaw = executor;
  openclaw_node = executor;  // until the node connects
  executor_process = executor_cell;
  orchestrator = orchestrator_client;
  orchestrator_process = orchestrator_cell;

  auto gw = std::make_shared<openclaw::GatewayHandles>();
  gw->executor = executor_process;
  gw->operator_client = executor;
  gw->orchestrator = orchestrator_process;
  gw->orchestrator_client = orchestrator;
  gw->registry = skills;
  gw->settings = safety;
  gateway = gw;
  restarting = gw->restarting;
  config_restart = std::make_shared<llm::ConfigRestart>(options.executor, options.clock,
                                                        std::make_shared<openclaw::GatewayRestart>(gw), app, restarting);
  // A restart that a connection asks for waits while a run is on the gateway.
  config_restart->set_busy_probe([weak = std::weak_ptr<agent::RunnerCell>(runner)] {
    auto cell = weak.lock();
    return cell && cell->runner.gateway_run().has_value();
  });
}

Task<Result<std::shared_ptr<AppState>>> AppState::create(const StateOptions& options,
                                                        std::shared_ptr<openclaw::OpenClawClient> orchestrator,
                                                        std::shared_ptr<openclaw::ProcessCell> orchestrator_process,
                                                        std::shared_ptr<openclaw::OpenClawClient> executor,
                                                        std::shared_ptr<openclaw::ProcessCell> executor_process,
                                                        std::shared_ptr<EventSink> app,
                                                        std::optional<Result<Vault>> opened_vault) {
  auto prepared = co_await prepare(options, app, std::move(opened_vault));
  if (!prepared) co_return prepared;
  (*prepared)->attach_gateways(options, std::move(orchestrator), std::move(orchestrator_process), std::move(executor),
                               std::move(executor_process), std::move(app));
  co_return prepared;
}

void AppState::stop_background_tasks() const {
  watchdog_stop->store(true);
  for (const auto& client : {openclaw, orchestrator, openclaw_node}) {
    if (!client) continue;
    client->close_events();
    client->close_invoke_requests();
  }
  stop_browser_watcher();
  if (browser_guard) browser_guard->stop();
  if (browser_judge) browser_judge->stop();
  if (mobile_relay_task) {
    if (auto guard = mobile_relay_task->mutex.try_lock()) cloud::stop_mobile_relay(*mobile_relay_task);
  }
}

void AppState::release_gateways() const {
  for (const auto& cell : {executor_process, orchestrator_process}) {
    if (cell) cell->process.reset();
  }
}

void AppState::close_storage() const {
  if (vault) {
    vault->finish_work();
    // A first start stopped before its vault's making began makes it now:
    // nothing else runs on the vault any more.
    if (auto made = vault->vault().finish_making(); !made) {
      log::get("kelo_lib")->error("[Setup] Failed to make the vault: {}", made.error());
    }
  }
  if (db) db->close();
}

void AppState::manage(StateRegistry& states, const std::shared_ptr<AppState>& self) const {
  states.manage<AppState>(self);
  states.manage<cloud::CloudCell>(cloud);
  states.manage<VaultCell>(vault);
  states.manage<storage::Database>(db);
  states.manage<queue::TaskQueueCell>(queue);
  states.manage<scheduler::SchedulerCell>(scheduler);
  states.manage<agent::RunnerCell>(runner);
  states.manage<skills::SkillRegistryCell>(skills);
  states.manage<skills::MarketplaceCell>(marketplace);
  states.manage<desktop::DesktopCell>(desktop);
  states.manage<safety::SentinelCell>(sentinel);
  states.manage<safety::GuardianCell>(judge);
  states.manage<safety::LeaseCell>(leases);
  states.manage<ConsentWaiters>(consent_waiters);
  states.manage<VaultUnlockRequests>(unlock_requests);
  states.manage<webhooks::WebhookService>(webhooks);
  states.manage<workflows::WorkflowService>(workflows);
  states.manage<openclaw::GatewayHandles>(gateway);
  states.manage<llm::ConfigRestart>(config_restart);
  states.manage<safety::SafetyState>(safety);
  states.manage<TokenVault>(token_vault);
  states.manage<mcp::ProviderRegistry>(providers);
  states.manage<snaptrade::Services>(snaptrade);
  states.manage<mcp::WorkerManager>(workers);
  states.manage<mcp::ToolGateway>(tool_gateway);
  states.manage<mcp::TaskResumer>(agent::runner_resumer(runner));
  states.manage<mcp::OAuthFlow>(oauth);
  states.manage<mcp::TokenRefresher>(token_refresher);
  states.manage<teller::TellerEnv>(teller);
}

namespace {

// A coroutine of its own, so that the sentinel it reads lives in its frame.
Task<snaptrade::OrderTaskContext> read_order_task_context(std::shared_ptr<safety::SentinelCell> sentinel,
                                                          std::string task_id) {
  snaptrade::OrderTaskContext out;
  auto guard = co_await sentinel->mutex.lock();
  const auto& overrides = sentinel->sentinel.policy().pii_overrides;
  if (const auto* intent = sentinel->sentinel.intent(task_id)) {
    out.instruction = safety::redact_for_model(intent->instruction, overrides);
    for (const auto& step : intent->steps) {
      if (step.tool != "snaptrade.execute_pending_order") continue;
      out.step = safety::redact_for_model(step.description, overrides);
      break;
    }
  }
  co_return out;
}

}  // namespace

std::function<Task<snaptrade::OrderTaskContext>(std::string task_id)> order_task_context(
    std::shared_ptr<safety::SentinelCell> sentinel) {
  return [sentinel = std::move(sentinel)](std::string task_id) {
    return read_order_task_context(sentinel, std::move(task_id));
  };
}

}  // namespace kelo
