/*
 * Builds the JSON rows of the marketplace from typed skill records and from loosely shaped cloud
 * JSON. Hub replies are first mapped to HubSkill and then to listings, while cloud items go
 * directly from JSON to listings with the same main keys. merge_listings joins the two, using a
 * set of names such as listing_name_set collects. The remaining functions write the installed,
 * purchase and index rows, read index entries back and key curated entries by slug. Apart from the
 * constant set of excluded slugs, each result depends on the arguments and the curated catalogue.
 */
#include "clawhub/marketplace_lists.hpp"

#include "clawhub/catalog.hpp"

namespace kelo::models {

using nlohmann::json;

namespace marketplace_lists_detail {

// The fallback covers a value of the wrong type as well as a missing key, so a null or a number
// never reaches the text conversion, which would throw. A present but empty string is returned as
// it is.
std::string text_member(const json& o, const char* key, std::string fallback = {}) {
  if (!o.is_object()) return fallback;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// An integer that fits a signed 64-bit integer, else 0.
std::int64_t integer_member(const json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end()) return 0;
  // The library's is_number_integer is also true for unsigned values, so these are ruled out here
  // and range-checked below. Parsed text stores -5 as signed and 5 as unsigned.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    // 9223372036854775807 passes, while one more gives 0 instead of wrapping to a negative number.
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : 0;
  }
  // Floating-point numbers end here too, so 3.0 gives 0 and not 3.
  return 0;
}

}  // namespace marketplace_lists_detail

const std::set<std::string>& excluded_hub_slugs() {
  static const std::set<std::string> slugs{"test", "test-skill", "example", "example-skill", "hello-world", "sample"};
  return slugs;
}

std::vector<HubSkill> map_hub_browse_items(const std::vector<BrowseItem>& items) {
  std::vector<HubSkill> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(clawhub::hub_skill_from_browse_item(item));
  return out;
}

std::vector<HubSkill> map_hub_entries(const std::vector<SearchResult>& hits) {
  std::vector<HubSkill> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) out.push_back(clawhub::hub_skill_from_search_result(hit));
  return out;
}

// Missing details are filled in for display: an empty category falls back to the curated one and
// an empty name to the slug. Stars are shown as the rating count, while the rating itself stays 0.
// The tier goes out under two keys with the same label.
std::vector<json> hub_listing_json(const std::vector<HubSkill>& skills, const std::set<std::string>& excluded,
                                   const std::map<std::string, InstalledSkill>& installed) {
  std::vector<json> out;
  for (const auto& s : skills) {
    if (excluded.count(s.slug)) continue;
    std::string label(display_label(clawhub::curated_tier_for_slug(s.slug)));
    out.push_back(json{{"author_name", s.author},
                       {"category", s.category.empty() ? clawhub::curated_category_for_slug(s.slug) : s.category},
                       {"description", s.summary},
                       {"download_count", s.downloads},
                       {"has_update", false},
                       {"icon", "package"},
                       {"installed", installed.count(s.slug) > 0},
                       {"listing_id", s.slug},
                       {"name", s.display_name.empty() ? s.slug : s.display_name},
                       {"price_cents", 0},
                       {"rating", 0},
                       {"rating_count", s.stars},
                       {"tags", s.tags},
                       {"tier", label},
                       {"tier_label", label},
                       {"version", s.version}});
  }
  return out;
}

// The items are taken by value so that their tags can be moved out instead of copied. An element
// that is not an object still gives a row, made up of defaults, so the output has as many rows as
// the input.
std::vector<json> cloud_listing_json(std::vector<json> items) {
  using namespace marketplace_lists_detail;
  std::vector<json> out;
  out.reserve(items.size());
  for (auto& o : items) {
    std::string author;
    // The presence of author_name decides, not its type. With author_name null and seller_user_id
    // "u1" the author is empty; only when the key is absent does "u1" appear.
    if (o.is_object() && o.contains("author_name")) {
      author = text_member(o, "author_name");
    } else {
      author = text_member(o, "seller_user_id");
    }
    double rating = 0.0;
    if (o.is_object()) {
      // Any JSON number is accepted, so a rating sent as 4 becomes 4.0; text such as "4" leaves
      // 0.0.
      if (auto it = o.find("rating_avg"); it != o.end() && it->is_number()) rating = it->get<double>();
    }
    json tags = json::array();
    if (o.is_object()) {
      // Tags are passed on in whatever JSON form they arrive; the empty array stands in only when
      // the key is absent.
      if (auto it = o.find("tags"); it != o.end()) tags = std::move(*it);
    }
    // Cloud rows carry a source key, which hub rows lack, and have no tier keys. They are marked
    // as not installed without consulting the installed map.
    out.push_back(json{{"author_name", author},
                       {"category", text_member(o, "category")},
                       {"description", text_member(o, "description")},
                       {"download_count", integer_member(o, "downloads")},
                       {"has_update", false},
                       {"icon", text_member(o, "icon", "package")},
                       {"installed", false},
                       {"listing_id", text_member(o, "listing_id")},
                       {"name", text_member(o, "skill_name")},
                       {"price_cents", integer_member(o, "price_cents")},
                       {"rating", rating},
                       {"rating_count", integer_member(o, "rating_count")},
                       {"source", "cloud"},
                       {"tags", std::move(tags)},
                       {"version", text_member(o, "version", "1.0.0")}});
  }
  return out;
}

std::set<std::string> listing_name_set(const std::vector<json>& listings) {
  std::set<std::string> names;
  for (const auto& l : listings) {
    // On an element that is not an object, find returns end, so such an element is passed over.
    if (auto it = l.find("name"); it != l.end() && it->is_string()) names.insert(it->get<std::string>());
  }
  return names;
}

// Names are compared exactly, and the set is not extended while hub rows are added, so only names
// already in it suppress a row. With cloud A, names {A} and hub A, B, B the result is A, B, B.
std::vector<json> merge_listings(std::vector<json> cloud, std::vector<json> hub, const std::set<std::string>& names) {
  std::vector<json> out = std::move(cloud);
  for (auto& l : hub) {
    auto it = l.find("name");
    // A hub row without a text name cannot be compared and is kept.
    if (it != l.end() && it->is_string() && names.count(it->get<std::string>())) continue;
    out.push_back(std::move(l));
  }
  return out;
}

// Rows follow the map's key order, but the slug shown is the record's own, not the key.
std::vector<json> installed_skills_json(const std::map<std::string, InstalledSkill>& installed) {
  std::vector<json> out;
  for (const auto& [slug, s] : installed) {
    out.push_back(json{{"id", s.slug},
                       {"install_path", s.install_path},
                       {"installed_at", s.installed_at},
                       {"name", s.slug},
                       {"slug", s.slug},
                       {"tier", std::string(display_label(s.tier))},
                       {"version", s.version},
                       {"warnings", s.warnings}});
  }
  return out;
}

std::vector<json> purchases_json(const std::map<std::string, InstalledSkill>& installed) {
  std::vector<json> out;
  for (const auto& [slug, s] : installed) {
    out.push_back(json{{"installed", true},
                       {"listing_id", s.slug},
                       {"price_cents", 0},
                       {"purchase_id", "ch_" + s.slug},
                       {"purchased_at", s.installed_at},
                       {"refund_eligible_until", ""},
                       {"skill_name", s.slug},
                       {"status", "installed"}});
  }
  return out;
}

// Only the keys survive, in the map's sorted order, so the same tags give the same list.
std::vector<std::string> collect_tag_names(const std::map<std::string, json>& tags) {
  std::vector<std::string> out;
  for (const auto& [name, value] : tags) out.push_back(name);
  return out;
}

std::vector<json> catalog_index_entries(const std::vector<BundledSkill>& skills) {
  std::vector<json> out;
  out.reserve(skills.size());
  for (const auto& s : skills) {
    out.push_back(json{{"created_at", s.created_at},
                       {"display_name", s.display_name},
                       {"downloads", s.downloads},
                       {"slug", s.slug},
                       {"stars", s.stars},
                       {"summary", s.summary},
                       {"tags", collect_tag_names(s.tags)},
                       {"version", s.latest_version}});
  }
  return out;
}

std::vector<HubSkill> parse_catalog_entries(const json& skills) {
  std::vector<HubSkill> out;
  if (!skills.is_array()) return out;
  for (const auto& e : skills) {
    // An entry that does not parse is skipped by itself; the others keep their order.
    if (auto s = parse_catalog_entry(e)) out.push_back(std::move(*s));
  }
  return out;
}

std::unordered_map<std::string, CuratedEntry> index_curated_entries(std::vector<CuratedEntry> entries) {
  std::unordered_map<std::string, CuratedEntry> out;
  for (auto& e : entries) {
    // The key is copied out first because the entry, slug included, is moved away in the next
    // statement. When a slug occurs twice the later entry replaces the earlier one.
    std::string slug = e.slug;
    out.insert_or_assign(std::move(slug), std::move(e));
  }
  return out;
}

}  // namespace kelo::models
