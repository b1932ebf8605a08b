#pragma once
// The skill catalogue on this machine: the starter skills resource, the
// installed-skills registry and the curated catalogue, with the trust tier.
#include "core/result.hpp"
#include "models/fields.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::models {

enum class SkillTier { Tier1, Tier2, Tier3, Blocked };
template <>
struct EnumText<SkillTier> {
  static constexpr std::array<std::string_view, 4> names{"Tier1", "Tier2", "Tier3", "Blocked"};
};
std::string_view stored_text(SkillTier tier);
// "Curated", "Verified", "Community", "Blocked": the tier as the user sees it.
std::string_view display_label(SkillTier tier);

struct BundledSkill {
  std::string slug;
  std::string display_name;
  std::string summary;
  std::uint64_t downloads = 0;
  std::uint64_t stars = 0;
  std::map<std::string, nlohmann::json> tags;
  std::uint64_t created_at = 0;
  std::string latest_version;
  std::optional<std::string> skill_md;

  static constexpr std::string_view json_name = "BundledSkill";
  static constexpr auto fields() {
    return std::tuple{req("slug", &BundledSkill::slug),         req("display_name", &BundledSkill::display_name),
                      req("summary", &BundledSkill::summary),   def("downloads", &BundledSkill::downloads),
                      def("stars", &BundledSkill::stars),       def("tags", &BundledSkill::tags),
                      def("created_at", &BundledSkill::created_at), def("latest_version", &BundledSkill::latest_version),
                      def("skill_md", &BundledSkill::skill_md)};
  }
  bool operator==(const BundledSkill&) const = default;
};

struct BundledCatalog {
  std::string version;
  std::string snapshot_date;
  std::vector<BundledSkill> skills;

  static constexpr std::string_view json_name = "BundledCatalog";
  static constexpr auto fields() {
    return std::tuple{req("version", &BundledCatalog::version), req("snapshot_date", &BundledCatalog::snapshot_date),
                      req("skills", &BundledCatalog::skills)};
  }
  bool operator==(const BundledCatalog&) const = default;
};

struct InstalledSkill {
  std::string slug;
  std::string version;
  std::string installed_at;
  SkillTier tier = SkillTier::Tier3;
  std::string install_path;
  std::vector<std::string> needs_env;
  std::vector<std::string> warnings;

  static constexpr std::string_view json_name = "InstalledSkill";
  static constexpr auto fields() {
    return std::tuple{req("slug", &InstalledSkill::slug),           def("version", &InstalledSkill::version),
                      def("installed_at", &InstalledSkill::installed_at), def("tier", &InstalledSkill::tier),
                      def("install_path", &InstalledSkill::install_path), def("needs_env", &InstalledSkill::needs_env),
                      def("warnings", &InstalledSkill::warnings)};
  }
  // All seven members in declaration order, for the registry file.
  nlohmann::ordered_json to_ordered_json() const;
  bool operator==(const InstalledSkill&) const = default;
};

struct CuratedEntry {
  std::string slug;
  std::uint8_t tier = 0;
  std::string category;
  std::vector<std::string> suggested_for;
  std::string display_name;

  static constexpr std::string_view json_name = "CuratedEntry";
  static constexpr auto fields() {
    return std::tuple{req("slug", &CuratedEntry::slug), req("tier", &CuratedEntry::tier),
                      def("category", &CuratedEntry::category), def("suggested_for", &CuratedEntry::suggested_for),
                      def("display_name", &CuratedEntry::display_name)};
  }
  bool operator==(const CuratedEntry&) const = default;
};

Result<BundledCatalog> read_bundled_catalog(std::string_view text);
// installed_skills.json: a member named twice keeps the later entry.
Result<std::map<std::string, InstalledSkill>> read_installed_skills(std::string_view text);
// The registry file, indented by two blanks.
std::string installed_skills_text(const std::map<std::string, InstalledSkill>& skills);
Result<std::vector<CuratedEntry>> read_curated_catalogue(std::string_view text);

// A skill as the marketplace lists it.
struct HubSkill {
  std::string slug;
  std::string display_name;
  std::string summary;
  std::string author;
  std::string category;
  std::vector<std::string> tags;
  std::string version;
  std::uint64_t downloads = 0;
  std::uint64_t stars = 0;
  std::uint64_t created_at = 0;  // milliseconds since the epoch; 0 is unknown
  std::string created_at_text;   // RFC 3339; empty when unknown
  std::optional<std::string> author_image;
  std::optional<std::string> changelog;
  bool flagged = false;
  bool hidden = false;
  // A malware verdict; no source fills it yet.
  std::string verdict;
  bool operator==(const HubSkill&) const = default;
};

// One entry of bundled_catalog_index.json; nothing without a text `slug`.
std::optional<HubSkill> parse_catalog_entry(const nlohmann::json& entry);
// Whether the lower-cased keyword of the entry occurs in the instruction or a step.
bool curated_entry_matches_task(const CuratedEntry& entry, std::string_view instruction,
                                const std::vector<std::string>& steps);
// Keeps list items whose `name` is not in `names` (and items without a text name).
bool name_not_in_set(const nlohmann::json& item, const std::set<std::string>& names);

// Full Unicode lower-casing of a UTF-8 text.
std::string lower_text(std::string_view text);

}  // namespace kelo::models
