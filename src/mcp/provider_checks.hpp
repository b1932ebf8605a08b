#pragma once
// Two views of every catalogue provider: the health summary (how far each is
// from being usable by the agent, from the catalogue, the stored connections
// and the registered tools alone) and the live test (each connection tried
// end to end over the network, one provider after another).
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "models/connection.hpp"
#include "models/providers.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kelo {
class EventSink;
}

namespace kelo::mcp {

struct ToolGateway;

// "oauth2", "api_key", "bot_token", "internal_token", "none".
std::string_view auth_type_label(models::AuthType type);

// The length of `result.tools` in a JSON-RPC reply; 0 for anything else.
std::size_t listed_tool_count(std::string_view body);

// "token_expired" 0 … "healthy" 5, anything else 6.
int provider_health_rank(std::string_view health);
// By health rank, then `provider_id` in byte order.
bool compare_by_health_then_provider(const nlohmann::json& a, const nlohmann::json& b);
// "fail" 0, "skip" 1, "pass" 2, anything else 3.
int live_status_rank(std::string_view status);
// By status rank, then `provider_id` in byte order.
bool compare_by_status_then_provider(const nlohmann::json& a, const nlohmann::json& b);

// {providers, summary} over the given catalogue, connections and registered
// tool names at `now`.
nlohmann::json health_summary(const std::vector<models::ProviderConfig>& providers,
                              std::vector<models::UserConnection> connections,
                              const std::vector<std::string>& tool_names, const models::UtcTime& now);
// The same, read afresh from the gateway; fails only when the vault can't be read.
Task<Result<nlohmann::json>> mcp_health_summary(const ToolGateway& gateway);

// {results, summary}: one check per catalogue entry, with `mcp_test_progress`
// emitted to `app` (when given) before each.
Task<Result<nlohmann::json>> run_mcp_live_test(const ToolGateway& gateway, EventSink* app);

}  // namespace kelo::mcp
