/*
 * Tests the local callback server directly with raw HTTP requests, without the command around it.
 * Starting it yields a port, a start link with a random state, and a receiver. A post that carries
 * the state, a token and an enrollment id passes the pair to the receiver once, and from then on
 * the state is refused. Further tests cover the end of the listener's lifetime, the query parser
 * it relies on, and the page that embeds the app id in a script.
 */
#include "bank_rig.hpp"
#include "core/url.hpp"
#include "fakes/fake_gateway.hpp"
#include "support/raw_http.hpp"
#include "teller/callback.hpp"

#include <thread>

namespace kelo::test {
namespace {

// Closed means that the sending side is gone and nothing can come any more; after TimedOut a later
// wait may still receive.
enum class Outcome { Received, Closed, TimedOut };
struct Waited {
  Outcome outcome;
  teller::CallbackPair pair;
};

Waited waited(BankRig& rig, teller::EnrollmentReceiver& receiver, std::chrono::milliseconds limit) {
  bool timed_out = false;
  // The receiver returns no value both on a closed channel and on a timeout, so the flag is what
  // tells the two apart.
  auto pair = rig.run(receiver.recv_for(*rig.env->clock, limit, &timed_out));
  if (pair) return {Outcome::Received, std::move(*pair)};
  return {timed_out ? Outcome::TimedOut : Outcome::Closed, {}};
}

// The rig is declared before the started server and so destroyed after it; the receiver never
// outlives the executor and environment it was started with.
struct Listener {
  explicit Listener(std::uint16_t count = 3) {
    rig.env->settings.first_port = free_port();
    rig.env->settings.port_count = count;
    auto s = teller::start_teller_callback_server(rig.rt.executor(), *rig.env, "app_123", std::chrono::seconds(300));
    EXPECT_TRUE(s) << s.error();
    started = std::move(*s);
    // The state is taken from the link, as a browser would get it, and the tests put it into their
    // own requests.
    state = url::parse_query_string(started.start_url).at("state");
  }
  std::string send(const std::string& request) { return raw_exchange(started.port, request); }
  Waited wait(std::chrono::milliseconds limit) { return waited(rig, *started.receiver, limit); }
  BankRig rig;
  teller::StartedCallback started;
  std::string state;
};

TEST(TellerListener, RoutesByMethodPathAndTheFlowsState) {
  Listener l;
  EXPECT_EQ(l.started.start_url,
            "http://localhost:" + std::to_string(l.started.port) + "/teller/start?state=" + l.state);
  // 32 bytes are 256 bits; at six bits a character that takes 43 characters without padding.
  EXPECT_EQ(l.state.size(), 43u);  // 32 random bytes
  const std::string s = l.state;
  struct Case {
    std::string request;
    std::string status;
  };
  // All requests go to one listener in this order, so none of them may complete a hand-over, which
  // would spend the state for the rest. States one character short or long show that the whole
  // value is compared. A post with the right state but a missing value gets 200 and hands over
  // nothing. An empty accessToken is not replaced by access_token.
  const std::vector<Case> cases = {
      {get("/teller/start?state=" + s), "HTTP/1.1 200 OK"},
      {get("/teller/start"), "HTTP/1.1 403 Forbidden"},
      {get("/teller/start?state=" + s.substr(1)), "HTTP/1.1 403 Forbidden"},
      {get("/teller/start?state=" + s + "x"), "HTTP/1.1 403 Forbidden"},
      {get("/teller/start/?state=" + s), "HTTP/1.1 404 Not Found"},
      {get("/teller/starts"), "HTTP/1.1 404 Not Found"},
      {get("/favicon.ico"), "HTTP/1.1 204 No Content"},
      {get("/favicon.ico?x=1"), "HTTP/1.1 404 Not Found"},
      {get("/"), "HTTP/1.1 404 Not Found"},
      {"POST /teller/start?state=" + s + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"get /teller/start?state=" + s + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HEAD /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // The token never travels in an address.
      {get("/teller/callback?accessToken=t&enrollmentId=e&state=" + s), "HTTP/1.1 400 Bad Request"},
      {post_form("/teller/callback", "accessToken=t&enrollmentId=e"), "HTTP/1.1 403 Forbidden"},
      {post_form("/teller/callback", "state=wrong&accessToken=t&enrollmentId=e"), "HTTP/1.1 403 Forbidden"},
      {post_form("/teller/callback", "state=" + s + "&accessToken=t"), "HTTP/1.1 200 OK"},
      {post_form("/teller/callback", "state=" + s + "&accessToken=&access_token=t&enrollmentId=e"), "HTTP/1.1 200 OK"},
      {"POST /teller/callback HTTP/1.1\r\nContent-Length: 9000\r\n\r\nstate=" + s, "HTTP/1.1 400 Bad Request"},
      {"POST /teller/callback HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto reply = l.send(c.request);
    EXPECT_EQ(status_of(reply), c.status) << c.request;
    // The header is required on refusals as well as on successes.
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  }
  // An empty request may be dropped without a reply or answered as a bad one; both are accepted.
  EXPECT_TRUE(l.send("").empty() || status_of(l.send("")) == "HTTP/1.1 400 Bad Request");
  // Nothing so far carried the state and both values.
  EXPECT_EQ(l.wait(std::chrono::milliseconds(50)).outcome, Outcome::TimedOut);

  // The path only has to begin with the callback's, the underscore names work as well, and the
  // order of fields is free. Form decoding turns "enr%3D1" into "enr=1" and "tok+en" into "tok
  // en".
  auto reply = l.send(post_form("/teller/callbackXYZ", "enrollment_id=enr%3D1&access_token=tok+en&state=" + s));
  EXPECT_EQ(status_of(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("Bank Connected"), std::string::npos);
  EXPECT_NE(reply.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  // The same receiver timed out above and still delivers, so a timeout does not use it up.
  auto got = l.wait(std::chrono::seconds(10));
  ASSERT_EQ(got.outcome, Outcome::Received);
  EXPECT_EQ(got.pair.enrollment_id, "enr=1");
  EXPECT_EQ(got.pair.access_token, "tok en");
  // The state is spent with the hand-over.
  EXPECT_EQ(status_of(l.send(post_form("/teller/callback", "state=" + s + "&accessToken=t&enrollmentId=e"))),
            "HTTP/1.1 403 Forbidden");
  // The start page goes by the same state, so the link is dead as well.
  EXPECT_EQ(status_of(l.send(get("/teller/start?state=" + s))), "HTTP/1.1 403 Forbidden");
}

TEST(TellerListener, ConcurrentCallbacksHandOverOnce) {
  Listener l;
  // The list has its full size before any thread starts. Each thread writes only its own element,
  // so no lock is needed and nothing moves in memory.
  std::vector<std::string> replies(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      replies[i] = l.send(post_form("/teller/callback",
                                    "state=" + l.state + "&accessToken=tok" + std::to_string(i) + "&enrollmentId=e"));
    });
  }
  // The replies may be read only after all threads have ended.
  for (auto& t : threads) t.join();
  int handed = 0;
  for (const auto& r : replies) {
    auto status = status_of(r);
    EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 403 Forbidden") << status;
    // The comparison adds one for each 200, and the total must be exactly one. The other threads
    // find the state already spent and get 403.
    handed += status == "HTTP/1.1 200 OK";
  }
  EXPECT_EQ(handed, 1);
  auto got = l.wait(std::chrono::seconds(10));
  ASSERT_EQ(got.outcome, Outcome::Received);
  // The token is not checked, since any of the twenty may win; the enrollment id is the same for
  // all.
  EXPECT_EQ(got.pair.enrollment_id, "e");
}

TEST(TellerListener, AFullPortRangeFailsToStartAndTheListenerEndsWithItsLifetime) {
  BankRig rig;
  auto port = free_port();
  rig.env->settings.first_port = port;
  // A range of one port lets a single running listener fill it.
  rig.env->settings.port_count = 1;
  auto first = teller::start_teller_callback_server(rig.rt.executor(), *rig.env, "a", std::chrono::seconds(1));
  ASSERT_TRUE(first) << first.error();
  auto second = teller::start_teller_callback_server(rig.rt.executor(), *rig.env, "a", std::chrono::seconds(1));
  ASSERT_FALSE(second);
  // The range is written with both ends even when they are equal, so a single port appears twice.
  EXPECT_EQ(second.error(), "Could not bind Teller callback server to any port in " + std::to_string(port) + "-" +
                                std::to_string(port));
  // Its time run out, the port refuses connections and the channel is closed.
  EXPECT_EQ(waited(rig, *first->receiver, std::chrono::seconds(30)).outcome, Outcome::Closed);
  // The channel may close a moment before the port is released, so the connection is tried until
  // it is refused.
  EXPECT_TRUE(eventually([&] {
    bool connected = true;
    raw_exchange(port, get("/favicon.ico"), &connected);
    return !connected;
  }));
  // The port can be bound again once the first listener has ended.
  EXPECT_TRUE(teller::start_teller_callback_server(rig.rt.executor(), *rig.env, "a", std::chrono::seconds(1)));
}

TEST(TellerListener, QueryStringsAreReadAsTheListenerReadsThem) {
  using url::parse_query_string;
  EXPECT_TRUE(parse_query_string("/teller/callback").empty());
  // Pairs are split at the first "=", so "a=1=2" keeps "1=2". A name without "=" is left out,
  // while an empty name or value is kept. Of two equal names the last wins.
  auto q = parse_query_string("/cb?a=1=2&flag&empty=&=v&pct=%3d%3D&plus=a+b&bad=%zz&raw=%FF&late=1&late=2?x=9");
  EXPECT_EQ(q.at("a"), "1=2");
  EXPECT_FALSE(q.contains("flag"));
  EXPECT_EQ(q.at("empty"), "");
  EXPECT_EQ(q.at(""), "v");
  EXPECT_EQ(q.at("pct"), "==");
  // A plus stays a plus in a query string, whereas the form body of a callback reads it as a
  // space.
  EXPECT_EQ(q.at("plus"), "a+b");
  EXPECT_EQ(q.at("bad"), "%zz");
  EXPECT_EQ(q.at("raw"), "%FF");  // not UTF-8 once decoded: kept as written
  EXPECT_EQ(q.at("late"), "2");   // ends at the second "?"
  EXPECT_FALSE(q.contains("x"));
  // The complete escapes decode to one two-byte letter, and the cut-off "%2" at the end stays as
  // written.
  EXPECT_EQ(parse_query_string("?k=%C3%A9%2").at("k"), "\xC3\xA9%2");
}

TEST(TellerListener, AHostileAppIdStaysOneScriptString) {
  // Puts together what could break out of the script: a quote, a closing tag, a placeholder's own
  // name, the line separator U+2028, an entity, a backslash and a single quote.
  const std::string hostile = "\"</script><script>alert(1)</script>__PORT__\xE2\x80\xA8&amp;\\'";
  auto page = teller::render_teller_connect_page(hostile, 17361, "st_ate", "https://cdn.example");
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  // __PORT__ is not in this list because the app id contains that very text, which must be left as
  // it is and not be filled in.
  for (auto mark : {"__APP_ID__", "__STATE__", "__CONNECT_HOST__"}) EXPECT_EQ(page.find(mark), std::string::npos);
  // The raw separator must not appear, since older JavaScript engines end a string literal at it;
  // it has to be written as an escape.
  EXPECT_EQ(page.find("\xE2\x80\xA8"), std::string::npos);
  auto at = page.find("var APP = ");
  ASSERT_NE(at, std::string::npos);
  // "var APP = " is ten characters long, so the cut runs from just after it up to the semicolon
  // that ends the line.
  auto literal = page.substr(at + 10, page.find(";\n", at) - at - 10);
  // Reading the literal back as JSON gives the exact app id, so escaping has changed only how it
  // is written.
  EXPECT_EQ(json::parse(literal).get<std::string>(), hostile);
  EXPECT_NE(page.find("var STATE = \"st_ate\";"), std::string::npos);
  EXPECT_NE(page.find("\"http://localhost:17361/teller/callback\""), std::string::npos);
  EXPECT_NE(page.find("<script src=\"https://cdn.example/connect/connect.js\"></script>"), std::string::npos);
  EXPECT_NE(page.find("<title>Kelo &mdash; Connect Bank</title>"), std::string::npos);
}

}  // namespace
}  // namespace kelo::test
