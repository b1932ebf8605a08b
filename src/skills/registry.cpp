/*
 * Keeps the map from tool name to entry and runs tools by name. Registration fills the map, the
 * listing methods copy names and schemas out of it, and the two find_tool coroutines look a
 * handler up and then await it. The class has no lock of its own: the coroutines take the one in
 * SkillRegistryCell, and other code that reaches a shared registry has to hold it too.
 */
#include "skills/registry.hpp"

#include "skills/builtin_tools.hpp"

#include <fmt/format.h>

namespace kelo::skills {

std::string tool_not_found(std::string_view name) { return fmt::format("Tool not found: {}", name); }

void SkillRegistry::register_tool(RegisteredTool tool) {
  // The key is copied out first because the whole tool, name included, is moved into the map on
  // the next line.
  std::string key = tool.name;
  tools_.insert_or_assign(std::move(key), std::move(tool));
}

void SkillRegistry::unregister_tool(std::string_view name) { tools_.erase(std::string(name)); }

bool SkillRegistry::has_tool(std::string_view name) const { return tools_.contains(std::string(name)); }

std::optional<json> SkillRegistry::tool_parameters(std::string_view name) const {
  auto it = tools_.find(std::string(name));
  if (it == tools_.end()) return std::nullopt;
  return it->second.input_schema;
}

// The returned shared pointer keeps the callable alive by itself, so a caller may go on using it
// after the entry is replaced or unregistered.
ToolHandler SkillRegistry::handler_of(std::string_view name) const {
  auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : it->second.handler;
}

TaskToolHandler SkillRegistry::task_handler_of(std::string_view name) const {
  auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : it->second.task_handler;
}

std::vector<std::string> SkillRegistry::tool_names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) names.push_back(name);
  return names;
}

std::vector<json> SkillRegistry::tool_catalog() const {
  std::vector<json> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(json{{"name", name}, {"input_schema", tool.input_schema}});
  return out;
}

bool is_builtin_tool_name(std::string_view name) {
  return name.starts_with("desktop.") || name.starts_with("vault.") || name == "tools.list" || name == "mcp.call_tool";
}

json tool_listing_entry(const std::string& name, const json& definition) {
  std::string description;
  json parameters = json{{"type", "object"}, {"properties", json::object()}};
  if (definition.is_object()) {
    if (auto d = definition.find("description"); d != definition.end() && d->is_string()) description = d->get<std::string>();
    // Copied whatever its JSON type. A bare schema such as
    // {"type":"object","properties":{"path":{}}} has no such member and is listed with empty
    // properties.
    if (auto p = definition.find("parameters"); p != definition.end()) parameters = *p;
  }
  return json{{"name", name}, {"description", std::move(description)}, {"parameters", std::move(parameters)}};
}

std::vector<json> SkillRegistry::builtin_tool_specs_json() const {
  std::vector<json> out;
  for (const auto& [name, tool] : tools_) {
    if (is_builtin_tool_name(name)) out.push_back(tool_listing_entry(name, tool.input_schema));
  }
  return out;
}

SkillRegistry build_skill_registry(std::shared_ptr<desktop::DesktopCell> desktop, std::shared_ptr<VaultCell> vault) {
  SkillRegistry registry;
  register_builtin_tools(registry, std::move(desktop), std::move(vault));
  return registry;
}

Task<Result<json>> find_tool(SkillRegistryCell& cell, std::string name, json args) {
  ToolHandler handler;
  {
    auto guard = co_await cell.mutex.lock();
    handler = cell.registry.handler_of(name);
  }
  if (!handler) co_return Error{tool_not_found(name)};
  // The local pointer lives in this coroutine's frame until the tool finishes, so unregistering
  // the tool meanwhile does not destroy the callable being run.
  co_return co_await (*handler)(std::move(args));
}

Task<Result<json>> find_tool_for_task(SkillRegistryCell& cell, std::string name, std::string task_id, json args) {
  ToolHandler handler;
  TaskToolHandler for_task;
  {
    auto guard = co_await cell.mutex.lock();
    handler = cell.registry.handler_of(name);
    for_task = cell.registry.task_handler_of(name);
  }
  // Tried before the null check, so a tool with only a task handler runs here, while find_tool
  // reports it as not found.
  if (for_task) co_return co_await (*for_task)(std::move(task_id), std::move(args));
  if (!handler) co_return Error{tool_not_found(name)};
  co_return co_await (*handler)(std::move(args));
}

}  // namespace kelo::skills
