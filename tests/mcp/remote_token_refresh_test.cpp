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
  EXPECT_EQ(failed.error(),
            "The sign-in to remote has ended (the provider no longer honours it): connect it again");
  EXPECT_EQ(f.provider.token_requests().size(), 3u);
  EXPECT_FALSE(f.stored("remote")->is_active);
  // The next call says so again and sends the dead token nowhere.
  const auto sent = f.provider.mcp->requests(f.provider.server).size();
  auto again = f.call_search();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), failed.error());
  EXPECT_EQ(f.provider.mcp->requests(f.provider.server).size(), sent);
  EXPECT_EQ(f.provider.token_requests().size(), 3u);
}

}  // namespace
}  // namespace kelo::test
