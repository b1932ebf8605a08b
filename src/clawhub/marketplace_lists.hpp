#pragma once
// The marketplace's JSON lists: hub and cloud listings and their merge, the
// installed and purchase lists, the starter catalogue index and the curated
// catalogue by slug. Nothing here fails or keeps state.
#include "models/skill_hub.hpp"
#include "models/skills.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelo::models {

// Hub skills that never become listings (compared exactly).
const std::set<std::string>& excluded_hub_slugs();

std::vector<HubSkill> map_hub_browse_items(const std::vector<BrowseItem>& items);
std::vector<HubSkill> map_hub_entries(const std::vector<SearchResult>& hits);

// One listing per skill, in order, excluded slugs left out; `installed` from
// the map's keys, the tier from the curated catalogue.
std::vector<nlohmann::json> hub_listing_json(const std::vector<HubSkill>& skills, const std::set<std::string>& excluded,
                                             const std::map<std::string, InstalledSkill>& installed);
// One listing per element of the cloud's answer, every member defaulted.
std::vector<nlohmann::json> cloud_listing_json(std::vector<nlohmann::json> items);
// The text `name`s of the listings.
std::set<std::string> listing_name_set(const std::vector<nlohmann::json>& listings);
// The cloud listings, then the hub listings whose name the set lacks.
std::vector<nlohmann::json> merge_listings(std::vector<nlohmann::json> cloud, std::vector<nlohmann::json> hub,
                                           const std::set<std::string>& names);

std::vector<nlohmann::json> installed_skills_json(const std::map<std::string, InstalledSkill>& installed);
std::vector<nlohmann::json> purchases_json(const std::map<std::string, InstalledSkill>& installed);
std::vector<nlohmann::json> catalog_index_entries(const std::vector<BundledSkill>& skills);
std::vector<std::string> collect_tag_names(const std::map<std::string, nlohmann::json>& tags);
std::vector<HubSkill> parse_catalog_entries(const nlohmann::json& skills);
std::unordered_map<std::string, CuratedEntry> index_curated_entries(std::vector<CuratedEntry> entries);

}  // namespace kelo::models
