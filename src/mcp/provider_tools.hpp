#pragma once
// Registering a connected provider's tools. Only the built-in mail tools
// ("google-workspace", "gmail") and Plaid tools ("plaid") exist; discovery
// from a provider's own MCP server yields none, so every other provider,
// though connected, adds nothing.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "mcp/tool_services.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelo {
class TokenVault;
class VaultCell;
namespace models {
struct ProviderConfig;
struct McpTool;
}  // namespace models
namespace safety {
struct SentinelCell;
}
namespace skills {
struct SkillRegistryCell;
}
}  // namespace kelo

namespace kelo::mcp {

class ProviderRegistry;

// Refresh tokens of the registered providers; nothing reads them yet.
class WorkerManager {
 public:
  Task<void> record_provider(std::string provider_id, std::string refresh_token);
  // The tools a provider's own server offers: always none, at once.
  Task<std::vector<models::McpTool>> discover_tools(const models::ProviderConfig& entry, const std::string& access_token);
  // A copy, for tests and diagnostics.
  Task<std::map<std::string, std::string>> recorded();

 private:
  AsyncMutex mutex_;
  std::map<std::string, std::string> providers_;
};

struct ToolGateway {
  std::shared_ptr<ProviderRegistry> providers;
  std::shared_ptr<TokenVault> token_vault;
  // The credential vault itself: the Plaid tools keep linked items' access
  // tokens in it.
  std::shared_ptr<VaultCell> vault;
  std::shared_ptr<WorkerManager> workers;
  std::shared_ptr<skills::SkillRegistryCell> skills;
  std::shared_ptr<safety::SentinelCell> sentinel;
  std::shared_ptr<const ToolSetContext> context;

  // Start-up: `tools.list`, then the tools of every active stored connection.
  // Fails only when the connections can't be listed (a locked vault).
  Task<Status> initialize() const;
};

// The provider's tools, found by its id as the caller holds it (a connection
// stored under "gmail" is found for "gmail").
Task<Status> register_provider_tools(std::string provider_id, const ToolGateway& gateway);
Task<void> register_builtin_rest_tools(const std::string& provider_id, const ToolGateway& gateway);
// Runs register_provider_tools for every active connection; one failure does
// not stop the others.
Task<Status> register_active_connections(const ToolGateway& gateway);

// The token bytes as text, or the decoder's error.
Result<std::string> token_text(const std::vector<std::uint8_t>& bytes);

}  // namespace kelo::mcp
