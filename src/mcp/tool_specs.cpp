/*
 * Reads two kinds of JSON: the registry's catalog, turned into listing entries for the tools that
 * are not built in, and a message array, reduced to its text ids.
 */
#include "mcp/tool_specs.hpp"

#include "skills/registry.hpp"

namespace kelo::mcp {

std::vector<nlohmann::json> list_tool_specs(const skills::SkillRegistry& registry) {
  std::vector<nlohmann::json> specs;
  for (const auto& entry : registry.tool_catalog()) {
    // get_ref throws on another JSON type, so a catalog entry must carry its name as text.
    const std::string& name = entry["name"].get_ref<const std::string&>();
    if (skills::is_builtin_tool_name(name)) continue;
    specs.push_back(skills::tool_listing_entry(name, entry["input_schema"]));
  }
  return specs;
}

std::vector<std::string> collect_message_ids(const nlohmann::json& messages) {
  std::vector<std::string> ids;
  if (!messages.is_array()) return ids;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    if (id != m.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace kelo::mcp
