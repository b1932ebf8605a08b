/*
 * Runs the skill hub client and the marketplace search against a fake hub and a clock moved by
 * hand. A search walks the browse pages or asks the hub's search, falls back to a bundled index
 * when browsing fails at the first page or the hub is out of reach, and turns the records into
 * listings with tier, category and installed mark. Replies are cached by the client for under
 * sixty seconds, so tests move the clock past that before they repeat a request that must reach
 * the hub again.
 */
#include "clawhub/catalog.hpp"
#include "models/codec.hpp"
#include "marketplace_fixture.hpp"
#include "skills/marketplace_ops.hpp"
#include "skills/skill_files.hpp"

namespace kelo::skills {
namespace {

using nlohmann::json;
using test::Reply;
using test::SkillHub;

// Runs the asynchronous search to its end on the fixture's runtime, so tests can treat it as a
// plain call. An argument left out is passed on as absent, which differs from empty or blank text.
struct Hub : test::MarketplaceFixture {
  Result<json> search(std::optional<std::string> q, std::optional<std::string> cat = std::nullopt,
                      std::optional<std::string> sort = std::nullopt) {
    return rt.run(search_marketplace(*cell, std::move(q), std::move(cat), std::move(sort)));
  }
  // The slug is read from listing_id, and the order of the answer is kept. Check that the search
  // succeeded first, since an error has no listings to read.
  static std::vector<std::string> slugs(const json& answer) {
    std::vector<std::string> out;
    for (const auto& l : answer["listings"]) out.push_back(l["listing_id"]);
    return out;
  }
};

TEST_F(Hub, CacheServesForUnderSixtySecondsAndSweepsPastAHundred) {
  clawhub::HubCache cache(clock);
  cache.put("k", "body");
  // 59,900 ms is still served; the further 100 ms reach exactly 60,000, where the entry has
  // expired.
  clock->advance(std::chrono::milliseconds(59'900));
  EXPECT_EQ(cache.get("k"), "body");
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(cache.get("k"));

  clawhub::HubCache many(clock);
  for (int i = 0; i < 30; ++i) many.put("stale" + std::to_string(i), "x");
  clock->advance(std::chrono::seconds(60));
  for (int i = 0; i < 71; ++i) many.put("fresh" + std::to_string(i), "x");
  // 30 stale and 71 fresh entries. The put that made it 101 found 100 in place and did not sweep,
  // so the limit has to be passed before a put cleans up.
  ASSERT_EQ(many.size(), 101u);
  many.put("one-more", "x");
  // This put found 101 entries, dropped the 30 stale ones and added its own: 101 - 30 + 1 = 72.
  EXPECT_EQ(many.size(), 72u);
  // Fresh entries are never evicted.
  for (int i = 0; i < 40; ++i) many.put("more" + std::to_string(i), "x");
  // No time has passed since the sweep, so nothing is old enough to drop and the size grows beyond
  // the limit: 72 + 40 = 112.
  EXPECT_EQ(many.size(), 112u);
}

TEST_F(Hub, DetailThroughTheCacheAndItsErrors) {
  hub.add_skill("pdf-reader", "zip", 10, 1'700'000'000'123, json{{"flagged", true}});
  auto a = rt.run(cell->hub->get_hub_skill("pdf-reader"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->author, "Ada");
  EXPECT_EQ(a->author_image, "https://img/ada.png");
  EXPECT_EQ(a->version, "2.0.0");
  EXPECT_EQ(a->changelog, "Fixes");
  EXPECT_EQ(a->created_at_text, "2023-11-14T22:13:20.123+00:00");
  EXPECT_TRUE(a->flagged);
  EXPECT_FALSE(a->hidden);
  clock->advance(std::chrono::seconds(30));
  ASSERT_TRUE(rt.run(cell->hub->get_hub_skill("pdf-reader")));
  EXPECT_EQ(hub.count("/api/v1/skills/"), 1u);
  // The entry is now 61 seconds old. The read at 30 seconds did not renew it, or it would still be
  // served here.
  clock->advance(std::chrono::seconds(31));
  ASSERT_TRUE(rt.run(cell->hub->get_hub_skill("pdf-reader")));
  EXPECT_EQ(hub.count("/api/v1/skills/"), 2u);

  auto missing = rt.run(cell->hub->get_hub_skill("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Skill 'nope' not found (HTTP 404 Not Found)");
  // A server error is worded as "not found" too; the status in brackets is what tells the two
  // apart.
  hub.script("/api/v1/skills/broken", Reply::json(500, json::object()));
  EXPECT_EQ(rt.run(cell->hub->get_hub_skill("broken")).error(), "Skill 'broken' not found (HTTP 500 Internal Server Error)");
  // A body without "skill" is cached but never served: the next call asks again.
  hub.script("/api/v1/skills/odd", Reply::json(200, json{{"other", 1}}));
  // Scripted twice because both calls below are expected to reach the hub.
  hub.script("/api/v1/skills/odd", Reply::json(200, json{{"other", 1}}));
  auto odd = rt.run(cell->hub->get_hub_skill("odd"));
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().starts_with("Parse skill detail: ")) << odd.error();
  (void)rt.run(cell->hub->get_hub_skill("odd"));
  EXPECT_EQ(hub.count("/api/v1/skills/odd"), 2u);
  // The slug stays one path segment.
  (void)rt.run(cell->hub->get_hub_skill("a/../b?c"));
  // Slashes and the question mark are escaped, so the slug can neither climb the path nor start a
  // query.
  EXPECT_EQ(hub.server().requests().back().target, "/api/v1/skills/a%2F..%2Fb%3Fc");
}

TEST_F(Hub, ConversionsOfHubRecords) {
  auto text = [](std::int64_t ms) { return clawhub::created_at_text(ms); };
  // Zero stands for no date and gives empty text, not the start of 1970.
  EXPECT_EQ(text(0), "");
  // The fraction has three digits when there is one and is left out for a whole second.
  EXPECT_EQ(text(1'700'000'000'100), "2023-11-14T22:13:20.100+00:00");
  EXPECT_EQ(text(1'700'000'000'000), "2023-11-14T22:13:20+00:00");
  // Times before 1970 round down to the earlier second, so -1 ms is 23:59:59 plus 999 ms.
  EXPECT_EQ(text(-1), "1969-12-31T23:59:59.999+00:00");
  // Passing null leaves "moderation" out of the body altogether, which is how a missing key is
  // tested.
  auto detail = [](json moderation) {
    json body{{"skill", {{"slug", "s"}}}};
    if (!moderation.is_null()) body["moderation"] = moderation;
    return clawhub::hub_skill_from_detail(*models::read_skill_detail(body.dump()));
  };
  EXPECT_TRUE(detail(json{{"flagged", true}}).flagged);
  // A flag of the wrong type, or an array in place of the object, reads as false and does not fail
  // the whole record.
  EXPECT_FALSE(detail(json{{"flagged", "yes"}}).flagged);
  EXPECT_FALSE(detail(json::array({true})).hidden);
  EXPECT_EQ(detail(nullptr).author, "");
  auto item = clawhub::hub_skill_from_browse_item(*models::read_value<models::BrowseItem>(SkillHub::browse_item("b")));
  EXPECT_EQ(item.downloads, 55u);
  EXPECT_EQ(item.tags, std::vector<std::string>{"latest"});
  // A search hit carries neither tags nor downloads nor a date, so these stay empty or zero.
  auto hit = clawhub::hub_skill_from_search_result(models::SearchResult{0, "h", "H", "", std::nullopt, std::nullopt});
  EXPECT_TRUE(hit.tags.empty());
  EXPECT_EQ(hit.downloads, 0u);
  EXPECT_EQ(hit.created_at_text, "");
  // The lookup is exact in case, and a slug outside the curated catalogue gets Tier3, as the
  // capitalised one shows.
  EXPECT_EQ(clawhub::curated_tier_for_slug("jwt-decoder"), models::SkillTier::Tier1);
  EXPECT_EQ(clawhub::curated_tier_for_slug("pdf-reader"), models::SkillTier::Tier2);
  EXPECT_EQ(clawhub::curated_tier_for_slug("JWT-Decoder"), models::SkillTier::Tier3);
  EXPECT_EQ(clawhub::curated_entries().size(), 50u);
  EXPECT_EQ(clawhub::curated_skills().at("k8s-manifest-gen").display_name, "Kubernetes Manifest Generator");
  EXPECT_EQ(clawhub::curated_skills().at("crypto-price").display_name, "Crypto Price Checker");
  // The blanks at the end belong to the phrases and must be kept.
  EXPECT_EQ(clawhub::curated_skills().at("wikipedia-searcher").suggested_for,
            (std::vector<std::string>{"wikipedia", "what is ", "who is ", "define "}));
}

TEST_F(Hub, BrowseWalkPagesAndFallsBack) {
  struct Case {
    std::size_t count, page_size;
    bool cursor_always;
    std::size_t requests, listed;
  };
  // The walk stops once it holds 500 or more, and the last page is not cut. Pages of 100 take 5
  // requests, pages of 300 take 2 and list 600. The third case ends earlier because the hub has no
  // further page after 150.
  for (auto c : {Case{1000, 100, true, 5, 500}, Case{1000, 300, true, 2, 600}, Case{150, 100, false, 2, 150}}) {
    hub.set_browse(c.count, c.page_size, c.cursor_always);
    // Requests add up over the cases, so each one is measured as a difference.
    auto before = hub.count("/api/v1/skills");
    auto answer = search(std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(hub.count("/api/v1/skills") - before, c.requests);
    EXPECT_EQ((*answer)["total"], c.listed);
    EXPECT_EQ((*answer)["pages"], 1);
    // Without this the next case would be answered from the pages cached by this one.
    clock->advance(std::chrono::seconds(61));
  }
  EXPECT_TRUE(hub.server().requests().front().query().find("sort=popular") != std::string::npos);

  // Page 2 fails: page 1 is kept and the index is not read.
  put(cell->app_home / "bundled_catalog_index.json", R"({"skills":[{"slug":"from-index"}]})");
  // The hub has 250 skills, so a total of 100 shows that the walk ended at the failed second page.
  hub.set_browse(250, 100);
  hub.script_browse_page(2, Reply::json(503, json::object()));
  auto partial = search(std::nullopt);
  ASSERT_TRUE(partial);
  EXPECT_EQ((*partial)["total"], 100);
  // Page 1 fails: the index answers, or the browse error when it is empty.
  clock->advance(std::chrono::seconds(61));
  hub.script_browse_page(1, Reply::json(503, json::object()));
  auto fallback = search(std::nullopt);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(slugs(*fallback), std::vector<std::string>{"from-index"});
  // With nothing in the index to offer, the caller gets the browse error instead of an empty list.
  put(cell->app_home / "bundled_catalog_index.json", "[]");
  auto failed = search(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ClawHub browse returned HTTP 503 Service Unavailable");
}

TEST_F(Hub, AStoreOutOfReachSearchesAndFiltersTheBundledIndex) {
  // The third skill alone has a tag of its own. Categories are not stored here; they come from the
  // curated catalogue by slug.
  put(cell->app_home / "bundled_catalog_index.json", json{{"skills", {
      {{"slug", "json-transformer"}, {"display_name", "JSON Transformer"}, {"summary", "Reshapes documents."}},
      {{"slug", "markdown-writer"}, {"display_name", "Markdown Writer"}, {"summary", "Formats notes."}},
      {{"slug", "local-helper"}, {"display_name", "Local Helper"}, {"summary", "About this machine."},
       {"tags", {"JSON-tools"}}}}}}.dump());
  struct Case {
    const char* query;
    const char* category;
    std::vector<std::string> listed;
  };
  hub_reachable(false);
  // Query and category must both match, as the last case shows: "json" alone finds two, but none
  // of them is in "writing". Matching ignores case.
  for (const auto& c : std::vector<Case>{
           {"", "", {"json-transformer", "markdown-writer", "local-helper"}},
           {"json", "", {"json-transformer", "local-helper"}},  // the name, and a tag in another case
           {"MARKDOWN", "", {"markdown-writer"}},
           {"reshapes", "", {"json-transformer"}},  // the summary
           {"helper", "", {"local-helper"}},        // the slug and name
           {"", "developer", {"json-transformer"}},  // the curated catalogue's category
           {"json", "writing", {}},
       }) {
    // Empty strings in the table mean an absent argument, so the first case is a plain browse.
    std::string query = c.query;
    auto answer = search(query.empty() ? std::nullopt : std::optional(query),
                         *c.category ? std::optional<std::string>(c.category) : std::nullopt);
    ASSERT_TRUE(answer) << query << ": " << answer.error();
    EXPECT_EQ(slugs(*answer), c.listed) << query << " / " << c.category;
    EXPECT_EQ((*answer)["offline"], true) << query;
    EXPECT_EQ((*answer)["total"], c.listed.size());
  }
  auto mixed = search(std::string("json"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)["listings"][0]["category"], "developer");
  EXPECT_EQ((*mixed)["listings"][1]["category"], "");

  // The store answers again: its list, not the index, and no offline mark.
  hub_reachable(true);
  // The clock has not moved since the outage, so the failed attempts were not remembered in the
  // cache.
  hub.set_browse_items({SkillHub::browse_item("from-hub")}, 100);
  auto online = search(std::nullopt);
  ASSERT_TRUE(online);
  EXPECT_EQ(slugs(*online), std::vector<std::string>{"from-hub"});
  EXPECT_FALSE(online->contains("offline"));
}

TEST_F(Hub, SearchListsTiersInstalledAndExclusions) {
  // "sample" drops out while "Sample" stays, so the exclusion is exact in case.
  hub.set_search({json{{"slug", "sample"}}, json{{"slug", "Sample"}}, json{{"slug", "pdf-reader"}, {"displayName", "PDF"}},
                  json{{"slug", "mine"}, {"version", "3"}}});
  models::InstalledSkill mine;
  mine.slug = "mine";
  // The installed mark is taken from this saved file, so it has to be written before the search.
  ASSERT_TRUE(save_installed_skills(cell->installed_path(), {{"mine", mine}}));
  // Two blanks are a query, not an absent one, so this goes to the hub's search and not to
  // browsing. The category filters nothing here: all three listings come back though none of them
  // is in "data".
  auto answer = search(std::string("  "), std::string("data"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(slugs(*answer), (std::vector<std::string>{"Sample", "pdf-reader", "mine"}));
  const auto& pdf = (*answer)["listings"][1];
  EXPECT_EQ(pdf["tier"], "Verified");
  EXPECT_EQ(pdf["tier_label"], "Verified");
  EXPECT_EQ(pdf["name"], "PDF");
  // The hub names no category: the curated catalogue's, else none.
  EXPECT_EQ(pdf["category"], "documents");
  EXPECT_EQ((*answer)["listings"][0]["category"], "");
  EXPECT_EQ((*answer)["listings"][2]["installed"], true);
  EXPECT_EQ((*answer)["listings"][2]["version"], "3");
  EXPECT_EQ((*answer)["listings"][0]["tier"], "Community");
  // The blanks are searched; the category does not reach the hub search.
  auto req = hub.server().requests().back();
  // Each blank is encoded as a plus sign.
  EXPECT_EQ(req.query(), "q=++&limit=100");

  hub.script("/api/v1/search", Reply::text(200, "{not json"));
  // The query below is the same as the one above, so its cached reply must expire before the
  // broken one can be seen.
  clock->advance(std::chrono::seconds(61));
  auto bad = search(std::string("  "));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Parse search response: ")) << bad.error();
  hub.script("/api/v1/search", Reply::json(429, json::object()));
  // A query not used before has no cached reply, so the clock can stay where it is.
  EXPECT_EQ(search(std::string("x")).error(), "ClawHub search returned HTTP 429 Too Many Requests");
}

}  // namespace
}  // namespace kelo::skills
