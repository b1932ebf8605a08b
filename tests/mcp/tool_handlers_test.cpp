/*
 * Runs registered tool handlers against a fake Gmail server and checks when a call does its work
 * and what it keeps alive. The fixture stores a connection and then registers the Gmail tools;
 * tests fetch a handler from the registry or call a tool by name, drive the returned task on the
 * runtime and count the requests that arrived. The last test binds a handler directly and needs no
 * gateway.
 */
#include "gateway_fixture.hpp"
#include "mcp/gmail_tools.hpp"
#include "mcp/tool_handlers.hpp"
#include "mcp/tools_list.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using nlohmann::json;

struct ShimFixture : GatewayFixture {
  ShimFixture() {
    store(stored_connection("google-workspace", "gmail-access"));
    rt.run(mcp::register_gmail_tools(gateway.skills, tokens, context));
  }
};

TEST(ToolHandlers, InvokeDoesNoWorkUntilDriven) {
  ShimFixture f;
  auto handler = f.gateway.skills->registry.handler_of("gmail.search");
  ASSERT_TRUE(handler);
  {
    // Both tasks are destroyed at the end of this scope without being driven, so a handler that
    // sent its request on invocation would show up in the counts below.
    auto first = (*handler)(json::object());
    auto second = (*handler)(json{{"query", "x"}});
    // Released before the first drive: nothing sent.
  }
  auto driven = (*handler)(json{{"query", "from:ann"}});
  EXPECT_EQ(f.gmail.server.request_count(), 0u);
  auto got = f.rt.run(std::move(driven));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(f.gmail.api_requests().size(), 1u);
  EXPECT_EQ(query_values(f.gmail.api_requests()[0].query(), "q"), std::vector<std::string>{"from:ann"});
}

TEST(ToolHandlers, BodyOwnsItsHandles) {
  ShimFixture f;
  auto handler = f.gateway.skills->registry.handler_of("gmail.send");
  auto call = (*handler)(json{{"to", "a"}, {"subject", "s"}, {"body", "b"}});
  // The entry, and with it the handler, go before the body is driven.
  f.gateway.skills->registry.unregister_tool("gmail.send");
  // With the registry entry and this handle gone, the pending task must itself own whatever the
  // send still uses.
  handler.reset();
  auto got = f.rt.run(std::move(call));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(f.gmail.sent_messages().size(), 1u);
}

TEST(ToolHandlers, ReRegisterWhileACallRuns) {
  ShimFixture f;
  Reply slow = Reply::json(200, json{{"resultSizeEstimate", 0}});
  // The delay keeps the first call waiting long enough for the second registration to overlap it.
  slow.delay = std::chrono::milliseconds(300);
  f.gmail.server.enqueue(slow);
  auto scenario = [](GatewayFixture* f) -> Task<std::string> {
    auto result = std::make_shared<std::string>();
    auto done = std::make_shared<Notifier>();
    // State is passed as by-value parameters, which live in the coroutine frame; captures would
    // live in the lambda object.
    auto running = [](std::shared_ptr<skills::SkillRegistryCell> skills, std::shared_ptr<std::string> out,
                      std::shared_ptr<Notifier> done) -> Task<void> {
      auto r = co_await skills::find_tool(*skills, "gmail.search", json::object());
      *out = r ? r->dump() : r.error();
      done->notify();
    };
    asio::co_spawn(co_await asio::this_coro::executor, running(f->gateway.skills, result, done), asio::detached);
    // Registered again while the first call waits for its reply.
    co_await mcp::register_gmail_tools(f->gateway.skills, f->tokens, f->context);
    co_await done->wait();
    co_return *result;
  };
  EXPECT_EQ(f.rt.run(scenario(&f)), R"({"messages":[],"resultSizeEstimate":0})");
  EXPECT_TRUE(f.call("gmail.search", json::object()));
  // One request came from the call that overlapped re-registration, one from the call after it.
  EXPECT_EQ(f.gmail.api_requests().size(), 2u);
}

TEST(ToolHandlers, ToolsListThroughFindTool) {
  ShimFixture f;
  f.rt.run(mcp::register_tools_list(f.gateway.skills));
  for (json args : {json::object(), json("text"), json(nullptr)}) {
    auto listed = f.call("tools.list", args);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["count"], 3);
    std::map<std::string, json> by_name;
    for (auto& t : (*listed)["tools"]) by_name[t["name"]] = t;
    EXPECT_EQ(by_name["gmail.send"]["description"], "Send an email via Gmail.");
    EXPECT_EQ(by_name["gmail.send"]["parameters"]["required"], json::array({"to", "subject", "body"}));
    // Indexing the map with an absent name inserts null, for which this check passes too; the next
    // check catches that case.
    EXPECT_FALSE(by_name["gmail.read"]["parameters"].contains("required"));
    EXPECT_EQ(by_name["gmail.read"]["parameters"]["properties"]["message_ids"]["items"], (json{{"type", "string"}}));
  }
}

TEST(ToolHandlers, ArgumentsDroppedWhereTheToolReadsNone) {
  auto seen = std::make_shared<int>(0);
  auto handler = mcp::bind_tool_without_args(
      [](std::shared_ptr<int> n) -> Task<Result<json>> {
        ++*n;
        co_return json(*n);
      },
      seen);
  TestRuntime rt;
  auto got = rt.run((*handler)(json("anything at all")));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
  // While the body runs its parameter is a third owner.
  EXPECT_EQ(seen.use_count(), 2);  // ours and the handler's; the body's went with it
}

}  // namespace
}  // namespace kelo::test
