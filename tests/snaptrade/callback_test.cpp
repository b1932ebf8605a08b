// The portal's loopback listener over raw sockets.
#include "broker_rig.hpp"

#include "fakes/fake_gateway.hpp"
#include "snaptrade/callback_server.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace kelo::test {
namespace {

using boost::asio::ip::tcp;

// Sends `request` (nothing when empty) and reads until the server closes.
std::string raw_exchange(std::uint16_t port, std::string_view request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  if (!request.empty()) asio::write(s, asio::buffer(request));
  // Closing only the sending side gives the listener an end of stream while replies can still come
  // back. Without it the empty request would wait for the read limit, which runs on a manual clock
  // that no one advances here.
  s.shutdown(tcp::socket::shutdown_send);
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    // Any error ends the loop, a reset as well as a normal end of stream, so the caller gets
    // whatever arrived before it.
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// A running listener on one port, with its limits on a manual clock: no timeout can fire unless a
// test advances the time.
struct ListenerRig {
  TestRuntime rt;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  snaptrade::Services services;
  snaptrade::CallbackListener listener;
  ListenerRig() {
    auto port = free_port();
    services.settings.callback_first_port = port;
    // The same port at both ends leaves a single candidate, so the bind gets exactly this port or
    // fails.
    services.settings.callback_last_port = port;
    services.clock = clock;
    auto started = rt.run(snaptrade::start_snaptrade_callback_server(services));
    EXPECT_TRUE(started) << started.error();
    listener = std::move(*started);
  }
  std::string get(const std::string& target) { return raw_exchange(listener.port, "GET " + target + " HTTP/1.1\r\n\r\n"); }
  // The query is appended straight after the token, so callers must bring their own leading "?".
  std::string callback(const std::string& query) { return get("/snaptrade/callback/" + listener.token + query); }
};

// All the requests go to one listener, which shows that a refused or unknown request neither ends
// it nor uses up its one delivery. The method is matched by case ("get" is a bad request), the
// favicon path must match exactly (a query makes it not found), and a callback path needs the
// listener's own token.
TEST(CallbackListener, FixedReplies) {
  ListenerRig r;
  EXPECT_EQ(r.listener.token.size(), 32u);
  EXPECT_EQ(r.listener.redirect_url,
            "http://localhost:" + std::to_string(r.listener.port) + "/snaptrade/callback/" + r.listener.token);
  struct Case {
    std::string request;
    std::string_view reply;
  } cases[] = {
      {"POST /snaptrade/callback HTTP/1.1\r\n\r\n", snaptrade::kBadRequestReply},
      {"get /favicon.ico HTTP/1.1\r\n\r\n", snaptrade::kBadRequestReply},
      {"", snaptrade::kBadRequestReply},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", snaptrade::kNoContentReply},
      {"GET /favicon.ico?x=1 HTTP/1.1\r\n\r\n", snaptrade::kNotFoundReply},
      {"GET \r\n\r\n", snaptrade::kNotFoundReply},
      {"GET /snaptrade/callback?authorizationId=a HTTP/1.1\r\n\r\n", snaptrade::kNotFoundReply},
      {"GET /snaptrade/callback/" + std::string(32, '0') + "?authorizationId=a HTTP/1.1\r\n\r\n",
       snaptrade::kNotFoundReply},
      {"GET /snaptrade/callbackX/" + r.listener.token + " HTTP/1.1\r\n\r\n", snaptrade::kNotFoundReply},
  };
  // The exchanges below compare against these same constants, so a changed constant would go
  // unnoticed there. The sizes catch a change of length.
  EXPECT_EQ(snaptrade::kBadRequestReply.size(), 47u);
  EXPECT_EQ(snaptrade::kNoContentReply.size(), 46u);
  EXPECT_EQ(snaptrade::kNotFoundReply.size(), 45u);
  for (const auto& c : cases) {
    EXPECT_EQ(raw_exchange(r.listener.port, c.request), c.reply) << c.request;
  }
}

TEST(CallbackListener, OnlyTheFirstCallbackOnItsOwnPathDeliversTheId) {
  ListenerRig r;
  LogCapture cap("kelo_lib::snaptrade::callback");
  // Both spellings are sent on purpose: authorizationId wins although it comes second, and its %2F
  // arrives decoded, as "auth/1".
  auto first = r.callback("?authorization_id=ignored&authorizationId=auth%2F1");
  const auto& page = snaptrade::broker_connected_page();
  EXPECT_TRUE(first.ends_with(page));
  EXPECT_NE(first.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
  auto id = r.rt.run(r.listener.ids.recv());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "auth/1");
  EXPECT_TRUE(cap.contains("[SnapTradeCallback] Broker connected! authorizationId='auth/1'"));
  // Later callbacks still get the page; there is nobody to hand them to.
  EXPECT_TRUE(r.callback("?authorizationId=second").ends_with(page));
}

// The id is the portal's to choose: its log line keeps it on one line and
// inside its quotes, while the id handed over stays as sent.
TEST(CallbackListener, AHostileIdIsEscapedInItsLogLine) {
  ListenerRig r;
  LogCapture cap("kelo_lib::snaptrade::callback");
  // Decoded, the id holds a quote, a carriage return, a line feed and a bracketed log prefix.
  // Written raw, it would close the quotes and begin a second line that looks genuine.
  r.callback("?authorizationId=a%27%0D%0A%5BSnapTradeCallback%5D%20forged");
  auto id = r.rt.run(r.listener.ids.recv());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "a'\r\n[SnapTradeCallback] forged");
  auto lines = cap.trimmed_lines();
  // Exactly one line proves that the line break did not reach the log raw.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "info [SnapTradeCallback] Broker connected! authorizationId='a\\'\\r\\n[SnapTradeCallback] forged'");
}

TEST(CallbackListener, QueryReading) {
  // "%41" decodes to "A" and "+" to a space, giving "A c". The trailing authorizationId is present
  // but empty, which differs from being absent.
  auto q = snaptrade::parse_query_string("/x?authorization_id=b&a=%41+c&authorizationId=");
  EXPECT_EQ(q.at("a"), "A c");
  // The fallback to authorization_id applies only when the first argument is absent. An empty
  // string counts as given and is returned as it is, even though the query holds "b".
  EXPECT_EQ(snaptrade::query_param_authorization_id_fallback(std::nullopt, q), "b");
  EXPECT_EQ(snaptrade::query_param_authorization_id_fallback(std::string(), q), "");
  // A callback on the right path without any id, as when the portal reports an error, is still a
  // callback and carries an empty id.
  auto req = snaptrade::parse_callback_request("GET /snaptrade/callback/tok?error=1 HTTP/1.1\r\n", "tok");
  EXPECT_EQ(req.kind, snaptrade::CallbackRequest::Kind::Callback);
  EXPECT_EQ(req.authorization_id, "");
  EXPECT_EQ(snaptrade::parse_callback_request("GET /snaptrade/callback/tok", "").kind,
            snaptrade::CallbackRequest::Kind::NotFound);
}

TEST(CallbackListener, ReadLimitAndListenerLimit) {
  ListenerRig r;
  LogCapture cap("kelo_lib::snaptrade::callback");
  // A client that sends nothing is cut off at the read limit, without a reply.
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect({asio::ip::make_address_v4("127.0.0.1"), r.listener.port});
  // Two timers must be pending, the listener's own limit and this connection's read limit, before
  // the clock moves. Advancing earlier would start the read limit from the later time, and the ten
  // seconds would not reach it.
  ASSERT_TRUE(eventually([&] { return r.clock->pending_timers() >= 2; }));
  r.clock->advance(std::chrono::seconds(10));
  char buf[64];
  boost::system::error_code ec;
  EXPECT_EQ(idle.read_some(asio::buffer(buf), ec), 0u);
  EXPECT_TRUE(ec) << "closed by the listener";

  // The listener's own limit: the port closes and the channel with it.
  r.clock->advance(std::chrono::seconds(290));
  // With the 10 seconds above, the 290 make up the full 300. The receive then ends without an id
  // instead of waiting on.
  auto id = r.rt.run(r.listener.ids.recv());
  EXPECT_FALSE(id);
  // The log line may be written after the channel has closed, so it is polled for rather than
  // checked once.
  EXPECT_TRUE(eventually([&] { return cap.contains("[SnapTradeCallback] Timeout after 300s"); }));
  asio::io_context io2;
  tcp::socket late(io2);
  // The overload with an error code turns the refused connection into a value to check; the other
  // one would throw.
  late.connect({asio::ip::make_address_v4("127.0.0.1"), r.listener.port}, ec);
  EXPECT_TRUE(ec) << "nothing listens any more";
}

TEST(CallbackListener, BusyPorts) {
  asio::io_context io;
  auto port = free_port();
  // The acceptor binds and listens as it is constructed, and must stay alive until the start has
  // failed. With one port in the range there is nothing else to try, and the error names both ends
  // of the range.
  tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), port});
  TestRuntime rt;
  snaptrade::Services s;
  s.clock = std::make_shared<ManualClock>();
  s.settings.callback_first_port = port;
  s.settings.callback_last_port = port;
  auto r = rt.run(snaptrade::start_snaptrade_callback_server(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not bind SnapTrade callback server to any port in " + std::to_string(port) + "-" +
                           std::to_string(port));
}

}  // namespace
}  // namespace kelo::test
