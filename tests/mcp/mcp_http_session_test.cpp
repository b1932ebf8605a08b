// The streamable-HTTP session against the provider fake's MCP endpoint: a
// session the server ended is opened again, requests the server makes in the
// middle of a call are answered, and refusals say what they are.
#include "core/http_client.hpp"
#include "fakes/provider_mcp.hpp"
#include "fakes/test_runtime.hpp"
#include "mcp/mcp_client.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using nlohmann::json;

struct HttpRig {
  HttpServer server;
  std::shared_ptr<ProviderMcp> mcp = std::make_shared<ProviderMcp>();
  TestRuntime rt;
  std::shared_ptr<http::HttpClient> client = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
  std::vector<std::string> wider;

  HttpRig() { add_mcp_routes(server, mcp); }

  std::shared_ptr<mcp::McpSession> open() {
    mcp::HttpHooks hooks;
    hooks.wider_scope = [this](const std::string& scope) { wider.push_back(scope); };
    auto transport = mcp::http_transport(client, {mcp->url(server), "mcp-access"}, std::move(hooks));
    auto session = rt.run(mcp::McpSession::open(transport));
    EXPECT_TRUE(session) << session.error();
    return session ? *session : nullptr;
  }
  // The bodies of the POSTs the endpoint received, as JSON.
  std::vector<json> posted() {
    std::vector<json> out;
    for (const auto& r : mcp->requests(server)) {
      if (r.method == "POST") out.push_back(r.json());
    }
    return out;
  }
};

Reply with_session(Reply reply, const std::string& id) {
  reply.headers.emplace_back("Mcp-Session-Id", id);
  return reply;
}

Reply initialized(int id, const std::string& session) {
  return with_session(
      Reply::json(200, json{{"jsonrpc", "2.0"},
                            {"id", id},
                            {"result", {{"capabilities", json::object()},
                                        {"protocolVersion", "2025-06-18"},
                                        {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}}}),
      session);
}

Reply event_stream(const std::string& body) {
  Reply reply = Reply::text(200, body);
  reply.content_type = "text/event-stream";
  return reply;
}

TEST(McpHttpSession, SessionTheServerEndedIsOpenedAgain) {
  HttpRig f;
  f.mcp->script(initialized(1, "session-1"));
  auto session = f.open();
  ASSERT_TRUE(session);
  // The server forgot the session: the call's POST gets 404, a new
  // initialize opens session-2 and the call is repeated there once.
  f.mcp->script(Reply::text(404, "Session not found"));
  f.mcp->script(initialized(3, "session-2"));
  auto called = f.rt.run(session->call_tool("search", json{{"q", "x"}}));
  ASSERT_TRUE(called) << called.error();
  auto requests = f.mcp->requests(f.server);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& r : requests) {
    if (r.method == "POST") seen.emplace_back(r.json().value("method", ""), r.header("mcp-session-id").value_or(""));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"initialize", ""},
                                                                     {"notifications/initialized", "session-1"},
                                                                     {"tools/call", "session-1"},
                                                                     {"initialize", ""},
                                                                     {"notifications/initialized", "session-2"},
                                                                     {"tools/call", "session-2"}}));
  // The version the server answered is the one every later request names.
  EXPECT_EQ(requests.back().header("mcp-protocol-version"), "2025-06-18");

  // Ended again, and the new initialize refused: the call fails, once.
  f.mcp->script(Reply::text(404, "Session not found"));
  f.mcp->script(Reply::text(500, "down"));
  auto failed = f.rt.run(session->call_tool("search", json::object()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "MCP server answered 500 Internal Server Error");
}

TEST(McpHttpSession, RequestsOfTheServerDuringACallAreAnswered) {
  HttpRig f;
  auto session = f.open();
  ASSERT_TRUE(session);
  // The call's stream: a priming event, a ping, an elicitation (Kelo
  // declares none), a notification, then the reply to the call (id 2).
  f.mcp->script(event_stream(
      "id: e1\nretry: 1000\ndata: \n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"ping\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"elicitation/create\",\"params\":{}}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n"
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"ok\"}]}}\n\n"));
  auto called = f.rt.run(session->call_tool("search", json::object()));
  ASSERT_TRUE(called) << called.error();
  EXPECT_EQ((*called)["content"][0]["text"], "ok");
  auto posted = f.posted();
  ASSERT_GE(posted.size(), 5u);
  std::vector<json> answers(posted.end() - 2, posted.end());
  EXPECT_EQ(answers[0], (json{{"id", "srv-1"}, {"jsonrpc", "2.0"}, {"result", json::object()}}));
  EXPECT_EQ(answers[1], (json{{"error", {{"code", -32601}, {"message", "Method not found"}}},
                              {"id", 7},
                              {"jsonrpc", "2.0"}}));
}

TEST(McpHttpSession, RequestsOfTheServerOnTheSessionsOwnStreamAreAnswered) {
  HttpRig f;
  f.mcp->script(initialized(1, "session-1"));
  // The standing stream, opened once the session is: a ping, a sampling
  // request (Kelo declares none), a notification. Its retry keeps it from
  // being opened again while the test looks.
  f.mcp->set_get_reply(event_stream(
      "id: g1\nretry: 600000\ndata: \n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"ping\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"sampling/createMessage\",\"params\":{}}\n\n"));
  auto session = f.open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return f.posted().size() >= 4; }));
  auto posted = f.posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[2], (json{{"id", "srv-1"}, {"jsonrpc", "2.0"}, {"result", json::object()}}));
  EXPECT_EQ(posted[3], (json{{"error", {{"code", -32601}, {"message", "Method not found"}}},
                             {"id", 9},
                             {"jsonrpc", "2.0"}}));
  // The stream was asked for in the session, as an event stream, and the
  // answers went back in it.
  std::vector<std::string> gets;
  for (const auto& r : f.mcp->requests(f.server)) {
    if (r.method == "GET") gets.push_back(r.header("accept").value_or("") + " " + r.header("mcp-session-id").value_or(""));
    if (r.method == "POST" && r.json().contains("id") && !r.json().contains("method")) {
      EXPECT_EQ(r.header("mcp-session-id"), "session-1");
    }
  }
  EXPECT_EQ(gets, std::vector<std::string>{"text/event-stream session-1"});
  f.rt.run(session->close());
}

// The standing stream is open before the session's next request leaves: a
// server slow to answer its GET still sees the call after the stream's head,
// never before it (where it would take the GET for a resumption). When that
// stream ends, the GET that opens it again resumes at its last event.
TEST(McpHttpSession, TheStandingStreamIsOpenBeforeTheNextRequest) {
  HttpRig f;
  f.mcp->script(initialized(1, "session-1"));
  constexpr auto kHeadAfter = std::chrono::milliseconds(500);
  Reply stream = event_stream("id: g1\nretry: 500\ndata: \n\n");
  stream.delay = kHeadAfter;
  f.mcp->set_get_reply(stream);
  auto session = f.open();
  ASSERT_TRUE(session);
  auto listed = f.rt.run(session->list_tools());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(eventually([&] {
    std::size_t gets = 0;
    for (const auto& r : f.mcp->requests(f.server)) gets += r.method == "GET";
    return gets >= 2;
  }));
  const auto requests = f.server.requests();
  const auto spans = f.server.spans();
  std::optional<std::chrono::steady_clock::time_point> head_sent;
  std::vector<std::optional<std::string>> resumed_at;
  bool listed_seen = false;
  for (const auto& span : spans) {
    const auto& r = requests.at(span.index);
    if (r.method == "GET") {
      // The server sends the head no earlier than its delay after the GET.
      if (!head_sent) head_sent = span.arrived + kHeadAfter;
      resumed_at.push_back(r.header("last-event-id"));
    } else if (r.method == "POST" && r.json().value("method", "") == "tools/list") {
      listed_seen = true;
      ASSERT_TRUE(head_sent) << "the call left before the stream was asked for";
      EXPECT_GE(span.arrived, *head_sent) << "the call reached the server before the stream's head left it";
    }
  }
  EXPECT_TRUE(listed_seen);
  ASSERT_GE(resumed_at.size(), 2u);
  EXPECT_EQ(resumed_at[0], std::nullopt);
  EXPECT_EQ(resumed_at[1], std::optional<std::string>("g1"));
  f.rt.run(session->close());
}

TEST(McpHttpSession, RefusalsSayWhatTheyAre) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
    std::vector<std::string> wider;
  };
  auto with_challenge = [](int status, std::string challenge) {
    Reply r = Reply::json(status, json{{"error", "x"}});
    r.headers.emplace_back("WWW-Authenticate", std::move(challenge));
    return r;
  };
  const Case cases[] = {
      {"expired token", with_challenge(401, "Bearer error=\"invalid_token\""),
       "Auth rejected (401 Unauthorized): token expired or revoked", {}},
      {"wider scope needed", with_challenge(403, "Bearer error=\"insufficient_scope\", scope=\"files:write\""),
       "The MCP server needs the permission \"files:write\" for this: connect the provider again to grant it",
       {"files:write"}},
      {"forbidden", Reply::text(403, "no"), "MCP server refused the request (403 Forbidden)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRig f;
    auto session = f.open();
    ASSERT_TRUE(session);
    f.mcp->script(c.reply);
    auto called = f.rt.run(session->call_tool("write", json::object()));
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error(), c.error);
    EXPECT_EQ(f.wider, c.wider);
  }
}

TEST(McpHttpSession, UnsupportedProtocolVersionFailsTheConnect) {
  HttpRig f;
  f.mcp->script(Reply::json(200, json{{"jsonrpc", "2.0"},
                                      {"id", 1},
                                      {"result", {{"capabilities", json::object()}, {"protocolVersion", "1999-01-01"}}}}));
  auto transport = mcp::http_transport(f.client, {f.mcp->url(f.server), "mcp-access"});
  auto session = f.rt.run(mcp::McpSession::open(transport));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "MCP server speaks protocol version \"1999-01-01\", which Kelo does not support");
}

}  // namespace
}  // namespace kelo::test
