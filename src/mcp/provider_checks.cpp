/*
 * Reports on the configured providers in two ways: a health summary worked out from stored data,
 * and a live test that contacts provider addresses. Both fetch the connections, index them by
 * provider id, build one JSON row per provider, count the outcomes and sort the rows with trouble
 * first. The status words are the link between the steps: the row builders write them, and the
 * counters and rank tables match them as text. A changed word has to change in all these places.
 */
#include "mcp/provider_checks.hpp"

#include "core/http_client.hpp"
#include "core/text.hpp"
#include "mcp/provider_lists.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/provider_tools.hpp"
#include "mcp/token_vault.hpp"
#include "platform/event_sink.hpp"
#include "skills/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace kelo::mcp {

using nlohmann::json;
using models::AuthType;
using models::Transport;

namespace provider_checks_detail {

// A missing or non-string member reads as empty text, so the sort comparators below can't throw on
// an incomplete row.
std::string text_member(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Whole seconds from `now` to `then`, the fraction cut towards zero.
std::int64_t whole_seconds_until(const models::UtcTime& then, const models::UtcTime& now) {
  std::int64_t secs = then.secs - now.secs;
  // The seconds are off by one when the nanoseconds point the other way. From 10.9 to 12.1 the
  // parts are 2 s and -0.8 s, so 1 results; the reverse gives -2 s and +0.8 s, so -1. This needs
  // nanos below one second on both sides.
  std::int64_t nanos = static_cast<std::int64_t>(then.nanos) - static_cast<std::int64_t>(now.nanos);
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

// Every tool name under each "<prefix>." it begins with, in registry order:
// the names a provider id picks up are those filed under that id.
std::unordered_map<std::string_view, std::vector<std::string_view>> names_by_dotted_prefix(
    const std::vector<std::string>& names) {
  // Keys and values are views into names, so the strings must outlive the map and stay unchanged
  // meanwhile.
  std::unordered_map<std::string_view, std::vector<std::string_view>> out;
  for (const auto& name : names) {
    std::string_view view(name);
    // Goes through every dot, since a provider id may contain dots itself: "a.b.c" is filed under
    // "a" and "a.b". A name without a dot is filed nowhere.
    for (std::size_t dot = view.find('.'); dot != std::string_view::npos; dot = view.find('.', dot + 1)) {
      out[view.substr(0, dot)].push_back(view);
    }
  }
  return out;
}

// stored means that a connection exists, active or not. OAuth providers are judged by the
// configured client id alone, so one can be ready with no user connected.
std::string_view credential_status(const models::ProviderConfig& p, bool stored) {
  switch (p.auth.auth_type) {
    case AuthType::OAuth2:
      return p.auth.client_id ? "ready" : "missing_client_id";
    case AuthType::ApiKey:
    case AuthType::BotToken:
      return stored ? "ready" : "needs_key";
    // These need nothing from the user and share the final return.
    case AuthType::InternalToken:
    case AuthType::None:
      break;
  }
  return "ready";
}

// The order decides when several fields are set: remote transport wins over any package, npm over
// PyPI, and a package over a plain command.
std::string_view transport_kind(const models::ProviderConfig& p) {
  if (p.transport == Transport::RemoteHttp) return "remote_http";
  if (p.npm_package) return "npm";
  if (p.pypi_package) return "pypi";
  if (p.command) return "custom";
  return "stdio_no_package";
}

// A result of the live test.
json live_result(const models::ProviderConfig& p, bool connected, std::string_view status, std::string_view test_type,
                 std::string detail) {
  // status has to be "pass", "fail" or "skip", the words run_mcp_live_test counts and
  // live_status_rank orders. is_connected tells whether the user has an active connection, not
  // whether the test succeeded.
  return json{{"detail", std::move(detail)},  {"display_name", p.display_name}, {"is_connected", connected},
              {"provider_id", p.provider_id}, {"status", status},               {"test_type", test_type}};
}

// Nothing when the address answered below 500; else why not.
Task<std::optional<std::string>> probe(http::HttpClient& client, const std::string& url) {
  // No token is attached, so a 401 or 404 is a likely answer. It still shows that a server
  // responds there, which is all this test asks.
  http::Request request;
  request.url = url;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return response.error();
  if (response->status >= 500 && response->status <= 599) {
    co_return fmt::format("Server error: {}", http::status_line(response->status));
  }
  co_return std::nullopt;
}

// Sends a JSON-RPC tools/list request with the user's token. p.mcp_url must be set; check_provider
// makes sure of that before calling.
Task<json> list_tools_check(http::HttpClient& client, const models::ProviderConfig& p, const std::string& token) {
  http::Request request;
  request.method = "POST";
  request.url = *p.mcp_url;
  request.bearer(token);
  request.json_body(json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "tools/list"}, {"params", json::object()}});
  auto response = co_await client.send(std::move(request));
  if (!response) co_return live_result(p, true, "fail", "mcp_tools_list", "Network error: " + response.error());
  const long status = response->status;
  // Split off from the other failures because a new connection is the remedy here, not a look at
  // the server.
  if (status == 401 || status == 403) {
    co_return live_result(p, true, "fail", "mcp_tools_list",
                          fmt::format("Auth rejected ({}): token expired or revoked", http::status_line(status)));
  }
  // 405 passes as well: the server answered and only refused the method. The count comes from the
  // body in both cases, so a reply that isn't a JSON tools list passes with 0 tools.
  if (response->success() || status == 405) {
    co_return live_result(p, true, "pass", "mcp_tools_list",
                          fmt::format("{} tools discovered", listed_tool_count(response->body)));
  }
  // The text ends up in a JSON report, and the JSON library throws on invalid UTF-8 when it
  // serialises. Such a body is left out, and a valid one is shortened to keep the row readable.
  std::string body = text::is_valid_utf8(response->body) ? text::take_chars(response->body, 200) : std::string();
  co_return live_result(p, true, "fail", "mcp_tools_list",
                        fmt::format("HTTP {} \u2014 {}", http::status_line(status), body));
}

Task<json> check_provider(http::HttpClient& client, const models::ProviderConfig& p,
                          const models::UserConnection* connection) {
  // An inactive connection is handled like none at all and goes on to the tests by auth type.
  const bool connected = connection && connection->is_active;
  if (connected) {
    std::string token(connection->access_token_bytes.begin(), connection->access_token_bytes.end());
    // Bytes that aren't UTF-8 count as no token; for a provider without remote transport this ends
    // as "too short or missing".
    if (!text::is_valid_utf8(token)) token.clear();
    if (p.transport == Transport::RemoteHttp) {
      if (!p.mcp_url) co_return live_result(p, true, "fail", "config", "No MCP URL configured");
      // Has to come before the request: a token that doesn't fit this address is reported without
      // being sent to it.
      if (auto problem = token_audience_problem(p.provider_id, *connection, *p.mcp_url)) {
        co_return live_result(p, true, "fail", "mcp_tools_list", *problem);
      }
      co_return co_await list_tools_check(client, p, token);
    }
    // Without remote transport only the stored token's length is looked at; no process is started
    // and no request made. 11 bytes pass and 10 fail.
    if (token.size() > 10) {
      co_return live_result(p, true, "pass", "token_check", fmt::format("Token stored ({} chars)", token.size()));
    }
    co_return live_result(p, true, "fail", "token_check", "Token too short or missing");
  }
  // Nothing is stored to try out, so the auth type decides whether an address can be probed or the
  // user has to act first.
  switch (p.auth.auth_type) {
    case AuthType::OAuth2:
      // The sign-in address is tried first because it is the next one the user needs. Once it is
      // set its outcome is final, and the MCP address isn't probed after a failure.
      if (p.auth.auth_url) {
        auto failure = co_await probe(client, *p.auth.auth_url);
        if (!failure) {
          co_return live_result(p, false, "pass", "auth_endpoint", "OAuth endpoint reachable \u2014 needs user connection");
        }
        co_return live_result(p, false, "fail", "auth_endpoint", "OAuth endpoint unreachable: " + *failure);
      }
      // Comes before the mcp_url test, so a stdio provider is skipped even if it also has an MCP
      // address.
      if (p.transport == Transport::Stdio) {
        co_return live_result(p, false, "skip", "none", "Stdio provider \u2014 needs user connection first");
      }
      if (p.mcp_url) {
        auto failure = co_await probe(client, *p.mcp_url);
        if (!failure) {
          co_return live_result(p, false, "pass", "mcp_endpoint", "MCP endpoint reachable \u2014 needs user connection");
        }
        co_return live_result(p, false, "fail", "mcp_endpoint", "MCP endpoint unreachable: " + *failure);
      }
      co_return live_result(p, false, "skip", "none", "No auth URL or MCP URL to test");
    case AuthType::ApiKey:
    case AuthType::BotToken:
      co_return live_result(p, false, "skip", "none", "Needs API key / bot token entry");
    case AuthType::InternalToken:
      co_return live_result(p, false, "skip", "none", "Internal token");
    case AuthType::None:
      break;
  }
  co_return live_result(p, false, "pass", "no_auth", "No auth required \u2014 ready to use");
}

}  // namespace provider_checks_detail

namespace pcd = provider_checks_detail;

// There is no default case, so a compiler can warn when a new auth type isn't handled. A value
// outside the list reads "none".
std::string_view auth_type_label(AuthType type) {
  switch (type) {
    case AuthType::OAuth2:
      return "oauth2";
    case AuthType::ApiKey:
      return "api_key";
    case AuthType::BotToken:
      return "bot_token";
    case AuthType::InternalToken:
      return "internal_token";
    case AuthType::None:
      break;
  }
  return "none";
}

// Counts the entries of result.tools: {"result":{"tools":[{},{}]}} gives 2. Text that doesn't
// parse, a JSON-RPC error reply or a tools member that isn't an array gives 0, so 0 doesn't prove
// an empty list.
std::size_t listed_tool_count(std::string_view body) {
  json reply = json::parse(body, nullptr, false);
  if (!reply.is_object()) return 0;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return 0;
  auto tools = result->find("tools");
  return tools != result->end() && tools->is_array() ? tools->size() : 0;
}

// The rank is the position in the table, most urgent first: "token_expired" is 0 and "healthy" 5.
// An unknown word gets 6 and sorts last, so a new health word needs a place here.
int provider_health_rank(std::string_view health) {
  static constexpr std::string_view kOrder[] = {"token_expired",  "token_expired_refreshable", "connected_no_tools",
                                                "not_ready",      "ready_not_connected",       "healthy"};
  auto it = std::find(std::begin(kOrder), std::end(kOrder), health);
  return static_cast<int>(it - std::begin(kOrder));
}

// Works the same way: "fail" is 0, "pass" 2, and an unknown status 3.
int live_status_rank(std::string_view status) {
  static constexpr std::string_view kOrder[] = {"fail", "skip", "pass"};
  auto it = std::find(std::begin(kOrder), std::end(kOrder), status);
  return static_cast<int>(it - std::begin(kOrder));
}

namespace provider_checks_detail {

// Rank is a template argument, so one comparison serves both reports. Ties on rank go by provider
// id: a "fail" row of "z" precedes a "skip" row of "a", while two "fail" rows go "a", then "z".
// Equal rows compare false both ways, as sorting requires.
template <int (*Rank)(std::string_view)>
bool by_rank_then_provider(const json& a, const json& b, const char* rank_key) {
  const int ra = Rank(text_member(a, rank_key));
  const int rb = Rank(text_member(b, rank_key));
  if (ra != rb) return ra < rb;
  return text_member(a, "provider_id") < text_member(b, "provider_id");
}

}  // namespace provider_checks_detail

// Reads "health", the key health_summary writes into its rows.
bool compare_by_health_then_provider(const json& a, const json& b) {
  return pcd::by_rank_then_provider<provider_health_rank>(a, b, "health");
}

// Reads "status", the key live_result writes; a row without it ranks last.
bool compare_by_status_then_provider(const json& a, const json& b) {
  return pcd::by_rank_then_provider<live_status_rank>(a, b, "status");
}

json health_summary(const std::vector<models::ProviderConfig>& providers,
                    std::vector<models::UserConnection> connections, const std::vector<std::string>& tool_names,
                    const models::UtcTime& now) {
  // Moved in, as the list isn't needed afterwards. The index must outlive the loop, because c
  // points into it.
  const auto by_provider = index_connections_by_provider(std::move(connections));
  const auto tools_of = pcd::names_by_dotted_prefix(tool_names);
  // The counters overlap: one provider can add to ready, connected and expired_count alike, so
  // they don't sum to total.
  std::uint64_t total = 0, ready = 0, connected = 0, expired_count = 0, needs_key = 0, missing_client = 0;
  std::vector<json> entries;
  entries.reserve(providers.size());
  for (const auto& p : providers) {
    auto found = by_provider.find(p.provider_id);
    const models::UserConnection* c = found == by_provider.end() ? nullptr : &found->second;
    const bool active = c && c->is_active;
    // Strictly earlier than now, so a token that runs out exactly now isn't expired yet. Without
    // an expiry it never counts as expired. This also holds for inactive connections, which can
    // raise expired_count although their health says something else.
    const bool expired = c && c->expires_at && *c->expires_at < now;
    const bool refreshable = c && c->access_refresh_bytes.has_value();
    // Stays null when no expiry is known, so readers can tell that from 0. A past expiry gives a
    // negative number.
    json expires_in = nullptr;
    if (c && c->expires_at) expires_in = pcd::whole_seconds_until(*c->expires_at, now);
    json names = json::array();
    if (auto t = tools_of.find(p.provider_id); t != tools_of.end()) {
      for (auto name : t->second) names.push_back(name);
    }
    const std::string_view cred = pcd::credential_status(p, c != nullptr);
    std::string_view health;
    // The tests run from the most pressing state down. An active, expired token hides a lack of
    // tools, and an active connection hides the credential status: "needs_key" shows as
    // "not_ready" only when nothing is active.
    if (active && expired) {
      health = refreshable ? "token_expired_refreshable" : "token_expired";
    } else if (active) {
      health = names.empty() ? "connected_no_tools" : "healthy";
    } else {
      health = cred == "ready" ? "ready_not_connected" : "not_ready";
    }
    ++total;
    ready += cred == "ready";
    connected += active;
    expired_count += expired;
    needs_key += cred == "needs_key";
    missing_client += cred == "missing_client_id";
    // Read before names is moved into the row, so the count doesn't depend on the order of the
    // members.
    const std::size_t tool_count = names.size();
    entries.push_back(json{{"auth_type", auth_type_label(p.auth.auth_type)},
                           {"category", p.category},
                           {"cred_status", cred},
                           {"display_name", p.display_name},
                           {"expires_in_secs", std::move(expires_in)},
                           {"has_client_id", p.auth.client_id.has_value()},
                           {"has_client_secret", p.auth.client_secret.has_value()},
                           {"has_refresh_token", refreshable},
                           {"health", health},
                           {"is_connected", active},
                           {"mcp_url", text_or_null(p.mcp_url)},
                           {"provider_id", p.provider_id},
                           {"registered_tools", tool_count},
                           {"tier", p.tier},
                           {"token_expired", expired},
                           {"tool_names", std::move(names)},
                           {"transport", pcd::transport_kind(p)}});
  }
  // Rows equal in health and provider id keep the order of the providers list.
  std::stable_sort(entries.begin(), entries.end(), compare_by_health_then_provider);
  return json{{"providers", std::move(entries)},
              {"summary", json{{"connected", connected},
                               {"missing_credentials", missing_client},
                               {"needs_api_key", needs_key},
                               {"ready", ready},
                               {"token_expired", expired_count},
                               {"total", total}}}};
}

// Gathers the inputs and leaves the work to health_summary, which takes the time as an argument
// and so depends on its inputs alone.
Task<Result<json>> mcp_health_summary(const ToolGateway& gateway) {
  auto providers = gateway.providers->list();
  auto connections = co_await gateway.token_vault->list_connections();
  if (!connections) co_return Error{connections.error()};
  std::vector<std::string> names;
  {
    // Locked only while the names are copied, and after the connections have been awaited, so the
    // registry isn't held during that wait or while the report is built.
    auto guard = co_await gateway.skills->mutex.lock();
    names = registered_tool_names(gateway.skills->registry);
  }
  co_return health_summary(providers, std::move(*connections), names, models::utc_of(gateway.context->clock->wall_now()));
}

// app may be null, in which case the test runs without progress events. A provider that fails its
// check becomes a row; only missing connections data or a missing worker pool ends the whole run.
Task<Result<json>> run_mcp_live_test(const ToolGateway& gateway, EventSink* app) {
  auto providers = gateway.providers->list();
  auto connections = co_await gateway.token_vault->list_connections();
  if (!connections) co_return Error{connections.error()};
  const auto by_provider = index_connections_by_provider(std::move(*connections));
  if (!gateway.context->blocking) co_return Error{"No worker pool for the test's HTTP client"};
  http::ClientOptions options;
  // Applies to each request, so a run over many silent providers can take many times this long.
  options.timeout = gateway.context->live_test_timeout;
  http::HttpClient client(*gateway.context->blocking, options);

  const std::size_t total = providers.size();
  std::uint64_t pass = 0, fail = 0, skip = 0;
  std::vector<json> results;
  results.reserve(total);
  // One provider at a time, all through the same client. The event goes out before the check, so
  // it names the provider being tested; current runs from 1 to total.
  for (std::size_t i = 0; i < total; ++i) {
    const auto& p = providers[i];
    if (app) {
      app->emit("mcp_test_progress", json{{"current", i + 1},
                                          {"display_name", p.display_name},
                                          {"provider_id", p.provider_id},
                                          {"total", total}});
    }
    auto found = by_provider.find(p.provider_id);
    json result = co_await pcd::check_provider(client, p, found == by_provider.end() ? nullptr : &found->second);
    // Copied before the row is moved into results. get would throw on a missing status, but each
    // path of check_provider ends in live_result, which sets it.
    const std::string status = result["status"].get<std::string>();
    pass += status == "pass";
    fail += status == "fail";
    skip += status == "skip";
    results.push_back(std::move(result));
  }
  // Failures come first, then skipped and passed rows, each group by provider id. Progress events
  // keep the list order, so the two can differ.
  std::stable_sort(results.begin(), results.end(), compare_by_status_then_provider);
  co_return json{{"results", std::move(results)},
                 {"summary", json{{"fail", fail}, {"pass", pass}, {"skip", skip}, {"total", total}}}};
}

}  // namespace kelo::mcp
