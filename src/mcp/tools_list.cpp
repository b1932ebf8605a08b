#include "mcp/tools_list.hpp"

#include "skills/registry.hpp"

namespace kelo::mcp {

namespace tools_list_detail {

bool hidden_from_listing(std::string_view name) {
  return name.starts_with("desktop.") || name.starts_with("vault.") || name == "tools.list" || name == "mcp.call_tool";
}

}  // namespace tools_list_detail

nlohmann::json list_service_tools(const skills::SkillRegistry& registry) {
  using nlohmann::json;
  json tools = json::array();
  for (const auto& entry : registry.tool_catalog()) {
    const std::string name = entry["name"];
    if (tools_list_detail::hidden_from_listing(name)) continue;
    const json& def = entry["input_schema"];
    std::string description;
    json parameters = json{{"type", "object"}, {"properties", json::object()}};
    if (def.is_object()) {
      if (auto it = def.find("description"); it != def.end() && it->is_string()) description = it->get<std::string>();
      if (auto it = def.find("parameters"); it != def.end()) parameters = *it;
    }
    tools.push_back(json{{"name", name}, {"description", std::move(description)}, {"parameters", std::move(parameters)}});
  }
  auto count = tools.size();
  return json{{"tools", std::move(tools)}, {"count", count}};
}

Task<void> register_tools_list(std::shared_ptr<skills::SkillRegistryCell> registry) {
  using nlohmann::json;
  std::weak_ptr<skills::SkillRegistryCell> weak = registry;
  auto handler = skills::make_handler([weak](json) -> Task<Result<json>> {
    auto cell = weak.lock();
    if (!cell) co_return json{{"tools", json::array()}, {"count", 0}};
    auto guard = co_await cell->mutex.lock();
    co_return list_service_tools(cell->registry);
  });
  json definition{{"name", "tools.list"},
                  {"description",
                   "List all available MCP tools from connected services. Returns tool names, descriptions, and "
                   "parameter schemas."},
                  {"parameters", json{{"type", "object"}, {"properties", json::object()}}}};
  auto guard = co_await registry->mutex.lock();
  registry->registry.register_tool(skills::RegisteredTool{"tools.list", "meta", std::move(definition), handler, 0});
}

}  // namespace kelo::mcp
