// Times, identifiers, the policy default and the small catalogue operations.
#include "models/cloud.hpp"
#include "models/ids.hpp"
#include "models/policy.hpp"
#include "models/profile.hpp"
#include "models/skills.hpp"
#include "models/time.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

namespace m = kelo::models;
using nlohmann::json;

namespace {

// Offsets are subtracted to reach UTC: 07:04:56.5 at -05:30 becomes 12:34:56.5, the same second as
// the first row with 500,000,000 nanoseconds. Digits after the ninth are cut off, a lower-case `t`
// or `z` and a space separator are accepted, and times before 1970 give negative seconds.
TEST(Rfc3339, ReadsAnyOffsetAsUtc) {
  struct Case {
    const char* text;
    std::int64_t secs;
    std::uint32_t nanos;
  } cases[] = {
      {"2025-01-31T12:34:56Z", 1738326896, 0},
      {"2025-01-31T13:34:56+01:00", 1738326896, 0},
      {"2025-01-31t07:04:56.5-05:30", 1738326896, 500'000'000},
      {"2025-01-31 12:34:56.123456789123z", 1738326896, 123'456'789},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
  };
  for (const auto& c : cases) {
    auto t = m::parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(t->secs, c.secs) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
}

TEST(Rfc3339, ParserMessages) {
  // The last two rows have valid fields but leave years 0000 to 9999 once moved to UTC: 00:00 at
  // +01:00 falls in the year before 0000, and 23:30 at -01:00 is 00:30 in year 10000.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"2025-01-31", "premature end of input"},
      {"2025-01-31T12:34:56", "premature end of input"},
      {"2025/01/31T12:34:56Z", "input contains invalid characters"},
      {"2025-01-31T12:34:56Zx", "trailing input"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2025-01-31T24:00:00Z", "input is out of range"},
      {"0000-01-01T00:00:00+01:00", "input is out of range"},
      {"9999-12-31T23:30:00-01:00", "input is out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(m::parse_rfc3339(c.text).error(), c.error) << c.text;
}

// The fraction is written in the shortest group of three, six or nine digits that loses nothing:
// 250,001,000 nanoseconds need six digits, a count of 7 needs all nine, and zero drops the point
// as well.
TEST(Rfc3339, WritesFractionsOnlyWhenNeeded) {
  EXPECT_EQ(m::format_rfc3339({1738326896, 0}), "2025-01-31T12:34:56Z");
  EXPECT_EQ(m::format_rfc3339({1738326896, 250'000'000}), "2025-01-31T12:34:56.250Z");
  EXPECT_EQ(m::format_rfc3339({1738326896, 250'001'000}), "2025-01-31T12:34:56.250001Z");
  EXPECT_EQ(m::format_rfc3339({1738326896, 7}), "2025-01-31T12:34:56.000000007Z");
  EXPECT_EQ(m::format_rfc3339({-1, 0}), "1969-12-31T23:59:59Z");
}

TEST(NowSecs, FractionalAndNeverBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_DOUBLE_EQ(m::unix_secs_of(system_clock::time_point(seconds(1700000000) + milliseconds(250))), 1700000000.25);
  // A clock set before 1970 yields 0 and not a negative time.
  EXPECT_EQ(m::unix_secs_of(system_clock::time_point(-seconds(5))), 0.0);
  double now = m::now_secs();
  EXPECT_GT(now, 1.7e9);
}

TEST(Ids, RecordIdsAreTwelveCharactersOfAVersionFourUuid) {
  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  static const std::regex id("^[0-9a-f]{8}-[0-9a-f]{3}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = m::new_uuid_v4();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    std::string r = m::new_record_id();
    EXPECT_TRUE(std::regex_match(r, id)) << r;
    seen.insert(r);
  }
  // The set drops repeats, so 200 entries mean no two ids matched. An id holds eleven hex digits,
  // and none of them is the fixed version or variant digit of the UUID.
  EXPECT_EQ(seen.size(), 200u);
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  // With all bits set, only the stamped bits can differ: the version digit becomes 4, and the top
  // two bits of the variant byte become 10, turning ff into bf.
  EXPECT_EQ(m::uuid_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(PolicyDefault, DefaultFoldersFollowTheHomeFolder) {
  kelo::test::TempDir home;
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  // These must be built while HOME points at the temporary folder, since the default folders are
  // derived from it.
  m::PolicyConfig empty = *m::PolicyConfig::from_text("{}");
  m::PolicyConfig fallback = m::PolicyConfig::default_value();
  auto explicit_empty = m::PolicyConfig::from_text(R"({"allowed_paths":[],"Allowed_Paths":["x"],"session_auto_approve":false})");
  // HOME is put back before the first check, because a failing ASSERT returns from the test at
  // once and would leave later tests with the temporary folder.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");

  std::vector<std::string> dirs{(home.path() / "Downloads").string(), (home.path() / "Documents").string()};
  EXPECT_EQ(empty.allowed_paths, dirs);
  EXPECT_TRUE(empty.consent_overrides.empty() && empty.velocity_overrides.empty() && empty.pii_overrides.empty());
  EXPECT_TRUE(empty.session_auto_approve);
  EXPECT_EQ(fallback, empty);
  ASSERT_TRUE(explicit_empty);
  EXPECT_TRUE(explicit_empty->allowed_paths.empty()) << "a present empty list stays empty";
  EXPECT_FALSE(explicit_empty->session_auto_approve);
}

TEST(ModelSettings, TiersAndLimits) {
  // The unknown member `x` is skipped, a null tier reads as absent, and an integer 5 is taken for
  // a decimal cost.
  auto s = m::LLMSettings::from_text(R"({"power":{"provider":"anthropic","model":"m","base_url":null,"x":1},"simple":null,"max_task_cost":5})");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->power);
  EXPECT_EQ(s->power->api_key, "");
  EXPECT_FALSE(s->power->base_url);
  EXPECT_FALSE(s->simple);
  EXPECT_EQ(s->max_task_cost, 5.0);
  EXPECT_EQ(*m::LLMSettings::from_text("{}"), m::LLMSettings{});
  EXPECT_EQ(m::LLMConfig::from_text("[\"p\",\"m\"]").error(), "invalid length 3, expected struct LLMConfig with 6 elements at line 1 column 9");
  EXPECT_EQ(m::LLMSettings::from_text("7").error(), "invalid type: integer `7`, expected struct LLMSettings at line 1 column 1");
}

// What is written to the data folder reads back equal.
template <class T>
void round_trip_file(const kelo::test::TempDir& dir, const char* name, const T& record) {
  auto path = dir.path() / name;
  {
    // The inner scope closes the stream, and so flushes it, before the file is read; binary mode
    // keeps line ends as written.
    std::ofstream out(path, std::ios::binary);
    out << record.to_text();
  }
  auto back = T::from_text(kelo::test::read_file(path));
  ASSERT_TRUE(back) << name << ": " << back.error();
  EXPECT_EQ(*back, record) << name;
}

TEST(DataFiles, WrittenFilesReadBackEqual) {
  kelo::test::TempDir dir;
  round_trip_file(dir, "auth.json", m::AuthState{"tok", std::nullopt, json::parse(R"({"email":"a@b","plan":{"tier":2}})")});
  round_trip_file(dir, "relay.json", m::RelayConfig{true, "pass \"phrase\""});
  round_trip_file(dir, "mobile.json", m::MobileConfig{true});
  round_trip_file(dir, "device.json", m::DeviceFile::make());
  round_trip_file(dir, "bundle.json", m::TokenBundle{{{"gmail", "a", "r", 3600, 1.5}, {"x", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}, 2.0});

  // The firewall settings are written with to_file_text, which round_trip_file does not call, so
  // the steps are spelled out. `Allow` keeps its capital through the trip.
  m::FirewallConfig fw{"allow", {{"1", "*.a.com", "Allow", "t"}, {"2", "b.com", "block", "t"}}};
  {
    std::ofstream out(dir.path() / "firewall.json", std::ios::binary);
    out << fw.to_file_text();
  }
  EXPECT_EQ(*m::FirewallConfig::from_text(kelo::test::read_file(dir.path() / "firewall.json")), fw);

  std::map<std::string, m::InstalledSkill> skills{{"s", {"s", "1.0", "2025-01-01", m::SkillTier::Blocked, "/p", {"K"}, {}}}};
  {
    std::ofstream out(dir.path() / "installed_skills.json", std::ios::binary);
    out << m::installed_skills_text(skills);
  }
  EXPECT_EQ(*m::read_installed_skills(kelo::test::read_file(dir.path() / "installed_skills.json")), skills);
}

TEST(SkillCatalogue, TierLabels) {
  EXPECT_EQ(m::display_label(m::SkillTier::Tier1), "Curated");
  EXPECT_EQ(m::display_label(m::SkillTier::Tier2), "Verified");
  EXPECT_EQ(m::display_label(m::SkillTier::Tier3), "Community");
  EXPECT_EQ(m::display_label(m::SkillTier::Blocked), "Blocked");
  // The installed-skills registry stores this name and not the label, so rewording a label leaves
  // stored registries readable.
  EXPECT_EQ(m::stored_text(m::SkillTier::Tier3), "Tier3");
}

TEST(SkillCatalogue, CatalogIndexEntries) {
  // Counts that are not non-negative integers fall to 0, tags that are not text are dropped one by
  // one, and a missing display name takes the slug.
  auto s = m::parse_catalog_entry(json::parse(R"({"slug":"a","downloads":-5,"stars":1.5,"created_at":7,"tags":["x",1,"y"],"summary":3})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->display_name, "a");
  EXPECT_EQ(s->downloads, 0u);
  EXPECT_EQ(s->stars, 0u);
  EXPECT_EQ(s->created_at, 7u);
  EXPECT_EQ(s->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s->summary, "");
  EXPECT_EQ(m::parse_catalog_entry(json::parse(R"({"slug":"a","display_name":""})"))->display_name, "");
  EXPECT_FALSE(m::parse_catalog_entry(json::parse(R"({"slug":1})")));
  EXPECT_FALSE(m::parse_catalog_entry(json::parse(R"(["a"])")));
}

TEST(SkillCatalogue, CuratedKeywordsAreLowerCasedOnly) {
  // Keywords are lower-cased before the search, including letters outside ASCII such as `Ä`, but
  // the task text is searched as it stands; callers must lower-case it first, or `PDF` in a task
  // is missed.
  m::CuratedEntry e{"pdf", 1, "docs", {"PDF", "Ärger"}, "PDF tools"};
  EXPECT_TRUE(m::curated_entry_matches_task(e, "merge these pdf files", {}));
  EXPECT_FALSE(m::curated_entry_matches_task(e, "merge these PDF files", {}));
  EXPECT_TRUE(m::curated_entry_matches_task(e, "no", {"step one", "kein ärger"}));
  EXPECT_FALSE(m::curated_entry_matches_task(m::CuratedEntry{"x", 1, "", {}, ""}, "anything", {"at all"}));
  // An empty keyword is found even in an empty text, while the empty keyword list above matches
  // nothing.
  EXPECT_TRUE(m::curated_entry_matches_task(m::CuratedEntry{"x", 1, "", {""}, ""}, "", {}));
}

TEST(SkillCatalogue, NameFilter) {
  std::set<std::string> names{"a"};
  EXPECT_FALSE(m::name_not_in_set(json::parse(R"({"name":"a"})"), names));
  EXPECT_TRUE(m::name_not_in_set(json::parse(R"({"name":"b"})"), names));
  // A name that is missing or not text cannot be in the set, so the answer is true.
  EXPECT_TRUE(m::name_not_in_set(json::parse(R"({"name":1})"), names));
  EXPECT_TRUE(m::name_not_in_set(json::parse(R"({})"), names));
  EXPECT_TRUE(m::name_not_in_set(json::parse(R"({"name":"a"})"), {}));
}

}  // namespace
