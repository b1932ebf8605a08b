#pragma once
// The curated catalogue built into the program (trust tiers and the agent
// runner's skill suggestions), the conversions of hub replies into HubSkill
// records and the reader of the offline catalogue index.
#include "models/skill_hub.hpp"
#include "models/skills.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelo::clawhub {

// curated_skills.json as compiled in.
std::string_view curated_skills_text();
// The catalogue by slug, built on first use.
const std::unordered_map<std::string, models::CuratedEntry>& curated_skills();
// The catalogue in its own order.
const std::vector<models::CuratedEntry>& curated_entries();
// Tier1 or Tier2 as the catalogue lists the slug (exact case); Tier3 else.
models::SkillTier curated_tier_for_slug(std::string_view slug);
// The marketplace category the catalogue gives the slug (exact case); empty else.
std::string curated_category_for_slug(std::string_view slug);

// A creation time in milliseconds as RFC 3339 with "+00:00"; milliseconds
// only when not zero; empty for 0.
std::string created_at_text(std::int64_t millis);

models::HubSkill hub_skill_from_detail(const models::SkillDetailResponse& detail);
models::HubSkill hub_skill_from_browse_item(const models::BrowseItem& item);
models::HubSkill hub_skill_from_search_result(const models::SearchResult& hit);

// bundled_catalog_index.json in the data folder; empty when anything is amiss.
std::vector<models::HubSkill> load_bundled_catalog_index(const std::filesystem::path& app_home);

}  // namespace kelo::clawhub
