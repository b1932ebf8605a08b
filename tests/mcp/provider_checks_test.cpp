// The health summary and the live test against the loopback provider fake.
#include "connections_rig.hpp"
#include "mcp/provider_checks.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using nlohmann::json;

// Keys in extra are assigned after the defaults, so a case can add fields such as clientId or
// replace authType and scopes themselves. extra has to be a JSON object, because its items are
// copied by key.
json auth_of(const char* type, json extra = json::object()) {
  json a{{"authType", type}, {"scopes", json::array()}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

// nanos is added on top of the whole seconds, also for negative offsets, so clock_at(-2,
// 500'000'000) lies 1.5 s before the start and not 2.5 s.
models::UtcTime clock_at(std::int64_t secs_from_start, std::uint32_t nanos = 0) {
  return models::UtcTime{kClockStart + secs_from_start, nanos};
}

// Expiry is judged when the health call is made, not when a connection is stored: the clock moves
// 3 s halfway through the setup, so the offsets passed to clock_at differ from the remaining times
// the answer reports.
TEST(ProviderHealth, EntriesCountsAndOrder) {
  // The "MCP" address is a placeholder that ends up as the loopback server's URL, which the full
  // check of acme's entry below confirms. The ids are chosen to share a prefix (acme, acme-labs)
  // and to differ in case (Zed), so that tool matching and sorting are both put to the test.
  ConnectionsRig r(json::array({
      provider_entry("acme", "Acme", {{"auth", auth_of("apiKey")}, {"transport", "remote_http"}, {"mcpUrl", "MCP"}}),
      provider_entry("acme-labs", "Acme Labs", {{"auth", auth_of("apiKey")}, {"command", "labs"}}),
      provider_entry("oauth-nocid", "No client", {{"auth", auth_of("oauth2")}, {"npmPackage", "x"}, {"pypiPackage", "y"}}),
      provider_entry("expired", "Expired", {{"auth", auth_of("oauth2", {{"clientId", "c"}, {"clientSecret", "s"}})},
                                            {"pypiPackage", "p"}}),
      provider_entry("refreshable", "Refreshable", {{"auth", auth_of("oauth2", {{"clientId", "c"}})}}),
      provider_entry("Zed", "Zed", {{"auth", auth_of("none")}}),
      provider_entry("bot", "Bot", {{"auth", auth_of("botToken")}}),
      provider_entry("internal", "Internal", {{"auth", auth_of("internalToken")}}),
      provider_entry("quiet", "Quiet", {{"auth", auth_of("apiKey")}}),
  }));
  r.store(stored_connection("acme", "at", std::nullopt, clock_at(0)));  // expiring right now: not expired
  r.store(stored_connection("acme-labs", "at", std::nullopt, clock_at(-2, 500'000'000), false));  // 1.5 s ago, inactive
  r.store(stored_connection("expired", "at", std::nullopt, clock_at(-1)));
  r.store(stored_connection("refreshable", "at", "rt", clock_at(1, 500'000'000)));  // 1.5 s ahead...
  // After this step acme is 3 s past its expiry, acme-labs 4.5 s, expired 4 s and refreshable 1.5
  // s. The connection for quiet is stored afterwards but measured from the same start, so 4.5 s
  // minus 3 s leaves it 1.5 s to live.
  r.clock->advance(std::chrono::seconds(3));                                   // ...now 1.5 s ago
  r.store(stored_connection("quiet", "at", std::nullopt, clock_at(4, 500'000'000)));  // 1.5 s ahead
  // Provider ids are matched case-sensitively, so this connection must leave "Zed" unconnected and
  // without an expiry.
  r.store(stored_connection("zed", "at"));  // another id than "Zed"
  // A tool belongs to a provider only through the id followed by a dot. For acme that gives two
  // tools: the bare name "acme" and "acme-labs.search" must not be counted. The tools of expired
  // and refreshable show that having tools does not hide an expired token, while quiet gets none
  // and so reports connected_no_tools.
  for (const char* t : {"acme.search", "acme.read", "acme-labs.search", "acme", "expired.x", "refreshable.y"}) {
    r.register_tool(t);
  }
  auto answer = r.call("mcp_health_check");
  ASSERT_TRUE(answer.ok) << answer;
  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::string, json> by_id;
  // The answer is kept twice: the vector preserves the order in which entries arrived, and the map
  // gives access to one entry by its id.
  for (const auto& e : answer.value["providers"]) {
    order.emplace_back(e["health"], e["provider_id"]);
    by_id[e["provider_id"]] = e;
  }
  // Entries are sorted by the rank of their health, which is not alphabetical, and then by id in
  // byte order, where capitals precede small letters: "Zed" comes before "acme-labs". The inactive
  // acme-labs is listed as ready_not_connected although its token has expired, since expiry
  // decides the health only of an active connection.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"token_expired", "acme"},  // now 3 s past its expiry
                       {"token_expired", "expired"},
                       {"token_expired_refreshable", "refreshable"},
                       {"connected_no_tools", "quiet"},
                       {"not_ready", "bot"},
                       {"not_ready", "oauth-nocid"},
                       {"ready_not_connected", "Zed"},
                       {"ready_not_connected", "acme-labs"},
                       {"ready_not_connected", "internal"},
                   }));
  // The counters overlap, so they do not add up to the total. The four connected are acme,
  // expired, refreshable and quiet; the four expired are acme, acme-labs, expired and refreshable,
  // so an inactive connection still counts there. Credentials do partition the list: 7 ready plus
  // the two not_ready providers make 9.
  EXPECT_EQ(answer.value["summary"], (json{{"connected", 4},
                                           {"missing_credentials", 1},
                                           {"needs_api_key", 1},
                                           {"ready", 7},
                                           {"token_expired", 4},
                                           {"total", 9}}));
  // Comparing the whole object also catches a field that is added or dropped. tool_names is
  // compared with itself here because its order is not fixed; the sorted copy below checks its
  // content. The catalogue's "apiKey" is reported as "api_key".
  EXPECT_EQ(by_id["acme"], (json{{"auth_type", "api_key"},
                                 {"category", "productivity"},
                                 {"cred_status", "ready"},
                                 {"display_name", "Acme"},
                                 {"expires_in_secs", -3},
                                 {"has_client_id", false},
                                 {"has_client_secret", false},
                                 {"has_refresh_token", false},
                                 {"health", "token_expired"},
                                 {"is_connected", true},
                                 {"mcp_url", r.mcp->url(r.server)},
                                 {"provider_id", "acme"},
                                 {"registered_tools", 2},
                                 {"tier", 2},
                                 {"token_expired", true},
                                 {"tool_names", by_id["acme"]["tool_names"]},
                                 {"transport", "remote_http"}}));
  std::vector<std::string> acme_tools = by_id["acme"]["tool_names"];
  std::sort(acme_tools.begin(), acme_tools.end());
  EXPECT_EQ(acme_tools, (std::vector<std::string>{"acme.read", "acme.search"}));
  // Remaining time is cut toward zero, not rounded down: -4.5 s gives -4, and below -1.5 s gives
  // -1 and 1.5 s gives 1. The token_expired flag is set even though this connection is inactive.
  EXPECT_EQ(by_id["acme-labs"]["expires_in_secs"], -4);
  EXPECT_EQ(by_id["acme-labs"]["token_expired"], true);
  EXPECT_EQ(by_id["acme-labs"]["is_connected"], false);
  // The transport is derived when the entry names none: a command gives "custom", an npm or PyPI
  // package gives "npm" or "pypi", and nothing at all gives "stdio_no_package". With both packages
  // present, as in oauth-nocid, npm wins.
  EXPECT_EQ(by_id["acme-labs"]["transport"], "custom");
  EXPECT_EQ(by_id["refreshable"]["expires_in_secs"], -1);
  EXPECT_EQ(by_id["refreshable"]["has_refresh_token"], true);
  EXPECT_EQ(by_id["quiet"]["expires_in_secs"], 1);
  EXPECT_EQ(by_id["quiet"]["token_expired"], false);
  EXPECT_TRUE(by_id["Zed"]["expires_in_secs"].is_null());
  EXPECT_EQ(by_id["Zed"]["transport"], "stdio_no_package");
  EXPECT_EQ(by_id["oauth-nocid"]["transport"], "npm");
  EXPECT_EQ(by_id["expired"]["transport"], "pypi");
  EXPECT_EQ(by_id["expired"]["has_client_secret"], true);
}

TEST(ProviderHealth, EmptyCatalogueAndLockedVault) {
  ConnectionsRig r(json::array());
  // With no providers the summary still carries all six counters, each at zero, so a reader of the
  // answer need not handle absent keys.
  EXPECT_EQ(r.call("mcp_health_check"),
            answered(json{{"providers", json::array()},
                          {"summary", {{"connected", 0}, {"missing_credentials", 0}, {"needs_api_key", 0},
                                       {"ready", 0}, {"token_expired", 0}, {"total", 0}}}}));
  // The same rig answered a moment ago, so the refusal comes from the lock alone, and it applies
  // even when there is no provider to look up.
  r.cell->vault().lock();
  EXPECT_EQ(r.call("mcp_health_check"), refused("Vault is locked"));
}

TEST(ProviderChecks, Orderings) {
  // Passing null leaves the key out altogether, which lets the comparisons below cover entries
  // with a missing field.
  auto e = [](json health, json id) {
    json j = json::object();
    if (!health.is_null()) j["health"] = health;
    if (!id.is_null()) j["provider_id"] = id;
    return j;
  };
  // The ids run against the expected result, so only the health rank can make this true.
  EXPECT_TRUE(mcp::compare_by_health_then_provider(e("token_expired", "z"), e("healthy", "a")));
  EXPECT_TRUE(mcp::compare_by_health_then_provider(e("healthy", "Z"), e("healthy", "a")));
  // A missing id sorts ahead of any real one, and in the next check a health that is not a string
  // ranks behind "healthy" even though its id is smaller.
  EXPECT_TRUE(mcp::compare_by_health_then_provider(e("healthy", nullptr), e("healthy", "a")));
  EXPECT_TRUE(mcp::compare_by_health_then_provider(e("healthy", "z"), e(7, "a")));
  // Equal entries must compare false both ways round; std::sort requires a strict ordering and has
  // undefined behaviour without one.
  EXPECT_FALSE(mcp::compare_by_health_then_provider(e("healthy", "a"), e("healthy", "a")));
  // Live results rank fail, skip, pass, then any unknown status. The ids again run the wrong way
  // until the last check, where the statuses tie and byte order puts "B" before "a".
  auto s = [](json status, json id) { return json{{"status", status}, {"provider_id", id}}; };
  EXPECT_TRUE(mcp::compare_by_status_then_provider(s("fail", "z"), s("skip", "a")));
  EXPECT_TRUE(mcp::compare_by_status_then_provider(s("skip", "z"), s("pass", "a")));
  EXPECT_TRUE(mcp::compare_by_status_then_provider(s("pass", "z"), s("other", "a")));
  EXPECT_TRUE(mcp::compare_by_status_then_provider(s("pass", "B"), s("pass", "a")));
}

// One provider, tested alone.
struct LiveCase {
  const char* name;
  json entry;
  // Empty means nothing is stored. An inactive connection is stored but must be treated as
  // unconnected.
  std::optional<models::UserConnection> connection;
  // When empty, the fake gives its own answer: three tools for the accepted token, 401 for another
  // one.
  std::optional<Reply> post;  // the endpoint's next POST reply
  std::optional<Reply> get;   // its GET reply
  // Besides the result itself, this decides which summary counter is expected to be 1.
  const char* status;
  const char* test_type;
  std::string detail;
};

TEST(LiveTest, OneCheckPerProvider) {
  // Longer than the 200 bytes of a response body that an error detail keeps, so the 404 case shows
  // the cut.
  const std::string long_body(500, 'x');
  auto remote = [](const char* auth_type = "oauth2") {
    return provider_entry("p", "P", {{"auth", auth_of(auth_type)}, {"transport", "remote_http"}, {"mcpUrl", "MCP"}});
  };
  // No transport is set here, so the provider is handled as a stdio one; extra goes into the auth
  // object, which is how a case supplies authUrl.
  auto stdio = [](const char* auth_type, json extra = json::object()) {
    return provider_entry("p", "P", {{"auth", auth_of(auth_type, extra)}});
  };
  const auto token = stored_connection("p", "mcp-access");
  // An active connection is tested first: a remote provider by listing its tools, a stdio one by
  // token length, where 11 bytes pass and 10 fail. Without one, the auth type decides: oauth2
  // probes an endpoint if it has an address, no auth passes, and key, bot and internal tokens are
  // skipped. The two request kinds read statuses differently: listing tools accepts 405 but fails
  // on 404, while a probe takes 404 as proof that something answers and fails on 5xx.
  const LiveCase cases[] = {
      {"tools listed", remote(), token, std::nullopt, std::nullopt, "pass", "mcp_tools_list", "3 tools discovered"},
      {"an HTML page lists none", remote(), token, Reply::text(200, "<html>hi</html>"), std::nullopt, "pass",
       "mcp_tools_list", "0 tools discovered"},
      {"405 passes", remote(), token, Reply::text(405, ""), std::nullopt, "pass", "mcp_tools_list",
       "0 tools discovered"},
      {"a token the server refuses", remote(), stored_connection("p", "stale"), std::nullopt, std::nullopt, "fail",
       "mcp_tools_list", "Auth rejected (401 Unauthorized): token expired or revoked"},
      {"forbidden", remote(), token, Reply::text(403, ""), std::nullopt, "fail", "mcp_tools_list",
       "Auth rejected (403 Forbidden): token expired or revoked"},
      {"not found with a long body", remote(), token, Reply::text(404, long_body), std::nullopt, "fail",
       "mcp_tools_list", "HTTP 404 Not Found \u2014 " + long_body.substr(0, 200)},
      {"server error", remote(), token, Reply::text(503, "down"), std::nullopt, "fail", "mcp_tools_list",
       "HTTP 503 Service Unavailable \u2014 down"},
      {"remote without an address",
       provider_entry("p", "P", {{"auth", auth_of("oauth2")}, {"transport", "remote_http"}}), token, std::nullopt,
       std::nullopt, "fail", "config", "No MCP URL configured"},
      {"stdio token of 11 bytes", stdio("apiKey"), stored_connection("p", "12345678901"), std::nullopt, std::nullopt,
       "pass", "token_check", "Token stored (11 chars)"},
      {"stdio token of 10 bytes", stdio("apiKey"), stored_connection("p", "1234567890"), std::nullopt, std::nullopt,
       "fail", "token_check", "Token too short or missing"},
      {"stdio token not UTF-8 counts as empty", stdio("apiKey"), stored_connection("p", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"),
       std::nullopt, std::nullopt, "fail", "token_check", "Token too short or missing"},
      {"inactive connection probes instead", remote(), stored_connection("p", "mcp-access", std::nullopt, std::nullopt, false),
       std::nullopt, std::nullopt, "pass", "mcp_endpoint", "MCP endpoint reachable \u2014 needs user connection"},
      {"auth endpoint 404 is reachable", stdio("oauth2", {{"authUrl", "MCP"}}), std::nullopt, std::nullopt,
       Reply::text(404, ""), "pass", "auth_endpoint", "OAuth endpoint reachable \u2014 needs user connection"},
      {"auth endpoint 502", stdio("oauth2", {{"authUrl", "MCP"}}), std::nullopt, std::nullopt, Reply::text(502, ""),
       "fail", "auth_endpoint", "OAuth endpoint unreachable: Server error: 502 Bad Gateway"},
      {"MCP endpoint 500", remote(), std::nullopt, std::nullopt, Reply::text(500, ""), "fail", "mcp_endpoint",
       "MCP endpoint unreachable: Server error: 500 Internal Server Error"},
      {"oauth2 stdio without auth URL", stdio("oauth2"), std::nullopt, std::nullopt, std::nullopt, "skip", "none",
       "Stdio provider \u2014 needs user connection first"},
      {"remote without any address", provider_entry("p", "P", {{"auth", auth_of("oauth2")}, {"transport", "remote_http"}}),
       std::nullopt, std::nullopt, std::nullopt, "skip", "none", "No auth URL or MCP URL to test"},
      {"api key", remote("apiKey"), std::nullopt, std::nullopt, std::nullopt, "skip", "none",
       "Needs API key / bot token entry"},
      {"bot token", stdio("botToken"), std::nullopt, std::nullopt, std::nullopt, "skip", "none",
       "Needs API key / bot token entry"},
      {"internal token", stdio("internalToken"), std::nullopt, std::nullopt, std::nullopt, "skip", "none",
       "Internal token"},
      {"no auth", remote("none"), std::nullopt, std::nullopt, std::nullopt, "pass", "no_auth",
       "No auth required \u2014 ready to use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps scripted replies and stored connections from leaking into the
    // next one.
    ConnectionsRig r(json::array({c.entry}));
    auto connection = c.connection;
    // The adjusted copy is what gets stored, and it is also what the stored record is compared
    // with at the end. Entries without a transport fall back to an empty string and keep their
    // connection as written.
    if (connection && c.entry.value("transport", "") == "remote_http") connection = r.made_for_server(*connection);
    if (connection) r.store(*connection);
    if (c.post) r.mcp->script(*c.post);
    if (c.get) r.mcp->set_get_reply(*c.get);
    auto answer = r.call("mcp_live_test");
    ASSERT_TRUE(answer.ok) << answer;
    // Taken from the case and not from the answer, so the inactive connection is expected to be
    // reported as not connected.
    const bool connected = c.connection && c.connection->is_active;
    // The extra pair of braces around the result makes it an array holding one object. Each
    // counter is the status comparison turned into 0 or 1, so exactly one of the three is 1 for
    // every case.
    EXPECT_EQ(answer.value, (json{{"results",
                                   {{{"detail", c.detail},
                                     {"display_name", "P"},
                                     {"is_connected", connected},
                                     {"provider_id", "p"},
                                     {"status", c.status},
                                     {"test_type", c.test_type}}}},
                                  {"summary",
                                   {{"fail", int(std::string(c.status) == "fail")},
                                    {"pass", int(std::string(c.status) == "pass")},
                                    {"skip", int(std::string(c.status) == "skip")},
                                    {"total", 1}}}}));
    // Nothing stored changes, whatever the outcome.
    if (connection) EXPECT_EQ(r.stored("p"), connection);
  }
}

TEST(LiveTest, ToolListRequestAndProbes) {
  ConnectionsRig r(json::array({provider_entry(
      "p", "P", {{"auth", auth_of("oauth2")}, {"transport", "remote_http"}, {"mcpUrl", "MCP"}})}));
  r.store(r.made_for_server(stored_connection("p", "mcp-access")));
  ASSERT_TRUE(r.call("mcp_live_test").ok);
  auto sent = r.mcp->requests(r.server);
  // Stops the test here if the count is off, since the checks below index into the list. One
  // request also means that listing tools was not preceded by a separate probe.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The text is compared byte for byte. nlohmann::json writes object keys in sorted order and
  // without spaces, which is why id comes first.
  EXPECT_EQ(sent[0].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer mcp-access");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("accept"), "*/*");

  // An unconnected provider's probe is a bare GET.
  ASSERT_TRUE(r.call("mcp_disconnect_and_unregister", {{"name", "p"}}).ok);
  // With the connection gone, the same provider takes the probe path to its MCP address.
  ASSERT_TRUE(r.call("mcp_live_test").ok);
  sent = r.mcp->requests(r.server);
  // The list keeps the earlier POST, so the probe is the second entry. A count of two also shows
  // that disconnecting sent nothing to this server.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_FALSE(sent[1].header("authorization"));
}

TEST(LiveTest, TransportFailuresAreResultsNotErrors) {
  // One provider per path: "hangs" has a connection and fails while listing tools, "closed" has
  // none and fails while its auth address is probed. Port 1 on the loopback address is expected to
  // have no listener, so that attempt fails at the connection.
  ConnectionsRig r(json::array({
      provider_entry("hangs", "Hangs", {{"auth", auth_of("oauth2")}, {"transport", "remote_http"}, {"mcpUrl", "MCP"}}),
      provider_entry("closed", "Closed", {{"auth", auth_of("oauth2", {{"authUrl", "http://127.0.0.1:1/authorize"}})}}),
  }));
  // Keeps the wait for the hanging reply short; it has to be set before the call that uses it.
  r.context->live_test_timeout = std::chrono::milliseconds(300);
  r.store(r.made_for_server(stored_connection("hangs", "mcp-access")));
  r.mcp->script(Reply::hanging());
  auto answer = r.call("mcp_live_test");
  ASSERT_TRUE(answer.ok) << answer;
  std::map<std::string, json> by_id;
  for (const auto& e : answer.value["results"]) by_id[e["provider_id"]] = e;
  EXPECT_EQ(by_id["hangs"]["status"], "fail");
  // Only the prefix is compared, because the rest is the transport's own error text and can differ
  // between systems.
  EXPECT_TRUE(by_id["hangs"]["detail"].get<std::string>().starts_with("Network error: ")) << by_id["hangs"];
  EXPECT_EQ(by_id["closed"]["status"], "fail");
  EXPECT_TRUE(by_id["closed"]["detail"].get<std::string>().starts_with("OAuth endpoint unreachable: "))
      << by_id["closed"];
  // The call as a whole succeeds and both failures are counted, so one unreachable provider does
  // not keep the others from being reported.
  EXPECT_EQ(answer.value["summary"], (json{{"fail", 2}, {"pass", 0}, {"skip", 0}, {"total", 2}}));
  r.server.stop();
}

TEST(LiveTest, ProgressInCatalogueOrderResultsSorted) {
  json entries = json::array();
  // Upper and lower case are mixed so that byte order and alphabetical order give different
  // results within the skip and pass groups.
  for (const char* id : {"b-pass", "A-pass", "skip-1", "a-fail", "Z-skip"}) {
    const std::string s(id);
    // The id selects the auth type and with it the outcome, without any network traffic: no auth
    // passes, an internal token is skipped, and the API key provider fails because the token
    // stored for it below has only 5 bytes.
    json a = s.find("pass") != std::string::npos ? auth_of("none")
             : s.find("skip") != std::string::npos ? auth_of("internalToken")
                                                   : auth_of("apiKey");
    entries.push_back(provider_entry(id, "Name " + s, {{"auth", a}}));
  }
  ConnectionsRig r(entries);
  r.store(stored_connection("a-fail", "short"));
  auto answer = r.call("mcp_live_test");
  ASSERT_TRUE(answer.ok) << answer;
  std::vector<std::string> ids;
  for (const auto& e : answer.value["results"]) ids.push_back(e["provider_id"]);
  // Status rank comes first, then the id in byte order, which puts "Z-skip" before "skip-1" and
  // "A-pass" before "b-pass".
  EXPECT_EQ(ids, (std::vector<std::string>{"a-fail", "Z-skip", "skip-1", "A-pass", "b-pass"}));
  EXPECT_EQ(answer.value["summary"], (json{{"fail", 1}, {"pass", 2}, {"skip", 2}, {"total", 5}}));
  // The events follow the catalogue's own order, numbered from 1.
  auto progress = r.sink->payloads("mcp_test_progress");
  // Must hold before the loop, which uses the same index for the events and the catalogue list.
  ASSERT_EQ(progress.size(), 5u);
  // The expected order is read from the catalogue itself, so the test does not depend on it
  // keeping the order in which the entries were given.
  const auto listed = r.gateway.providers->list();
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i], (json{{"current", i + 1},
                                 {"display_name", listed[i].display_name},
                                 {"provider_id", listed[i].provider_id},
                                 {"total", 5}}));
  }
  // Drops the events of the first run; otherwise the final check could not show that the refused
  // call sent none.
  r.sink->clear();
  r.cell->vault().lock();
  EXPECT_EQ(r.call("mcp_live_test"), refused("Vault is locked"));
  // The lock is noticed before the first provider is announced, so a refused run leaves no
  // half-finished progress behind.
  EXPECT_TRUE(r.sink->events().empty());
}

}  // namespace
}  // namespace kelo::test
