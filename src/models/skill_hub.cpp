/*
 * Reads the hub's replies through the codec templates and looks up member positions, shifting the
 * codec's index by one so that an unknown key becomes 0 instead of -1.
 */
#include "models/skill_hub.hpp"

#include "models/codec.hpp"

namespace kelo::models {

int BrowseItem::field_for_key(std::string_view key) { return Codec<BrowseItem>::find(key) + 1; }
int SkillDetailInner::field_for_key(std::string_view key) { return Codec<SkillDetailInner>::find(key) + 1; }

Result<BrowseResponse> read_browse_response(std::string_view text) { return read_text<BrowseResponse>(text); }
Result<SearchApiResponse> read_search_response(std::string_view text) { return read_text<SearchApiResponse>(text); }
Result<SkillDetailResponse> read_skill_detail(std::string_view text) { return read_text<SkillDetailResponse>(text); }

}  // namespace kelo::models
