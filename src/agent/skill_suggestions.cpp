/*
 * Suggests catalogue skills for a planned task. Once the catalogue proves non-empty, the installed
 * skills are read from disk, and both go to the matcher with the lowercased instruction and tool
 * names. The matches are then sorted and cut.
 */
#include "agent/skill_suggestions.hpp"

#include "agent/dependency_gate.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kelo::agent {

namespace skill_suggestions_detail {

std::map<std::string, json> installed_skills(const std::filesystem::path& app_home) {
  std::map<std::string, json> out;
  if (app_home.empty()) return out;
  std::ifstream in(app_home / "installed_skills.json", std::ios::binary);
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, malformed text gives a discarded value; that is not an object, so
  // it leaves by the same empty-map exit.
  json doc = json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return out;
  extend_installed_skill_map(out, doc.get<std::map<std::string, json>>());
  return out;
}

}  // namespace skill_suggestions_detail

std::vector<SkillSuggestion> suggest_skills(const CuratedCatalogue* catalogue, const std::filesystem::path& app_home,
                                            std::string_view instruction, const std::vector<safety::PlanStep>& steps) {
  if (!catalogue) return {};
  auto entries = catalogue->entries();
  if (entries.empty()) return {};
  auto installed = skill_suggestions_detail::installed_skills(app_home);
  auto found = match_skill_suggestions(collect_skill_entries(entries), installed, models::lower_text(instruction),
                                       lowercase_tool_names(steps));
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return models::compare_suggestions_by_slug(a, b) < 0; });
  // Cutting after the sort keeps the first two in slug order, not the first two matched.
  if (found.size() > 2) found.resize(2);
  return found;
}

}  // namespace kelo::agent
