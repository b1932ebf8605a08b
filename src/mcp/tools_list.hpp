#pragma once
// The meta-tool `tools.list`: the agent asks which service tools exist.
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace kelo::skills {
struct SkillRegistryCell;
class SkillRegistry;
}  // namespace kelo::skills

namespace kelo::mcp {

// {tools: [{name, description, parameters}], count} of every registered tool
// but the built-in desktop, vault and meta tools, in the registry's order.
nlohmann::json list_service_tools(const skills::SkillRegistry& registry);

inline constexpr const char* kToolsListName = "tools.list";

// Inserts (or replaces) the `tools.list` entry; its handler keeps a weak hold
// on the registry, which owns the entry.
Task<void> register_tools_list(std::shared_ptr<skills::SkillRegistryCell> registry);

}  // namespace kelo::mcp
