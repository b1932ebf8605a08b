// Kelo's MCP client against the reference MCP server (over stdio and over
// its streamable HTTP mode on loopback) and against our own stdio fake for
// the faults the reference server will not show.
#include "core/http_client.hpp"
#include "fakes/mcp_servers.hpp"
#include "fakes/test_runtime.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/mcp_wire.hpp"
#include "support/async.hpp"
#include "vault/vault_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kelo::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Items without a text member add nothing, and a result without content gives an empty string, so
// a wrong shape shows up as a failed comparison in the caller.
std::string text_of(const json& result) {
  std::string out;
  for (const auto& item : result.value("content", json::array())) out += item.value("text", "");
  return out;
}

// Keeps the order of the listing, which lets a test check the order of tools as well as their
// presence.
std::vector<std::string> names_of(const std::vector<mcp::McpToolInfo>& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  return names;
}

// What a stdio test needs: a scratch home, a runtime and a clock. The clock is built from the
// runtime's executor, so rt must stay declared before it.
struct ClientRig {
  VaultFolder scratch;
  TestRuntime rt;
  std::shared_ptr<Clock> clock = make_system_clock(rt.rt.executor());

  mcp::StdioLaunch launch(fs::path script, std::vector<std::string> extra_env = {}) {
    mcp::StdioLaunch l;
    // Dereferenced without a check, so a test must pass REQUIRE_NODE or REQUIRE_REFERENCE before
    // it calls launch.
    l.program = *installed_node();
    l.args = {script.string()};
    // The environment is spelled out as NAME=value strings. PATH need not contain Node, because
    // the program is given by its full path.
    l.env = {"PATH=/usr/bin:/bin", "HOME=" + scratch.home.string()};
    for (auto& e : extra_env) l.env.push_back(std::move(e));
    l.cwd = scratch.home;
    l.clock = clock;
    l.log_name = "test-server";
    return l;
  }

  // Starts the process, then opens the session on top of it. A failure at either step is recorded
  // and gives nullptr, because the ASSERT macros cannot be used in a function that returns a
  // value; callers must therefore assert on the pointer before using it. The error texts are only
  // read when the check fails.
  std::shared_ptr<mcp::McpSession> open(mcp::StdioLaunch l, mcp::SessionLimits limits = {}) {
    auto transport = mcp::start_stdio_transport(rt.rt.executor(), std::move(l));
    EXPECT_TRUE(transport) << transport.error();
    if (!transport) return nullptr;
    auto session = rt.run(mcp::McpSession::open(*transport, limits));
    EXPECT_TRUE(session) << session.error();
    return session ? *session : nullptr;
  }

  std::shared_ptr<mcp::McpSession> open_fake(std::vector<std::string> extra_env = {}) {
    return open(launch(write_stdio_mcp_fake(scratch.home), std::move(extra_env)));
  }
};

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// ahead of the first launch. The closing static_assert only lets the call end with a semicolon.
#define REQUIRE_NODE()                                                              \
  if (!installed_node()) GTEST_SKIP() << "the gateway's Node.js is not installed"; \
  static_assert(true)
#define REQUIRE_REFERENCE()                                                                              \
  if (!installed_node() || !reference_mcp_server()) GTEST_SKIP() << "the MCP test server is not installed"; \
  static_assert(true)

TEST(McpClientReference, StdioListsCallsAndEndsTheServer) {
  REQUIRE_REFERENCE();
  ClientRig rig;
  auto l = rig.launch(*reference_mcp_server());
  // Follows the script path in the arguments and selects the server's stdio mode.
  l.args.push_back("stdio");
  auto session = rig.open(std::move(l));
  ASSERT_TRUE(session);
  // Taken while the session is open, so that the same process can be looked up after the close.
  int pid = session->process_id();
  ASSERT_TRUE(process_alive(pid));

  auto tools = rig.rt.run(session->list_tools());
  ASSERT_TRUE(tools) << tools.error();
  auto names = names_of(*tools);
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "get-sum"), names.end());
  for (const auto& t : *tools) EXPECT_TRUE(t.input_schema.is_object()) << t.name;

  auto echoed = rig.rt.run(session->call_tool("echo", json{{"message", "over stdio"}}));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(text_of(*echoed), "Echo: over stdio");
  auto sum = rig.rt.run(session->call_tool("get-sum", json{{"a", 2}, {"b", 40}}));
  ASSERT_TRUE(sum) << sum.error();
  // Looks only for the sum, 2 + 40 = 42, since the sentence around it is the server's own wording.
  EXPECT_NE(text_of(*sum).find("42"), std::string::npos);

  rig.rt.run(session->close());
  // Checked without any waiting, so close may not return before the server process has ended.
  EXPECT_FALSE(process_alive(pid));
  auto after = rig.rt.run(session->call_tool("echo", json{{"message", "x"}}));
  EXPECT_FALSE(after);
}

TEST(McpClientReference, StreamableHttpListsCallsAndCloses) {
  REQUIRE_REFERENCE();
  VaultFolder scratch;
  // Declared before the runtime and the session, so it is destroyed after them and the server
  // outlasts its client.
  auto server = ReferenceHttpServer::start(scratch.home);
  ASSERT_TRUE(server) << "the MCP test server did not start in its HTTP mode";
  TestRuntime rt;
  auto client = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
  auto session = rt.run(mcp::McpSession::open(mcp::http_transport(client, {server->url(), "a-bearer-token"})));
  ASSERT_TRUE(session) << session.error();

  auto tools = rt.run((*session)->list_tools());
  ASSERT_TRUE(tools) << tools.error();
  auto names = names_of(*tools);
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  auto echoed = rt.run((*session)->call_tool("echo", json{{"message", "over http"}}));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(text_of(*echoed), "Echo: over http");
  // A tool the server does not know is an error, not a result.
  EXPECT_FALSE(rt.run((*session)->call_tool("no-such-tool", json::object())));
  // Closing ends the session but the object remains, which is what allows another call to be tried
  // on it below.
  rt.run((*session)->close());
  // The session is gone on the server: the old id is refused.
  EXPECT_FALSE(rt.run((*session)->call_tool("echo", json{{"message", "again"}})));
}

TEST(McpClientHttp, UnreachableAndRejectingEndpointsFailClearly) {
  TestRuntime rt;
  auto client = std::make_shared<http::HttpClient>(rt.rt.blocking_pool());
  // Port 1 on loopback: nothing listens there.
  auto session = rt.run(mcp::McpSession::open(mcp::http_transport(client, {"http://127.0.0.1:1/mcp", ""})));
  // The failure comes from opening the session: http_transport only builds the transport and has
  // no error to report, so a dead endpoint shows up at the first exchange.
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().find("MCP server unreachable"), std::string::npos) << session.error();
}

TEST(McpClientFake, FollowsPagesAndReadsDestructiveMarks) {
  REQUIRE_NODE();
  ClientRig rig;
  auto session = rig.open_fake();
  ASSERT_TRUE(session);
  auto tools = rig.rt.run(session->list_tools());
  ASSERT_TRUE(tools) << tools.error();
  // The full list in order means that a page lost, read twice or taken out of turn would fail
  // here.
  EXPECT_EQ(names_of(*tools), (std::vector<std::string>{"echo", "die", "garble", "env", "where", "spawn", "wipe", "statement"}));
  // This is the server's own mark, so the unmarked spawn reads as not destructive. The sentinel's
  // kind for spawn in local_servers_test.cpp equals the one for wipe; that stricter reading is not
  // made in the client.
  for (const auto& t : *tools) EXPECT_EQ(t.destructive, t.name == "wipe") << t.name;
  EXPECT_EQ((*tools)[3].input_schema, (json{{"type", "object"}}));  // `env` lists no schema
  rig.rt.run(session->close());
}

// A server that breaks mid-call ends that call with a clear error, later
// calls fail at once, and its process is gone.
TEST(McpClientFake, BrokenServerEndsTheCallAndTheSession) {
  REQUIRE_NODE();
  struct Case {
    const char* tool;
    const char* error;
  };
  // Each case gets its own rig, because the first broken call leaves a session that cannot be used
  // again.
  for (const Case c : {Case{"die", "MCP server exited"}, Case{"garble", "not JSON"}}) {
    SCOPED_TRACE(c.tool);
    ClientRig rig;
    auto session = rig.open_fake();
    ASSERT_TRUE(session);
    int pid = session->process_id();
    auto called = rig.rt.run(session->call_tool(c.tool, json::object()));
    ASSERT_FALSE(called);
    EXPECT_NE(called.error().find(c.error), std::string::npos) << called.error();
    // Echo works on a healthy fake, so its failure here comes from the ended session and not from
    // the tool.
    auto next = rig.rt.run(session->call_tool("echo", json{{"text", "x"}}));
    EXPECT_FALSE(next);
    // Closing must also work on a session that has already broken, and the process is looked up
    // only after it.
    rig.rt.run(session->close());
    EXPECT_FALSE(process_alive(pid));
  }
}

TEST(McpClientFake, SilentToolListEndsAtTheTimeLimit) {
  REQUIRE_NODE();
  ClientRig rig;
  // Time moves only when the test says so, which makes the 30 second limit exact and quick to
  // reach.
  auto manual = std::make_shared<ManualClock>();
  auto l = rig.launch(write_stdio_mcp_fake(rig.scratch.home), {"FAKE_MCP_SLOW_LIST=1"});
  // Replaces the system clock that launch filled in; it has to happen before the transport takes
  // the launch.
  l.clock = manual;
  auto transport = mcp::start_stdio_transport(rig.rt.rt.executor(), std::move(l));
  ASSERT_TRUE(transport);
  mcp::SessionLimits limits;
  limits.list = std::chrono::seconds(30);
  auto session = rig.rt.run(mcp::McpSession::open(*transport, limits));
  ASSERT_TRUE(session) << session.error();
  // Started in the background rather than run to its end, since this thread must stay free to move
  // the clock forward.
  auto listing = rig.rt.start((*session)->list_tools());
  // The limit has to be set before the clock moves. If time advanced first, a timer set afterwards
  // would be due 30 seconds past the new time and would not fire. The 30 seconds given to
  // eventually are real time and only bound the wait.
  ASSERT_TRUE(eventually([&] { return manual->pending_timers() > 0; }, std::chrono::seconds(30)))
      << "the listing never set its time limit";
  manual->advance(std::chrono::seconds(30));
  // Asserted before get, which would otherwise block for as long as the listing hangs.
  ASSERT_EQ(listing.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the time limit did not end the listing";
  auto listed = listing.get();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "MCP server did not answer tools/list within 30 s");
  // The server itself still answers other calls.
  auto echoed = rig.rt.run((*session)->call_tool("echo", json{{"text", "still here"}}));
  // A listing that runs out of time ends only that call. This differs from a server that exits or
  // sends garbage, where the whole session is over.
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(text_of(*echoed), "echo: still here");
  rig.rt.run((*session)->close());
}

TEST(McpClientFake, ClosingEndsTheServersWholeProcessGroup) {
  REQUIRE_NODE();
  ClientRig rig;
  auto session = rig.open_fake();
  ASSERT_TRUE(session);
  auto spawned = rig.rt.run(session->call_tool("spawn", json::object()));
  ASSERT_TRUE(spawned) << spawned.error();
  // The fake answers with the process id of the child it started, as plain text.
  int grandchild = std::stoi(text_of(*spawned));
  // Without this, a child that never ran would pass the final check.
  ASSERT_TRUE(process_alive(grandchild));
  rig.rt.run(session->close());
  // The keeper has sent the group its end before close returned; the kernel
  // may take a moment to tear the process down.
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }, std::chrono::seconds(30)))
      << "the server's child " << grandchild << " outlived the session";
}

// Needs no Node.js, since neither start is meant to succeed.
TEST(McpClientStart, ProgramMustBeAbsoluteAndRunnable) {
  ClientRig rig;
  mcp::StdioLaunch l;
  l.clock = rig.clock;
  l.program = "node";
  // A bare name is refused even if such a program is installed, because no lookup on PATH happens
  // at this level; find_program, tested below, is what turns a name into a full path.
  auto relative = mcp::start_stdio_transport(rig.rt.rt.executor(), l);
  ASSERT_FALSE(relative);
  l.program = rig.scratch.home / "missing-program";
  auto missing = mcp::start_stdio_transport(rig.rt.rt.executor(), l);
  ASSERT_FALSE(missing);
  // An absolute path with nothing behind it is reported by the start itself, before there is a
  // session to open.
  EXPECT_NE(missing.error().find("Could not start"), std::string::npos) << missing.error();
}

TEST(McpProgramLookup, FindsOnlyRunnableFilesOnAbsolutePathEntries) {
  VaultFolder scratch;
  auto bin = scratch.home / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "tool") << "#!/bin/sh\n";
  fs::permissions(bin / "tool", fs::perms::owner_all);
  // Created without execute permission, so it exists on the path but must not be found.
  std::ofstream(bin / "plain") << "text";
  // The relative entry comes first to show that it is passed over and the search goes on to the
  // next entry, instead of ending there.
  const std::string path = "relative:" + bin.string();
  EXPECT_EQ(mcp::find_program("tool", path), bin / "tool");
  EXPECT_FALSE(mcp::find_program("plain", path));
  EXPECT_FALSE(mcp::find_program("tool", "relative"));
  // A full path is taken as it is and needs no search path.
  EXPECT_EQ(mcp::find_program((bin / "tool").string(), ""), bin / "tool");
  // Refused although bin holds a runnable tool: a name containing a slash is neither searched for
  // nor resolved against a folder.
  EXPECT_FALSE(mcp::find_program("./tool", bin.string()));
  EXPECT_FALSE(mcp::find_program("", path));
}

// The readers of what a server sends.
TEST(McpPackageRunner, TellsAFetchFailureFromAServersOwnError) {
  struct Case {
    const char* line;
    bool fetch_failed;
  };
  // Both spellings of npm's error prefix count, and uv's messages are recognised behind leading
  // spaces. A network code alone is not enough: ECONNREFUSED without npm's prefix belongs to the
  // server, and an npm warning is not a failure.
  const Case cases[] = {
      {"npm error code ENOTFOUND", true},
      {"npm error code E404", true},
      {"npm ERR! code EAI_AGAIN", true},
      {"npm error code ENOTCACHED", true},
      {"  error: Failed to fetch: `https://pypi.org/simple/mcp-server-x/`", true},
      {"  × No solution found when resolving tool dependencies:", true},
      // The server's own words, even when they name an npm code.
      {"Error: GITHUB_TOKEN is not set", false},
      {"request failed with code ECONNREFUSED", false},
      {"npm warn exec The following package was not found and will be installed: x@1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::shows_fetch_failure(c.line), c.fetch_failed) << c.line;
}

TEST(McpWire, ReadsMessagesAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The version must be the string "2.0", so "1.0", a missing version and the number 2.0 are all
  // refused. So is an array, even one whose element carries the right version. A notification
  // without an id is accepted, because matching a reply to its request is left to is_reply_to.
  for (const Case c : {Case{R"({"jsonrpc":"2.0","id":1,"result":{}})", true},
                       Case{R"({"jsonrpc":"2.0","method":"notifications/progress"})", true},
                       Case{R"({"jsonrpc":"1.0","id":1,"result":{}})", false}, Case{R"({"id":1,"result":{}})", false},
                       Case{R"([{"jsonrpc":"2.0"}])", false}, Case{"not json", false}, Case{"", false},
                       Case{R"({"jsonrpc":2.0})", false}}) {
    EXPECT_EQ(static_cast<bool>(mcp::read_message(c.text)), c.ok) << c.text;
  }
}

TEST(McpWire, ReadsEventStreams) {
  // The first event spreads its JSON over two data lines, which are joined before parsing, and
  // uses CRLF where later ones use LF. The keep-alive comment yields no message. The last event
  // counts although no blank line closes it.
  auto two = mcp::read_event_stream(
      "event: message\r\nid: 7\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\r\ndata: \"result\":{}}\r\n\r\n: keep-alive\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"x\":1}}");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  // Matched on the id inside the JSON, which is 1, and not on the event's own id of 7.
  EXPECT_TRUE(mcp::is_reply_to((*two)[0], 1));
  EXPECT_EQ((*two)[1]["result"]["x"], 1);
  EXPECT_TRUE(mcp::read_event_stream(": only a comment\n\n")->empty());
  // A stream's priming event: an id, a retry time and empty data.
  EXPECT_TRUE(mcp::read_event_stream("id: e1\nretry: 500\ndata: \n\n")->empty());
  // One event that is not valid JSON fails the whole read instead of being dropped.
  EXPECT_FALSE(mcp::read_event_stream("data: {broken\n\n"));
}

TEST(McpWire, RepliesResultsAndErrors) {
  EXPECT_EQ(*mcp::reply_result(json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"a", 1}}}}), (json{{"a", 1}}));
  auto error = mcp::reply_result(json{{"error", {{"code", -32602}, {"message", "bad args"}}}, {"id", 1}});
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "MCP error -32602: bad args");
  // A reply with neither a result nor an error is itself an error, so a caller does not mistake it
  // for an empty success.
  EXPECT_FALSE(mcp::reply_result(json{{"id", 1}}));
  // An error member of the wrong shape still makes the call fail.
  EXPECT_FALSE(mcp::reply_result(json{{"error", "text"}}));
  // A server's own request that happens to carry the same number is no reply.
  EXPECT_FALSE(mcp::is_reply_to(json{{"id", 1}, {"method", "roots/list"}}, 1));
  // Ids are compared with their type: the string "1" does not answer request number 1.
  EXPECT_FALSE(mcp::is_reply_to(json{{"id", "1"}, {"result", {}}}, 1));
}

TEST(McpWire, ToolPagesAndCallResults) {
  auto page = mcp::read_tool_page(json::parse(R"({"tools":[{"name":"a"},{"name":"b","description":"d",
      "inputSchema":{"type":"object","required":["x"]},"annotations":{"destructiveHint":true}}],"nextCursor":""})"));
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->tools.size(), 2u);
  // A tool without a schema gets just the object type. The default in list_tool_specs differs, as
  // it also carries empty properties.
  EXPECT_EQ(page->tools[0].input_schema, (json{{"type", "object"}}));
  EXPECT_FALSE(page->tools[0].destructive);
  EXPECT_TRUE(page->tools[1].destructive);
  EXPECT_EQ(page->tools[1].input_schema["required"], json::array({"x"}));
  EXPECT_FALSE(page->next_cursor);  // an empty cursor ends the listing
  // A single tool with an empty or non-string name refuses the whole page, as does a tools member
  // that is not an array or a page that is not an object.
  for (const char* bad : {R"({"tools":{}})", R"({"tools":[{"name":""}]})", R"({"tools":[{"name":3}]})", R"([])"}) {
    EXPECT_FALSE(mcp::read_tool_page(json::parse(bad))) << bad;
  }
  auto failed = mcp::read_call_result(
      json::parse(R"({"isError":true,"content":[{"type":"text","text":"quota exceeded "}]})"));
  ASSERT_FALSE(failed);
  // The content text of a result marked isError becomes the error message, with the trailing space
  // removed.
  EXPECT_EQ(failed.error(), "quota exceeded");
  // Empty content alone is still a success.
  EXPECT_TRUE(mcp::read_call_result(json::parse(R"({"content":[]})")));
}

}  // namespace
}  // namespace kelo::test
