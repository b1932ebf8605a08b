/*
 * Checks the skill registry from two sides: direct calls on SkillRegistry for storing, replacing,
 * removing and listing tools, and find_tool on a SkillRegistryCell, which pairs a registry with a
 * mutex and runs the named tool. Single-threaded tests touch cell.registry directly; code that
 * runs beside other coroutines takes cell->mutex first. Handlers are coroutines, so a test drives
 * them to the end through TestRuntime::run or run_on_pool before it looks at the result.
 */
#include "mcp/tools_list.hpp"
#include "skills/registry.hpp"
#include "fakes/test_runtime.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace kelo::skills {
namespace {

// The handler ignores its arguments and returns `answer`, so the result tells which registration
// ran. The schema goes in as given, which lets tests store malformed definitions.
RegisteredTool tool(std::string name, json schema, std::string answer) {
  return RegisteredTool{name, "test", std::move(schema), make_handler([answer](json) -> Task<Result<json>> {
                          co_return json(answer);
                        })};
}

TEST(SkillRegistry, ReplaceRemoveAndExactNames) {
  SkillRegistry r;
  r.register_tool(tool("gmail.send", json::object(), "old"));
  r.register_tool(tool("gmail.send", json{{"x", 1}}, "new"));
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.tool_parameters("gmail.send"), (json{{"x", 1}}));
  EXPECT_FALSE(r.has_tool("Gmail.send"));
  EXPECT_FALSE(r.tool_parameters("gmail"));
  r.unregister_tool("absent");
  EXPECT_EQ(r.size(), 1u);
  r.unregister_tool("gmail.send");
  EXPECT_FALSE(r.has_tool("gmail.send"));

  SkillRegistryCell cell;
  cell.registry.register_tool(tool("a.b", json::object(), "old"));
  cell.registry.register_tool(tool("a.b", json::object(), "new"));
  test::TestRuntime rt;
  // Running the tool shows that the second registration replaced the handler too, not just the
  // schema checked above.
  auto ran = rt.run(find_tool(cell, "a.b", json::object()));
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, "new");

  // The lookup is by the exact name: no folding of case, no trimming of
  // blanks; on an empty registry every name, the empty one too, is unknown.
  SkillRegistryCell empty;
  struct Miss {
    SkillRegistryCell* registry;
    std::string name;
  };
  const Miss misses[] = {
      {&cell, "A.b"}, {&cell, " a.b"}, {&cell, "a.b "}, {&cell, "\ta.b"}, {&cell, "a. b"}, {&cell, ""},
      {&empty, "a.b"}, {&empty, ""},   {&empty, " "},    {&empty, "tools.list"},
  };
  for (const auto& m : misses) {
    // The quotes make leading and trailing blanks visible in a failure message.
    SCOPED_TRACE("'" + m.name + (m.registry == &empty ? "' on the empty registry" : "'"));
    auto missing = rt.run(find_tool(*m.registry, m.name, json::object()));
    ASSERT_FALSE(missing);
    // The error must repeat the name exactly as asked for, blanks and tab included.
    EXPECT_EQ(missing.error(), "Tool not found: " + m.name);
  }
}

TEST(SkillRegistry, BuiltinSpecsReadDefinitionsLeniently) {
  SkillRegistry r;
  r.register_tool(tool("desktop.click", json{{"type", "object"}, {"properties", json::object()}}, ""));
  // A description that is no string must read as empty, while an explicit null for the parameters
  // is kept as null.
  r.register_tool(tool("vault.read", json{{"description", 7}, {"parameters", nullptr}}, ""));
  r.register_tool(tool("tools.list", json{{"name", "tools.list"}, {"description", "List"}, {"parameters", json{{"type", "object"}}}}, ""));
  // This name and mcp.call_tool2 below only begin like meta-tools. Neither may appear among the
  // specs, so a match by prefix would break the count of three.
  r.register_tool(tool("tools.listing", json::object(), ""));
  r.register_tool(tool("mcp.call_tool2", json::object(), ""));
  r.register_tool(tool("gmail.send", json::object(), ""));
  std::map<std::string, json> specs;
  for (auto& s : r.builtin_tool_specs_json()) specs[s["name"]] = s;
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs["desktop.click"]["description"], "");
  EXPECT_EQ(specs["desktop.click"]["parameters"], (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_EQ(specs["vault.read"]["description"], "");
  EXPECT_TRUE(specs["vault.read"]["parameters"].is_null());
  EXPECT_EQ(specs["tools.list"]["description"], "List");
  EXPECT_EQ(specs["tools.list"]["parameters"], (json{{"type", "object"}}));
  EXPECT_EQ(r.tool_catalog().size(), 6u);
  // The catalogue holds all six tools, built in or not, with two members per entry.
  for (auto& c : r.tool_catalog()) EXPECT_EQ(c.size(), 2u);
}

// A tool that reads the registry itself (as `tools.list` does) runs, and
// registrations go on while another tool is still running.
TEST(SkillRegistry, ToolsRunOutsideTheRegistryLock) {
  auto cell = std::make_shared<SkillRegistryCell>();
  std::weak_ptr<SkillRegistryCell> weak = cell;
  // The handler is stored inside the cell it reads. A shared_ptr capture would make the cell own
  // itself and never be freed, hence the weak one.
  cell->registry.register_tool(RegisteredTool{"tools.list", "meta", json::object(), make_handler([weak](json) -> Task<Result<json>> {
                                                auto c = weak.lock();
                                                // If find_tool still held this mutex while the
                                                // handler runs, the wait here would never end.
                                                auto guard = co_await c->mutex.lock();
                                                co_return json(c->registry.size());
                                              })});
  auto gate = std::make_shared<Notifier>();
  cell->registry.register_tool(RegisteredTool{"slow.wait", "test", json::object(), make_handler([gate](json) -> Task<Result<json>> {
                                                co_await gate->wait();
                                                co_return json("done");
                                              })});
  // The pointers come in as parameters because a coroutine copies those into its frame, whereas
  // captures stay in the lambda object.
  auto scenario = [](std::shared_ptr<SkillRegistryCell> cell, std::shared_ptr<Notifier> gate) -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto slow_result = std::make_shared<std::string>();
    auto slow_done = std::make_shared<Notifier>();
    auto run_slow = [](std::shared_ptr<SkillRegistryCell> cell, std::shared_ptr<std::string> out,
                       std::shared_ptr<Notifier> done) -> Task<void> {
      auto r = co_await find_tool(*cell, "slow.wait", json::object());
      *out = r ? r->get<std::string>() : r.error();
      done->notify();
    };
    asio::co_spawn(ex, run_slow(cell, slow_result, slow_done), asio::detached);
    auto listed = co_await find_tool(*cell, "tools.list", json::object());
    {
      auto guard = co_await cell->mutex.lock();
      // Registered before the gate opens, so while slow.wait cannot have finished. The null
      // handler does no harm because late.tool is never called.
      cell->registry.register_tool(RegisteredTool{"late.tool", "test", json::object(), nullptr});
    }
    gate->notify();
    co_await slow_done->wait();
    co_return listed->dump() + "/" + *slow_result;
  };
  // The listing ran before late.tool was added, so it counts tools.list and slow.wait: 2.
  EXPECT_EQ(test::run_on_pool(scenario(cell, gate)), "2/done");
}

// The agent's listing shows the service tools only, as the meta-tool answers it.
TEST(SkillRegistry, ToolsListShowsServiceToolsOnly) {
  auto cell = std::make_shared<SkillRegistryCell>();
  test::TestRuntime rt;
  rt.run(mcp::register_tools_list(cell));
  cell->registry.register_tool(tool("desktop.click", json::object(), ""));
  cell->registry.register_tool(tool("mcp.call_tool", json::object(), ""));
  cell->registry.register_tool(
      tool("gmail.search", json{{"name", "gmail.search"}, {"description", "Search"}, {"parameters", {{"type", "object"}}}}, ""));
  cell->registry.register_tool(tool("teller.list", json{{"description", 3}}, ""));
  auto def = cell->registry.tool_parameters("tools.list");
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)["description"],
            "List all available MCP tools from connected services. Returns tool names, descriptions, and parameter schemas.");
  EXPECT_EQ((*def)["parameters"], (json{{"type", "object"}, {"properties", json::object()}}));

  auto listed = rt.run(find_tool(*cell, "tools.list", json{{"ignored", true}}));
  ASSERT_TRUE(listed);
  // Of the five registered tools only gmail.search and teller.list count; the desktop and
  // meta-tools are left out.
  EXPECT_EQ((*listed)["count"], 2);
  std::map<std::string, json> by_name;
  for (auto& t : (*listed)["tools"]) by_name[t["name"]] = t;
  EXPECT_EQ(by_name["gmail.search"]["description"], "Search");
  EXPECT_EQ(by_name["teller.list"]["description"], "");
  // A definition without parameters is listed with an empty object schema.
  EXPECT_EQ(by_name["teller.list"]["parameters"], (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_FALSE(by_name.contains("desktop.click"));
}

}  // namespace
}  // namespace kelo::skills
