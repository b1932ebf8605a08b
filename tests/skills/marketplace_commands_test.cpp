/*
 * Calls the marketplace commands by name through the dispatcher, as the app does, and checks their
 * answers, the requests the hub and cloud fakes received and the files written. Hub and cloud
 * results are merged along the way, so most tests set up one or both fakes, make a call and then
 * look at which entry won and in what order. The fakes keep their requests for the whole test, so
 * counts and indexes into them are cumulative. Reviews are sent in the background and have to be
 * waited for. The listing defaults and the slug rule are tested by direct calls.
 */
#include "commands/registry.hpp"
#include "core/state_registry.hpp"
#include "marketplace_fixture.hpp"
#include "clawhub/marketplace_lists.hpp"
#include "skills/skill_files.hpp"
#include "support/async.hpp"
#include "support/command_answer.hpp"
#include "support/log_capture.hpp"
#include "support/zip_writer.hpp"

namespace kelo::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::call_command;

using Commands = test::MarketplaceCommands;

TEST_F(Commands, ArgumentsDecodeStrictlyAndPageIsIgnored) {
  hub.set_browse(3, 100);
  auto plain = call("marketplace_search");
  ASSERT_TRUE(plain.ok) << plain.value;
  // Whole answers are compared, so asking for page 2 has to give exactly what asking for no page
  // gives. A null query counts as no query.
  EXPECT_EQ(call("marketplace_search", {{"page", 2}}), plain);
  EXPECT_EQ(call("marketplace_search", {{"query", nullptr}, {"page", 1}}), plain);
  // Taken after the valid calls: arguments that fail to decode must not cause a request to the
  // hub.
  auto requests = hub.server().request_count();
  // A negative number, a fraction, 2^32 (one more than 32 unsigned bits can hold) and a number
  // written as text. Although the page is ignored, it must still have the right type, and the
  // error names it.
  for (json page : {json(-1), json(1.5), json(4294967296), json("2")}) {
    auto r = call("marketplace_search", {{"page", page}});
    EXPECT_FALSE(r.ok) << page;
    EXPECT_NE(r.value.get<std::string>().find("page"), std::string::npos) << r.value;
  }
  EXPECT_EQ(hub.server().request_count(), requests);
  EXPECT_EQ(call("marketplace_install", {{"skill_id", "Bad"}}).value,
            "Invalid skill slug 'Bad': only lowercase alphanumeric, hyphens, and underscores allowed.");
  EXPECT_FALSE(call("install_featured_skill", json::object()).ok);
}

TEST_F(Commands, CloudListingsComeFirstAndHideHubNames) {
  // Beta is also listed by the cloud, and sample and Sample differ just in case, so both kinds of
  // duplicate are covered.
  hub.set_browse_items({test::SkillHub::browse_item("a", "Alpha"), test::SkillHub::browse_item("b", "Beta"),
                        test::SkillHub::browse_item("sample"), test::SkillHub::browse_item("Sample")},
                       100);
  cloud_server.add_listing({{"skill_name", "Beta"}, {"listing_id", "L1"}, {"price_cents", -100}});
  cloud_server.add_listing({{"skill_name", "Beta"}, {"author_name", nullptr}, {"seller_user_id", "u"}});
  auto r = call("marketplace_search");
  ASSERT_TRUE(r.ok) << r.value;
  std::vector<std::string> names;
  for (const auto& l : r.value["listings"]) names.push_back(l["name"]);
  // Two cloud listings of the same name both stay, but the hub's Beta gives way to them. Of the
  // two samples one is left, which makes 2 + 2 = 4.
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "Beta", "Alpha", "Sample"}));
  EXPECT_EQ(r.value["total"], 4);
  // A negative price is passed on as it came.
  EXPECT_EQ(r.value["listings"][0]["price_cents"], -100);
  EXPECT_EQ(r.value["listings"][0]["source"], "cloud");
  // A null author becomes an empty string. The hub's listings carry no source field, which is how
  // the two kinds differ.
  EXPECT_EQ(r.value["listings"][1]["author_name"], "");
  EXPECT_FALSE(r.value["listings"][2].contains("source"));
  auto asked = cloud_requests("GET", "/marketplace/search");
  ASSERT_EQ(asked.size(), 1u);
  // Without query or category the question mark remains with nothing after it.
  EXPECT_EQ(asked[0].target, "/marketplace/search?");
  EXPECT_FALSE(asked[0].header("authorization"));

  // Both texts reach the cloud whole, each as one query value.
  hub.set_search({{{"slug", "beta-x"}, {"displayName", "Beta"}}});
  // Unescaped, the & would begin another parameter and the # would cut the query off.
  ASSERT_TRUE(call("marketplace_search", {{"query", "Be&t#a"}, {"category", "dev tools"}}).ok);
  EXPECT_EQ(cloud_server.last().target, "/marketplace/search?q=Be%26t%23a&category=dev%20tools&");

  // The cloud down, or answering what is not JSON: hub listings only.
  for (auto reply : {test::Reply::dropped(), test::Reply::text(200, "<html>")}) {
    cloud_server.script("GET", "/marketplace/search", reply);
    // In place before the call, so that it catches the line the call writes.
    test::LogCapture logs("kelo_lib::commands::marketplace");
    auto down = call("marketplace_search");
    ASSERT_TRUE(down.ok);
    // Without the cloud's Beta the hub's own is shown again: Alpha, Beta and one sample.
    EXPECT_EQ(down.value["total"], 3);
    EXPECT_TRUE(logs.contains("[Marketplace] cloud listings fetch failed: "));
  }
}

TEST_F(Commands, CloudListingDefaults) {
  // Three inputs: a name alone, numbers of an unexpected kind, and something that is not an object
  // at all. Each still gives a listing, filled up with defaults.
  auto l = models::cloud_listing_json({json{{"skill_name", "Only"}}, json{{"price_cents", 4.5}, {"rating_avg", 4}}, json(3)});
  EXPECT_EQ(l[0], (json{{"author_name", ""}, {"category", ""}, {"description", ""}, {"download_count", 0},
                        {"has_update", false}, {"icon", "package"}, {"installed", false}, {"listing_id", ""},
                        {"name", "Only"}, {"price_cents", 0}, {"rating", 0.0}, {"rating_count", 0}, {"source", "cloud"},
                        {"tags", json::array()}, {"version", "1.0.0"}}));
  // A price of 4.5 is not a whole number of cents and falls back to 0, while a whole-number rating
  // is accepted and turned into a float.
  EXPECT_EQ(l[1]["price_cents"], 0);
  EXPECT_EQ(l[1]["rating"], 4.0);
  // The JSON library treats 4 and 4.0 as equal, so the type needs a check of its own.
  EXPECT_TRUE(l[1]["rating"].is_number_float());
  EXPECT_EQ(l[2]["name"], "");
}

TEST_F(Commands, DetailInstalledAndPurchasedLists) {
  hub.add_skill("pdf-reader", test::zip_bytes({test::ZipEntry::file("SKILL.md", "read pdfs")}));
  auto detail = call("marketplace_listing_detail", {{"listing_id", "pdf-reader"}});
  ASSERT_TRUE(detail.ok) << detail.value;
  EXPECT_EQ(detail.value["listing"]["tier"], "Verified");
  EXPECT_EQ(detail.value["listing"]["category"], "documents");  // the curated catalogue's
  EXPECT_EQ(detail.value["listing"]["author_name"], "Ada");
  EXPECT_EQ(detail.value["listing"]["installed"], false);
  EXPECT_FALSE(detail.value["listing"].contains("has_update"));
  EXPECT_EQ(detail.value["developer"]["tier"], "verified");
  EXPECT_EQ(detail.value["related_skills"], json::array());
  EXPECT_EQ(call("marketplace_listing_detail").value, "Missing skill_id or listing_id");
  // A skill_id that is present wins even when empty. The valid listing_id beside it is not used,
  // and the hub is asked for an empty slug.
  EXPECT_EQ(call("marketplace_listing_detail", {{"skill_id", ""}, {"listing_id", "pdf-reader"}}).value,
            "Skill '' not found (HTTP 404 Not Found)");

  EXPECT_EQ(call("marketplace_get_installed").value, (json{{"plugins", json::array()}}));
  ASSERT_TRUE(call("marketplace_install", {{"skill_id", "pdf-reader"}}).ok);
  auto installed = call("marketplace_get_installed").value["plugins"];
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0]["id"], "pdf-reader");
  // No display name was given to the hub here, so the slug serves as the name.
  EXPECT_EQ(installed[0]["name"], "pdf-reader");
  EXPECT_EQ(installed[0]["tier"], "Verified");
  EXPECT_FALSE(installed[0].contains("needs_env"));
  auto purchases = call("marketplace_purchased").value["purchases"];
  // The list of purchases is filled by the install: its id is the slug behind "ch_".
  EXPECT_EQ(purchases[0]["purchase_id"], "ch_pdf-reader");
  EXPECT_EQ(purchases[0]["refund_eligible_until"], "");
  clock->advance(std::chrono::seconds(61));
  // The same detail said false before the install.
  EXPECT_EQ(call("marketplace_listing_detail", {{"skill_id", "pdf-reader"}}).value["listing"]["installed"], true);
  ASSERT_TRUE(call("marketplace_uninstall", {{"skill_id", "pdf-reader"}}).ok);
  EXPECT_EQ(call("marketplace_get_installed").value["plugins"], json::array());
}

// The detail's reviews are those of the requested id, asked afresh on every
// call (the hub record's cache does not hold them): the cloud's first, then
// the local ones it did not return; the local ones alone when it is down.
TEST_F(Commands, DetailCarriesTheListingsReviews) {
  hub.add_skill("pdf-reader", test::zip_bytes({test::ZipEntry::file("SKILL.md", "read pdfs")}));
  // Uses EXPECT because ASSERT can only stand in a function that returns nothing.
  auto reviews = [&] {
    auto detail = call("marketplace_listing_detail", {{"listing_id", "pdf-reader"}});
    EXPECT_TRUE(detail.ok) << detail.value;
    return detail.value["reviews"];
  };
  const std::string path = "/marketplace/listings/pdf-reader/reviews";
  EXPECT_EQ(reviews(), json::array());
  EXPECT_EQ(cloud_requests("GET", path).size(), 1u);

  const json mine{{"comment", "fine"}, {"rating", 4}, {"review_id", "r-local"}, {"user_name", "You"}};
  // Shares its review_id with a cloud review added below, but has no comment, so the result shows
  // which copy was kept.
  const json shared{{"rating", 5}, {"review_id", "r-shared"}, {"user_name", "Ada"}};
  // The file maps a skill to its list of reviews. The entry under "other" must not turn up in the
  // answers.
  test::put(cell->reviews_path(),
            json{{"pdf-reader", {mine, shared}}, {"other", {{{"review_id", "r-other"}}}}}.dump());
  EXPECT_EQ(reviews(), json::array({mine, shared}));

  const json bob{{"rating", 2}, {"review_id", "rev-bob"}, {"user_name", "Bob"}};
  const json shared_there{{"comment", "as the cloud has it"}, {"rating", 5}, {"review_id", "r-shared"}, {"user_name", "Ada"}};
  cloud_server.add_review("pdf-reader", bob);
  cloud_server.add_review("pdf-reader", shared_there);
  // The cloud's two come first in their own order. The local r-shared is dropped for the cloud's
  // copy, and r-local follows.
  EXPECT_EQ(reviews(), json::array({bob, shared_there, mine}));
  // Three details have been asked for by now, but the hub's record was fetched once.
  EXPECT_EQ(hub.count("/api/v1/skills/pdf-reader"), 1u);

  // An error status and a broken connection are treated alike: bob, known just to the cloud,
  // disappears.
  cloud_server.script("GET", path, test::Reply::text(500, "down"));
  EXPECT_EQ(reviews(), json::array({mine, shared}));
  cloud_server.script("GET", path, test::Reply::dropped());
  EXPECT_EQ(reviews(), json::array({mine, shared}));
}

TEST_F(Commands, ReviewsReplaceOrAppendAndMergeWithTheCloud) {
  auto submit = [&](json args) { return call("marketplace_submit_review", std::move(args)); };
  // Arguments are checked in order: the id first, then whether a rating is there, then its range
  // of 1 to 5. Up to here nothing may have been filed or sent.
  EXPECT_EQ(submit({{"rating", 3}}).value, "Missing skill_id or listing_id");
  EXPECT_EQ(submit({{"skill_id", ""}, {"listing_id", "x"}, {"rating", 3}}).value, "skill_id must not be empty");
  EXPECT_EQ(submit({{"skill_id", "s"}}).value, "Missing rating");
  EXPECT_EQ(submit({{"skill_id", "s"}, {"rating", 6}}).value, "Rating must be between 1 and 5");
  EXPECT_EQ(submit({{"skill_id", "s"}, {"rating", 0}}).value, "Rating must be between 1 and 5");
  EXPECT_FALSE(fs::exists(cell->reviews_path()));
  EXPECT_EQ(cloud_server.requests().size(), 0u);

  // Each submission is sent in the background; the next waits until it went.
  const std::string posts = "/marketplace/listings/s/reviews";
  // Waits until at least n reviews have been posted since the test began, so n goes up by one with
  // each submission.
  auto sent = [&](std::size_t n) { return test::eventually([&] { return cloud_requests("POST", posts).size() >= n; }); };
  // Signed out: filed by "You", sent with an empty bearer and refused.
  ASSERT_TRUE(submit({{"skill_id", "s"}, {"rating", 4}, {"review", "fine"}}).ok);
  ASSERT_TRUE(sent(1));
  // The text was given as "review" and is sent on as "comment". The name, date and id belong to
  // the local record and are not part of the request body.
  auto first = load_skill_reviews(cell->reviews_path())["s"];
  ASSERT_EQ(first.size(), 1u);
  std::string id = first[0]["review_id"];
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(first[0]["user_name"], "You");
  EXPECT_EQ(first[0]["created_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(cloud_requests("POST", posts)[0].header("authorization"), "Bearer");
  EXPECT_EQ(cloud_requests("POST", posts)[0].json(), (json{{"comment", "fine"}, {"rating", 4}}));
  // Signed in now: the record by "You" is replaced in place, keeping its id.
  sign_in("tok-ada", {{"display_name", "Ada"}});
  // A comment that is present wins over review even when it is empty, so Ada's stored comment is
  // "".
  ASSERT_TRUE(submit({{"skill_id", "s"}, {"rating", 5}, {"comment", ""}, {"review", "ignored"}}).ok);
  ASSERT_TRUE(sent(2));
  sign_in("tok-bob", {{"display_name", "Bob"}});
  // Bob matches no stored name, so his review is appended. It lands under the same key, because
  // listing_id and skill_id name the same thing.
  ASSERT_TRUE(submit({{"listing_id", "s"}, {"rating", 2}, {"comment", "meh"}}).ok);
  ASSERT_TRUE(sent(3));
  auto all = load_skill_reviews(cell->reviews_path())["s"];
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["review_id"], id);
  EXPECT_EQ(all[0]["user_name"], "Ada");
  EXPECT_EQ(all[0]["comment"], "");
  EXPECT_EQ(all[1]["user_name"], "Bob");
  // An empty display name reviews as "You"; no record is by "You" now.
  sign_in("tok-anon", {{"display_name", ""}});
  ASSERT_TRUE(submit({{"skill_id", "s"}, {"rating", 1}, {"comment", "again"}}).ok);
  ASSERT_TRUE(sent(4));
  // Ada took over the first record, so this "You" finds none to replace and becomes the third.
  EXPECT_EQ(load_skill_reviews(cell->reviews_path())["s"].size(), 3u);
  EXPECT_EQ(load_skill_reviews(cell->reviews_path())["s"][2]["user_name"], "You");
  std::string bob_id = all[1]["review_id"];

  // The cloud's reviews first; a local one it also returns appears once.
  // It holds the ones Ada, Bob and the nameless account sent (the signed-out
  // one was refused), and Ada's under her local id.
  cloud_server.add_review("s", {{"review_id", id}, {"user_name", "Ada"}});
  auto merged = call("marketplace_reviews", {{"skill_id", "s"}}).value["reviews"];
  // The cloud holds three accepted reviews and the one just added, the file holds three, and Ada's
  // appears in both by id: 4 + 3 - 1 = 6. Indexes 0 to 3 are the cloud's, 4 and 5 the remaining
  // local ones in file order.
  ASSERT_EQ(merged.size(), 6u) << merged;
  EXPECT_EQ(merged[0]["review_id"], "rev_cloud_1");
  EXPECT_EQ(merged[3]["review_id"], id);
  EXPECT_EQ(merged[4]["review_id"], bob_id);
  EXPECT_EQ(merged[5]["comment"], "again");
  // Reading sends no token, although an account is signed in.
  EXPECT_FALSE(cloud_requests("GET", posts)[0].header("authorization"));
  // The cloud down: the local records alone.
  cloud_server.script("GET", posts, test::Reply::dropped());
  EXPECT_EQ(call("marketplace_reviews", {{"skill_id", "s"}}).value["reviews"].size(), 3u);
  // A key stays one path segment.
  ASSERT_TRUE(call("marketplace_reviews", {{"skill_id", "a/b?c"}}).ok);
  // A raw slash would add a path segment and a raw question mark would start the query.
  EXPECT_EQ(cloud_server.last().target, "/marketplace/listings/a%2Fb%3Fc/reviews");

  // A reviews file that does not read is not saved over, and nothing is sent.
  auto before = cloud_server.requests().size();
  // Valid JSON, but a number stands where the list of reviews belongs.
  test::put(cell->reviews_path(), "{\"s\": 3}");
  auto refused = submit({{"skill_id", "s"}, {"rating", 1}});
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("skill_reviews.json cannot be read (")) << refused.value;
  EXPECT_EQ(test::slurp(cell->reviews_path()), "{\"s\": 3}");
  EXPECT_EQ(cloud_server.requests().size(), before);
}

TEST(SkillSlug, Rule) {
  EXPECT_TRUE(validate_skill_slug("a"));
  // The longest slug allowed; 129 characters and the empty string share one error below.
  EXPECT_TRUE(validate_skill_slug(std::string(128, 'a')));
  EXPECT_TRUE(validate_skill_slug("a-b_9"));
  for (std::string bad : {std::string(129, 'a'), std::string()}) {
    EXPECT_EQ(validate_skill_slug(bad).error(), "Invalid skill slug: must be 1-128 characters.");
  }
  // A capital, a dot, a letter outside ASCII and a blank. The message quotes the slug as it was
  // given.
  for (std::string bad : {"My-Skill", "skill.v2", "na\u00efve", "a b"}) {
    EXPECT_EQ(validate_skill_slug(bad).error(),
              "Invalid skill slug '" + bad + "': only lowercase alphanumeric, hyphens, and underscores allowed.");
  }
}

}  // namespace
}  // namespace kelo::skills
