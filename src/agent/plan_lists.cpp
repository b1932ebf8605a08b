/*
 * Turns plan steps, suspended tasks, conversation turns and skill entries into the filtered lists
 * and JSON that planning passes on. registry_catalogue is the one coroutine and the one place that
 * locks, while the rest are plain functions of their arguments. For skill suggestions,
 * collect_skill_entries and lowercase_tool_names prepare the inputs, match_skill_suggestions picks
 * the entries and skill_suggestions_json renders them. List order follows the input, or the key
 * order where the input is a map.
 */
#include "agent/plan_lists.hpp"

#include "skills/registry.hpp"

#include <algorithm>

namespace kelo::agent {

Task<json> registry_catalogue(skills::SkillRegistryCell* cell) {
  std::vector<json> entries;
  if (cell) {
    // The entries are collected under the lock, which is released before the catalogue is built
    // from them.
    auto lock = co_await cell->mutex.lock();
    entries = cell->registry.tool_catalog();
  }
  std::vector<safety::CatalogTool> tools;
  tools.reserve(entries.size());
  for (const auto& e : entries) {
    auto schema = e.find("input_schema");
    // The schema pointer points into `entries`, so that vector must stay unchanged until
    // tool_catalog_json returns. A tool without a schema gets null.
    tools.push_back({e.value("name", std::string()), schema == e.end() ? nullptr : &*schema});
  }
  co_return safety::tool_catalog_json(tools);
}

// A case-sensitive prefix test: "browser" and "browser.open" match, "Browser" does not.
bool is_browser_tool(std::string_view tool) { return tool.starts_with("browser"); }
bool is_browser_step(const safety::PlanStep& step) { return is_browser_tool(step.tool); }

std::vector<safety::PlanStep> strip_browser_steps(std::vector<safety::PlanStep> steps) {
  std::erase_if(steps, is_browser_step);
  return steps;
}

namespace plan_lists_detail {

template <class Keep>
std::vector<safety::PlanStep> copy_if(const std::vector<safety::PlanStep>& steps, Keep keep) {
  std::vector<safety::PlanStep> out;
  for (const auto& s : steps) {
    if (keep(s)) out.push_back(s);
  }
  return out;
}

}  // namespace plan_lists_detail

// The exact complement of copy_browser_steps: each step lands in one of the two lists, never both.
std::vector<safety::PlanStep> copy_native_steps(const std::vector<safety::PlanStep>& steps) {
  return plan_lists_detail::copy_if(steps, [](const auto& s) { return !is_browser_step(s); });
}

std::vector<safety::PlanStep> copy_browser_steps(const std::vector<safety::PlanStep>& steps) {
  return plan_lists_detail::copy_if(steps, is_browser_step);
}

// Excludes one value instead of listing the accepted ones, so a new StepSafety value would pass
// too.
std::vector<safety::PlanStep> copy_permitted_steps(const std::vector<safety::PlanStep>& steps) {
  return plan_lists_detail::copy_if(steps, [](const auto& s) { return s.safety != safety::StepSafety::Unsafe; });
}

// The steps' args are left out of what is shown. No steps give an empty array, not null.
json plan_steps_json(const std::vector<safety::PlanStep>& steps) {
  json out = json::array();
  for (const auto& s : steps) out.push_back({{"description", s.description}, {"tool", s.tool}});
  return out;
}

json collect_suspended_tasks_json(const std::map<std::string, SuspendedTask>& tasks) {
  json out = json::array();
  for (const auto& [id, t] : tasks) {
    out.push_back({{"instruction", t.task.instruction}, {"missing", models::to_json(t.missing)}, {"task_id", id}});
  }
  return out;
}

std::vector<std::string> tasks_waiting_for(const std::map<std::string, SuspendedTask>& tasks,
                                           std::string_view provider_id) {
  std::vector<std::string> out;
  for (const auto& [id, t] : tasks) {
    // A dependency without a provider id never matches. any_of stops at the first hit, so a task
    // missing two dependencies of one provider is still listed once.
    bool waits = std::any_of(t.missing.begin(), t.missing.end(),
                             [&](const auto& d) { return d.provider_id && *d.provider_id == provider_id; });
    if (waits) out.push_back(id);
  }
  return out;
}

std::vector<std::string> format_pairs_as_lines(const std::vector<safety::ConversationTurn>& turns) {
  std::vector<std::string> out;
  out.reserve(turns.size());
  for (const auto& t : turns) out.push_back(t.role + ": " + t.text);
  return out;
}

std::vector<std::string> lowercase_tool_names(const std::vector<safety::PlanStep>& steps) {
  std::vector<std::string> out;
  out.reserve(steps.size());
  for (const auto& s : steps) out.push_back(models::lower_text(s.tool));
  return out;
}

// The pointers refer to the caller's catalogue, which must outlive them and not be resized
// meanwhile.
std::vector<const models::CuratedEntry*> collect_skill_entries(const std::vector<models::CuratedEntry>& catalogue) {
  std::vector<const models::CuratedEntry*> out;
  out.reserve(catalogue.size());
  for (const auto& e : catalogue) out.push_back(&e);
  return out;
}

// On a key both maps hold, the source's value wins. The source is taken by value so its JSON can
// be moved out.
void extend_installed_skill_map(std::map<std::string, json>& target, std::map<std::string, json> source) {
  for (auto& [k, v] : source) target[k] = std::move(v);
}

std::vector<SkillSuggestion> match_skill_suggestions(const std::vector<const models::CuratedEntry*>& entries,
                                                     const std::map<std::string, json>& installed,
                                                     std::string_view instruction,
                                                     const std::vector<std::string>& tool_names) {
  std::vector<SkillSuggestion> out;
  for (const auto* e : entries) {
    // Installed skills are looked up by slug, so the map's keys must be slugs.
    if (installed.contains(e->slug)) continue;
    if (models::curated_entry_matches_task(*e, instruction, tool_names)) out.push_back({e->slug, e->display_name});
  }
  return out;
}

json skill_suggestions_json(const std::vector<SkillSuggestion>& suggestions) {
  json out = json::array();
  for (const auto& s : suggestions) out.push_back({{"display_name", s.display_name}, {"slug", s.slug}});
  return out;
}

std::vector<safety::ConversationTurn> judge_turns(const std::vector<RememberedTurn>& turns) {
  std::vector<safety::ConversationTurn> out;
  out.reserve(turns.size());
  for (const auto& t : turns) out.push_back({t.role, t.content});
  return out;
}

// With dump's default strict handler, invalid UTF-8 would throw, and writing a log line could then
// end the task.
std::string log_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace kelo::agent
