/*
 * Answers the page's commands about providers, their connections and their tools. The state they
 * share is in the ToolGateway: the provider registry, the token vault, the workers, and the skills
 * registry and sentinel, each of these two behind its own async mutex that is not held while a
 * tool runs. Saving a credential stores it first, then registers the provider's tools, then
 * resumes waiting tasks. Disconnecting deletes the connection first, then stops the server, then
 * unregisters the tools. The listing helpers only shape values they are given, so the commands do
 * the vault reads before calling them.
 */
#include "mcp/connection_commands.hpp"

#include "mcp/oauth_discovery.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "mcp/local_servers.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/provider_checks.hpp"
#include "mcp/provider_lists.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/provider_tools.hpp"
#include "mcp/task_resumer.hpp"
#include "mcp/token_vault.hpp"
#include "models/codec.hpp"
#include "platform/event_sink.hpp"
#include "safety/sentinel.hpp"
#include "vault/store.hpp"
#include "skills/registry.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace kelo::mcp {

using nlohmann::json;
using models::ProviderConfig;
using models::Transport;

namespace connection_commands_detail {

std::shared_ptr<spdlog::logger> logger() { return log::get("kelo_lib::commands::mcp"); }

// Display-name search: full Unicode lower-casing of both sides, a contiguous
// substring, the empty text matching everything.
class NameSearch {
 public:
  // The query is lowered once here, while the display names are lowered at each match.
  explicit NameSearch(const std::optional<std::string>& query)
      : query_(query ? std::optional<std::string>(text::to_lower(*query)) : std::nullopt) {}
  bool matches(const ProviderConfig& p) const {
    if (!query_ || query_->empty()) return true;
    return text::to_lower(p.display_name).find(*query_) != std::string::npos;
  }

 private:
  std::optional<std::string> query_;
};

// The transport decides first, then npm before pypi. registry_entry picks its package in the same
// npm-first order, so an entry with both package names shows "npm" and the npm name.
std::string_view registry_kind(const ProviderConfig& p) {
  if (p.transport == Transport::RemoteHttp) return "remote-http";
  if (p.npm_package) return "npm";
  if (p.pypi_package) return "pypi";
  return "custom";
}

// The credential fields a provider's server needs typed: every mapping the
// user fills (a key, a vault value), not the literal ones.
json env_vars(const ProviderConfig& p) {
  json out = json::array();
  for (const auto& m : p.env_mappings) {
    // Only these sources count as typed; a mapping with another source is left out of the form
    // altogether. The variable's name serves as both key and label.
    bool typed = m.source == "access_token" || m.source == "refresh_token" || m.source.starts_with("vault:");
    if (!typed) continue;
    out.push_back(json{{"key", m.env_var}, {"label", m.env_var}, {"required", true}, {"type", "password"}});
  }
  return out;
}

// The separator is added only once there is text, so {"npx", "-y", "pkg"} gives "npx -y pkg" and
// an empty list gives an empty text.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// How the page starts an entry's local server: the command line it adds and
// the user approves, and the variables the user types for it. The registry
// and the provider list both carry these, built here alone.
void add_local_server_fields(const ProviderConfig& p, json& out) {
  out["env_vars"] = env_vars(p);
  out["install_command"] = joined(install_command(p));
  out["install_origin"] = install_origin(p);
  out["unavailable"] = one_click_unavailable(p);
}

json registry_entry(const ProviderConfig& p) {
  // A provider with neither package name gets an empty text here, not null, unlike mcp_url and
  // setup_url, which go through text_or_null.
  std::string package = p.npm_package ? *p.npm_package : p.pypi_package.value_or("");
  json out{{"category", p.category},
           {"category_label", p.category},
           {"description", p.description},
           {"icon", p.icon_slug},
           {"id", p.provider_id},
           {"is_official", p.is_official},
           {"mcp_url", text_or_null(p.mcp_url)},
           {"name", p.display_name},
           {"package", std::move(package)},
           {"setup_url", text_or_null(p.setup_url)},
           {"tags", p.tags},
           {"tier", p.tier},
           {"transport", registry_kind(p)}};
  add_local_server_fields(p, out);
  return out;
}

// The values are matched to ProviderListEntry's fields by position, so a field added or moved
// there must be added or moved here. Of the client id, only its presence is passed on.
models::ProviderListEntry list_entry(const ProviderConfig& p, bool connected, const std::string& icon_origin) {
  return models::ProviderListEntry{p.provider_id,
                                   p.display_name,
                                   p.description,
                                   p.category,
                                   p.icon_slug,
                                   connected,
                                   std::string(auth_type_label(p.auth.auth_type)),
                                   p.auth.client_id.has_value(),
                                   p.mcp_url,
                                   p.tier,
                                   icon_origin + "/" + p.icon_slug};
}

// The part of a tool name before its first dot; the whole name without one.
std::string_view provider_part(std::string_view tool_name) { return tool_name.substr(0, tool_name.find('.')); }

// A failed test is an ordinary value with "ok" false, which lets test_tool return plain JSON and
// not a Result.
json failed(std::string text) { return json{{"error", std::move(text)}, {"ok", false}}; }

// Steps 3 to 11 of a tool test: the result value, or why there is none.
Task<Result<json>> tool_test_result(const ToolGateway& gateway, const std::string& tool_name, json args) {
  const std::string provider(provider_part(tool_name));
  // The guard ends with its block, so the skills lock is free again before the provider's tools
  // are registered. That registration's own error is dropped; if the tool is still missing
  // afterwards, the empty handler below reports it as not found.
  bool registered = false;
  {
    auto guard = co_await gateway.skills->mutex.lock();
    registered = gateway.skills->registry.has_tool(tool_name);
  }
  if (!registered) (void)co_await register_provider_tools(provider, gateway);
  auto entry = gateway.providers->get(provider);
  if (!entry) co_return Error{"No config"};
  auto connection = co_await gateway.token_vault->get_connection(provider);
  if (!connection) co_return Error{connection.error()};
  // Two levels are checked: the outer Result fails when the vault can't be read, while an empty
  // inner value means that no connection is stored for the provider.
  if (!connection->has_value()) co_return Error{"No conn"};
  auto access = token_text((*connection)->access_token_bytes);
  if (!access) co_return Error{access.error()};
  // A refresh token that does not convert to text is passed over silently, whereas an access token
  // that does not convert ends the test above.
  if (const auto& refresh = (*connection)->access_refresh_bytes) {
    if (auto refresh_text = token_text(*refresh)) co_await gateway.workers->record_provider(provider, *refresh_text);
  }
  // The registered tool itself: the same handler, and so the same client
  // and session, as the agent's calls.
  skills::ToolHandler handler;
  {
    // The handler is taken out under the lock and called after its release, so a slow tool does
    // not block others that need the registry.
    auto guard = co_await gateway.skills->mutex.lock();
    handler = gateway.skills->registry.handler_of(tool_name);
  }
  if (!handler) co_return Error{skills::tool_not_found(tool_name)};
  auto called = co_await (*handler)(std::move(args));
  if (!called) co_return Error{called.error()};
  json value = std::move(*called);
  std::string written;
  // dump throws when the tool returned text that is not valid UTF-8; the exception becomes this
  // test's error.
  try {
    written = value.dump();
  } catch (const json::exception& e) {
    co_return Error{e.what()};
  }
  std::string redacted;
  {
    // Redaction works on the written JSON text as a whole, so a secret is covered wherever it sits
    // in the result, nested members included.
    auto guard = co_await gateway.sentinel->mutex.lock();
    redacted = gateway.sentinel->sentinel.redact_output(written);
  }
  // With these arguments parse gives a discarded value on bad JSON and does not throw, which the
  // next check relies on.
  json result = json::parse(redacted, nullptr, false);
  // Redaction that broke the JSON still answers only the redacted text.
  if (result.is_discarded()) result = std::move(redacted);
  co_return result;
}

// The end of both credential commands: tools, then the waiting tasks.
Task<void> after_connection_saved(const ToolGateway& gateway, EventSink* app, TaskResumer* resumer,
                                  const std::string& provider_id, bool api_key) {
  auto log = logger();
  // A failed registration is logged and not returned: the credential is already stored, so the
  // waiting tasks are still resumed and the command still reports success. The api_key flag only
  // chooses the wording and whether resumed tasks are logged.
  if (Status registered = co_await register_provider_tools(provider_id, gateway); !registered) {
    if (api_key) log->warn("[MCP] Tool registration failed for {}: {}", provider_id, registered.error());
    else log->warn("[Plaid] Tool registration failed: {}", registered.error());
  }
  // Without a resumer nothing more happens; without an app the tasks still resume, but no event is
  // sent. The callback captures by reference, so it may run only while this coroutine is waiting
  // for resume.
  if (!resumer) co_return;
  co_await resumer->resume(provider_id, [&](const std::vector<std::string>& resumed) {
    for (const auto& id : resumed) {
      if (api_key) log->info("[dep-gate] task={} resumed after API key saved for {}", id, provider_id);
      if (app) app->emit("task_dependency_resolved", json{{"resolved_by", provider_id}, {"task_id", id}});
    }
  });
}

// The secret's bytes go into the access token field. An empty secret is allowed:
// connect_and_register uses one to mark a local server as connected.
models::UserConnection key_connection(std::string provider_id, const std::string& secret, const Clock& clock) {
  models::UserConnection c;
  c.provider_id = std::move(provider_id);
  c.access_token_bytes.assign(secret.begin(), secret.end());
  c.is_active = true;
  c.created_at = models::utc_of(clock.wall_now());
  c.updated_at = models::utc_of(clock.wall_now());
  return c;
}

// The match is exact, so "Production" with a capital falls back to "sandbox", as does an empty
// text.
std::string plaid_environment(const std::string& requested) {
  if (requested == "sandbox" || requested == "development" || requested == "production") return requested;
  return "sandbox";
}

}  // namespace connection_commands_detail

namespace ccd = connection_commands_detail;

// The query and category are applied after the vault read, so a vault failure is an error even
// when no provider would match.
Task<Result<json>> list_providers(const ToolGateway& gateway, std::optional<std::string> query,
                                  std::optional<std::string> category) {
  auto providers = gateway.providers->list();
  auto connections = co_await gateway.token_vault->list_connections();
  if (!connections) co_return Error{connections.error()};
  co_return provider_list(providers, connected_provider_ids(std::move(*connections)), query, category,
                          gateway.context->icon_origin);
}

json provider_list(const std::vector<ProviderConfig>& providers, const std::set<std::string>& stored,
                   const std::optional<std::string>& query, const std::optional<std::string>& category,
                   const std::string& icon_origin) {
  const ccd::NameSearch search(query);
  json out = json::array();
  for (const auto& p : providers) {
    if (!search.matches(p)) continue;
    // The category is compared exactly, with no case folding. An absent one keeps everything, but
    // an empty one keeps only providers whose category is empty.
    if (category && p.category != *category) continue;
    json entry = models::to_value(ccd::list_entry(p, stored.contains(p.provider_id), icon_origin));
    ccd::add_local_server_fields(p, entry);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<json> get_provider(const ProviderRegistry& providers, const std::string& provider_id) {
  auto entry = providers.get(provider_id);
  if (!entry) return Error{"Provider not found: " + provider_id};
  // The entry is this function's own copy, so the registry keeps its secret. The reset must stay
  // before to_json, or the client secret would go out with the reply.
  entry->auth.client_secret.reset();
  return json::parse(entry->to_json());
}

json list_registry(const ProviderRegistry& providers, const std::optional<std::string>& query, bool exclude_official,
                   std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
  const ccd::NameSearch search(query);
  // Filtering is finished before paging, so offset and limit count matching entries and not all
  // registered ones.
  std::vector<json> kept;
  for (const auto& p : providers.list()) {
    if (exclude_official && p.is_official) continue;
    if (!search.matches(p)) continue;
    kept.push_back(ccd::registry_entry(p));
  }
  auto size_of = [](std::optional<std::uint64_t> v) -> std::optional<std::size_t> {
    if (!v) return std::nullopt;
    // Clamps where size_t is narrower than 64 bits: with 32 bits, 5,000,000,000 becomes
    // 4,294,967,295, where a bare cast would wrap to 705,032,704.
    return static_cast<std::size_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::size_t>::max()));
  };
  return page_registry_entries(std::move(kept), size_of(offset), size_of(limit));
}

Task<Result<json>> list_servers(TokenVault& tokens) {
  auto connections = co_await tokens.list_connections();
  if (!connections) co_return Error{connections.error()};
  json servers = json::array();
  // Inactive connections are listed too, with "connected" false.
  for (const auto& c : *connections) servers.push_back(json{{"connected", c.is_active}, {"name", c.provider_id}});
  co_return json{{"servers", std::move(servers)}};
}

Task<Result<json>> connection_status(TokenVault& tokens) {
  auto connections = co_await tokens.list_connections();
  if (!connections) co_return Error{connections.error()};
  json out = json::array();
  for (const auto& entry : map_connection_status(std::move(*connections))) out.push_back(models::to_value(entry));
  co_return out;
}

Task<Result<json>> connections_status(TokenVault& tokens) {
  auto connections = co_await tokens.list_connections();
  if (!connections) co_return Error{connections.error()};
  // An object keyed by provider, where list_servers gives an array; if an id came twice, the later
  // flag would stand.
  json flags = json::object();
  for (const auto& c : *connections) flags[c.provider_id] = c.is_active;
  co_return json{{"connections", std::move(flags)}};
}

Task<Result<json>> list_connected_tools(const ToolGateway& gateway) {
  auto connections = co_await gateway.token_vault->list_connections();
  if (!connections) co_return Error{connections.error()};
  // The active ids are gathered before the skills lock is taken, so the vault read does not happen
  // under it.
  std::unordered_set<std::string> active;
  for (auto& c : *connections) {
    if (c.is_active) active.insert(std::move(c.provider_id));
  }
  json out = json::array();
  auto guard = co_await gateway.skills->mutex.lock();
  const auto& registry = gateway.skills->registry;
  for (const auto& name : registered_tool_names(registry)) {
    // A tool belongs to the provider named before its first dot: "acme.search" is listed only
    // while a connection with the id "acme" is active.
    if (!active.contains(std::string(ccd::provider_part(name)))) continue;
    // A tool without recorded parameters is listed with JSON null in their place.
    json listed = skills::tool_listing_entry(name, registry.tool_parameters(name).value_or(json()));
    out.push_back(json{{"description", std::move(listed["description"])},
                       {"inputSchema", std::move(listed["parameters"])},
                       {"name", name}});
  }
  co_return out;
}

Task<json> test_tool(const ToolGateway& gateway, std::string tool_name, json args) {
  // The sentinel judges the call before the provider is looked up or contacted. Its lock must be
  // released before the tool runs, because tool_test_result takes the same mutex again to redact
  // the output.
  safety::ToolCallVerdict verdict;
  {
    auto guard = co_await gateway.sentinel->mutex.lock();
    verdict = gateway.sentinel->sentinel.check_tool_call(tool_name, args, "");
  }
  if (auto* block = std::get_if<safety::BlockCall>(&verdict)) {
    co_return ccd::failed(fmt::format("Sentinel blocked {}: {}", tool_name, block->message));
  }
  if (std::holds_alternative<safety::AskConsent>(verdict)) {
    co_return ccd::failed(fmt::format(
        "Tool '{}' requires user consent. Route through the dispatch loop, not the MCP gateway.", tool_name));
  }
  // The arguments come from the verdict, so the tool receives what the sentinel let through and
  // not the caller's own copy. std::get relies on the two returns above having dealt with the
  // other verdicts.
  auto result = co_await ccd::tool_test_result(gateway, tool_name, std::move(std::get<safety::AllowCall>(verdict).args));
  if (!result) co_return ccd::failed(result.error());
  co_return json{{"ok", true}, {"result", std::move(*result)}};
}

Task<Result<json>> save_api_key(const ToolGateway& gateway, EventSink* app, TaskResumer* resumer, std::string name,
                                std::string api_key) {
  // The name is checked before anything is stored, as it becomes the id of the vault's connection.
  if (Status allowed = check_provider_id(name); !allowed) co_return Error{allowed.error()};
  auto connection = ccd::key_connection(name, api_key, *gateway.context->clock);
  // A remote server's key is for the address it was given for.
  if (auto entry = gateway.providers ? gateway.providers->get(name) : std::nullopt;
      entry && entry->transport == models::Transport::RemoteHttp && entry->mcp_url) {
    // Set only when the registry knows the name as a remote server with an address; for others the
    // connection is saved without one. The address is stored in its canonical form.
    connection.mcp_url = canonical_resource(*entry->mcp_url);
  }
  Status saved = co_await gateway.token_vault->save_connection(std::move(connection));
  if (!saved) co_return Error{saved.error()};
  co_await ccd::after_connection_saved(gateway, app, resumer, name, true);
  co_return json{{"success", true}};
}

Task<Result<json>> save_plaid_credentials(const ToolGateway& gateway, EventSink* app, TaskResumer* resumer,
                                          std::string client_id, std::string secret, std::string environment) {
  // The three values travel as one JSON text in the access token field, so a reader of this
  // connection must parse it to get the secret. The environment is reduced to a known name first.
  const std::string credential =
      json{{"client_id", client_id}, {"environment", ccd::plaid_environment(environment)}, {"secret", secret}}.dump();
  Status saved =
      co_await gateway.token_vault->save_connection(ccd::key_connection("plaid", credential, *gateway.context->clock));
  if (!saved) co_return Error{saved.error()};
  co_await ccd::after_connection_saved(gateway, app, resumer, "plaid", false);
  co_return json{{"success", true}};
}

Task<Result<json>> disconnect_provider(const ToolGateway& gateway, std::string name) {
  if (Status allowed = check_provider_id(name); !allowed) co_return Error{allowed.error()};
  // Deleting the connection comes first: if it fails, the server keeps running and its tools stay
  // registered.
  if (Status deleted = co_await gateway.token_vault->delete_connection(name); !deleted) {
    co_return Error{deleted.error()};
  }
  // The provider's server stops (a local one with its whole process group),
  // and a local server's command, environment and approval are forgotten.
  co_await gateway.workers->stop(name);
  if (gateway.vault && !name.empty()) {
    if (Status removed = co_await remove_local_server(*gateway.vault, name); !removed) co_return Error{removed.error()};
  }
  auto log = ccd::logger();
  {
    auto guard = co_await gateway.skills->mutex.lock();
    auto& registry = gateway.skills->registry;
    // The names are copied into a list before the loop, since unregister_tool changes the registry
    // they come from. One guard covers both steps, so the registry can't change between them.
    const auto names = provider_tool_names(registered_tool_names(registry), name);
    for (const auto& tool : names) registry.unregister_tool(tool);
    if (!names.empty()) log->info("[MCP] Unregistered {} tools for disconnected provider {}", names.size(), name);
  }
  log->info("[MCP] Provider {} disconnected. Restart required for OpenClaw dispatch update.", name);
  co_return json{{"success", true}};
}

Task<Result<json>> connect_and_register(const ToolGateway& gateway, std::string name) {
  if (Status allowed = check_provider_id(name); !allowed) co_return Error{allowed.error()};
  // An empty name is refused before any vault lookup.
  if (name.empty()) co_return Error{"Provider not found: "};
  auto stored = co_await gateway.token_vault->get_connection(name);
  if (!stored) co_return Error{stored.error()};
  if (!stored->has_value()) {
    // A local server added by command is connected by its approved command;
    // its record marks it connected (the values it needs stay in its own).
    if (!gateway.vault) co_return Error{"Not connected: " + name};
    auto local = co_await get_local_server(*gateway.vault, name);
    if (!local) co_return Error{local.error()};
    if (!*local) co_return Error{"Not connected: " + name};
    // Without approval the command line is quoted in the error, and nothing is stored or started.
    if (!(*local)->is_approved()) co_return Error{"Command not approved for " + name + ": " + (*local)->command_line()};
    // The connection is saved with an empty key before registration; if registration then fails,
    // the cleanup below deletes it again.
    Status saved = co_await gateway.token_vault->save_connection(ccd::key_connection(name, "", *gateway.context->clock));
    if (!saved) co_return Error{saved.error()};
  }
  // Unlike in after_connection_saved, a registration error here fails the whole command, and on
  // success the reply carries the registered tools.
  auto registered = co_await register_provider_tools_strict(name, gateway);
  if (!registered) {
    // A failed connect leaves nothing behind: neither the connection (with
    // the key saved for it), nor a server, nor a local server's command with
    // the keys typed for it (the page adds it again on the next try).
    co_await gateway.workers->stop(name);
    (void)co_await gateway.token_vault->delete_connection(name);
    // The cleanup's own results are dropped, so the caller sees why the connect failed and not a
    // later cleanup error.
    if (gateway.vault) (void)co_await remove_local_server(*gateway.vault, name);
    co_return Error{registered.error()};
  }
  co_return json{{"success", true}, {"tools", *registered}};
}

Task<Result<json>> tools_detailed(const ToolGateway& gateway, std::string name) {
  json out = json::array();
  std::map<std::string, models::ConsentMode> overrides;
  {
    // The overrides are copied out so that the sentinel's lock is not held while the workers list
    // the provider's tools.
    auto guard = co_await gateway.sentinel->mutex.lock();
    overrides = gateway.sentinel->sentinel.policy().consent_overrides;
  }
  for (const auto& t : co_await gateway.workers->listed_tools(name)) {
    // Overrides are looked up by the full name, provider, dot and tool, such as "acme.search"; the
    // bare tool name would find none.
    const std::string full = name + "." + t.name;
    auto ov = overrides.find(full);
    // Whether it runs without a prompt: known to only read, or set so by the user.
    out.push_back(json{{"description", t.description},
                       {"is_destructive", t.destructive},
                       {"name", full},
                       {"reads_only", provider_tool_kind(t).reads_only},
                       {"runs_freely", ov != overrides.end() && ov->second == models::ConsentMode::Observe}});
  }
  // Reached only when the workers list no tools for this name.
  if (out.empty()) {
    // Built-in tool sets list what they registered under the provider's prefix.
    auto guard = co_await gateway.skills->mutex.lock();
    const auto& registry = gateway.skills->registry;
    // The "google-workspace" provider's built-in tools are registered under the prefix "gmail", so
    // that prefix is searched for it.
    const std::string tool_set = name == "google-workspace" ? "gmail" : name;
    for (const auto& tool : provider_tool_names(registered_tool_names(registry), tool_set)) {
      json listed = skills::tool_listing_entry(tool, registry.tool_parameters(tool).value_or(json()));
      // Here "is_destructive" is a fixed false, not read from the tool, and "reads_only" and
      // "runs_freely" are absent, so a reader of the reply must cope without them.
      out.push_back(json{{"description", std::move(listed["description"])}, {"is_destructive", false}, {"name", tool}});
    }
  }
  co_return json{{"tools", std::move(out)}};
}

}  // namespace kelo::mcp
