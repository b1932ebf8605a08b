/*
 * Drives whole sign-ins from oauth_start through the provider fake to the stored token, the
 * registered tools and the emitted events. A completion can arrive three ways: the polling
 * command, the callback command, or a browser request to the redirect listener on loopback. Each
 * uses up the state that start recorded, so a second use of it is refused. The tests compare what
 * each way announces, what stays behind after a failure, and when the listener opens and closes.
 */
#include "oauth_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using Event = RecordingSink::Event;

// Sorted so that the comparison does not depend on the order in which the registry lists its
// tools.
std::vector<std::string> sorted_tools(OAuthFixture& f) {
  auto names = f.gateway->skills->registry.tool_names();
  std::sort(names.begin(), names.end());
  return names;
}

// Starting by the alias gmail yields the canonical google-workspace from then on: in the result,
// the vault, the events and the resumption lookup.
TEST(OAuthEndToEnd, CatalogueRoadThroughThePollingCommand) {
  OAuthFixture f;
  f.resumption.waiting["google-workspace"] = {"task-1", "task-2"};
  f.resumption.waiting["gmail"] = {"task-alias"};  // an alias never matches
  auto started = f.start("gmail");
  ASSERT_TRUE(started) << started.error();
  auto back = f.authorize((*started)["auth_url"]);
  EXPECT_EQ(back.location.rfind("https://app.test/back?code=", 0), 0u) << back.location;
  ASSERT_EQ(back.state, (*started)["state"]);

  LogCapture log("kelo_lib::commands::oauth");
  auto done = f.poll(back.state, back.code);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, json({{"provider_id", "google-workspace"}, {"success", true}}));

  // The PKCE exchange the fake checked, and what was stored.
  auto form = form_pairs(f.provider.token_requests().at(0).body);
  EXPECT_EQ(form["redirect_uri"], "https://app.test/back");
  // A SHA-256 digest is 32 bytes, and 256 bits at 6 per character need 43 characters without
  // padding.
  EXPECT_EQ(mcp::pkce_challenge(form["code_verifier"]).size(), 43u);
  auto stored = f.stored("google-workspace");
  ASSERT_TRUE(stored);
  EXPECT_EQ(text_of(stored->access_token_bytes), "access-1");
  EXPECT_EQ(text_of(*stored->access_refresh_bytes), "refresh-1");
  // The manual clock does not move during the test, so the expiry is exactly one hour after now.
  EXPECT_EQ(stored->expires_at, (models::UtcTime{f.now().secs + 3600, f.now().nanos}));
  EXPECT_EQ(stored->created_at, f.now());

  // The order counts: the connection events come before the tasks are resolved, and those follow
  // the order of the waiting list.
  EXPECT_EQ(f.sink->events(),
            (std::vector<Event>{
                {"oauth_connected", json{{"service", "google-workspace"}}},
                {"mcp_auto_provisioned", json{{"server", "google-workspace"}}},
                {"mcp_connection_status_changed", json{{"provider_id", "google-workspace"}, {"status", "connected"}}},
                {"task_dependency_resolved", json{{"resolved_by", "google-workspace"}, {"task_id", "task-1"}}},
                {"task_dependency_resolved", json{{"resolved_by", "google-workspace"}, {"task_id", "task-2"}}},
            }));
  EXPECT_EQ(f.resumption.waiting["gmail"], std::vector<std::string>{"task-alias"});
  EXPECT_EQ(sorted_tools(f), (std::vector<std::string>{"gmail.read", "gmail.search", "gmail.send"}));
  EXPECT_EQ(f.tools_changes, 1);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(back.code), std::string::npos) << line;

  // Replayed, forged: refused, nothing changes.
  const std::string vault_before = f.folder.bytes("vault.json");
  // A used state, a forged state and an empty state all get the same message, which does not tell
  // the caller what was wrong with the state.
  for (const auto& [state, code] : std::vector<std::pair<std::string, std::string>>{
           {back.state, back.code}, {"forged-state-0000000000", back.code}, {"", "x"}}) {
    auto again = f.poll(state, code);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Invalid or expired state parameter");
  }
  EXPECT_EQ(f.sink->events().size(), 5u);
  EXPECT_EQ(f.tools_changes, 1);
  EXPECT_EQ(f.provider.token_requests().size(), 1u);
  EXPECT_EQ(f.folder.bytes("vault.json"), vault_before);
}

TEST(OAuthEndToEnd, CallbackCommandEmitsOnlyTheResolutions) {
  OAuthFixture f;
  f.resumption.waiting["acme"] = {"t-9"};
  auto started = f.start("acme");
  auto back = f.authorize((*started)["auth_url"]);
  // This command takes the code before the state, the reverse of f.poll. Both are strings, so the
  // compiler would not notice a swap.
  auto done = f.rt.run(mcp::mcp_oauth_callback(f.handles(), back.code, back.state));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(f.sink->events(), (std::vector<Event>{{"task_dependency_resolved",
                                                   json{{"resolved_by", "acme"}, {"task_id", "t-9"}}}}));
  EXPECT_EQ(f.tools_changes, 1);
}

TEST(OAuthEndToEnd, ToolRegistrationFailure) {
  // The gateway's own catalogue lacks the provider: registration fails.
  for (bool poll : {true, false}) {
    SCOPED_TRACE(poll ? "poll" : "callback");
    OAuthFixture f;
    // Only the gateway's registry is exchanged. The flow keeps the fixture's own, so start and the
    // token exchange work and the failure comes at tool registration.
    f.gateway->providers = std::make_shared<mcp::ProviderRegistry>("[]", f.folder.home / "none.json");
    f.resumption.waiting["acme"] = {"t-1"};
    auto started = f.start("acme");
    auto back = f.authorize((*started)["auth_url"]);
    auto done = poll ? f.poll(back.state, back.code)
                     : f.rt.run(mcp::mcp_oauth_callback(f.handles(), back.code, back.state));
    EXPECT_TRUE(f.stored("acme"));
    // Nothing was registered: the agent's gateway keeps its command list.
    EXPECT_EQ(f.tools_changes, 0);
    if (poll) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), "Tool registration failed: Provider not found: acme");
      // Nothing says connected while no tool is there.
      EXPECT_TRUE(f.sink->names().empty());
      EXPECT_TRUE(f.resumption.asked.empty());
    } else {
      // This command succeeds without tools and still resumes the waiting task; the polling
      // command above reports the failure and does not ask for any resumption.
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(f.sink->names(), std::vector<std::string>{"task_dependency_resolved"});
    }
  }
}

std::string get(std::uint16_t port, const std::string& target) {
  return raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

TEST(OAuthEndToEnd, DiscoveryRoadThroughTheRedirectListener) {
  OAuthFixture f;
  // Must come before start, since it changes the dyn entry's MCP address, from which discovery
  // sets out.
  f.serve_dyn_tools();
  f.resumption.waiting["dyn"] = {"t-dyn"};
  EXPECT_FALSE(f.listener->is_open());
  auto started = f.start("dyn");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(f.listener->is_open());
  auto back = f.authorize((*started)["auth_url"]);
  const std::string prefix = "http://localhost:" + std::to_string(f.listener_port) + "/oauth/callback?";
  ASSERT_EQ(back.location.rfind(prefix, 0), 0u) << back.location;
  const std::string target = back.location.substr(back.location.find("/oauth/callback"));

  // Not the callback, or a state nobody waits for: nothing happens.
  EXPECT_EQ(get(f.listener_port, "/favicon.ico").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(get(f.listener_port, "/oauth/callback?code=c&state=forged").rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(get(f.listener_port, "/oauth/callback?state=" + back.state).rfind("HTTP/1.1 400", 0), 0u);
  // A request with the right state but no code must not use the state up, or the genuine redirect
  // below would fail.
  EXPECT_EQ(f.pending(), 1u);
  EXPECT_TRUE(f.provider.token_requests().empty());
  EXPECT_TRUE(f.sink->events().empty());

  std::string page = get(f.listener_port, target);
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
  EXPECT_EQ(page.find(back.code), std::string::npos);
  EXPECT_EQ(page.find(form_pairs(target.substr(target.find('?') + 1))["code"]), std::string::npos);
  auto stored = f.stored("dyn");
  ASSERT_TRUE(stored);
  EXPECT_EQ(text_of(stored->access_token_bytes), "access-1");
  EXPECT_EQ(f.sink->names(), (std::vector<std::string>{"oauth_connected", "mcp_auto_provisioned",
                                                       "mcp_connection_status_changed", "task_dependency_resolved"}));
  // The browser's completion tells the agent's gateway as the command does.
  EXPECT_EQ(f.tools_changes, 1);
  // Nothing waits any more: the listener has closed.
  EXPECT_FALSE(f.listener->is_open());
  // An empty reply shows that nothing answers on the port any more.
  EXPECT_EQ(get(f.listener_port, target), "");
}

TEST(OAuthEndToEnd, ListenerClosesAtItsLifetime) {
  OAuthFixture f;
  ASSERT_TRUE(f.start("dyn"));
  ASSERT_TRUE(f.listener->is_open());
  f.clock->advance(std::chrono::seconds(599));
  // The listener's age is measured on the manual clock: open at 599 seconds, closed at 600.
  EXPECT_TRUE(f.listener->is_open());
  f.clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(f.listener->is_open());
}

TEST(OAuthEndToEnd, ReplayAtTheListenerIsRefused) {
  OAuthFixture f;
  f.serve_dyn_tools();
  auto a = f.start("dyn");
  auto b = f.start("dyn");  // a second start keeps the listener open
  ASSERT_TRUE(a && b);
  auto back = f.authorize((*a)["auth_url"]);
  const std::string target = back.location.substr(back.location.find("/oauth/callback"));
  EXPECT_EQ(get(f.listener_port, target).rfind("HTTP/1.1 200", 0), 0u);
  // The authorization from b is still pending and keeps the listener open. Without it the replay
  // would meet a closed port instead of the 400 under test.
  ASSERT_TRUE(f.listener->is_open());
  EXPECT_EQ(get(f.listener_port, target).rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(f.provider.token_requests().size(), 1u);
  EXPECT_EQ(f.sink->count("oauth_connected"), 1u);
}

}  // namespace
}  // namespace kelo::test
