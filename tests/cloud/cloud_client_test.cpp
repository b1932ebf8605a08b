/*
 * Runs the cloud calls directly on a session's state, against the fake service that the rig
 * starts, and checks both the result and what the service received. Each test builds its own
 * client, drives one coroutine at a time to its end with run(), then reads server.last() or the
 * state the call left behind. A scripted reply has to be set before the call it is meant for. The
 * request tests cover escaping, credentials and how a reply becomes a result or a failure text.
 * The login tests cover what a new token pair changes in memory and in auth.json.
 */
#include "cloud_rig.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The reference s is bound to the cell built here. A test that puts another cell in its place has
// to take the state from the new one.
struct Client : CloudRig {
  std::shared_ptr<cloud::CloudCell> cell = restore();
  cloud::CloudState& s = cell->state;

  Result<json> run(Task<Result<json>> t) { return rt.run(std::move(t)); }
};

// A slash, question mark or hash in an id would end the segment early, so each is percent-encoded.
// The two dots contain no such character but would mean the parent path, so they are encoded as
// well.
TEST(CloudRequests, ArgumentsStayInsideTheirSegmentOrValue) {
  Client c;
  ASSERT_TRUE(c.run(cloud::approve_bounty(c.s, "a/b?c#d")));
  EXPECT_EQ(c.server.last().target, "/bounty/a%2Fb%3Fc%23d/approve");
  ASSERT_TRUE(c.run(cloud::approve_bounty(c.s, "..")));
  EXPECT_EQ(c.server.last().target, "/bounty/%2E%2E/approve");
  // A plus sign becomes %2B and a blank %20, because many query decoders read a bare plus as a
  // blank.
  ASSERT_TRUE(c.run(cloud::list_bounties(c.s, std::string("open &#x=y+z"))));
  EXPECT_EQ(c.server.last().target, "/bounties?status=open%20%26%23x%3Dy%2Bz");
  // An empty status is still a filter and sends "status=", while nullopt leaves out the whole
  // query.
  ASSERT_TRUE(c.run(cloud::list_bounties(c.s, std::string())));
  EXPECT_EQ(c.server.last().target, "/bounties?status=");
  ASSERT_TRUE(c.run(cloud::list_bounties(c.s, std::nullopt)));
  EXPECT_EQ(c.server.last().target, "/bounties");
  EXPECT_FALSE(c.server.last().header("authorization"));
}

TEST(CloudRequests, AuthorizationModes) {
  Client c;
  // Optional without a session: "Bearer " and nothing after it (the fake's
  // parser drops the trailing blank, as HTTP allows).
  ASSERT_TRUE(c.run(cloud::request_purchase_refund(c.s, "p1")));
  EXPECT_EQ(c.server.last().header("authorization"), "Bearer");
  EXPECT_EQ(c.server.last().json(), (json{{"purchase_id", "p1"}}));
  // Required without a session: the fixed text, nothing sent.
  auto count = c.server.http().request_count();
  // The request count was taken just before, because the error text alone would not show that
  // nothing was sent.
  auto r = c.run(cloud::fetch_developer_balance(c.s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "You must be logged in to fetch balance.");
  EXPECT_EQ(c.server.http().request_count(), count);
  // An empty token is a token.
  c.s.auth_token = "";
  ASSERT_TRUE(c.run(cloud::fetch_developer_balance(c.s)));
  EXPECT_EQ(c.server.last().header("authorization"), "Bearer");
  c.s.auth_token = "tok";
  ASSERT_TRUE(c.run(cloud::fetch_developer_balance(c.s)));
  EXPECT_EQ(c.server.last().header("authorization"), "Bearer tok");
}

TEST(CloudRequests, FundBountyBody) {
  Client c;
  // The whole object is compared, so this also shows that nullopt leaves the expires_days key out
  // instead of sending null. The negative reward passes unchanged.
  ASSERT_TRUE(c.run(cloud::fund_bounty(c.s, "T", "D", -5, std::nullopt)));
  EXPECT_EQ(c.server.last().json(), (json{{"description", "D"}, {"reward_cents", -5}, {"title", "T"}}));
  EXPECT_EQ(c.server.last().header("content-type"), "application/json");
  ASSERT_TRUE(c.run(cloud::fund_bounty(c.s, "T", "D", 100, 7)));
  EXPECT_EQ(c.server.last().json()["expires_days"], 7);
}

TEST(CloudRequests, JsonBeforeStatusAndTheRefusalRules) {
  struct Case {
    int status;
    std::string body;
    std::string expect;  // "ok:<json>" or the failure text; "decode" for the decoder's text
  };
  // The body is parsed before the status is looked at, so HTML with 500 and an empty body with 200
  // fail alike. On a refusal, detail wins over error, and a detail that is not a string hides
  // error too: detail 5 with error "E" gives the fallback text. Status 299 still counts as success
  // and 300 does not.
  const std::vector<Case> cases = {
      {403, R"({"detail": 5, "error": "E"})", "Failed to fetch balance"},
      {403, R"({"error": "only error"})", "only error"},
      {403, R"({"detail": "the detail", "error": "E"})", "the detail"},
      {403, R"({"detail": null})", "Failed to fetch balance"},
      {500, "<html>oops</html>", "decode"},
      {200, "", "decode"},
      {299, R"({"balance": 1})", R"(ok:{"balance":1})"},
      {300, R"({"balance": 1})", "Failed to fetch balance"},
  };
  Client c;
  c.s.auth_token = "tok";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body + " " + std::to_string(k.status));
    c.server.script("GET", "/developer/balance", Reply::text(k.status, k.body));
    auto r = c.run(cloud::fetch_developer_balance(c.s));
    if (k.expect.rfind("ok:", 0) == 0) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), k.expect.substr(3));
    } else if (k.expect == "decode") {
      ASSERT_FALSE(r);
      // Compares only the start, since what follows is the decoder's own wording.
      EXPECT_EQ(r.error().rfind("error decoding response body", 0), 0u) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), k.expect);
    }
  }
  // Without a status check a refusal is the result.
  c.server.script("POST", "/bounty/b/approve", Reply::json(400, {{"detail", "no"}}));
  auto r = c.run(cloud::approve_bounty(c.s, "b"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"detail", "no"}}));
}

TEST(CloudRequests, HangingServiceFailsAtTheBoundAndFreesTheLock) {
  Client c;
  c.s.settings.request_timeout = 300ms;
  // The bound lives in the client; make it again with the short one.
  c.cell = cloud::make_cloud_cell(c.files(), c.s.settings, c.rt.rt.blocking_pool());
  auto& s = c.cell->state;
  c.server.script("GET", "/developer/stats", Reply::hanging());
  auto cell = c.cell;
  // The cell is a parameter, so the coroutine frame owns a share of it across suspensions. The
  // guard lives in the same frame and holds the lock for the whole request.
  auto call = [](std::shared_ptr<cloud::CloudCell> cell) -> Task<Result<json>> {
    auto guard = co_await cell->mutex.lock();
    co_return co_await cloud::cloud_request(cell->state, cloud::CloudRequest::to("GET", "/developer/stats"));
  };
  auto r = c.run(call(cell));
  ASSERT_FALSE(r);
  // This succeeds only if the guard was released when the request failed.
  EXPECT_TRUE(cell->mutex.try_lock().has_value());
  (void)s;
}

TEST(OAuthLogin, VerifiedAccountIsStoredAndSaved) {
  Client c;
  LogCapture log("kelo_lib::cloud::client");
  c.server.add_account("new", {{"display_name", "Ada"}, {"email", "ada@example.com"}});
  auto r = c.run(cloud::verify_oauth_login(c.s, "new", "refresh"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "ok");
  EXPECT_EQ((*r)["account"]["display_name"], "Ada");
  EXPECT_TRUE(c.s.authenticated);
  EXPECT_EQ(c.s.auth_token, "new");
  EXPECT_EQ(c.unprotected("auth.json")["refresh_token"], "refresh");
  EXPECT_TRUE(log.contains("[Cloud] oauth_login: verified, account="));
  // The account passes the personal-data redactor before it is logged.
  EXPECT_FALSE(log.contains("ada@example.com"));
}

// The service judged this pair and said no, so the call itself succeeds and carries an error
// object. The tokens and the flag are cleared, yet account_info keeps its old value.
TEST(OAuthLogin, RefusalSignsOutWithoutTouchingTheFile) {
  Client c;
  c.s.account_info = json{{"old", true}};
  auto r = c.run(cloud::verify_oauth_login(c.s, "bad", "r"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"error", "Authentication failed: 401 Unauthorized"}}));
  EXPECT_FALSE(c.s.authenticated);
  EXPECT_FALSE(c.s.auth_token);
  EXPECT_FALSE(c.s.refresh_token);
  EXPECT_EQ(c.s.account_info, (json{{"old", true}}));
  EXPECT_FALSE(c.has("auth.json"));
}

// A pair the service never judged does not become the session's: the
// previous pair, the signed-in flag and auth.json stay as they were.
TEST(OAuthLogin, AnUnjudgedPairLeavesThePreviousSession) {
  enum class Failure { Stopped, Dropped, NotJson };
  for (auto failure : {Failure::Stopped, Failure::Dropped, Failure::NotJson}) {
    for (bool signed_in : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "failure " << static_cast<int>(failure) << ", signed in " << signed_in);
      Client c;
      if (signed_in) {
        c.server.add_account("old", {{"id", "acct-old"}});
        // The earlier session comes from a real login, so memory and auth.json both hold something
        // that could be overwritten.
        ASSERT_TRUE(c.run(cloud::verify_oauth_login(c.s, "old", "old-r")));
      }
      const std::string file_before = c.has("auth.json") ? c.bytes("auth.json") : "";
      c.server.add_account("new", {{"id", "acct-new"}});
      // The failure is set up after the first login, which needs a working service.
      switch (failure) {
        case Failure::Stopped: c.server.http().stop(); break;
        case Failure::Dropped: c.server.script("GET", "/auth/me", Reply::dropped()); break;
        case Failure::NotJson: c.server.script("GET", "/auth/me", Reply::text(200, "<html>")); break;
      }
      auto r = c.run(cloud::verify_oauth_login(c.s, "new", "new-r"));
      ASSERT_FALSE(r);
      EXPECT_EQ(c.s.auth_token, signed_in ? std::optional<std::string>("old") : std::nullopt);
      EXPECT_EQ(c.s.refresh_token, signed_in ? std::optional<std::string>("old-r") : std::nullopt);
      EXPECT_EQ(c.s.authenticated, signed_in);
      EXPECT_EQ(c.has("auth.json"), signed_in);
      if (signed_in) EXPECT_EQ(c.bytes("auth.json"), file_before);
    }
  }
}

}  // namespace
}  // namespace kelo::test
