#pragma once
// Bringing the back end up after the window exists: the two gateway
// instances, the application state, the start-up tools, the node connection
// and every background task, then readiness.
#include "app/app_state.hpp"
#include "core/paths.hpp"
#include "llm/services.hpp"
#include "openclaw/process.hpp"
#include "openclaw/watchdog.hpp"
#include "skills/registry.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace kelo {

class EventSink;
class StateRegistry;

struct BackendOptions {
  StateOptions state;
  openclaw::LaunchOptions launch;
  std::uint16_t executor_port = 18789;
  std::uint16_t orchestrator_port = 18790;
  std::chrono::seconds handshake_timeout{10};
  openclaw::WatchdogSettings watchdog;
  // Tools registered beside the start-up ones before the node connects, so
  // that the node announces them as well (tests bring their own this way).
  std::vector<skills::RegisteredTool> extra_tools;
  // A first start after an install (or a change of the runtime or the
  // package) starts one gateway alone and ends it, so that Node keeps its
  // compiled code for the pair that follows; the overlay says so meanwhile.
  bool warm_gateway_cache = true;

  // The application's own: the data folder, the user's home and
  // protection, the model services (public unless KELO_MODEL_URL names a
  // stand-in), the system clock.
  static BackendOptions standard(Runtime& runtime);
};

// The model services' base addresses: every one at KELO_MODEL_URL (less any
// trailing "/") when it is set and not empty, else the public ones.
llm::ModelServiceAddresses model_service_addresses(const paths::EnvLookup& env);

// The outside services' addresses a KELO_* variable of `env` names (the model
// services, the cloud service, the skill hub, the pages' logo, icon and sign-up
// links, the brokerage service, the bank API and its Connect host, and a
// stand-in bank's certificate authority, read from the file KELO_TELLER_CA_FILE
// names and taken only together with KELO_TELLER_API_URL); an unset or empty
// variable keeps the value.
void apply_service_overrides(StateOptions& state, const paths::EnvLookup& env);

// Runs once per process, started by the setup step and awaited by nobody.
// A required step that fails emits `startup_failed` {phase, reason} and ends
// the task; the window stays without an application state.
Task<void> initialize_backend(std::shared_ptr<EventSink> app, std::shared_ptr<StateRegistry> states,
                              std::filesystem::path package_dir, BackendOptions options);

// The gateway package folder: `openclaw.mjs` in the installed package, else
// the fallback folder, unchecked.
std::filesystem::path choose_gateway_package_dir(const std::filesystem::path& installed,
                                                 const std::filesystem::path& fallback);

}  // namespace kelo
