/*
 * Exercises the HTTP client against a local server with queued replies: what goes out on the wire,
 * what comes back, and how a request ends when the peer hangs, is gone or the caller cancels. A
 * reply is queued first, then the request is sent, and the server's record of it is compared.
 * Failures come back as error results, and the tests check that secrets from the query or a header
 * stay out of their text. Most tests use the blocking call; one uses the coroutine form.
 */
#include "core/http_client.hpp"
#include "fakes/http_server.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

namespace kelo::test {
namespace {

using http::HttpClient;
using http::Request;

class HttpClientTest : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{2};
  HttpServer server;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndJsonBodyAndReadsReply) {
  server.enqueue(Reply::json(201, {{"ok", true}}));
  HttpClient client(pool);
  Request req;
  req.method = "POST";
  req.url = server.base_url() + "/v1/thing?x=1";
  req.bearer("tok-123").header("x-extra", "yes").json_body({{"a", 1}});
  auto res = client.send_blocking(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(res->json().value(), nlohmann::json({{"ok", true}}));

  ASSERT_EQ(server.request_count(), 1u);
  auto got = server.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path(), "/v1/thing");
  EXPECT_EQ(got.query(), "x=1");
  EXPECT_EQ(got.header("authorization").value_or(""), "Bearer tok-123");
  EXPECT_EQ(got.header("x-extra").value_or(""), "yes");
  EXPECT_EQ(got.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(got.json(), nlohmann::json({{"a", 1}}));
  // No User-Agent unless the client is given one.
  EXPECT_FALSE(got.header("user-agent").has_value());
}

TEST_F(HttpClientTest, UserAgentBasicAuthAndFormBody) {
  server.enqueue(Reply::text(200, "fine"));
  HttpClient client(pool, {.timeout = std::chrono::seconds(5), .user_agent = "Kelo/1"});
  Request req;
  req.method = "POST";
  req.url = server.base_url() + "/token";
  req.basic("user", "p@ss word").form_body({{"grant_type", "refresh_token"}, {"code", "a b&c"}});
  auto res = client.send_blocking(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->body, "fine");
  auto got = server.requests()[0];
  EXPECT_EQ(got.header("user-agent").value_or(""), "Kelo/1");
  // Base64 of the user name, a colon and the password as given, with no URL encoding of "@" or the
  // space.
  EXPECT_EQ(got.header("authorization").value_or(""), "Basic dXNlcjpwQHNzIHdvcmQ=");
  EXPECT_EQ(got.header("content-type").value_or(""), "application/x-www-form-urlencoded");
  // Form encoding turns the space into "+" and "&" into "%26", so the value cannot be split into
  // another pair. The pairs keep their given order.
  EXPECT_EQ(got.body, "grant_type=refresh_token&code=a+b%26c");
}

TEST_F(HttpClientTest, TimeLimitEndsAHangingRequest) {
  server.enqueue(Reply::hanging());
  // This limit runs in real time, so it is kept short; the server never answers.
  HttpClient client(pool, {.timeout = std::chrono::milliseconds(200)});
  Request req;
  req.url = server.base_url() + "/slow?key=SECRET";
  auto res = client.send_blocking(req);
  ASSERT_FALSE(res);
  // Leaves out the first letter so that "Timed out" and "timed out" both match.
  EXPECT_NE(res.error().find("imed out"), std::string::npos) << res.error();
  EXPECT_EQ(res.error().find("SECRET"), std::string::npos);
}

TEST_F(HttpClientTest, CancelFlagAbandonsARequest) {
  server.enqueue(Reply::hanging());
  HttpClient client(pool);
  Request req;
  req.url = server.base_url() + "/hang";
  req.cancel = http::make_cancel_flag();
  // A second handle to the same flag, so the thread does not touch the request while it is being
  // sent.
  auto flag = req.cancel;
  std::thread canceller([&] {
    // Cancels once the server has the request, so the test covers one in flight and not one
    // refused before sending.
    server.wait_for_requests(1);
    flag->store(true);
  });
  auto res = client.send_blocking(req);
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "request cancelled");
}

TEST_F(HttpClientTest, TransportFailuresAreErrorsWithoutTheQuery) {
  // Taken before the stop, so the address is one where a server was listening but no longer is.
  auto dead_port = server.port();
  server.stop();
  HttpClient client(pool);
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(dead_port) + "/x?key=SECRET";
  auto res = client.send_blocking(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().find("SECRET"), std::string::npos) << res.error();

  Request bad;
  bad.url = "http://127.0.0.1:1/x";
  // A line break in a header value could start a header of its own, so the request fails. The
  // error must not repeat the value, which here stands for an API key.
  bad.header("x-api-key", "line\r\nbreak");
  auto rejected = client.send_blocking(bad);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().find("line"), std::string::npos);
}

TEST_F(HttpClientTest, AsyncSendResumesOnTheCallersExecutor) {
  server.enqueue(Reply::text(503, "busy"));
  HttpClient client(pool);
  // The URL is passed by value into the coroutine frame, because the argument is a temporary. The
  // client is a reference and outlives the call.
  auto out = run_on_pool([](HttpClient& c, std::string url) -> Task<std::optional<Result<http::Response>>> {
    Request req;
    req.url = url;
    co_return co_await c.send(std::move(req));
  }(client, server.base_url() + "/a"));
  auto& res = *out;
  ASSERT_TRUE(res) << res.error();
  // An HTTP error status is still a result: the transport worked, so the caller has to look at
  // success() as well.
  EXPECT_EQ(res->status, 503);
  EXPECT_FALSE(res->success());
  EXPECT_EQ(res->body, "busy");
}

TEST(HttpStatusLine, StandardReasonsAndUnknownCodes) {
  struct Case {
    long code;
    const char* line;
  };
  for (const auto& c : {Case{200, "200 OK"}, Case{401, "401 Unauthorized"}, Case{429, "429 Too Many Requests"},
                        Case{500, "500 Internal Server Error"}, Case{599, "599 <unknown status code>"}}) {
    EXPECT_EQ(http::status_line(c.code), c.line);
  }
  // The fragment goes along with the query, while the colon in the path stays.
  EXPECT_EQ(http::strip_query("https://h/p/x:gen?key=abc#f"), "https://h/p/x:gen");
}

}  // namespace
}  // namespace kelo::test
