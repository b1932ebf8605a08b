/*
 * Checks how brokerage requests are signed and how the client sends them and reads the replies.
 * The signing tests call plain functions: a path, a query and an optional body become one JSON
 * message, which is keyed and hashed into the signature. The client tests send real HTTP requests
 * to the loopback fake, which answers 401 when the signature or the timestamp does not fit. Both
 * halves depend on the signed text matching what is sent, byte for byte. The fake must know the
 * user before a client call can succeed, and scripted replies are used up in the order they were
 * added.
 */
#include "broker_rig.hpp"

#include "core/http_client.hpp"
#include "support/log_capture.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;
using snaptrade::sign_request;
using snaptrade::signed_message;

// The timestamp is fixed, so the signature can be compared with a constant. A request without a
// body signs a null content, not a missing key, and the keys stand in alphabetical order.
TEST(BrokerageSigning, GoldenVectorAndMessageForm) {
  const std::string query = "userId=u1&userSecret=s3cret&clientId=KELO&timestamp=1700000000";
  EXPECT_EQ(signed_message("/api/v1/accounts", query, nullptr),
            R"({"content":null,"path":"/api/v1/accounts","query":")" + query + R"("})");
  EXPECT_EQ(sign_request("consumer-key", "/api/v1/accounts", query, nullptr),
            "MNtwDuKYNvaRcLixiZ8pb/1b8E7C42D+MJ/YxY9UJcg=");
  EXPECT_EQ(snaptrade::build_snaptrade_query("KELO", 1700000000, snaptrade::QueryUser{"u1", "s3cret"}), query);
  // Without a user the query starts at clientId. The value goes in unencoded, so "a&b=c" stands
  // there as it was given.
  EXPECT_EQ(snaptrade::build_snaptrade_query("a&b=c", 5), "clientId=a&b=c&timestamp=5");
}

TEST(BrokerageSigning, BodyIsSortedAndIdenticalToTheBytesSent) {
  // "b" is set before "a", yet the text lists "a" first because the JSON object keeps its keys
  // sorted. The slash and the accented letter stay raw, while the line feed and the control byte
  // are escaped.
  json body = json::object();
  body["b"] = 1;
  body["a"] = "x/é\n\x01";
  std::string text = snaptrade::body_text(body);
  EXPECT_EQ(text, "{\"a\":\"x/é\\n\\u0001\",\"b\":1}");
  // The body's text is embedded unchanged in the message. Sending any other serialization of the
  // same values would break the signature.
  std::string msg = signed_message("/api/v1/trade/place", "q", &body);
  EXPECT_EQ(msg, "{\"content\":" + text + ",\"path\":\"/api/v1/trade/place\",\"query\":\"q\"}");
  // Independent HMAC over the same bytes; a key past the 64-byte block too.
  const std::string long_key(100, 'k');
  EXPECT_EQ(sign_request(long_key, "/api/v1/trade/place", "q", &body), reference_signature(long_key, msg));
  // 44 characters are the base64 form of a 32-byte digest, whatever the length of the key.
  EXPECT_EQ(sign_request(long_key, "/api/v1/trade/place", "q", &body).size(), 44u);
}

TEST(BrokerageSigning, LogLineMasksTheSecretAndCutsTheMessage) {
  LogCapture cap("kelo_lib::snaptrade::client");
  // The 500 letters push the message well past the 400 characters the log may show.
  json body = json{{"note", std::string(500, 'z')}};
  (void)sign_request("consumer-key", "/api/v1/x", "userId=u&userSecret=TOPSECRET&clientId=c&timestamp=1", &body,
                     "TOPSECRET");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("TOPSECRET"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("consumer-key"), std::string::npos);
  auto msg_at = lines[0].find("msg='");
  ASSERT_NE(msg_at, std::string::npos);
  // Skips the five characters of msg=' so that the position of the next quote is the length shown.
  // Were the closing quote missing, the search would return npos and the check would fail.
  auto shown = lines[0].substr(msg_at + 5);
  EXPECT_LE(shown.find('\''), 400u);
}

// The signed message is JSON: a secret with a quote, a backslash or a control
// character stands there escaped, and must not show in that form either.
TEST(BrokerageSigning, LogLineMasksTheSecretInEveryForm) {
  for (std::string secret : {std::string("TOP\"SECRET"), std::string("TOP\\SECRET"), std::string("TOP\tSECRET"),
                             std::string("TOPSECRET")}) {
    SCOPED_TRACE(secret);
    LogCapture cap("kelo_lib::snaptrade::client");
    std::string query = "userId=u&userSecret=" + secret + "&clientId=c&timestamp=1";
    // Dumping the secret as JSON and dropping the outer quotes gives the form it takes inside the
    // message: a tab, for example, becomes a backslash and a "t". The plain last secret stays the
    // same in both forms.
    std::string escaped = json(secret).dump();
    escaped = escaped.substr(1, escaped.size() - 2);
    // Makes sure the escaped form really occurs in the message. Otherwise the checks that it is
    // absent from the log would prove nothing.
    ASSERT_NE(signed_message("/api/v1/x", query, nullptr).find(escaped), std::string::npos);
    (void)sign_request("consumer-key", "/api/v1/x", query, nullptr, secret);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(escaped), std::string::npos) << lines[0];
    // Catches a mask that stops at the special character and leaves the tail of the secret
    // readable.
    EXPECT_EQ(lines[0].find("SECRET"), std::string::npos) << lines[0];
    // The mask must end where the secret ends: the next parameter is still shown whole.
    EXPECT_NE(lines[0].find("userSecret=***&clientId=c"), std::string::npos) << lines[0];
  }
}

TEST(BrokerageSigning, OrderBodyUnits) {
  struct Case {
    double units;
    std::string text;
  } cases[] = {{10.0, "10"}, {0.5, "0.5"}, {-3.0, "-3"}, {1e30, "9223372036854775807"}};
  for (const auto& c : cases) {
    // The three empty values at the end are left unset. The body then says "Day" for the time in
    // force, and unset prices add no keys, not even null ones.
    snaptrade::PlaceOrderRequest o{"acc", "AAPL", "BUY", "Market", c.units, {}, {}, {}};
    json body = snaptrade::order_body(o);
    EXPECT_EQ(body["units"].dump(), c.text);
    EXPECT_EQ(body["time_in_force"], "Day");
    EXPECT_EQ(body.size(), 6u) << "no price keys without prices";
  }
}

TEST(BrokerageSigning, ApiErrorText) {
  EXPECT_EQ(snaptrade::snaptrade_api_error(404, "B").message, "SnapTrade API error (404 Not Found): B");
  // A status without a known name still gives a complete message, and an empty body leaves nothing
  // after the colon.
  EXPECT_EQ(snaptrade::snaptrade_api_error(599, "").message, "SnapTrade API error (599 <unknown status code>): ");
}

// The client against the fake: each request checked independently.
struct ClientRig : BrokerRig {
  // Each call builds a new client with its own HTTP client. The key is a parameter so that a test
  // can sign with one the fake does not accept.
  snaptrade::SnapTradeClient client(std::string key = "consumer-key") {
    return snaptrade::SnapTradeClient(*services, {"KELO", key, "u1", "s3cret"},
                                      snaptrade::build_snaptrade_http_client(*services));
  }
  ClientRig() { fake.add_user("u1", "s3cret"); }
};

TEST(BrokerageClient, FakeRefusesWrongKeyStaleTimeAndTamperedBody) {
  ClientRig r;
  r.fake.set_accounts(two_accounts());
  auto good = r.rt.run(r.client().list_accounts());
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->size(), 2u);

  auto wrong = r.rt.run(r.client("other-key").list_accounts());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "SnapTrade API error (401 Unauthorized): signature mismatch");

  // Moves only the fake's clock, to 1000 seconds after the epoch. The client still signs with the
  // system time, so the key is right and the timestamp alone is refused.
  r.fake.set_now([] { return std::int64_t{1'000}; });
  auto stale = r.rt.run(r.client().list_accounts());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "SnapTrade API error (401 Unauthorized): stale timestamp");
  // Restores real time; otherwise the request below would be refused as stale and say nothing
  // about its body.
  r.fake.set_now([] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  });

  // A body other than the one signed.
  const std::string query = snaptrade::build_snaptrade_query(
      "KELO",
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
      snaptrade::QueryUser{"u1", "s3cret"});
  json body = json{{"units", 1}};
  // Put together by hand so that the signature covers units 1 while units 2 are sent.
  http::Request req;
  req.method = "POST";
  req.url = r.fake.base_url() + "/trade/place?" + query;
  req.header("Signature", sign_request("consumer-key", "/api/v1/trade/place", query, &body));
  req.json_body(json{{"units", 2}});
  http::HttpClient http(r.rt.rt.blocking_pool());
  auto tampered = r.rt.run(http.send(req));
  // A 401 is a completed exchange at this level, so the send succeeds and the refusal shows only
  // in the status.
  ASSERT_TRUE(tampered);
  EXPECT_EQ(tampered->status, 401);
  EXPECT_EQ(r.fake.placed(), 0u);
}

TEST(BrokerageClient, PathIdsAreOneSegmentAndExtraParametersUnsigned) {
  ClientRig r;
  r.fake.set_orders("A/B", json::array({{{"id", "o1"}}}));
  auto c = r.client();
  // The status tries to add a parameter of its own. It must arrive encoded, as %26x%3D1, and a
  // page size of 0 is passed on as it is.
  auto orders = r.rt.run(c.get_orders("A/B", std::string("&x=1"), 0));
  ASSERT_TRUE(orders) << orders.error();
  ASSERT_EQ(orders->size(), 1u);
  // The order stored above names no account, yet the result carries the account id as the caller
  // wrote it, not in its encoded form.
  EXPECT_EQ((*orders)[0].account_id, "A/B");
  ASSERT_TRUE(r.rt.run(c.get_orders("A/B", std::string("all"), 5)));
  ASSERT_TRUE(r.rt.run(c.get_orders("A/B", std::string("ALL"), 5)));
  ASSERT_TRUE(r.rt.run(c.cancel_order("A/B", "o/1")));
  auto reqs = r.fake.api_requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path(), "/api/v1/accounts/A%2FB/orders");
  EXPECT_TRUE(reqs[0].query().ends_with("&pageSize=0&startDate=2020-01-01&status=%26x%3D1")) << reqs[0].query();
  // Lower-case "all" means no status filter and drops the parameter, while "ALL" is sent like any
  // other value.
  EXPECT_EQ(reqs[1].query().find("status="), std::string::npos);
  EXPECT_TRUE(reqs[2].query().ends_with("&status=ALL"));
  EXPECT_EQ(reqs[3].path(), "/api/v1/accounts/A%2FB/orders/o%2F1");
  EXPECT_EQ(r.fake.refused(), 0u) << "signed paths are the encoded ones";
}

TEST(BrokerageClient, RepliesAndFailures) {
  ClientRig r;
  auto c = r.client();
  // Four replies for one route, taken in this order by the four list calls below; moving a call
  // would pair it with the wrong reply.
  r.fake.script("GET /api/v1/accounts", Reply::json(200, json::array()));
  r.fake.script("GET /api/v1/accounts", Reply::json(200, json::object()));
  r.fake.script("GET /api/v1/accounts", Reply::text(200, ""));
  r.fake.script("GET /api/v1/accounts", Reply::text(300, "moved"));
  r.fake.script("DELETE /api/v1/accounts/a/orders/o", Reply::text(204, ""));
  auto empty = r.rt.run(c.list_accounts());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Status 200 is not enough: an object where a list is expected, and equally an empty body, fail
  // as decoding errors.
  auto object = r.rt.run(c.list_accounts());
  ASSERT_FALSE(object);
  EXPECT_NE(object.error().find("decoding"), std::string::npos) << object.error();
  auto blank = r.rt.run(c.list_accounts());
  ASSERT_FALSE(blank);
  EXPECT_NE(blank.error().find("decoding"), std::string::npos);
  auto moved = r.rt.run(c.list_accounts());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "SnapTrade API error (300 Multiple Choices): moved");
  // A cancel succeeds on 204 with no body, where a list call needs JSON.
  EXPECT_TRUE(r.rt.run(c.cancel_order("a", "o")));

  // A transport failure names neither the address's query nor the secret.
  r.fake.script("GET /api/v1/accounts", Reply::dropped());
  auto dropped = r.rt.run(r.client().list_accounts());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().find("s3cret"), std::string::npos) << dropped.error();
  EXPECT_EQ(dropped.error().find("userId"), std::string::npos) << dropped.error();
}

TEST(BrokerageClient, QuoteEncodesTheSymbol) {
  ClientRig r;
  r.fake.set_quote("acc", json::array({1, 2}));
  auto q = r.rt.run(r.client().get_quote("acc", "BTC/USD x"));
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(*q, json::array({1, 2}));
  auto req = r.fake.api_requests().back();
  // The slash and the space are percent-encoded, the space as %20 and not "+", so the symbol stays
  // one value.
  EXPECT_TRUE(req.query().ends_with("&symbols=BTC%2FUSD%20x&use_ticker_symbol=true")) << req.query();
}

}  // namespace
}  // namespace kelo::test
