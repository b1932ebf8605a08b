#pragma once
// Curated skills that would fit a planned task and are not installed yet.
#include "agent/plan_lists.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace kelo::agent {

class CuratedCatalogue;

// At most two suggestions, by slug. Reads installed_skills.json afresh; a
// missing or unreadable file leaves every curated entry eligible.
std::vector<SkillSuggestion> suggest_skills(const CuratedCatalogue* catalogue, const std::filesystem::path& app_home,
                                            std::string_view instruction, const std::vector<safety::PlanStep>& steps);

}  // namespace kelo::agent
