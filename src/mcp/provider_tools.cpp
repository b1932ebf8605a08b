#include "mcp/provider_tools.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "mcp/gmail_tools.hpp"
#include "mcp/plaid_tools.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/token_vault.hpp"
#include "mcp/tools_list.hpp"
#include "models/providers.hpp"

#include <fmt/format.h>

namespace kelo::mcp {

namespace provider_tools_detail {

std::shared_ptr<spdlog::logger> gateway_log() { return log::get("kelo_lib::mcp::gateway"); }

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

bool is_builtin_provider(const std::string& id) { return id == "google-workspace" || id == "gmail" || id == "plaid"; }

}  // namespace provider_tools_detail

namespace ptd = provider_tools_detail;

Result<std::string> token_text(const std::vector<std::uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (!text::is_valid_utf8(text)) return Error{"invalid utf-8 sequence"};
  return text;
}

Task<void> WorkerManager::record_provider(std::string provider_id, std::string refresh_token) {
  auto guard = co_await mutex_.lock();
  providers_.insert_or_assign(std::move(provider_id), std::move(refresh_token));
}

Task<std::vector<models::McpTool>> WorkerManager::discover_tools(const models::ProviderConfig&, const std::string&) {
  co_return std::vector<models::McpTool>{};
}

Task<std::map<std::string, std::string>> WorkerManager::recorded() {
  auto guard = co_await mutex_.lock();
  co_return providers_;
}

Task<Status> register_provider_tools(std::string provider_id, const ToolGateway& gateway) {
  auto log = ptd::gateway_log();
  log->info("[MCP] register_provider_tools called for {}", provider_id);
  auto entry = gateway.providers->get(provider_id);
  if (!entry) {
    log->error("[MCP] Provider not found in registry: {}", provider_id);
    co_return Error{"Provider not found: " + provider_id};
  }
  log->info("[MCP] Provider config: transport={}, npm={}, mcp_url={}",
            entry->transport == models::Transport::Stdio ? "Stdio" : "RemoteHttp", ptd::debug_optional(entry->npm_package),
            ptd::debug_optional(entry->mcp_url));

  auto stored = co_await gateway.token_vault->get_connection(provider_id);
  if (!stored) co_return Error{stored.error()};
  if (!stored->has_value()) {
    log->error("[MCP] No connection in vault for {}", provider_id);
    co_return Error{"Not connected: " + provider_id};
  }
  const auto& connection = **stored;
  auto access = token_text(connection.access_token_bytes);
  if (!access) co_return Error{access.error()};
  log->info("[MCP] Access token found for {}", provider_id);

  if (connection.access_refresh_bytes) {
    if (auto refresh = token_text(*connection.access_refresh_bytes)) {
      co_await gateway.workers->record_provider(provider_id, *refresh);
      if (entry->provider_id != provider_id) co_await gateway.workers->record_provider(entry->provider_id, *refresh);
    }
  }

  log->info("[MCP] Discovery for {}", provider_id);
  auto tools = co_await gateway.workers->discover_tools(*entry, *access);
  if (tools.empty()) {
    if (ptd::is_builtin_provider(provider_id)) {
      log->info("[MCP] MCP returned empty tool list for builtin provider {}, using REST fallback", provider_id);
      co_await register_builtin_rest_tools(provider_id, gateway);
    } else {
      log->warn("[MCP] MCP returned empty tool list for {}", provider_id);
    }
  }
  co_return ok();
}

Task<void> register_builtin_rest_tools(const std::string& provider_id, const ToolGateway& gateway) {
  if (provider_id == "google-workspace" || provider_id == "gmail") {
    co_await register_gmail_tools(gateway.skills, gateway.token_vault, gateway.context);
  } else if (provider_id == "plaid") {
    co_await register_plaid_tools(gateway.token_vault, gateway.skills, gateway.vault, gateway.context);
  }
}

Task<Status> register_active_connections(const ToolGateway& gateway) {
  auto log = ptd::gateway_log();
  auto listed = co_await gateway.token_vault->list_connections();
  if (!listed) co_return Error{listed.error()};
  const auto& connections = *listed;
  log->info("[MCP] Initializing {} active connection(s)", connections.size());
  for (const auto& c : connections) log->info("[MCP]   - {} (active={})", c.provider_id, c.is_active);
  for (const auto& c : connections) {
    if (!c.is_active) continue;
    if (!gateway.providers->get(c.provider_id)) {
      log->debug("[MCP] Skipping non-MCP connection '{}' (not an MCP provider)", c.provider_id);
      continue;
    }
    log->info("[MCP] Registering tools for active connection: {}", c.provider_id);
    auto registered = co_await register_provider_tools(c.provider_id, gateway);
    if (registered) {
      log->info("[MCP] Successfully registered tools for {}", c.provider_id);
    } else {
      log->error("[MCP] Failed to register tools for {}: {}", c.provider_id, registered.error());
    }
  }
  co_return ok();
}

Task<Status> ToolGateway::initialize() const {
  co_await register_tools_list(skills);
  co_return co_await register_active_connections(*this);
}

}  // namespace kelo::mcp
