// A remote provider connected by discovery keeps working past its token's
// life: the refresh loop refreshes it before expiry by the authorization its
// connection discovered, and a token the server rejects during a call is
// refreshed once and the call repeated.
#include "core/http_client.hpp"
#include "mcp/token_refresh.hpp"
#include "oauth_fixture.hpp"
#include "safety/sentinel.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

struct RemoteRig : OAuthFixture {
  std::string mcp_url = provider.mcp->url(provider.server);
  std::shared_ptr<mcp::TokenRefresher> refresher;

  RemoteRig() {
    set_catalogue(json::array({oauth_provider_entry("remote", json{{"authType", "oauth2"}, {"scopes", json::array()}},
                                                    mcp_url, "remote_http")}));
    provider.set_resource_metadata(json{{"resource", mcp_url}, {"authorization_servers", {provider.base_url()}}});
    refresher = mcp::new_token_refresher(registry, tokens, clock, rt.rt.blocking_pool());
    auto context = std::make_shared<mcp::ToolSetContext>(*gateway->context);
    context->mcp_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
    context->refresh_remote_token = [r = refresher](std::string id, std::string rejected) {
      return mcp::fresh_access_token(r, std::move(id), std::move(rejected));
    };
    gateway->context = context;
    gateway->sentinel = std::make_shared<safety::SentinelCell>(safety::Sentinel(safety::PolicyConfig{}, clock));
  }

  // Connects through the discovery road and registers the server's tools.
  void connect() {
    auto started = start("remote");
    ASSERT_TRUE(started) << started.error();
    auto back = authorize((*started)["auth_url"]);
    provider.mcp->accept_token("access-1");
    auto done = callback(back.state, back.code);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(rt.run(mcp::register_provider_tools("remote", *gateway)));
    ASSERT_TRUE(gateway->skills->registry.has_tool("remote.search"));
  }
  Result<json> call_search() { return rt.run(skills::find_tool(*gateway->skills, "remote.search", json::object())); }
  std::map<std::string, std::string> last_token_form() { return form_pairs(provider.token_requests().back().body); }
};

TEST(RemoteTokenRefresh, RefreshedBeforeExpiryByTheDiscoveredAuthorization) {
  RemoteRig f;
  f.connect();
  auto stored = f.stored("remote");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token_url, f.provider.token_url());
  EXPECT_EQ(stored->client_id, "registered-1");
  EXPECT_EQ(stored->resource, f.mcp_url);

  // Ten minutes before expiry the pass refreshes it.
  f.clock->advance(std::chrono::seconds(3600 - 599));
  ASSERT_TRUE(f.rt.run(mcp::run_refresh_tick(f.refresher)));
  auto form = f.last_token_form();
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["refresh_token"], "refresh-1");
  EXPECT_EQ(form["client_id"], "registered-1");
  EXPECT_EQ(form["resource"], f.mcp_url);
  EXPECT_EQ(text_of(f.stored("remote")->access_token_bytes), "access-2");
  // The expired token goes; the session's calls go on with the new one.
  f.provider.mcp->reject_token("access-1");
  f.provider.mcp->accept_token("access-2");
  auto called = f.call_search();
  ASSERT_TRUE(called) << called.error();
  EXPECT_EQ(f.provider.token_requests().size(), 2u);
}

TEST(RemoteTokenRefresh, TokenRejectedDuringACallIsRefreshedOnce) {
  RemoteRig f;
  f.connect();
  // The provider ended the token early: the call's 401 refreshes it, and the
  // call is repeated with the new token.
  f.provider.mcp->reject_token("access-1");
  f.provider.mcp->accept_token("access-2");
  auto called = f.call_search();
  ASSERT_TRUE(called) << called.error();
  EXPECT_EQ(f.provider.token_requests().size(), 2u);
  EXPECT_EQ(f.last_token_form()["grant_type"], "refresh_token");
  EXPECT_EQ(text_of(f.stored("remote")->access_token_bytes), "access-2");
  auto last = f.provider.mcp->requests(f.provider.server).back();
  EXPECT_EQ(last.header("authorization"), "Bearer access-2");

  // Rejected again, and the refresh rejected for good: one refresh, the call
  // fails, the connection needs a new sign-in.
  f.provider.mcp->reject_token("access-2");
  f.provider.issue_refresh_token("a-token-the-connection-never-had");
  auto failed = f.call_search();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Auth rejected (401 Unauthorized): token expired or revoked");
  EXPECT_EQ(f.provider.token_requests().size(), 3u);
  EXPECT_FALSE(f.stored("remote")->is_active);
}

}  // namespace
}  // namespace kelo::test
