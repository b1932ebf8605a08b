#pragma once
// What the connection commands do, apart from the OAuth road: the catalogue,
// registry and connection listings, the tool listing and the single tool
// test, the key and Plaid credentials, and disconnecting. Each works through
// the tool gateway's shared handles and takes each lock for one step only.
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo::models {
struct ProviderConfig;
}
namespace kelo {
class EventSink;
class TokenVault;
}  // namespace kelo

namespace kelo::mcp {

struct ToolGateway;
class ProviderRegistry;
class TaskResumer;

// Provider list entries, narrowed by display-name search and exact category.
Task<Result<nlohmann::json>> list_providers(const ToolGateway& gateway, std::optional<std::string> query,
                                            std::optional<std::string> category);
// The same over given entries and the ids of the stored connections.
nlohmann::json provider_list(const std::vector<models::ProviderConfig>& providers, const std::set<std::string>& stored,
                             const std::optional<std::string>& query, const std::optional<std::string>& category,
                             const std::string& icon_origin);
// One catalogue entry (aliases resolved), its client secret withheld.
Result<nlohmann::json> get_provider(const ProviderRegistry& providers, const std::string& provider_id);
// {entries, total}: the catalogue as addable tool servers, one page of it.
nlohmann::json list_registry(const ProviderRegistry& providers, const std::optional<std::string>& query,
                             bool exclude_official, std::optional<std::uint64_t> limit,
                             std::optional<std::uint64_t> offset);

// The stored connections as {servers}, as status entries, and as {connections}.
Task<Result<nlohmann::json>> list_servers(TokenVault& tokens);
Task<Result<nlohmann::json>> connection_status(TokenVault& tokens);
Task<Result<nlohmann::json>> connections_status(TokenVault& tokens);

// The registered tools of the active connections.
Task<Result<nlohmann::json>> list_connected_tools(const ToolGateway& gateway);
// Tries one tool outside any task; always {ok, result} or {error, ok}.
Task<nlohmann::json> test_tool(const ToolGateway& gateway, std::string tool_name, nlohmann::json args);

// Stores the connection, registers the provider's tools and resumes the tasks
// that waited for it, announcing each with `task_dependency_resolved`.
Task<Result<nlohmann::json>> save_api_key(const ToolGateway& gateway, EventSink* app, TaskResumer* resumer,
                                          std::string name, std::string api_key);
Task<Result<nlohmann::json>> save_plaid_credentials(const ToolGateway& gateway, EventSink* app, TaskResumer* resumer,
                                                    std::string client_id, std::string secret,
                                                    std::string environment);
// Deletes the stored connection, removes the provider's tools and stops its
// server (a local one's whole process group), forgetting a local command.
Task<Result<nlohmann::json>> disconnect_provider(const ToolGateway& gateway, std::string name);
// Connects a stored connection or an approved local server and registers its
// server's tools; a failure removes the connection again, and a local
// server's command with its keys. {success, tools}.
Task<Result<nlohmann::json>> connect_and_register(const ToolGateway& gateway, std::string name);
// {tools: [{name, description, is_destructive}]} of one provider.
Task<Result<nlohmann::json>> tools_detailed(const ToolGateway& gateway, std::string name);

}  // namespace kelo::mcp
