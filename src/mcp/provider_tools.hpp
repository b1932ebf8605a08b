#pragma once
// Registering a connected provider's tools: those its own MCP server lists
// (a local server started from its approved command, or its remote endpoint
// behind the connection's token), each under the provider's prefix, and the
// built-in mail ("google-workspace", "gmail") and Plaid ("plaid") tools where
// the server lists none.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "mcp/mcp_wire.hpp"
#include "mcp/tool_services.hpp"
#include "safety/sentinel.hpp"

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
struct UserConnection;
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
class McpSession;
struct ToolGateway;

// Refresh tokens of the registered providers, and the open MCP session of
// each provider whose server's tools are registered, with what it listed.
class WorkerManager {
 public:
  ~WorkerManager();
  Task<void> record_provider(std::string provider_id, std::string refresh_token);
  // What discovery found: the tools, or, when there is no server to ask (a
  // local one never added, a remote one out of reach from here), why.
  struct Discovery {
    std::vector<McpToolInfo> tools;
    std::string why_none;
  };
  // Opens a session with the provider's own MCP server and lists its tools;
  // the session is kept for the calls (replacing, and ending, an earlier one).
  // A server that fails to start, answer or list is an error.
  Task<Result<Discovery>> discover_tools(const std::string& provider_id,
                                                       const models::ProviderConfig& entry,
                                                       const models::UserConnection& connection,
                                                       const ToolGateway& gateway);
  // A copy, for tests and diagnostics.
  Task<std::map<std::string, std::string>> recorded();

  Task<std::shared_ptr<McpSession>> session(std::string provider_id);
  // The tools the provider's server listed when it was last discovered.
  Task<std::vector<McpToolInfo>> listed_tools(std::string provider_id);
  // Ends the provider's session (a local server's whole process group).
  Task<void> stop(std::string provider_id);

 private:
  Task<void> keep(std::string provider_id, std::shared_ptr<McpSession> session, std::vector<McpToolInfo> tools);

  AsyncMutex mutex_;
  std::map<std::string, std::string> providers_;
  std::map<std::string, std::shared_ptr<McpSession>> sessions_;
  std::map<std::string, std::vector<McpToolInfo>> tools_;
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
// stored under "gmail" is found for "gmail"). A server that can't be reached
// registers nothing and is no failure here.
Task<Status> register_provider_tools(std::string provider_id, const ToolGateway& gateway);
// The same, failing when the provider ends up with no tools at all, with why;
// answers how many tools its server listed.
Task<Result<std::size_t>> register_provider_tools_strict(std::string provider_id, const ToolGateway& gateway);
Task<void> register_builtin_rest_tools(const std::string& provider_id, const ToolGateway& gateway);
// Runs register_provider_tools for every active connection; one failure does
// not stop the others.
Task<Status> register_active_connections(const ToolGateway& gateway);

// What the sentinel takes a listed tool to be: reading only when the server
// marks it read-only and not destructive; reaching outside unless marked
// closed-world.
safety::ProviderToolKind provider_tool_kind(const McpToolInfo& tool);

// The token bytes as text, or the decoder's error.
Result<std::string> token_text(const std::vector<std::uint8_t>& bytes);

}  // namespace kelo::mcp
