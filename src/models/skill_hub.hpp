/*
 * Gives the replies of a skill hub typed forms that can be read but not written. Three functions
 * at the end each take a whole reply and return its top-level struct, which holds the nested
 * items, statistics, versions and owner. SkillStats and LatestVersion are shared by the browse and
 * detail replies, so a change to either affects both. The search reply has its own smaller item
 * type.
 */
#pragma once
// The skill hub's browse, search and detail replies (camelCase, read only).
#include "core/result.hpp"
#include "models/fields.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::models {

// Counters that start at 0, so a zero may also mean the count was never set. They are unsigned:
// taking 5 from 3 wraps round to a huge number, so compare before subtracting.
struct SkillStats {
  std::uint64_t comments = 0;
  std::uint64_t downloads = 0;
  std::uint64_t installs_all_time = 0;
  std::uint64_t installs_current = 0;
  std::uint64_t stars = 0;
  std::uint64_t versions = 0;

  static constexpr std::string_view json_name = "SkillStats";
  static constexpr auto fields() {
    return std::tuple{def("comments", &SkillStats::comments), def("downloads", &SkillStats::downloads),
                      def("installsAllTime", &SkillStats::installs_all_time),
                      def("installsCurrent", &SkillStats::installs_current), def("stars", &SkillStats::stars),
                      def("versions", &SkillStats::versions)};
  }
  bool operator==(const SkillStats&) const = default;
};

// Used for the newest release in both BrowseItem and SkillDetailResponse.
struct LatestVersion {
  std::string version;
  std::uint64_t created_at = 0;
  std::optional<std::string> changelog;

  static constexpr std::string_view json_name = "LatestVersion";
  static constexpr auto fields() {
    return std::tuple{def("version", &LatestVersion::version), def("createdAt", &LatestVersion::created_at),
                      def("changelog", &LatestVersion::changelog)};
  }
  bool operator==(const LatestVersion&) const = default;
};

// One skill in a browse page. Only the slug is marked `req`, so expect the display name and
// summary to be empty at times and fall back on the slug where a label is needed.
struct BrowseItem {
  std::string slug;
  std::string display_name;
  std::string summary;
  std::map<std::string, std::string> tags;
  SkillStats stats;
  std::uint64_t created_at = 0;  // milliseconds since the epoch; 0 is no date
  std::uint64_t updated_at = 0;
  std::optional<LatestVersion> latest_version;
  // Two kinds of nothing are possible in this type: no value at all, or a value that is JSON null.
  // Test has_value() first and then the JSON kind before looking inside.
  std::optional<nlohmann::json> metadata;

  static constexpr std::string_view json_name = "BrowseItem";
  // The order here sets the numbers field_for_key returns: "slug" is 1, "latestVersion" is 8,
  // "metadata" is 9.
  static constexpr auto fields() {
    return std::tuple{req("slug", &BrowseItem::slug),           def("displayName", &BrowseItem::display_name),
                      def("summary", &BrowseItem::summary),     def("tags", &BrowseItem::tags),
                      def("stats", &BrowseItem::stats),         def("createdAt", &BrowseItem::created_at),
                      def("updatedAt", &BrowseItem::updated_at), opt("latestVersion", &BrowseItem::latest_version),
                      opt("metadata", &BrowseItem::metadata)};
  }
  // 1-based position of the member named `key`, or 0 for a member to skip.
  static int field_for_key(std::string_view key);
  bool operator==(const BrowseItem&) const = default;
};

// One page of skills in the order the hub sent them. No next_cursor differs from an empty one, so
// test the optional and not the text.
struct BrowseResponse {
  std::vector<BrowseItem> items;
  std::optional<std::string> next_cursor;

  static constexpr std::string_view json_name = "BrowseResponse";
  static constexpr auto fields() {
    return std::tuple{def("items", &BrowseResponse::items), opt("nextCursor", &BrowseResponse::next_cursor)};
  }
  bool operator==(const BrowseResponse&) const = default;
};

// One search hit, with a shape of its own: the version is a bare text where BrowseItem has a
// LatestVersion object.
struct SearchResult {
  double score = 0;
  std::string slug;
  std::string display_name;
  std::string summary;
  std::optional<std::string> version;
  // Optional here, whereas BrowseItem uses 0 for no date; code that handles both must map one form
  // to the other.
  std::optional<std::uint64_t> updated_at;

  static constexpr std::string_view json_name = "SearchResult";
  static constexpr auto fields() {
    return std::tuple{def("score", &SearchResult::score),         req("slug", &SearchResult::slug),
                      def("displayName", &SearchResult::display_name), def("summary", &SearchResult::summary),
                      opt("version", &SearchResult::version),     opt("updatedAt", &SearchResult::updated_at)};
  }
  bool operator==(const SearchResult&) const = default;
};

// Wraps the hits because the reply is an object, not a bare array. They stay in the hub's order;
// nothing here sorts them by score.
struct SearchApiResponse {
  std::vector<SearchResult> results;

  static constexpr std::string_view json_name = "SearchApiResponse";
  static constexpr auto fields() { return std::tuple{def("results", &SearchApiResponse::results)}; }
  bool operator==(const SearchApiResponse&) const = default;
};

// The skill part of a detail reply: BrowseItem without its latest version and metadata. The latest
// version sits beside this object in SkillDetailResponse, not inside it.
struct SkillDetailInner {
  std::string slug;
  std::string display_name;
  std::string summary;
  std::map<std::string, std::string> tags;
  SkillStats stats;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  static constexpr std::string_view json_name = "SkillDetailInner";
  static constexpr auto fields() {
    return std::tuple{req("slug", &SkillDetailInner::slug),       def("displayName", &SkillDetailInner::display_name),
                      def("summary", &SkillDetailInner::summary), def("tags", &SkillDetailInner::tags),
                      def("stats", &SkillDetailInner::stats),     def("createdAt", &SkillDetailInner::created_at),
                      def("updatedAt", &SkillDetailInner::updated_at)};
  }
  // Numbers "slug" as 1 to "updatedAt" as 7. "latestVersion" gives 0 here but 8 in BrowseItem, so
  // the numbers of one type must not be used for the other.
  static int field_for_key(std::string_view key);
  bool operator==(const SkillDetailInner&) const = default;
};

// Its three texts start out empty, so an owner that is present may still have an empty handle;
// only the image can be absent as such.
struct OwnerInfo {
  std::string handle;
  std::string user_id;
  std::string display_name;
  std::optional<std::string> image;

  static constexpr std::string_view json_name = "OwnerInfo";
  static constexpr auto fields() {
    return std::tuple{def("handle", &OwnerInfo::handle), def("userId", &OwnerInfo::user_id),
                      def("displayName", &OwnerInfo::display_name), def("image", &OwnerInfo::image)};
  }
  bool operator==(const OwnerInfo&) const = default;
};

// The top level of a detail reply. `skill` is a plain member marked `req`, while the three around
// it are optional and need a test before use.
struct SkillDetailResponse {
  SkillDetailInner skill;
  std::optional<LatestVersion> latest_version;
  std::optional<OwnerInfo> owner;
  // Kept as raw JSON with no fixed shape; as with the metadata of a BrowseItem, it can be absent
  // or hold JSON null.
  std::optional<nlohmann::json> moderation;

  static constexpr std::string_view json_name = "SkillDetailResponse";
  static constexpr auto fields() {
    return std::tuple{req("skill", &SkillDetailResponse::skill), opt("latestVersion", &SkillDetailResponse::latest_version),
                      opt("owner", &SkillDetailResponse::owner), opt("moderation", &SkillDetailResponse::moderation)};
  }
  bool operator==(const SkillDetailResponse&) const = default;
};

// Each reader expects the complete reply of its own kind and reports failure through the Result,
// so check that before taking the value.
Result<BrowseResponse> read_browse_response(std::string_view text);
Result<SearchApiResponse> read_search_response(std::string_view text);
Result<SkillDetailResponse> read_skill_detail(std::string_view text);

}  // namespace kelo::models
