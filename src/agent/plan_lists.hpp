#pragma once
// The list work of planning: step filters, the JSON the front-end is shown
// of plans, running and suspended tasks and skill suggestions, and the lines
// of the recent conversation. Nothing here holds state or takes a lock.
#include "agent/runner.hpp"
#include "models/skills.hpp"
#include "models/sort_orders.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::skills {
struct SkillRegistryCell;
}

namespace kelo::agent {

// The judge's tool catalogue of the registry's tools (the browser tool
// last); just the browser tool without a registry.
Task<json> registry_catalogue(skills::SkillRegistryCell* cell);

// A step whose tool begins with the seven letters "browser".
bool is_browser_step(const safety::PlanStep& step);
bool is_browser_tool(std::string_view tool);

std::vector<safety::PlanStep> strip_browser_steps(std::vector<safety::PlanStep> steps);
std::vector<safety::PlanStep> copy_native_steps(const std::vector<safety::PlanStep>& steps);
std::vector<safety::PlanStep> copy_browser_steps(const std::vector<safety::PlanStep>& steps);
// Every step whose safety is not unsafe.
std::vector<safety::PlanStep> copy_permitted_steps(const std::vector<safety::PlanStep>& steps);

// {description, tool} per step, in plan order.
json plan_steps_json(const std::vector<safety::PlanStep>& steps);
// {instruction, missing, task_id} per suspended task.
json collect_suspended_tasks_json(const std::map<std::string, SuspendedTask>& tasks);
// Ids of the tasks with a missing dependency of that provider, each once.
std::vector<std::string> tasks_waiting_for(const std::map<std::string, SuspendedTask>& tasks,
                                           std::string_view provider_id);
// "role: content" per turn.
std::vector<std::string> format_pairs_as_lines(const std::vector<safety::ConversationTurn>& turns);

using models::SkillSuggestion;
std::vector<std::string> lowercase_tool_names(const std::vector<safety::PlanStep>& steps);
std::vector<const models::CuratedEntry*> collect_skill_entries(const std::vector<models::CuratedEntry>& catalogue);
void extend_installed_skill_map(std::map<std::string, json>& target, std::map<std::string, json> source);
std::vector<SkillSuggestion> match_skill_suggestions(const std::vector<const models::CuratedEntry*>& entries,
                                                     const std::map<std::string, json>& installed,
                                                     std::string_view instruction,
                                                     const std::vector<std::string>& tool_names);
json skill_suggestions_json(const std::vector<SkillSuggestion>& suggestions);

// The remembered conversation as the judge is shown it.
std::vector<safety::ConversationTurn> judge_turns(const std::vector<RememberedTurn>& turns);

// Compact JSON for a log line; bytes that are not UTF-8 are replaced.
std::string log_json(const json& value);

}  // namespace kelo::agent
