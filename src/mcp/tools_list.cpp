/*
 * Builds the `tools.list` answer and registers the tool that serves it. Each call walks the
 * registry as it stands at that moment, under its mutex, so tools added after this registration
 * are listed too.
 */
#include "mcp/tools_list.hpp"

#include "mcp/tool_specs.hpp"
#include "skills/registry.hpp"

namespace kelo::mcp {

nlohmann::json list_service_tools(const skills::SkillRegistry& registry) {
  using nlohmann::json;
  json tools = json::array();
  for (auto& spec : list_tool_specs(registry)) tools.push_back(std::move(spec));
  // Taken before the reply is built, because the array is moved into it.
  auto count = tools.size();
  return json{{"tools", std::move(tools)}, {"count", count}};
}

Task<void> register_tools_list(std::shared_ptr<skills::SkillRegistryCell> registry) {
  using nlohmann::json;
  std::weak_ptr<skills::SkillRegistryCell> weak = registry;
  auto handler = skills::make_handler([weak](json) -> Task<Result<json>> {
    auto cell = weak.lock();
    // A call that finds the registry already gone answers with an empty list instead of an error.
    if (!cell) co_return json{{"tools", json::array()}, {"count", 0}};
    auto guard = co_await cell->mutex.lock();
    co_return list_service_tools(cell->registry);
  });
  json definition{{"name", kToolsListName},
                  {"description",
                   "List all available MCP tools from connected services. Returns tool names, descriptions, and "
                   "parameter schemas."},
                  {"parameters", json{{"type", "object"}, {"properties", json::object()}}}};
  auto guard = co_await registry->mutex.lock();
  registry->registry.register_tool(skills::RegisteredTool{kToolsListName, "meta", std::move(definition), handler, 0});
}

}  // namespace kelo::mcp
