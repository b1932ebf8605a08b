// What missing members become, for the records whose defaults callers rely on.
#include "models/providers.hpp"
#include "models/skill_hub.hpp"
#include "models/skills.hpp"
#include "models/cloud.hpp"

#include <gtest/gtest.h>

namespace m = kelo::models;

namespace {

TEST(Defaults, ProviderWithOnlyTheRequiredMembers) {
  auto list = m::parse_provider_list(
      R"([{"providerId":"p","displayName":"P","description":"d","category":"ai","iconSlug":"p","auth":{"authType":"none","scopes":[]},"npmPackage":""}])");
  ASSERT_TRUE(list) << list.error();
  const auto& p = list->front();
  EXPECT_EQ(p.transport, m::Transport::Stdio);
  EXPECT_EQ(p.tier, 2);
  EXPECT_FALSE(p.is_official);
  // List and map members have no separate absent state: left out, they read as empty.
  EXPECT_TRUE(p.command_args.empty() && p.env_mappings.empty() && p.tags.empty() && p.system_dependencies.empty());
  EXPECT_EQ(p.npm_package, "") << "a present empty text is not absent";
  // These are optionals, so absence stays distinguishable from empty text, as the npmPackage check
  // above shows.
  EXPECT_FALSE(p.pypi_package || p.command || p.mcp_url || p.setup_url);
  EXPECT_FALSE(p.auth.auth_url || p.auth.client_id || p.auth.client_secret || p.auth.token_auth_method);
  EXPECT_TRUE(p.auth.extra_auth_params.empty());
}

TEST(Defaults, SkillHubReplies) {
  auto browse = m::read_browse_response(R"({"items":[{"slug":"a","stats":{"stars":4},"latestVersion":null,"metadata":null}]})");
  ASSERT_TRUE(browse) << browse.error();
  const auto& item = browse->items.at(0);
  // Stars is the fifth of six counters. Only that one is given, so the other five must come out as
  // zero.
  EXPECT_EQ(item.stats, (m::SkillStats{0, 0, 0, 0, 4, 0}));
  EXPECT_TRUE(item.display_name.empty() && item.summary.empty() && item.tags.empty());
  EXPECT_EQ(item.created_at, 0u);
  EXPECT_FALSE(item.latest_version || item.metadata);
  EXPECT_FALSE(browse->next_cursor);
  // Even the items list may be missing at the top level; the result equals a default-built
  // response.
  EXPECT_EQ(*m::read_browse_response("{}"), m::BrowseResponse{});

  auto search = m::read_search_response(R"({"results":[{"slug":"a","score":3},{"slug":"b"}]})");
  ASSERT_TRUE(search) << search.error();
  // The score is written as the integer 3 and read as a floating point number; a missing score
  // becomes 0.0.
  EXPECT_EQ(search->results[0].score, 3.0);
  EXPECT_EQ(search->results[1].score, 0.0);

  auto detail = m::read_skill_detail(R"({"skill":{"slug":"s","tags":{"x":"1","y":"2"}},"owner":null,"moderation":{"flagged":true}})");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_FALSE(detail->owner);
  EXPECT_EQ(detail->skill.tags.size(), 2u);
  // Moderation is kept as plain JSON, so it is checked by key and not through a typed member.
  EXPECT_EQ((*detail->moderation)["flagged"], true);
  // A null latestVersion means absent, but an object there has to read properly. Its failure
  // rejects the whole response; it isn't turned into an absent version.
  EXPECT_FALSE(m::read_browse_response(R"({"items":[{"slug":"a","latestVersion":{"createdAt":null}}]})"));
  EXPECT_EQ(m::BrowseItem::field_for_key("displayName"), 2);
  // Keys match by exact case. 0 is the answer for a key that names no field.
  EXPECT_EQ(m::BrowseItem::field_for_key("DisplayName"), 0);
  EXPECT_EQ(m::SkillDetailInner::field_for_key("updatedAt"), 7);
}

TEST(Defaults, CatalogueRecords) {
  auto catalog = m::read_bundled_catalog(
      R"({"version":"1","snapshot_date":"2025-01-01","skills":[{"slug":"a","display_name":"A","summary":"s","skill_md":null,"tags":{"t":[1]}}]})");
  ASSERT_TRUE(catalog) << catalog.error();
  const auto& s = catalog->skills.at(0);
  // The counters are unsigned, so one sum of zero covers all three.
  EXPECT_EQ(s.downloads + s.stars + s.created_at, 0u);
  // Here a missing version is empty text, whereas the browse item above holds an optional.
  EXPECT_EQ(s.latest_version, "");
  EXPECT_FALSE(s.skill_md);
  // Catalogue tags may hold any JSON value, here an array; tags in browse replies must be strings.
  EXPECT_EQ(s.tags.at("t"), nlohmann::json::parse("[1]"));
  // An empty skills list is fine, but snapshot_date has no default, so leaving it out fails the
  // read.
  EXPECT_FALSE(m::read_bundled_catalog(R"({"version":"1","skills":[]})"));

  auto curated = m::read_curated_catalogue(R"([{"slug":"a","tier":3}])");
  ASSERT_TRUE(curated);
  EXPECT_EQ(curated->at(0), (m::CuratedEntry{"a", 3, "", {}, ""}));

  auto installed = m::read_installed_skills(R"({"a":{"slug":"a"}})");
  ASSERT_TRUE(installed);
  // A record that states no tier is read as Tier3.
  EXPECT_EQ(installed->at("a").tier, m::SkillTier::Tier3);

  auto auth = m::AuthState::from_text(R"({"account_info":null})");
  ASSERT_TRUE(auth);
  EXPECT_FALSE(auth->auth_token || auth->refresh_token || auth->account_info);
  auto entry = m::TokenEntry::from_text(R"({"service":"s","connected_at":1700000000})");
  ASSERT_TRUE(entry);
  // The integer becomes a double exactly, being far below 2^53.
  EXPECT_EQ(entry->connected_at, 1700000000.0);
}

}  // namespace

#include "core/args.hpp"
#include "models/policy.hpp"
#include "models/task_template.hpp"

namespace {

TEST(CommandArguments, RecordsReadAsArgumentsWithoutPositions) {
  // The rule is given as an array, so its values are assigned by position: the third one, "block",
  // becomes the action.
  auto cfg = kelo::ArgReader<m::FirewallConfig>::read(nlohmann::json::parse(R"({"default_action":"allow","rules":[["1","a.com","block","t"]]})"));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->rules.at(0).action, "block");
  auto list = kelo::ArgReader<std::vector<m::TaskTemplate>>::read(nlohmann::json::parse(R"([{"ref":"a","instruction":"b"},{"ref":"c"}])"));
  // One bad element fails the whole list, although the first template is complete. The error has
  // no position because the input was already parsed.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "missing field `instruction`");
}

}  // namespace
