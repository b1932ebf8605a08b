#pragma once
// The one gateway restart path: both instances are restarted side by side
// with fresh tokens, then the existing client objects are reconnected to them
// in place, so whatever holds a client elsewhere needs no new handle.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "llm/gateway_restarter.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo {
namespace safety {
struct SafetyState;
}
namespace skills {
struct SkillRegistryCell;
}
}  // namespace kelo

namespace kelo::openclaw {

class GatewayProcess;
class OpenClawClient;

// One gateway instance behind its own lock; a restart holds the lock while it
// replaces the child.
struct ProcessCell {
  explicit ProcessCell(std::unique_ptr<GatewayProcess> p);
  ~ProcessCell();
  AsyncMutex mutex;
  std::unique_ptr<GatewayProcess> process;
};

// The token of the gateway running in `cell` (its relay takes it too);
// empty while none runs.
Task<std::string> running_token(ProcessCell& cell);

// What one restart works on. The Orchestrator's two handles are both null when
// the program runs without it; the registry, when given, supplies the node's
// command list.
struct RestartTargets {
  std::shared_ptr<ProcessCell> executor;
  std::shared_ptr<OpenClawClient> operator_client;
  std::shared_ptr<OpenClawClient> node;
  std::shared_ptr<ProcessCell> orchestrator;
  std::shared_ptr<OpenClawClient> orchestrator_client;
  std::shared_ptr<skills::SkillRegistryCell> registry;
};

// Rewrites the gateways' credential files before they start again. Its own
// failures are only logged.
using CredentialRefresh = std::function<Task<void>()>;

// `refresh_auth_profiles_from_config` with the settings' folders, writer and
// protection, on their blocking pool. Nothing happens without a writer.
CredentialRefresh refresh_from_settings(std::shared_ptr<safety::SafetyState> settings);

// True when the Executor runs again and both of its clients completed their
// handshake; the Orchestrator's outcome is only logged. Never fails otherwise.
Task<bool> restart_openclaw_internal(RestartTargets targets, CredentialRefresh refresh = {});

// Start-up, once the tools are registered and before the node first
// connects: the Executor lets through only the node commands it was started
// with (the tools register after it starts; a first start takes the list its
// openclaw.json kept from the last run), so when those differ from `names` it
// starts again with them and its operator client is reconnected. Nothing
// runs on it yet. Nothing happens when the two agree.
Task<Status> start_with_node_commands(ProcessCell& executor, OpenClawClient& operator_client,
                                      std::vector<std::string> names);

// The gateway handles the restart and health commands take as managed state.
// Start-up builds one once the Executor's operator client is connected; the
// node client is put in when the node has connected (until then the restart
// reconnects no node), and is read afresh by every restart.
struct GatewayHandles {
  std::shared_ptr<ProcessCell> executor;
  std::shared_ptr<OpenClawClient> operator_client;
  std::shared_ptr<ProcessCell> orchestrator;                 // null without the Orchestrator
  std::shared_ptr<OpenClawClient> orchestrator_client;       // null without the Orchestrator
  std::shared_ptr<skills::SkillRegistryCell> registry;
  std::shared_ptr<safety::SafetyState> settings;             // for the credential refresh; null: none
  // Set by the watchdog and the delayed restart around their calls; the
  // restart command leaves it alone.
  std::shared_ptr<std::atomic<bool>> restarting = std::make_shared<std::atomic<bool>>(false);
  // Orders restarts asked for by the user among themselves (one permit, FIFO).
  std::shared_ptr<Semaphore> restart_semaphore = std::make_shared<Semaphore>(1);
  // Woken after every successful restart, whoever asked for it: a watchdog
  // parked in its crash loop watches again. Nobody waiting, nothing is kept.
  std::shared_ptr<EdgeSignal> restarted = std::make_shared<EdgeSignal>();
  // The runs on the Executor, taken as a restart begins, and what ends them
  // once it is over: they went with the old process, whose end frames will
  // never come. Start-up sets both before any restart can run; unset,
  // nothing is ended.
  std::function<std::vector<std::string>()> carried_runs;
  std::function<Task<void>(std::vector<std::string> run_ids)> end_carried_runs;

  std::shared_ptr<OpenClawClient> node() const;
  void set_node(std::shared_ptr<OpenClawClient> node);

  RestartTargets targets() const;

 private:
  mutable std::mutex node_m_;
  std::shared_ptr<OpenClawClient> node_;
};

// Every restart of the application's gateways, whoever asks for it (the
// restart command, the watchdog, the delayed restart): the routine, then the
// runs the old Executor carried ended, whatever the answer, then on success a
// parked watchdog woken.
Task<bool> restart_gateways(GatewayHandles& handles);

// The restart routine over the application's gateway handles, for the
// watchdog and the delayed restart.
class GatewayRestart final : public llm::GatewayRestarter {
 public:
  explicit GatewayRestart(std::shared_ptr<GatewayHandles> handles) : handles_(std::move(handles)) {}
  Task<bool> restart_openclaw_internal() override;

 private:
  std::shared_ptr<GatewayHandles> handles_;
};

}  // namespace kelo::openclaw
