/*
 * Checks how a stored Google connection is kept usable: when its access token is refreshed, what
 * the refresh request contains, how the reply changes the stored record and what happens on
 * failure. A typical case writes a client entry, stores a connection with an expiry measured from
 * the manual clock, scripts the fake's token reply and calls ensure(). It then compares the
 * returned connection, the vault and the number of token requests. The client entry and the reply
 * must be in place before that call.
 */
#include "gateway_fixture.hpp"
#include "mcp/google_token.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using nlohmann::json;

// The manual clock stands at kClockStart, so the argument is the number of seconds left: at(120)
// is two minutes ahead and at(-1) is just past.
models::UtcTime at(std::int64_t secs_from_start, std::uint32_t nanos = 0) {
  return models::UtcTime{kClockStart + secs_from_start, nanos};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The token function is called directly, so these tests need no registered tools.
struct TokenFixture : GatewayFixture {
  Result<models::UserConnection> ensure() { return rt.run(mcp::ensure_google_token(tokens, context)); }
};

TEST(GoogleToken, RefreshOnlyWhenLessThanTwoMinutesLeft) {
  struct Case {
    const char* name;
    std::optional<models::UtcTime> expires;
    bool refreshes;
  };
  // The limit is strict: exactly 120 seconds left keeps the token, and 119.9 seconds refreshes it,
  // which shows that the nanoseconds count too. A connection without an expiry is never treated as
  // due.
  const Case cases[] = {
      {"no expiry, however old", std::nullopt, false},
      {"exactly 120 s", at(120), false},
      {"119.9 s", at(119, 900'000'000), true},
      {"already past", at(-3600), true},
      {"far ahead", at(86'400), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenFixture f;
    f.deploy_google_client("s3cret-value");
    f.store(stored_connection("google-workspace", "old-access", "refresh-1", c.expires));
    auto got = f.ensure();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(f.gmail.token_requests().size(), c.refreshes ? 1u : 0u);
    EXPECT_EQ(text_of(got->access_token_bytes), c.refreshes ? "refreshed-1" : "old-access");
    // Reading the vault again proves that the new token was saved and not only returned to the
    // caller.
    EXPECT_EQ(text_of(f.stored("google-workspace")->access_token_bytes), text_of(got->access_token_bytes));
  }
}

TEST(GoogleToken, ReplyReading) {
  // Thirty seconds left is below the two-minute limit, so each case does refresh, yet the value
  // differs from the new expiries in the table.
  const models::UtcTime old_expiry = at(30);
  struct Case {
    const char* name;
    Reply reply;
    std::string refresh_after;
    std::optional<models::UtcTime> expires_after;
  };
  // An integer expires_in is added to the clock's time, so 3600 gives at(3600) and -10 gives
  // at(-10). Fractions, text and numbers above the signed 64-bit range leave the old expiry alone.
  // The 9'000'000'000'000'000'000 case still fits that range, but the sum is held at
  // 253'402'300'799, the last second of the year 9999.
  const Case cases[] = {
      {"new refresh token and expiry", Reply::json(200, json{{"access_token", "a2"}, {"refresh_token", "r2"}, {"expires_in", 3600}}),
       "r2", at(3600)},
      {"no refresh token keeps the stored one", Reply::json(200, json{{"access_token", "a2"}, {"expires_in", 60}}),
       "refresh-1", at(60)},
      {"fractional expires_in keeps the expiry", Reply::json(200, json{{"access_token", "a2"}, {"expires_in", 3599.5}}),
       "refresh-1", old_expiry},
      {"text expires_in keeps the expiry", Reply::json(200, json{{"access_token", "a2"}, {"expires_in", "3600"}}),
       "refresh-1", old_expiry},
      {"negative expires_in lies in the past", Reply::json(200, json{{"access_token", "a2"}, {"expires_in", -10}}),
       "refresh-1", at(-10)},
      {"huge expires_in is held at the last year",
       Reply::json(200, json{{"access_token", "a2"}, {"expires_in", 9'000'000'000'000'000'000LL}}), "refresh-1",
       models::UtcTime{253'402'300'799, 0}},
      {"expires_in beyond the signed range is not used",
       Reply::json(200, json{{"access_token", "a2"}, {"expires_in", 18'000'000'000'000'000'000ULL}}), "refresh-1",
       old_expiry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenFixture f;
    f.deploy_google_client(std::nullopt);
    f.store(stored_connection("google-workspace", "old", "refresh-1", old_expiry));
    f.gmail.script_token(c.reply);
    auto got = f.ensure();
    ASSERT_TRUE(got) << got.error();
    auto saved = f.stored("google-workspace");
    ASSERT_TRUE(saved);
    // The caller gets the same record that was saved, so it can use the result without another
    // read.
    EXPECT_EQ(*saved, *got);
    EXPECT_EQ(text_of(saved->access_token_bytes), "a2");
    EXPECT_EQ(text_of(*saved->access_refresh_bytes), c.refresh_after);
    EXPECT_EQ(saved->expires_at, c.expires_after);
    // The update time comes from the manual clock, while scopes and creation time are carried over
    // from the stored record.
    EXPECT_EQ(saved->updated_at, at(0));
    EXPECT_EQ(saved->scopes, std::vector<std::string>{"scope-a"});
    EXPECT_EQ(saved->created_at, (models::UtcTime{1'700'000'000, 0}));
  }
}

TEST(GoogleToken, FormFields) {
  // The client secret is optional. Without one its field has to be left out of the form, not sent
  // empty.
  for (std::optional<std::string> secret : {std::optional<std::string>(), std::optional<std::string>("s3cret-value")}) {
    SCOPED_TRACE(secret.value_or("no secret"));
    TokenFixture f;
    f.deploy_google_client(secret);
    f.store(stored_connection("google-workspace", "old", "refresh-1", at(0)));
    ASSERT_TRUE(f.ensure());
    auto sent = f.gmail.token_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("content-type").value_or(""), "application/x-www-form-urlencoded");
    // The client's credentials travel as form fields and not in an authorization header.
    EXPECT_FALSE(sent[0].header("authorization").has_value());
    std::map<std::string, std::string> fields;
    std::size_t count = 0;
    for (const char* key : {"grant_type", "refresh_token", "client_id", "client_secret"}) {
      auto v = query_values(sent[0].body, key);
      // The map keeps only the first value of a field, so the separate total is what reveals a
      // field that was sent twice.
      count += v.size();
      if (!v.empty()) fields[key] = v.front();
    }
    std::map<std::string, std::string> want{
        {"grant_type", "refresh_token"}, {"refresh_token", "refresh-1"}, {"client_id", "client-123.apps.example"}};
    if (secret) want["client_secret"] = *secret;
    EXPECT_EQ(fields, want);
    EXPECT_EQ(count, want.size());
  }
}

TEST(GoogleToken, GmailConnectionIsSavedAsGmail) {
  TokenFixture f;
  f.deploy_google_client(std::nullopt);
  // Only the "gmail" id is stored here, and the client entry for google-workspace still serves its
  // refresh.
  f.store(stored_connection("gmail", "old", "refresh-1", at(10)));
  LogCapture capture("kelo_lib::mcp::gateway");
  auto got = f.ensure();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->provider_id, "gmail");
  EXPECT_EQ(text_of(f.stored("gmail")->access_token_bytes), "refreshed-1");
  // Saving under the wrong id would leave two records, with the old refresh token still in one of
  // them.
  EXPECT_FALSE(f.stored("google-workspace").has_value());
  EXPECT_EQ(capture.trimmed_lines(),
            (std::vector<std::string>{"info [Gmail] Token expired or expiring soon, refreshing inline...",
                                      "info [Gmail] Token refreshed successfully for gmail"}));
}

TEST(GoogleToken, FailuresLeaveTheStoredConnectionAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> refresh;
    bool deploy_client;
    std::optional<Reply> reply;
    std::string error;
  };
  // A row without a reply must fail before the network is used, and the count at the end of the
  // loop checks that. When the service refuses, its body is added to the message as it is, so an
  // empty body leaves the text ending after the colon.
  const Case cases[] = {
      {"no refresh token", std::nullopt, true, std::nullopt, "No refresh token for google-workspace — re-authenticate in Settings"},
      {"refresh token not UTF-8", "\xff\x01", true, std::nullopt, "Invalid refresh token encoding"},
      {"no client id compiled in", "refresh-1", false, std::nullopt, "client_id missing for google-workspace"},
      {"400 with an empty body", "refresh-1", true, Reply::text(400, ""), "Google token refresh failed: "},
      {"400 with a body", "refresh-1", true, Reply::json(400, json{{"error", "invalid_grant"}}),
       R"(Google token refresh failed: {"error":"invalid_grant"})"},
      {"no access token", "refresh-1", true, Reply::json(200, json{{"expires_in", 3600}}),
       "Missing access_token in refresh response"},
      {"access token not a text", "refresh-1", true, Reply::json(200, json{{"access_token", 5}}),
       "Missing access_token in refresh response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenFixture f;
    // Without this step the compiled entry is used, and it has no client id to send.
    if (c.deploy_client) f.deploy_google_client("s3cret-value");
    f.store(stored_connection("google-workspace", "old", c.refresh, at(-1)));
    if (c.reply) f.gmail.script_token(*c.reply);
    // Taken after the connection is stored, since storing it writes the file too. Comparing the
    // whole file also catches a save that changes nothing but the update time.
    const auto before = f.vault_bytes();
    auto got = f.ensure();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(f.vault_bytes(), before);
    EXPECT_EQ(f.gmail.token_requests().size(), c.reply ? 1u : 0u);
  }
  {
    // With nothing stored, the error is the same one the mail tools return for a missing
    // connection.
    TokenFixture f;
    auto got = f.ensure();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Gmail not connected — connect Google Workspace in Settings");
  }
  {
    // Body that is not JSON: the client's decoding error, nothing saved.
    TokenFixture f;
    f.deploy_google_client(std::nullopt);
    f.store(stored_connection("google-workspace", "old", "refresh-1", at(-1)));
    f.gmail.script_token(Reply::text(200, "not json"));
    const auto before = f.vault_bytes();
    auto got = f.ensure();
    ASSERT_FALSE(got);
    // The wording belongs to the HTTP client, so the test asks only that there is some message.
    EXPECT_FALSE(got.error().empty());
    EXPECT_EQ(f.vault_bytes(), before);
  }
}

TEST(GoogleToken, ConcurrentCallsRefreshOnce) {
  TokenFixture f;
  f.deploy_google_client(std::nullopt);
  f.store(stored_connection("google-workspace", "old", "refresh-1", at(-1)));
  // The first refresh rotates the refresh token: a second grant with the old
  // one would fail at Google.
  Reply slow = Reply::json(200, json{{"access_token", "a2"}, {"refresh_token", "r2"}, {"expires_in", 3600}});
  // The delay holds the first refresh open long enough for the second call to arrive while it is
  // still running.
  slow.delay = std::chrono::milliseconds(200);
  f.gmail.script_token(slow);
  // A second token request would get this error, so a call that did not wait for the first refresh
  // would show up as "error: ..." instead of "a2".
  f.gmail.script_token(Reply::json(400, json{{"error", "invalid_grant"}}));
  // Both coroutines take what they need as parameters, which are copied into the coroutine's own
  // frame. Captures would stay in the lambda object, which may be gone by the time a suspended
  // coroutine resumes.
  auto both = [](std::shared_ptr<TokenVault> tokens,
                 std::shared_ptr<const mcp::ToolSetContext> ctx) -> Task<std::pair<std::string, std::string>> {
    auto show = [](const Result<models::UserConnection>& r) {
      return r ? std::string(r->access_token_bytes.begin(), r->access_token_bytes.end()) : "error: " + r.error();
    };
    auto theirs = std::make_shared<std::string>();
    auto done = std::make_shared<Notifier>();
    auto other = [](std::shared_ptr<TokenVault> tokens, std::shared_ptr<const mcp::ToolSetContext> ctx,
                    std::shared_ptr<std::string> out, std::shared_ptr<Notifier> done, auto show) -> Task<void> {
      *out = show(co_await mcp::ensure_google_token(tokens, ctx));
      done->notify();
    };
    // The second call runs on the same executor and is detached, so the notifier is the only sign
    // that it has finished.
    asio::co_spawn(co_await asio::this_coro::executor, other(tokens, ctx, theirs, done, show), asio::detached);
    auto mine = show(co_await mcp::ensure_google_token(tokens, ctx));
    // The other result is written just before the notification, so it must not be read until this
    // wait is over.
    co_await done->wait();
    co_return std::pair{mine, *theirs};
  };
  auto [a, b] = f.rt.run(both(f.tokens, f.context));
  EXPECT_EQ(a, "a2");
  EXPECT_EQ(b, "a2");
  EXPECT_EQ(f.gmail.token_requests().size(), 1u);
  // The rotated refresh token must be the one kept, as the next refresh depends on it.
  EXPECT_EQ(text_of(*f.stored("google-workspace")->access_refresh_bytes), "r2");
}

TEST(GoogleToken, HangingEndpointFailsAtTheBound) {
  TokenFixture f;
  // The limit is shortened before the call, so the hanging reply ends in an error after about 300
  // milliseconds.
  f.context->request_timeout = std::chrono::milliseconds(300);
  f.deploy_google_client(std::nullopt);
  f.store(stored_connection("google-workspace", "old", "refresh-1", at(-1)));
  f.gmail.script_token(Reply::hanging());
  const auto before = f.vault_bytes();
  auto got = f.ensure();
  ASSERT_FALSE(got);
  // A refresh that runs out of time counts as a failure like the others and leaves the old
  // connection in place for a later try.
  EXPECT_EQ(f.vault_bytes(), before);
  f.gmail.server.stop();
}

}  // namespace
}  // namespace kelo::test
