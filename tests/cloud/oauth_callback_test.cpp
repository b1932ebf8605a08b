/*
 * Tests the local HTTP listener that receives OAuth tokens, from parsing up to real sockets. The
 * first two tests call the query parser and the reply decision directly, with no network. The rest
 * start the server on a test runtime with a manual clock, send raw requests to its port and read
 * the token pair from its channel. Time moves only through the clock, so the 120 second limit is
 * reached without waiting for it. The last test occupies ports to steer which one the server
 * binds.
 */
#include "cloud/oauth_callback.hpp"
#include "core/url.hpp"
#include "fakes/test_runtime.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "port_holder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelo::test {
namespace {

using namespace std::chrono_literals;
using cloud::decide_oauth_reply;

// A client socket as a browser uses it: connect, send, read to the end.
std::string browser_call(std::uint16_t port, const std::string& request) {
  // The flag separates a refused connection from a server that accepted and sent nothing, which
  // would both look like an empty reply.
  bool connected = false;
  auto reply = raw_exchange(port, request, &connected);
  return connected ? reply : "connect failed";
}

// The last duplicate wins, so a is 2; b has no equals sign and is dropped, while =e is kept under
// an empty key. Malformed escapes and bytes that are not UTF-8, such as %FF, stay as written. A
// second question mark ends the query. A plus is kept as a plus, not turned into a space, and only
// the first equals sign splits a pair, so v=a%2Bb+c%3d= gives a+b+c==.
TEST(QueryString, ParsesAsTheListenersExpect) {
  auto m = url::parse_query_string("/x?a=1&a=2&b&=e&c=%zz%4");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["a"], "2");
  EXPECT_EQ(m[""], "e");
  EXPECT_EQ(m["c"], "%zz%4");
  EXPECT_EQ(m.count("b"), 0u);
  auto two = url::parse_query_string("/x?a=1?b=2");
  EXPECT_EQ(two.size(), 1u);
  EXPECT_EQ(two["a"], "1");
  EXPECT_EQ(url::parse_query_string("/x?v=%FF")["v"], "%FF");
  EXPECT_EQ(url::parse_query_string("/x?v=a%2Bb+c%3d=")["v"], "a+b+c==");
  EXPECT_EQ(url::parse_query_string("/x?v=%C3%A9")["v"], "\u00e9");
  EXPECT_TRUE(url::parse_query_string("/no-query").empty());
  EXPECT_TRUE(url::parse_query_string("?").empty());
}

// The favicon path must match exactly, so adding ?x=1 turns the 204-style answer into not found.
// The callback path matches as a prefix, as callbackextra shows, and needs an uppercase GET and
// the expected state. The last row has no access token, yet still counts as a callback.
TEST(CallbackRequests, RequestLineTable) {
  const std::string S = "state-123";
  struct Case {
    std::string request;
    std::string_view reply;
    bool callback;
  };
  const std::vector<Case> cases = {
      {"OPTIONS /auth/callback HTTP/1.1\r\n\r\n", cloud::kPreflightReply, false},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", cloud::kNoContentReply, false},
      {"GET /favicon.ico?x=1 HTTP/1.1\r\n\r\n", cloud::kNotFoundReply, false},
      {"GET / HTTP/1.1\r\n\r\n", cloud::kNotFoundReply, false},
      {"GET\r\n\r\n", cloud::kNotFoundReply, false},
      {"POST /auth/callback?access_token=a&state=state-123 HTTP/1.1\r\n\r\n", cloud::kBadRequestReply, false},
      {"get /auth/callback?access_token=a&state=state-123 HTTP/1.1\r\n\r\n", cloud::kBadRequestReply, false},
      {"", cloud::kBadRequestReply, false},
      {"GET /auth/callback?access_token=a HTTP/1.1\r\n\r\n", cloud::kBadRequestReply, false},
      {"GET /auth/callback?access_token=a&state=wrong HTTP/1.1\r\n\r\n", cloud::kBadRequestReply, false},
      {"GET /auth/callback?access_token=a&state=state-123 HTTP/1.1\r\n\r\n", cloud::kCallbackReply, true},
      {"GET /auth/callbackextra?state=state-123\n", cloud::kCallbackReply, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto d = decide_oauth_reply(c.request, S);
    EXPECT_EQ(d.reply, c.reply);
    EXPECT_EQ(d.callback, c.callback);
  }
  // Pins the full length of each reply, headers included, so an edit to its text that changes the
  // size fails here.
  EXPECT_EQ(cloud::kPreflightReply.size(), 199u);
  EXPECT_EQ(cloud::kNoContentReply.size(), 46u);
  EXPECT_EQ(cloud::kCallbackReply.size(), 161u);
  EXPECT_EQ(cloud::kNotFoundReply.size(), 45u);
  EXPECT_EQ(cloud::kBadRequestReply.size(), 47u);
  // The request has no line ending at all and is still read. The escaped and the literal plus both
  // arrive as a plus.
  auto d = decide_oauth_reply("GET /auth/callback?access_token=a%2Bb&refresh_token=c+d&state=state-123 HTTP/1.1", S);
  EXPECT_EQ(d.tokens.access_token, "a+b");
  EXPECT_EQ(d.tokens.refresh_token, "c+d");
}

struct Listener {
  TestRuntime rt;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  // Moves time on once the listener's timer is armed.
  void advance(std::chrono::seconds d) {
    // Polls for at least 15 seconds at most passes (3000 times 5 ms), then moves the clock even if
    // no timer showed up.
    for (int i = 0; i < 3000 && clock->pending_timers() == 0; ++i) std::this_thread::sleep_for(5ms);
    clock->advance(d);
  }
};

TEST(CallbackListener, HandsOverOnceOnlyWithItsState) {
  Listener t;
  // Created before the server starts, so that the listening line checked at the end is captured
  // too.
  LogCapture log("kelo_lib::cloud::oauth_callback");
  auto started = cloud::start_oauth_callback_server(t.rt.rt.executor(), t.clock, 120);
  ASSERT_TRUE(started) << started.error();
  auto& l = *started;
  EXPECT_GE(l.port, cloud::kOAuthFirstPort);
  EXPECT_LE(l.port, cloud::kOAuthLastPort);
  EXPECT_EQ(l.state.size(), 22u);  // 16 bytes, base64url without padding
  const std::string cb = "GET /auth/callback?";
  // These failures come before the good call on purpose: they show that a missing or wrong state
  // does not use up the real one.
  EXPECT_EQ(browser_call(l.port, cb + "access_token=x&refresh_token=y HTTP/1.1\r\n\r\n"), cloud::kBadRequestReply);
  EXPECT_EQ(browser_call(l.port, cb + "access_token=x&state=nope HTTP/1.1\r\n\r\n"), cloud::kBadRequestReply);
  // The right state without an access token: "ok", nothing handed over.
  EXPECT_EQ(browser_call(l.port, cb + "refresh_token=r&state=" + l.state + " HTTP/1.1\r\n\r\n"), cloud::kCallbackReply);
  EXPECT_EQ(browser_call(l.port, cb + "access_token=a%2Bb&refresh_token=c+d&state=" + l.state + " HTTP/1.1\r\n\r\n"),
            cloud::kCallbackReply);
  // Waits for the first pair in the channel. Receiving a+b, not x, shows that the earlier calls
  // put nothing there.
  auto pair = t.rt.run(l.tokens.recv());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->access_token, "a+b");
  EXPECT_EQ(pair->refresh_token, "c+d");
  // Replayed: the state is spent.
  EXPECT_EQ(browser_call(l.port, cb + "access_token=z&state=" + l.state + " HTTP/1.1\r\n\r\n"), cloud::kBadRequestReply);
  // An empty connection still gets an answer; the listener goes on.
  EXPECT_EQ(browser_call(l.port, ""), cloud::kBadRequestReply);
  EXPECT_EQ(browser_call(l.port, "OPTIONS /auth/callback HTTP/1.1\r\n\r\n"), cloud::kPreflightReply);
  // Exactly the limit given at the start, so the timeout has to fire at 120 seconds and not only
  // after it.
  t.advance(120s);
  // The listener logs on its own schedule after the clock moves, so the line is polled for.
  for (int i = 0; i < 3000 && !log.contains("[OAuthCallback] Timeout after 120s, shutting down"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(log.contains("info [OAuthCallback] Listening on localhost:" + std::to_string(l.port)));
  EXPECT_TRUE(log.contains("[OAuthCallback] Timeout after 120s, shutting down"));
}

// With no callback at all, the receiver must be woken by the channel closing and get an empty
// result instead of waiting forever.
TEST(CallbackListener, ChannelClosesAtTheLimitWithoutAPair) {
  Listener t;
  auto started = cloud::start_oauth_callback_server(t.rt.rt.executor(), t.clock, 120);
  ASSERT_TRUE(started);
  t.advance(121s);
  auto pair = t.rt.run(started->tokens.recv());
  EXPECT_FALSE(pair);
}

TEST(CallbackListener, BusyPortsMoveOnAndAFullRangeFails) {
  Listener t;
  std::vector<std::unique_ptr<PortHolder>> held;
  // Taking the first two ports of the range forces the server on to 17345. The checks on fd matter
  // because a holder that could not bind leaves it at -1.
  held.push_back(std::make_unique<PortHolder>(17343));
  held.push_back(std::make_unique<PortHolder>(17344));
  ASSERT_GE(held[0]->fd, 0);
  ASSERT_GE(held[1]->fd, 0);
  {
    auto started = cloud::start_oauth_callback_server(t.rt.rt.executor(), t.clock, 120);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->port, 17345);
    // Ends the first listener so that its port can be taken below.
    t.advance(121s);
    (void)t.rt.run(started->tokens.recv());
  }
  // These eight holders fill the rest of the range; 17345 lands at index 2, which the retry loop
  // relies on.
  for (std::uint16_t p = 17345; p <= 17352; ++p) held.push_back(std::make_unique<PortHolder>(p));
  // The listener of the first start may still be closing its port.
  Result<cloud::OAuthListener> again = Error{""};
  // Retries only 17345, for about 5 seconds, because the first listener had that port. Replacing a
  // failed holder closes nothing, as its fd is -1.
  for (int i = 0; i < 500; ++i) {
    if (held[2]->fd < 0) held[2] = std::make_unique<PortHolder>(17345);
    if (held[2]->fd >= 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(held[2]->fd, 0);
  again = cloud::start_oauth_callback_server(t.rt.rt.executor(), t.clock, 120);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Could not bind OAuth callback server to any port in 17343-17352");
}

}  // namespace
}  // namespace kelo::test
