#pragma once
// The dependency gate: what a plan's steps need that is not there yet (the
// browser extension, a provider connection), and the resumption of the tasks
// that waited for it. The services it asks are seams: the provider catalogue
// and the curated skill catalogue answer nothing until their areas fill them.
#include "core/runtime.hpp"
#include "models/skills.hpp"
#include "models/task.hpp"
#include "openclaw/browser_relay.hpp"
#include "safety/verdict.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {
class TokenVault;
namespace mcp {
class ProviderRegistry;
}
}  // namespace kelo

namespace kelo::agent {

class AgentRunner;
struct RunnerCell;

// One provider of the catalogue as the gate needs it.
struct ProviderEntry {
  std::string provider_id;
  std::string display_name;
};

// The provider catalogue, with its aliases: the entry for a provider key
// (the part of a tool name before its first "."), or nothing.
class ProviderLookup {
 public:
  virtual ~ProviderLookup() = default;
  virtual std::optional<ProviderEntry> get(std::string_view key) const = 0;
};

// The curated skills that suggestions are drawn from.
class CuratedCatalogue {
 public:
  virtual ~CuratedCatalogue() = default;
  virtual std::vector<models::CuratedEntry> entries() const = 0;
};

struct PlanningServices {
  // Null: no provider is catalogued, no skill is curated.
  std::shared_ptr<const ProviderLookup> providers;
  std::shared_ptr<const CuratedCatalogue> curated;
  // Null: every provider connection counts as missing.
  std::shared_ptr<TokenVault> connections;
  openclaw::BrowserRelaySettings relay;
  // Where the relay probe's request runs; a small pool of its own when null.
  asio::thread_pool* pool = nullptr;
  // The data folder, holding installed_skills.json.
  std::filesystem::path app_home;
};

// The tool gateway's provider catalogue (its entries and aliases) as the
// gate asks it.
std::shared_ptr<const ProviderLookup> catalogue_providers(std::shared_ptr<const mcp::ProviderRegistry> catalogue);

inline constexpr std::string_view kBrowserRelayId = "browser-relay";
inline constexpr std::string_view kBrowserRelayName = "Kelo Browser Relay";
inline constexpr std::string_view kBrowserResolution =
    "The Kelo Browser Relay extension is bundled with Kelo. In Chrome, go to chrome://extensions, enable Developer "
    "mode, click 'Load unpacked', and select the ~/.kelo/chrome-extension/ folder.";

// The tools of `steps` that nothing can supply, each once, in plan order:
// not registered, not the browser's, and of a provider key that no catalogue
// entry offers to connect ("filesystem.read", "shell.execute"). A task
// waiting for them would wait forever. Takes the registry's lock.
Task<std::vector<std::string>> unavailable_tools(AgentRunner& runner, std::vector<safety::PlanStep> steps);

// "Unknown tool 'a': …" naming every one of `tools`.
std::string unavailable_tools_error(const std::vector<std::string>& tools);

// The task ended before its run: `task_finished` with state FAILED and the
// error, and the runner lets the task go.
void fail_task(AgentRunner& runner, const std::string& task_id, const std::string& error);

// The resumption the runner's gate seam calls: the suspended tasks waiting
// for `dependency` are checked again; those with nothing missing continue.
// Answers the ids of the tasks whose execution started. The caller holds the
// runner's lock.
Task<std::vector<std::string>> resume_waiting_tasks(AgentRunner& runner, std::string dependency);

// What a connection's maker does once the connection is stored: under the
// runner's lock, resume the tasks waiting for `dependency` and hand their ids
// to `announce` before the lock is released.
using AnnounceResumed = std::function<void(const std::vector<std::string>& resumed)>;
Task<void> resume_and_announce(std::shared_ptr<RunnerCell> runner, std::string dependency,
                               AnnounceResumed announce);

}  // namespace kelo::agent
