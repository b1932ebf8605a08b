/*
 * Converts three kinds of hub reply into HubSkill records and answers tier and category lookups
 * from a curated catalogue compiled into the program. Detail and browse replies share one
 * conversion, common_fields; a search hit is copied on its own because it fills fewer fields. The
 * catalogue is parsed on first use into a list and a slug index, and every later lookup reads that
 * same object. The offline index takes a separate path, from a JSON file through
 * models::parse_catalog_entries.
 */
#include "clawhub/catalog.hpp"

#include "core/atomic_file.hpp"
#include "clawhub/marketplace_lists.hpp"
#include "models/time.hpp"

#include <stdexcept>

namespace kelo::clawhub {

namespace catalog_detail {

struct Curated {
  std::vector<models::CuratedEntry> list;
  std::unordered_map<std::string, models::CuratedEntry> by_slug;
};

// A function-local static, so concurrent first callers wait for one build. If the build throws,
// nothing is kept and the next call tries again.
const Curated& curated() {
  static const Curated c = [] {
    auto parsed = models::read_curated_catalogue(curated_skills_text());
    // Compiled in: a catalogue that does not read is a defect of the build.
    if (!parsed) throw std::logic_error("curated_skills.json: " + parsed.error());
    Curated out;
    // The list must be copied before the next line moves the parsed entries into the index.
    out.list = *parsed;
    out.by_slug = models::index_curated_entries(std::move(*parsed));
    return out;
  }();
  return c;
}

template <class Map>
std::vector<std::string> tag_names(const Map& tags) {
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const auto& [name, value] : tags) out.push_back(name);
  return out;
}

// What a detail's skill and a browse item both carry.
template <class Item>
models::HubSkill common_fields(const Item& item, const std::optional<models::LatestVersion>& latest) {
  models::HubSkill s;
  s.slug = item.slug;
  s.display_name = item.display_name;
  s.summary = item.summary;
  s.tags = tag_names(item.tags);
  if (latest) {
    s.version = latest->version;
    s.changelog = latest->changelog;
  }
  // Downloads and all-time installs are added into one figure: 40 downloads and 5 installs give
  // 45.
  s.downloads = item.stats.downloads + item.stats.installs_all_time;
  s.stars = item.stats.stars;
  s.created_at = item.created_at;
  s.created_at_text = created_at_text(static_cast<std::int64_t>(item.created_at));
  return s;
}

}  // namespace catalog_detail

const std::unordered_map<std::string, models::CuratedEntry>& curated_skills() { return catalog_detail::curated().by_slug; }
const std::vector<models::CuratedEntry>& curated_entries() { return catalog_detail::curated().list; }

models::SkillTier curated_tier_for_slug(std::string_view slug) {
  const auto& map = curated_skills();
  auto it = map.find(std::string(slug));
  if (it == map.end()) return models::SkillTier::Tier3;
  if (it->second.tier == 1) return models::SkillTier::Tier1;
  if (it->second.tier == 2) return models::SkillTier::Tier2;
  // A listed slug whose tier is neither 1 nor 2 ends here too, the same as an unlisted one.
  return models::SkillTier::Tier3;
}

std::string curated_category_for_slug(std::string_view slug) {
  const auto& map = curated_skills();
  auto it = map.find(std::string(slug));
  return it == map.end() ? std::string() : it->second.category;
}

std::string created_at_text(std::int64_t millis) {
  if (millis == 0) return {};
  std::int64_t secs = millis / 1000;
  std::int64_t rem = millis % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ms,
  // secs 0 and rem -1 become secs -1 and rem 999, which keeps the fraction between 0 and 999.
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  // Years 1 to 9999: what RFC 3339 can write.
  constexpr std::int64_t kMin = -62'135'596'800, kMax = 253'402'300'799;
  if (secs < kMin || secs > kMax) return {};
  // Milliseconds become nanoseconds; the largest, 999, gives 999,000,000, which fits 32 bits.
  std::string text = models::format_rfc3339({secs, static_cast<std::uint32_t>(rem) * 1'000'000u});
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

models::HubSkill hub_skill_from_detail(const models::SkillDetailResponse& detail) {
  auto s = catalog_detail::common_fields(detail.skill, detail.latest_version);
  if (detail.owner) {
    s.author = detail.owner->display_name;
    s.author_image = detail.owner->image;
  }
  if (detail.moderation && detail.moderation->is_object()) {
    const auto& m = *detail.moderation;
    // A missing key or a value that is not a boolean counts as false, so a reply of unexpected
    // shape neither throws nor sets a mark.
    auto flag = [&](const char* key) {
      auto it = m.find(key);
      return it != m.end() && it->is_boolean() && it->get<bool>();
    };
    s.flagged = flag("flagged");
    s.hidden = flag("hidden");
  }
  return s;
}

models::HubSkill hub_skill_from_browse_item(const models::BrowseItem& item) {
  return catalog_detail::common_fields(item, item.latest_version);
}

models::HubSkill hub_skill_from_search_result(const models::SearchResult& hit) {
  models::HubSkill s;
  s.slug = hit.slug;
  s.display_name = hit.display_name;
  s.summary = hit.summary;
  s.version = hit.version.value_or("");
  return s;
}

std::vector<models::HubSkill> load_bundled_catalog_index(const std::filesystem::path& app_home) {
  auto text = atomic_file::read_file(app_home / "bundled_catalog_index.json");
  if (!text) return {};
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line tests.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find("skills");
  if (it == doc.end() || !it->is_array()) return {};
  return models::parse_catalog_entries(*it);
}

}  // namespace kelo::clawhub
