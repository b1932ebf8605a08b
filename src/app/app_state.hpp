#pragma once
// The application state: the one record of shared service handles that
// start-up builds once and keeps until the process ends. Commands receive
// its components as managed state; background tasks take clones of the
// handles they need. Each component guards itself with its own lock.
#include "cloud/cloud_state.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "llm/services.hpp"
#include "mcp/tool_services.hpp"
#include "teller/settings.hpp"
#include "snaptrade/settings.hpp"
#include "vault/store.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace kelo {
class DataProtection;
class EventSink;
class LinkOpener;
class StateRegistry;
class TokenVault;
namespace agent {
class BrowserJudge;
struct RunnerCell;
}
namespace http {
class HttpClient;
}
namespace llm {
class ConfigRestart;
}
namespace mcp {
class OAuthFlow;
class OAuthRedirectListener;
struct TokenRefresher;
class ProviderRegistry;
class WorkerManager;
struct ToolGateway;
}  // namespace mcp
namespace openclaw {
class OpenClawClient;
struct ProcessCell;
struct GatewayHandles;
}  // namespace openclaw
namespace safety {
class BrowserGuard;
struct SafetyState;
struct SentinelCell;
struct GuardianCell;
struct LeaseCell;
}  // namespace safety
namespace skills {
struct SkillRegistryCell;
struct MarketplaceCell;
}
namespace snaptrade {
struct Services;
struct OrderTaskContext;
}
namespace desktop {
struct DesktopCell;
}
namespace storage {
class Database;
}
namespace queue {
struct TaskQueueCell;
}
namespace scheduler {
struct SchedulerCell;
}
namespace webhooks {
class WebhookService;
}
namespace workflows {
class WorkflowService;
}
struct ConsentWaiters;
struct VaultUnlockRequests;
}  // namespace kelo

namespace kelo {

// Where the state's components find their files and services; the
// application's own, or a test's temporary folders and fakes.
struct StateOptions {
  std::shared_ptr<Clock> clock;
  asio::any_io_executor executor;
  asio::thread_pool* blocking = nullptr;
  std::filesystem::path app_home;   // the data folder
  std::filesystem::path user_home;  // the gateways' state folders lie below it
  std::shared_ptr<DataProtection> protection;
  llm::ModelServiceAddresses services;
  // Gmail, Google's token endpoint and Plaid, for the built-in tool sets.
  mcp::ToolServiceAddresses tool_services;
  unsigned vault_iterations = kVaultKdfIterations;
  // How long a consent prompt waits for the user (KELO_CONSENT_TIMEOUT_SECS).
  std::chrono::seconds consent_limit{120};
  // The bank API, the Connect script's host and the Connect listener's ports.
  teller::TellerSettings teller;
  // The brokerage service and the ports its portal returns to.
  snaptrade::Settings snaptrade;
  // Where links to outside pages open; the desktop's default handler when null.
  std::shared_ptr<LinkOpener> link_opener;
  // The skill hub's base address, without a trailing slash.
  std::string skill_hub_url = "https://clawhub.ai";
  // Where skill packages are downloaded to (its kelo_clawhub folder); the
  // system's temporary folder when empty.
  std::filesystem::path temp_dir;
  // The cloud service's addresses and bounds.
  cloud::CloudSettings cloud;
  // The cloud session restored by the setup step; made from the data folder
  // when not given.
  std::shared_ptr<cloud::CloudCell> cloud_session;
};

struct AppState {
  std::shared_ptr<VaultCell> vault;
  std::filesystem::path data_dir;
  std::shared_ptr<storage::Database> db;
  // The task queue and the cron scheduler, each on the one task database.
  std::shared_ptr<queue::TaskQueueCell> queue;
  std::shared_ptr<scheduler::SchedulerCell> scheduler;
  std::shared_ptr<agent::RunnerCell> runner;
  std::shared_ptr<skills::SkillRegistryCell> skills;
  // The one desktop controller behind its lock, shared with the desktop tools.
  std::shared_ptr<desktop::DesktopCell> desktop;
  // The Executor's operator client, its node client (the operator client
  // until the node has connected) and process; the Orchestrator pair is null
  // when it did not start.
  std::shared_ptr<openclaw::OpenClawClient> openclaw;
  std::shared_ptr<openclaw::OpenClawClient> openclaw_node;
  std::shared_ptr<openclaw::ProcessCell> executor_process;
  std::shared_ptr<openclaw::OpenClawClient> orchestrator;
  std::shared_ptr<openclaw::ProcessCell> orchestrator_process;
  std::shared_ptr<safety::SentinelCell> sentinel;
  std::shared_ptr<safety::GuardianCell> judge;
  std::shared_ptr<safety::LeaseCell> leases;
  std::shared_ptr<ConsentWaiters> consent_waiters;
  std::shared_ptr<Semaphore> consent_gate;
  // The firewall's rules on the addresses a provider's tool call names,
  // asked before the call is sent; its verdicts go to the Activity Log.
  http::HostGate tool_address_gate;
  // Keeps a line of a task's audit trail (a step the user did not let run).
  std::function<Task<void>(std::string task_id, std::string action, std::string details)> record_audit;
  // Tasks waiting for the user to unlock the vault.
  std::shared_ptr<VaultUnlockRequests> unlock_requests;
  // The restart handles (restart flag, the user's restart lock and the
  // signal of a successful restart among them) and the debounced restart
  // after a model change.
  std::shared_ptr<openclaw::GatewayHandles> gateway;
  std::shared_ptr<llm::ConfigRestart> config_restart;
  std::shared_ptr<std::atomic<bool>> restarting;
  // Ends the gateway watchdog at its next wake-up.
  std::shared_ptr<std::atomic<bool>> watchdog_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TokenVault> token_vault;
  // The provider catalogue, the refresh tokens of registered providers, and
  // the handles provider tool registration works with.
  std::shared_ptr<mcp::ProviderRegistry> providers;
  std::shared_ptr<mcp::WorkerManager> workers;
  std::shared_ptr<mcp::ToolGateway> tool_gateway;
  // Started provider authorizations, the listener their browser returns to,
  // and the refresh loop's handles.
  std::shared_ptr<mcp::OAuthFlow> oauth;
  std::shared_ptr<mcp::OAuthRedirectListener> oauth_listener;
  // The proxy the agent's browser reaches the web through (none when its
  // port could not be bound: then the browser never counts as attached).
  std::shared_ptr<safety::BrowserGuard> browser_guard;
  // What the Executor's plugin asks before each browser call.
  std::shared_ptr<agent::BrowserJudge> browser_judge;
  std::shared_ptr<mcp::TokenRefresher> token_refresher;
  // The skill hub's client: 30 s per request, user agent "Kelo/1.0".
  std::shared_ptr<http::HttpClient> http;
  // The marketplace: the hub client on that transport, the cloud
  // marketplace, the skills folder and the lock of the skill files.
  std::shared_ptr<skills::MarketplaceCell> marketplace;
  // Settings files, sealing and model service addresses for the model,
  // budget and firewall commands.
  std::shared_ptr<safety::SafetyState> safety;
  // The bank connection's addresses, limits, pool and clock.
  std::shared_ptr<teller::TellerEnv> teller;
  // The brokerage tools' and commands' address, clients' pool, clock,
  // consent prompt and link opener.
  std::shared_ptr<snaptrade::Services> snaptrade;
  // The cloud session (the same handle as the managed one) and the slot of
  // the running phone relay.
  std::shared_ptr<cloud::CloudCell> cloud;
  std::shared_ptr<cloud::RelaySlot> mobile_relay_task;
  // The stored webhooks and the deliveries the relay forwards to them.
  std::shared_ptr<webhooks::WebhookService> webhooks;
  // The stored workflows and their runs.
  std::shared_ptr<workflows::WorkflowService> workflows;

  // The data folders made and the vault opened with the machine passphrase,
  // on the blocking pool: the key derivation takes a while, so start-up runs
  // this beside the gateways' start. A folder that can't be made is the
  // error; `create` reports it first in its own words.
  static Task<Result<Vault>> open_vault(const StateOptions& options);

  // Builds every component that needs no gateway, opening (and migrating)
  // the database and unlocking the vault with the machine passphrase, side
  // by side, or taking the one `open_vault` gave (its error reported where
  // the vault's own would be). Start-up runs it beside the gateways' start;
  // nothing of it is reachable, and nothing runs, before `manage`.
  static Task<Result<std::shared_ptr<AppState>>> prepare(const StateOptions& options, std::shared_ptr<EventSink> app,
                                                        std::optional<Result<Vault>> opened_vault = std::nullopt);
  // The prepared state's gateway members: the clients and processes, the
  // agent runner on the Executor's operator client and the restart handles.
  // The Orchestrator's client and process are both given or both null.
  void attach_gateways(const StateOptions& options, std::shared_ptr<openclaw::OpenClawClient> orchestrator_client,
                       std::shared_ptr<openclaw::ProcessCell> orchestrator_cell,
                       std::shared_ptr<openclaw::OpenClawClient> executor,
                       std::shared_ptr<openclaw::ProcessCell> executor_cell, std::shared_ptr<EventSink> app);
  // `prepare`, then `attach_gateways`.
  static Task<Result<std::shared_ptr<AppState>>> create(const StateOptions& options,
                                                       std::shared_ptr<openclaw::OpenClawClient> orchestrator,
                                                       std::shared_ptr<openclaw::ProcessCell> orchestrator_process,
                                                       std::shared_ptr<openclaw::OpenClawClient> executor,
                                                       std::shared_ptr<openclaw::ProcessCell> executor_process,
                                                       std::shared_ptr<EventSink> app,
                                                       std::optional<Result<Vault>> opened_vault = std::nullopt);

  // Ends the background tasks that wait on the program's own channels (the
  // relay, the Orchestrator drain, the tool-call dispatcher, the browser
  // watcher); what waits on sockets and timers ends with the run time.
  void stop_background_tasks() const;
  // Ends both gateway instances with everything they started. Once the run
  // time has stopped: tasks may still hold the process handles.
  void release_gateways() const;
  // Waits for the vault's own thread to end its work (which outlives the
  // run time's threads) and finishes a first start's making of the vault,
  // then closes the task database after its last write, so that `kelo.db`
  // alone holds everything. Once the run time has stopped, before it is
  // destroyed.
  void close_storage() const;

  // Registers the state and each component by its type, so that commands
  // name only what they use.
  void manage(StateRegistry& states, const std::shared_ptr<AppState>& self) const;
};

// What the order confirmation says of the task that asks for it: the task's
// instruction and the description of its planned order step, taken from
// the sentinel's record of the task and redacted as its consent drafts are.
std::function<Task<snaptrade::OrderTaskContext>(std::string task_id)> order_task_context(
    std::shared_ptr<safety::SentinelCell> sentinel);

}  // namespace kelo
