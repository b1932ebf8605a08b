/*
 * Reads catalogue and registry JSON into typed records, writes the registry back, and holds the
 * small tests that filter and match those records. Whole documents go through the codec, while
 * parse_catalog_entry picks members by hand, so an odd member costs only its own value and not the
 * entry. Keyword matching lower-cases the keyword alone, so the instruction and steps must arrive
 * already lower-cased for case not to matter.
 */
#include "models/skills.hpp"

#include "core/text.hpp"
#include "models/codec.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace kelo::models {

std::string_view stored_text(SkillTier tier) { return enum_text(tier); }

std::string_view display_label(SkillTier tier) {
  switch (tier) {
    case SkillTier::Tier1: return "Curated";
    case SkillTier::Tier2: return "Verified";
    case SkillTier::Tier3: return "Community";
    case SkillTier::Blocked: return "Blocked";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer; it
  // reads like Tier3.
  return "Community";
}

nlohmann::ordered_json InstalledSkill::to_ordered_json() const { return to_ordered(*this); }

Result<BundledCatalog> read_bundled_catalog(std::string_view text) { return read_text<BundledCatalog>(text); }

Result<std::map<std::string, InstalledSkill>> read_installed_skills(std::string_view text) {
  return read_text<std::map<std::string, InstalledSkill>>(text);
}

std::string installed_skills_text(const std::map<std::string, InstalledSkill>& skills) { return to_text(skills, 2); }

Result<std::vector<CuratedEntry>> read_curated_catalogue(std::string_view text) {
  return read_text<std::vector<CuratedEntry>>(text);
}

namespace skills_detail {

std::uint64_t count_or_zero(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A json built from a signed int stays signed even when positive, so 5 can arrive in either
  // form. Both -1 and 2.5 end as 0.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::string text_or_empty(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace skills_detail

std::optional<HubSkill> parse_catalog_entry(const nlohmann::json& entry) {
  using namespace skills_detail;
  if (!entry.is_object()) return std::nullopt;
  auto slug = entry.find("slug");
  if (slug == entry.end() || !slug->is_string()) return std::nullopt;
  HubSkill s;
  s.slug = slug->get<std::string>();
  auto name = entry.find("display_name");
  // Falls back to the slug when the name is absent or not text; an empty text is kept as it is.
  s.display_name = name != entry.end() && name->is_string() ? name->get<std::string>() : s.slug;
  s.summary = text_or_empty(entry, "summary");
  s.version = text_or_empty(entry, "version");
  if (auto tags = entry.find("tags"); tags != entry.end() && tags->is_array()) {
    for (const auto& t : *tags) {
      // Drops odd tags one by one: ["a", 3, "b"] gives a and b.
      if (t.is_string()) s.tags.push_back(t.get<std::string>());
    }
  }
  s.downloads = count_or_zero(entry, "downloads");
  s.stars = count_or_zero(entry, "stars");
  s.created_at = count_or_zero(entry, "created_at");
  return s;
}

std::string lower_text(std::string_view in) {
  // Made once and kept for the life of the process, so the result does not depend on setlocale. If
  // newlocale fails it is null, and characters beyond ASCII then pass through unchanged.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (pos < in.size()) {
    char32_t c = text::decode_utf8(in, pos);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (utf8) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    }
    text::append_utf8(out, c);
  }
  return out;
}

bool curated_entry_matches_task(const CuratedEntry& entry, std::string_view instruction,
                                const std::vector<std::string>& steps) {
  for (const auto& keyword : entry.suggested_for) {
    std::string k = lower_text(keyword);
    if (instruction.find(k) != std::string_view::npos) return true;
    for (const auto& step : steps) {
      if (step.find(k) != std::string::npos) return true;
    }
  }
  return false;
}

bool name_not_in_set(const nlohmann::json& item, const std::set<std::string>& names) {
  // An empty set excludes nothing, so the item is kept without looking at its name.
  if (names.empty() || !item.is_object()) return true;
  auto it = item.find("name");
  if (it == item.end() || !it->is_string()) return true;
  return names.count(it->get<std::string>()) == 0;
}

}  // namespace kelo::models
