#include "mcp/google_token.hpp"
#include "mcp/token_refresh.hpp"
#include "oauth_fixture.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace kelo::test {
namespace {

models::UserConnection connection(std::string id, std::optional<models::UtcTime> expires, bool active = true,
                                  std::string refresh = "refresh-0") {
  models::UserConnection c;
  c.provider_id = std::move(id);
  c.access_token_bytes = {'o', 'l', 'd'};
  c.access_refresh_bytes = std::vector<std::uint8_t>(refresh.begin(), refresh.end());
  c.expires_at = expires;
  c.scopes = {"repo"};
  c.is_active = active;
  c.created_at = models::UtcTime{1'700'000'000, 0};
  c.updated_at = c.created_at;
  return c;
}

struct RefreshFixture : OAuthFixture {
  std::shared_ptr<mcp::TokenRefresher> refresher;

  explicit RefreshFixture(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    refresher = mcp::new_token_refresher(registry, tokens, clock, rt.rt.blocking_pool());
    refresher->request_timeout = limit;
    refresher->events->app = sink;
    provider.issue_refresh_token("refresh-0");
  }
  models::UtcTime in(std::int64_t secs, std::uint32_t nanos = 0) {
    auto n = now();
    std::int64_t total = n.nanos + std::int64_t(nanos);
    return models::UtcTime{n.secs + secs + total / 1'000'000'000, std::uint32_t(total % 1'000'000'000)};
  }
  void store(const models::UserConnection& c) { ASSERT_TRUE(rt.run(tokens->save_connection(c))); }
  Status tick() { return rt.run(mcp::run_refresh_tick(refresher)); }
};

TEST(TokenRefresh, WhichConnectionsAreRefreshed) {
  struct Case {
    const char* name;
    std::string id;
    std::function<models::UserConnection(RefreshFixture&)> make;
    bool refreshed;
  };
  const Case cases[] = {
      {"exactly 600 s ahead", "acme", [](RefreshFixture& f) { return connection("acme", f.in(600)); }, false},
      {"599.999 s ahead", "acme", [](RefreshFixture& f) { return connection("acme", f.in(599, 999'000'000)); }, true},
      {"already expired", "acme", [](RefreshFixture& f) { return connection("acme", f.in(-10)); }, true},
      {"no expiry", "acme", [](RefreshFixture&) { return connection("acme", std::nullopt); }, false},
      {"inactive", "acme", [](RefreshFixture& f) { return connection("acme", f.in(-10), false); }, false},
      {"remote provider", "dyn", [](RefreshFixture& f) { return connection("dyn", f.in(-10)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshFixture f;
    f.store(c.make(f));
    ASSERT_TRUE(f.tick());
    EXPECT_EQ(f.provider.token_requests().size(), c.refreshed ? 1u : 0u);
    auto stored = f.stored(c.id);
    EXPECT_EQ(text_of(stored->access_token_bytes), c.refreshed ? "access-1" : "old");
    if (c.refreshed) {
      EXPECT_EQ(text_of(*stored->access_refresh_bytes), "refresh-1");
      EXPECT_EQ(stored->expires_at, f.in(3600));
      EXPECT_EQ(stored->updated_at, f.now());
      EXPECT_EQ(stored->created_at, (models::UtcTime{1'700'000'000, 0}));
      auto form = form_pairs(f.provider.token_requests()[0].body);
      EXPECT_EQ(form, (std::map<std::string, std::string>{{"client_id", "catalogue-client"},
                                                          {"client_secret", "catalogue-secret"},
                                                          {"grant_type", "refresh_token"},
                                                          {"refresh_token", "refresh-0"}}));
    }
  }
}

TEST(TokenRefresh, Outcomes) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // scripted; else the fake's own answer
    std::string stored_refresh;
    bool revoked;
    std::string logged;
  };
  const Case cases[] = {
      {"rotated token accepted", std::nullopt, "refresh-0", false, ""},
      {"old refresh token: invalid_grant", std::nullopt, "refresh-old", true,
       "Failed to refresh token for acme: Refresh failed (invalid_grant): {\"error\":\"invalid_grant\"}"},
      {"invalid_grant as plain text, 401", Reply::text(401, "invalid_grant: revoked"), "refresh-0", true,
       "Refresh failed (invalid_grant): invalid_grant: revoked"},
      {"server error", Reply::text(500, "oops"), "refresh-0", false,
       "Failed to refresh token for acme: Refresh failed (500 Internal Server Error): oops"},
      {"rate limited", Reply::json(429, json{{"error", "invalid_grant"}}), "refresh-0", false,
       "Refresh failed (429 Too Many Requests)"},
      {"another client error", Reply::json(400, json{{"error", "invalid_request"}}), "refresh-0", false,
       "Refresh failed (400 Bad Request)"},
      {"no access token", Reply::json(200, json{{"token_type", "bearer"}}), "refresh-0", false,
       "Missing access_token in response"},
      {"stalled", Reply::hanging(), "refresh-0", false, "Failed to refresh token for acme: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshFixture f(std::chrono::milliseconds(500));
    LogCapture log("kelo_lib::mcp::token_refresh");
    if (c.reply) f.provider.server.enqueue(*c.reply);
    f.store(connection("acme", f.in(30), true, c.stored_refresh));
    ASSERT_TRUE(f.tick());
    auto stored = f.stored("acme");
    EXPECT_EQ(stored->is_active, !c.revoked);
    const std::vector<json> revocations =
        c.revoked ? std::vector<json>{json{{"provider_id", "acme"}}} : std::vector<json>{};
    EXPECT_EQ(f.sink->payloads("mcp_connection_revoked"), revocations);
    if (!c.logged.empty()) EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    if (c.revoked || !c.logged.empty()) EXPECT_EQ(text_of(stored->access_token_bytes), "old");
    // A connection kept is tried again on the next pass.
    if (!c.revoked && !c.logged.empty()) {
      f.provider.server.stop();
      EXPECT_TRUE(stored->is_active);
    }
  }
}

TEST(TokenRefresh, ARejectionAfterTheTokenChangedKeepsTheConnection) {
  RefreshFixture f;
  f.store(connection("acme", f.in(30), true, "refresh-old"));
  // While the provider answers, another refresh stores a new token.
  f.provider.server.set_handler([&f](const RecordedRequest&) {
    auto newer = connection("acme", f.in(3600), true, "refresh-newer");
    EXPECT_TRUE(f.rt.run(f.tokens->save_connection(newer)));
    return Reply::json(400, json{{"error", "invalid_grant"}});
  });
  ASSERT_TRUE(f.tick());
  auto stored = f.stored("acme");
  EXPECT_TRUE(stored->is_active);
  EXPECT_EQ(text_of(*stored->access_refresh_bytes), "refresh-newer");
  EXPECT_EQ(f.sink->count("mcp_connection_revoked"), 0u);
}

TEST(TokenRefresh, MissingCatalogueEntryIsLoggedNeverRevoked) {
  RefreshFixture f;
  f.store(connection("gone", f.in(10)));
  LogCapture log("kelo_lib::mcp::token_refresh");
  ASSERT_TRUE(f.tick());
  EXPECT_TRUE(log.contains("Failed to refresh token for gone: Provider config missing for gone"));
  EXPECT_TRUE(f.stored("gone")->is_active);
  EXPECT_TRUE(f.sink->events().empty());
}

TEST(TokenRefresh, LockedVaultEndsTheTick) {
  RefreshFixture f;
  f.store(connection("acme", f.in(10)));
  {
    auto guard = f.rt.run(f.cell->mutex.lock());
    f.cell->vault().lock();
  }
  auto ticked = f.tick();
  ASSERT_FALSE(ticked);
  EXPECT_EQ(ticked.error(), "Vault is locked");
  EXPECT_TRUE(f.provider.token_requests().empty());
}

TEST(TokenRefresh, ATickRacingTheInlineGmailRefreshSendsOneRequest) {
  RefreshFixture f;
  auto context = std::make_shared<mcp::ToolSetContext>(*f.gateway->context);
  context->addresses.google_token = f.provider.base_url();
  f.store(connection("google-workspace", f.in(60)));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    f.provider.issue_refresh_token("refresh-0");
    f.store(connection("google-workspace", f.in(60)));
    const std::size_t before = f.provider.token_requests().size();
    auto inline_refresh = f.rt.start(mcp::ensure_google_token(f.tokens, context));
    auto tick = f.rt.start(mcp::run_refresh_tick(f.refresher));
    ASSERT_EQ(inline_refresh.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(tick.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto got = inline_refresh.get();
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(tick.get());
    EXPECT_EQ(f.provider.token_requests().size(), before + 1);
    EXPECT_TRUE(f.stored("google-workspace")->is_active);
    EXPECT_EQ(f.sink->count("mcp_connection_revoked"), 0u);
  }
}

// The loop until `stop` is notified, which cancels its pause.
Task<void> until_stopped(Task<void> loop, std::shared_ptr<Notifier> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await on_one_strand(std::move(loop) || stop->wait());
}

TEST(TokenRefresh, LoopRunsAtOnceThenPausesFromTheEndOfEachPass) {
  RefreshFixture f;
  f.store(connection("acme", f.in(10)));
  auto stop = std::make_shared<Notifier>();
  auto ended = f.rt.start(until_stopped(mcp::run_token_refresh_loop(f.refresher), stop));
  ASSERT_TRUE(f.provider.server.wait_for_requests(1));
  // The pass is over once the pause has begun; the next waits for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (f.clock->pending_timers() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(f.clock->pending_timers(), 1u);
  f.store(connection("acme", f.in(10), true, f.provider.current_refresh_token()));
  EXPECT_EQ(f.provider.token_requests().size(), 1u);
  f.clock->advance(mcp::kRefreshPause);
  EXPECT_TRUE(f.provider.server.wait_for_requests(2));
  // The loop ends in its next pause, not inside the vault's save on the
  // blocking pool, which the run time's end would cut off.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (f.clock->pending_timers() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(f.clock->pending_timers(), 1u);
  stop->notify();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace kelo::test
