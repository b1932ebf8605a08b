#pragma once
// Tool specification lists: what `tools.list` answers, and the message ids of
// a mail search.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelo::skills {
class SkillRegistry;
}

namespace kelo::mcp {

// {description, name, parameters} of every registered tool but the built-in
// desktop, vault and meta tools, in the registry's order (its lock held).
std::vector<nlohmann::json> list_tool_specs(const skills::SkillRegistry& registry);

// The text `id` of each message object, in order; anything else is skipped.
std::vector<std::string> collect_message_ids(const nlohmann::json& messages);

}  // namespace kelo::mcp
