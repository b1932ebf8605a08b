/*
 * Turns a stored connection into tools the agent can call. Registration finds the catalogue entry
 * and the connection, opens an MCP session over HTTP or to a local process, lists its tools, and
 * stores session and list in the worker manager. The sentinel then learns what each tool may do
 * before the skill registry receives it. Later calls find the session again by provider id, so
 * registered tools hold no session themselves. The sentinel, the registry and the manager have
 * separate locks, taken one after another and not nested here.
 */
#include "mcp/provider_tools.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "mcp/gmail_tools.hpp"
#include "mcp/local_servers.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/oauth_discovery.hpp"
#include "mcp/plaid_tools.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/token_refresh.hpp"
#include "mcp/token_vault.hpp"
#include "mcp/tools_list.hpp"
#include "models/providers.hpp"
#include "safety/pii.hpp"
#include "safety/policy.hpp"
#include "safety/sentinel.hpp"
#include "skills/registry.hpp"
#include "vault/store.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace kelo::mcp {

namespace provider_tools_detail {

std::shared_ptr<spdlog::logger> gateway_log() { return log::get("kelo_lib::mcp::gateway"); }

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

// The ids for which REST tools stand in when discovery yields nothing. Keep this in step with
// `register_builtin_rest_tools`, which does nothing for an id it doesn't know.
bool is_builtin_provider(const std::string& id) { return id == "google-workspace" || id == "gmail" || id == "plaid"; }

Task<Result<std::size_t>> register_tools(std::string provider_id, const ToolGateway& gateway, bool strict);

}  // namespace provider_tools_detail

namespace ptd = provider_tools_detail;

safety::ProviderToolKind provider_tool_kind(const McpToolInfo& tool) {
  // The destructive mark outweighs the read-only one: a tool that carries both counts as not
  // read-only.
  return {tool.read_only && !tool.destructive, tool.open_world};
}

// Stored token bytes are used as text from here on, so they must be valid UTF-8; a lone 0xFF byte
// gives an error. The error names no part of the token. An empty vector passes and gives an empty
// text.
Result<std::string> token_text(const std::vector<std::uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (!text::is_valid_utf8(text)) return Error{"invalid utf-8 sequence"};
  return text;
}

Task<void> WorkerManager::record_provider(std::string provider_id, std::string refresh_token) {
  auto guard = co_await mutex_.lock();
  providers_.insert_or_assign(std::move(provider_id), std::move(refresh_token));
}

WorkerManager::~WorkerManager() {
  // A local server's process group ends with its session's transport; the
  // group's keeper ends it anyway when Kelo exits.
}

// Makes this session the provider's current one and closes the one it replaces. The exchange
// happens under the lock and the closing after it, so callers already get the new session and
// don't wait while the old one shuts down.
Task<void> WorkerManager::keep(std::string provider_id, std::shared_ptr<McpSession> session,
                               std::vector<McpToolInfo> tools) {
  std::shared_ptr<McpSession> earlier;
  {
    auto guard = co_await mutex_.lock();
    // A provider seen for the first time gets a null slot here, so the exchange yields null and
    // nothing is closed.
    auto& slot = sessions_[provider_id];
    earlier = std::exchange(slot, std::move(session));
    tools_[provider_id] = std::move(tools);
  }
  if (earlier) co_await earlier->close();
}

// The caller shares ownership, so the session object outlives its removal from the map by `keep`
// or `stop` while a call still uses it.
Task<std::shared_ptr<McpSession>> WorkerManager::session(std::string provider_id) {
  auto guard = co_await mutex_.lock();
  auto it = sessions_.find(provider_id);
  co_return it == sessions_.end() ? nullptr : it->second;
}

// An empty list can mean either that no session is kept or that the server listed no tools.
Task<std::vector<McpToolInfo>> WorkerManager::listed_tools(std::string provider_id) {
  auto guard = co_await mutex_.lock();
  auto it = tools_.find(provider_id);
  co_return it == tools_.end() ? std::vector<McpToolInfo>{} : it->second;
}

// Forgets the session and its tool list before closing, so no later lookup can pick up a session
// that is shutting down. An unknown id does nothing. The registry is not touched: tools registered
// earlier look up their session at call time and then find none.
Task<void> WorkerManager::stop(std::string provider_id) {
  std::shared_ptr<McpSession> session;
  {
    auto guard = co_await mutex_.lock();
    if (auto it = sessions_.find(provider_id); it != sessions_.end()) {
      session = std::move(it->second);
      sessions_.erase(it);
    }
    tools_.erase(provider_id);
  }
  if (session) co_await session->close();
}

namespace provider_tools_detail {

// What a remote provider's session tells the rest of Kelo: a request for a
// wider scope, and a rejected token to refresh.
HttpHooks remote_hooks(const ToolSetContext& context, const std::string& provider_id) {
  // A hook stays unset when the context has no callback for it. Each lambda holds its own copies
  // of the callback and the provider id, since the hooks live on in the transport after this
  // function's arguments are gone.
  HttpHooks hooks;
  if (context.wider_scope_requested) {
    hooks.wider_scope = [tell = context.wider_scope_requested, provider_id](const std::string& scope) {
      tell(provider_id, scope);
    };
  }
  if (context.refresh_remote_token) {
    hooks.refresh_bearer = [refresh = context.refresh_remote_token, provider_id](std::string rejected) {
      return refresh(provider_id, std::move(rejected));
    };
  }
  return hooks;
}

}  // namespace provider_tools_detail

// Opens a session and lists its tools. A setup that is simply absent, such as no endpoint or no
// local server, comes back as an empty `Discovery` with a reason, while a step that was tried and
// failed comes back as an error. A session whose listing succeeds is kept even if the list is
// empty.
Task<Result<WorkerManager::Discovery>> WorkerManager::discover_tools(const std::string& provider_id,
                                                                    const models::ProviderConfig& entry,
                                                                    const models::UserConnection& connection,
                                                                    const ToolGateway& gateway) {
  const auto& context = *gateway.context;
  std::shared_ptr<McpTransport> transport;
  if (entry.transport == models::Transport::RemoteHttp) {
    if (!entry.mcp_url) co_return Discovery{{}, "No MCP endpoint for " + provider_id};
    if (!context.mcp_http) co_return Discovery{{}, "Remote MCP servers are not reachable from here"};
    // Checked before any transport exists, so a token that doesn't belong with this endpoint is
    // never sent to it.
    if (auto problem = token_audience_problem(provider_id, connection, *entry.mcp_url)) {
      co_return Error{*problem};
    }
    auto access = token_text(connection.access_token_bytes);
    if (!access) co_return Error{access.error()};
    transport =
        http_transport(context.mcp_http, HttpEndpoint{*entry.mcp_url, *access}, ptd::remote_hooks(context, provider_id));
  } else {
    if (!gateway.vault) co_return Discovery{{}, "No local server added for " + provider_id};
    auto local = co_await get_local_server(*gateway.vault, provider_id);
    if (!local) co_return Error{local.error()};
    if (!*local) co_return Discovery{{}, "No local server added for " + provider_id};
    LaunchInputs inputs;
    inputs.entry = &entry;
    inputs.connection = &connection;
    // The home and path given by the context come first, and the process environment is asked when
    // they are empty. An unset or empty HOME ends as "/".
    inputs.home = context.local_server_home;
    if (inputs.home.empty()) {
      const char* home = std::getenv("HOME");
      inputs.home = home && *home ? home : "/";
    }
    inputs.path_list = context.local_server_path;
    if (inputs.path_list.empty()) {
      const char* path = std::getenv("PATH");
      inputs.path_list = path ? path : "/usr/bin:/bin";
    }
    for (const auto& m : entry.env_mappings) {
      // Just the mappings that draw on the vault are resolved here. The prefix is six characters
      // long, so "vault:acme" reads the key "acme". A key that is missing or not a text is left
      // out of `vault_values` without an error at this point.
      if (!m.source.starts_with("vault:")) continue;
      auto key = m.source.substr(6);
      auto guard = co_await gateway.vault->mutex.lock();
      if (auto v = gateway.vault->vault().get(key); v && v->has_value() && (*v)->is_string()) {
        inputs.vault_values[key] = (*v)->get<std::string>();
      }
    }
    auto launch = local_launch(provider_id, **local, inputs);
    if (!launch) co_return Error{launch.error()};
    launch->clock = context.clock;
    auto started = start_stdio_transport(co_await asio::this_coro::executor, std::move(*launch));
    if (!started) co_return Error{started.error()};
    transport = std::move(*started);
  }
  auto session = co_await McpSession::open(std::move(transport));
  if (!session) co_return Error{session.error()};
  auto tools = co_await (*session)->list_tools();
  if (!tools) {
    // The session has not been handed to `keep` yet, so nobody else could close it.
    co_await (*session)->close();
    co_return Error{tools.error()};
  }
  // The manager gets a copy of the list because the original is moved into the result on the next
  // line.
  co_await keep(provider_id, *session, *tools);
  co_return Discovery{std::move(*tools), {}};
}

Task<std::map<std::string, std::string>> WorkerManager::recorded() {
  auto guard = co_await mutex_.lock();
  co_return providers_;
}

Task<Status> register_provider_tools(std::string provider_id, const ToolGateway& gateway) {
  // The lenient form: finding no tools counts as success, so a server that is down doesn't fail
  // the caller. A missing catalogue entry, a missing connection or an unreadable token is still an
  // error.
  auto registered = co_await ptd::register_tools(std::move(provider_id), gateway, false);
  if (!registered) co_return Error{registered.error()};
  co_return ok();
}

Task<Result<std::size_t>> register_provider_tools_strict(std::string provider_id, const ToolGateway& gateway) {
  // The strict form: finding no tools is an error that carries the reason, except for the built-in
  // providers, which fall back to their REST tools.
  co_return co_await ptd::register_tools(std::move(provider_id), gateway, true);
}

namespace provider_tools_detail {

// The call's body owns copies of everything it uses: the registry may drop
// the tool while a call runs.
Task<Result<nlohmann::json>> call_server_tool(std::weak_ptr<WorkerManager> weak, std::weak_ptr<TokenVault> tokens,
                                              std::string provider_id, std::string name, nlohmann::json args) {
  // The manager may be gone by the time a tool is called, and the tool then answers as not
  // connected. Once locked, it stays alive until the call ends.
  auto workers = weak.lock();
  if (!workers) co_return Error{"Not connected: " + provider_id};
  // A connection whose sign-in ended sends its dead token nowhere.
  if (auto vault = tokens.lock()) {
    auto stored = co_await vault->get_connection(provider_id);
    if (stored && stored->has_value() && !(*stored)->is_active) {
      co_return Error{sign_in_ended(provider_id)};
    }
  }
  // Looked up on every call rather than stored in the tool, so a tool registered earlier uses the
  // newest session after a reconnect.
  auto session = co_await workers->session(provider_id);
  if (!session) co_return Error{"Not connected: " + provider_id};
  co_return co_await session->call_tool(std::move(name), std::move(args));
}

// One tool of a provider's server as the registry holds it: called by its
// own name on the provider's open session.
skills::RegisteredTool server_tool(const std::string& provider_id, const McpToolInfo& tool,
                                   std::shared_ptr<WorkerManager> workers, std::weak_ptr<TokenVault> tokens) {
  skills::RegisteredTool entry;
  // For provider "acme" and tool "search" the registry name is "acme.search". Re-registration
  // relies on this prefix to find the provider's old tools.
  entry.name = provider_id + "." + tool.name;
  entry.provider_id = provider_id;
  entry.input_schema = nlohmann::json{{"description", tool.description}, {"name", entry.name},
                                      {"parameters", tool.input_schema}};
  std::weak_ptr<WorkerManager> weak = workers;
  // The server knows the tool by its bare name, so that is what the handler keeps, while the
  // schema above shows the prefixed one. Both owners are held weakly, so a registered tool doesn't
  // keep the manager or the token vault alive.
  entry.handler = skills::make_handler([weak, tokens, provider_id, name = tool.name](nlohmann::json args) {
    return call_server_tool(weak, tokens, provider_id, name, std::move(args));
  });
  return entry;
}

// The common path of both registration forms. The result counts the server's tools that were
// registered; `strict` decides whether an empty discovery is an error or a plain 0.
Task<Result<std::size_t>> register_tools(std::string provider_id, const ToolGateway& gateway, bool strict) {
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
  // The text serves here as an early check: an unreadable token stops registration before any
  // session is opened, for local servers too. Discovery converts the bytes again when it needs
  // them.
  auto access = token_text(connection.access_token_bytes);
  if (!access) co_return Error{access.error()};
  log->info("[MCP] Access token found for {}", provider_id);

  // A refresh token is optional, and one that isn't valid text is passed over without stopping the
  // registration.
  if (connection.access_refresh_bytes) {
    if (auto refresh = token_text(*connection.access_refresh_bytes)) {
      co_await gateway.workers->record_provider(provider_id, *refresh);
      // A lookup through an alias returns an entry with another id: asking for "gmail" may yield
      // "google-workspace". The token is then recorded under both, so either id finds it.
      if (entry->provider_id != provider_id) co_await gateway.workers->record_provider(entry->provider_id, *refresh);
    }
  }

  log->info("[MCP] Discovery for {}", provider_id);
  auto discovered = co_await gateway.workers->discover_tools(provider_id, *entry, connection, gateway);
  // A failed discovery doesn't return at once, because a built-in provider can still offer its
  // REST tools. The failure and the reason for an empty list both end up in `problem` for the
  // check below.
  std::vector<McpToolInfo> tools;
  std::string problem;
  if (discovered) {
    tools = std::move(discovered->tools);
    problem = std::move(discovered->why_none);
  } else {
    problem = discovered.error();
    log->warn("[MCP] Discovery failed for {}: {}", provider_id, safety::redact_for_log(problem));
  }
  if (tools.empty()) {
    if (ptd::is_builtin_provider(provider_id)) {
      log->info("[MCP] MCP returned empty tool list for builtin provider {}, using REST fallback", provider_id);
      co_await register_builtin_rest_tools(provider_id, gateway);
      // The REST tools are not part of the count, so 0 is a success here, in strict mode as well.
      co_return std::size_t{0};
    }
    log->warn("[MCP] MCP returned empty tool list for {}", provider_id);
    if (strict) co_return Error{problem.empty() ? "No tools discovered for " + provider_id : problem};
    co_return std::size_t{0};
  }
  // Prepared before the registry lock is taken, which keeps the time under that lock down to the
  // swap of old tools for new.
  std::vector<skills::RegisteredTool> entries;
  for (const auto& t : tools) entries.push_back(server_tool(provider_id, t, gateway.workers, gateway.token_vault));
  {
    // The sentinel learns what each tool is: only one the server marks
    // read-only (and not destructive) runs without the user's consent; every
    // other one, unannotated ones first, acts and asks each time.
    std::map<std::string, safety::ProviderToolKind> kinds;
    for (const auto& t : tools) kinds[provider_id + "." + t.name] = provider_tool_kind(t);
    // This comes before the registry step so that a tool's kind is known by the time it can be
    // called.
    auto guard = co_await gateway.sentinel->mutex.lock();
    gateway.sentinel->sentinel.set_provider_tools(provider_id, std::move(kinds));
  }
  {
    auto guard = co_await gateway.skills->mutex.lock();
    auto& registry = gateway.skills->registry;
    // Tools the server no longer lists go.
    for (const auto& name : registry.tool_names()) {
      // Old and new tools change places under a single hold of the lock, so others who take it see
      // the complete old set or the complete new one. The dot in the prefix spares the tools of a
      // provider whose id merely begins the same.
      if (name.starts_with(provider_id + ".")) registry.unregister_tool(name);
    }
    for (auto& e : entries) registry.register_tool(std::move(e));
  }
  log->info("[MCP] Registered {} tools for {}", tools.size(), provider_id);
  co_return tools.size();
}

}  // namespace provider_tools_detail

Task<void> register_builtin_rest_tools(const std::string& provider_id, const ToolGateway& gateway) {
  if (provider_id == "google-workspace" || provider_id == "gmail") {
    co_await register_gmail_tools(gateway.skills, gateway.token_vault, gateway.context);
  } else if (provider_id == "plaid") {
    co_await register_plaid_tools(gateway.token_vault, gateway.skills, gateway.vault, gateway.context);
  }
}

// Registers the tools of the active connections one after another. A provider that fails is logged
// and the next one is tried; the result is an error just when the connections themselves can't be
// listed.
Task<Status> register_active_connections(const ToolGateway& gateway) {
  auto log = ptd::gateway_log();
  auto listed = co_await gateway.token_vault->list_connections();
  if (!listed) co_return Error{listed.error()};
  const auto& connections = *listed;
  log->info("[MCP] Initializing {} active connection(s)", connections.size());
  for (const auto& c : connections) log->info("[MCP]   - {} (active={})", c.provider_id, c.is_active);
  for (const auto& c : connections) {
    if (!c.is_active) continue;
    // A stored connection may belong to something outside the provider catalogue. It is skipped
    // here because registration would report it as an error.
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
  // Done before the connections are read, so this step runs even if listing them fails. The
  // returned status is that of the connections alone.
  co_await register_tools_list(skills);
  co_return co_await register_active_connections(*this);
}

}  // namespace kelo::mcp
