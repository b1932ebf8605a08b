// Purchases and refunds, listing submission and the bounty board, against
// the cloud service fake (and the skill hub fake where a purchase installs).
#include "marketplace_fixture.hpp"
#include "skills/skill_files.hpp"
#include "support/log_capture.hpp"
#include "support/zip_writer.hpp"

namespace kelo::skills {
namespace {

using nlohmann::json;

// Joins the two fakes: the hub serves packages while the cloud records what it was asked. Results
// are checked from three sides: the command's answer, the recorded requests and the list of
// installed skills on disk.
struct CloudCommands : test::MarketplaceCommands {
  // The package is one SKILL.md at the root with the slug in its heading, and the hub serves it
  // under that same slug.
  void add_hub_skill(const std::string& slug) {
    hub.add_skill(slug, test::zip_bytes({test::ZipEntry::file("SKILL.md", "# " + slug + "\nread files")}));
  }
  // Loads the list from disk on each call, so it shows what was really saved. With the file
  // removed it gives an empty set, which the tests use as their starting point.
  std::set<std::string> installed() {
    std::set<std::string> out;
    for (const auto& [slug, _] : load_installed_skills(cell->installed_path())) out.insert(slug);
    return out;
  }
  // A running total for the whole test; compare it before and after a call rather than with a
  // fixed number.
  std::size_t hub_downloads() const { return hub.count("/api/v1/download"); }
};

TEST_F(CloudCommands, PurchaseBranches) {
  // Each slug that a case may install is available here. "other" is left out on purpose, so
  // choosing it over the cloud's slug would fail.
  for (const char* slug : {"pdf-reader", "direct-one", "listing-slug", "only-skill"}) add_hub_skill(slug);
  cloud_server.add_listing({{"listing_id", "L-free"}, {"skill_id", "pdf-reader"}, {"skill_name", "PDF"}});
  // The cloud knows this listing but has no slug for it, which is not the same as L-none below, a
  // listing it does not know.
  cloud_server.add_listing({{"listing_id", "L-empty"}, {"skill_id", ""}, {"skill_name", "Nothing"}});
  sign_in("tok", {{"display_name", "Ada"}});

  struct Case {
    const char* what;
    json args;
    std::size_t cloud_asks;     // "/marketplace/install" requests
    std::string installs;       // the slug that lands, "" for none
    std::string error;          // the error text, "" for success
  };
  // The cloud is asked when the price is given as 0 and there is a listing id; a missing price
  // does not count as free. The slug is the first one available from the cloud's answer, then
  // skill_id, then listing_id. L-empty gets as far as the last of these and is then refused for
  // its capital L.
  const std::vector<Case> cases = {
      {"free listing: the cloud's slug wins over skill_id",
       {{"price_cents", 0}, {"listing_id", "L-free"}, {"skill_id", "other"}, {"payment_method", "card"}},
       1, "pdf-reader", ""},
      {"free listing the cloud does not know: skill_id",
       {{"price_cents", 0}, {"listing_id", "L-none"}, {"skill_id", "direct-one"}}, 1, "direct-one", ""},
      {"free listing answering an empty slug, no skill_id: the listing id",
       {{"price_cents", 0}, {"listing_id", "L-empty"}}, 1, "", "Invalid skill slug 'L-empty': only lowercase alphanumeric, hyphens, and underscores allowed."},
      {"priced listing: no cloud request, the listing id as slug",
       {{"price_cents", 500}, {"listing_id", "listing-slug"}, {"license_tier", "team"}}, 0, "listing-slug", ""},
      {"no price: no cloud request", {{"skill_id", "only-skill"}, {"listing_id", "L-free"}}, 0, "only-skill", ""},
      {"free with skill_id only: no cloud request", {{"price_cents", 0}, {"skill_id", "only-skill"}}, 0, "only-skill", ""},
      {"neither id", {{"price_cents", 0}}, 0, "", "Missing skill_id or listing_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with nothing installed, so a slug from the case before cannot satisfy the
    // check.
    std::filesystem::remove(cell->installed_path());
    // The fake keeps its requests across cases, so the difference from this count is what one case
    // sent.
    auto asks = cloud_requests("POST", "/marketplace/install").size();
    auto r = call("marketplace_purchase", c.args);
    EXPECT_EQ(r.ok, c.error.empty()) << r.value;
    if (!c.error.empty()) {
      EXPECT_EQ(r.value, c.error);
    }
    EXPECT_EQ(cloud_requests("POST", "/marketplace/install").size() - asks, c.cloud_asks);
    EXPECT_EQ(installed(), c.installs.empty() ? std::set<std::string>{} : std::set<std::string>{c.installs});
  }
  // The first request belongs to the first case. Its arguments also held a price, a skill id and a
  // payment method, yet the body carries the listing id alone.
  auto sent = cloud_requests("POST", "/marketplace/install").front();
  EXPECT_EQ(sent.json(), (json{{"listing_id", "L-free"}}));
  EXPECT_EQ(sent.header("authorization"), "Bearer tok");

  // The cloud unreachable: the transport's error, nothing asked of the hub.
  std::filesystem::remove(cell->installed_path());
  // Unlike a listing the cloud does not know, a lost connection does not fall back to skill_id,
  // even though pdf-reader could be installed from the hub.
  cloud_server.script("POST", "/marketplace/install", test::Reply::dropped());
  auto downloads = hub_downloads();
  auto down = call("marketplace_purchase", {{"price_cents", 0}, {"listing_id", "L-free"}, {"skill_id", "pdf-reader"}});
  EXPECT_FALSE(down.ok);
  EXPECT_FALSE(down.value.get<std::string>().empty());
  EXPECT_EQ(hub_downloads(), downloads);
  EXPECT_TRUE(installed().empty());
  // A price that is not an unsigned 32-bit number never reaches the body.
  EXPECT_FALSE(call("marketplace_purchase", {{"price_cents", -1}, {"skill_id", "pdf-reader"}}).ok);
  EXPECT_TRUE(installed().empty());
}

TEST_F(CloudCommands, SignedOutFreeListingFallsBackToTheDirectInstall) {
  add_hub_skill("direct-one");
  cloud_server.add_listing({{"listing_id", "L-free"}, {"skill_id", "pdf-reader"}});
  // pdf-reader is not on the hub here, so success depends on skill_id being used after the cloud
  // gives no slug.
  auto r = call("marketplace_purchase", {{"price_cents", 0}, {"listing_id", "L-free"}, {"skill_id", "direct-one"}});
  ASSERT_TRUE(r.ok) << r.value;
  // With no token the header is still sent, holding the scheme alone.
  EXPECT_EQ(cloud_server.last().header("authorization"), "Bearer");
  EXPECT_EQ(installed(), std::set<std::string>{"direct-one"});
}

TEST_F(CloudCommands, RefundAnswersWhateverTheServiceSays) {
  // Signed out: the refusal is the answer.
  auto refused = call("request_refund", {{"purchase_id", "ch_a/b"}});
  ASSERT_TRUE(refused.ok) << refused.value;
  EXPECT_EQ(refused.value, (json{{"detail", "Not authenticated"}}));
  sign_in("tok", json::object());
  auto ok = call("request_refund", {{"purchase_id", "ch_a/b"}});
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, (json{{"purchase_id", "ch_a/b"}, {"status", "refund_requested"}}));
  auto sent = cloud_requests("POST", "/marketplace/refund");
  // The signed-out attempt was sent too, so the signed-in one is at index 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json(), (json{{"purchase_id", "ch_a/b"}}));
  EXPECT_EQ(sent[1].header("authorization"), "Bearer tok");
  // A reply that is not JSON is an error, whereas the JSON refusal above was passed on as a
  // successful answer.
  cloud_server.script("POST", "/marketplace/refund", test::Reply::text(502, "Bad gateway"));
  EXPECT_FALSE(call("request_refund", {{"purchase_id", "x"}}).ok);
  EXPECT_FALSE(call("request_refund", json::object()).ok);
  // Refused, accepted and 502 make three; the call without a purchase id failed before anything
  // was sent.
  EXPECT_EQ(cloud_requests("POST", "/marketplace/refund").size(), 3u);
}

TEST_F(CloudCommands, SubmissionBuildsTheListingAndNamesTheRefusal) {
  // The blank check knows Unicode spaces: the third name is made of a space, a tab, a no-break
  // space and an ideographic space.
  for (json blank : {json(nullptr), json(""), json(" \t\u00a0\u3000")}) {
    EXPECT_EQ(call("submit_skill", {{"name", blank}, {"description", "d"}}).value, "Skill name is required") << blank;
  }
  EXPECT_TRUE(cloud_server.requests().empty());

  // Signed out: the service's own refusal text.
  EXPECT_EQ(call("submit_skill", {{"name", "x"}}), test::refused("Not authenticated"));
  EXPECT_EQ(cloud_server.last().header("authorization"), "Bearer");

  sign_in("tok", {{"display_name", "Ada"}});
  // Has to exist before the calls whose log lines are checked at the end of the test.
  test::LogCapture logs("kelo_lib::commands::marketplace");
  // Trimming serves the blank check alone; the name goes into the body and the log with its outer
  // spaces.
  auto only_name = call("submit_skill", {{"name", " Tool "}});
  ASSERT_TRUE(only_name.ok) << only_name.value;
  EXPECT_EQ(only_name.value, (json{{"listing_id", "lst_1"}, {"status", "pending_review"}}));
  EXPECT_EQ(cloud_server.last().header("authorization"), "Bearer tok");
  // Each field left out is sent with a default instead of being dropped, and skill_json becomes an
  // explicit null.
  EXPECT_EQ(cloud_server.submissions().back(),
            (json{{"category", "general"}, {"description", ""}, {"icon", "package"}, {"icon_image_url", ""},
                  {"name", " Tool "}, {"price_cents", 0}, {"skill_id", ""}, {"skill_json", nullptr},
                  {"source_code", ""}, {"tags", json::array()}, {"version", "1.0.0"}}));
  EXPECT_TRUE(logs.contains("info [Marketplace] submit_skill: name= Tool "));
  EXPECT_TRUE(logs.contains("info [Marketplace] submit_skill success"));

  // The empty category must arrive as it is, since "general" stands in for a missing one only. The
  // argument icon_image is sent under the name icon_image_url.
  json full{{"name", "Tool"},         {"description", "does"}, {"skill_id", "tool"}, {"category", ""},
            {"icon", "wrench"},       {"icon_image", "https://x/i.png"}, {"version", "2.0.0"},
            {"price_cents", 250},     {"tags", {"b", "a"}},    {"source_code", "print(1)"},
            {"skill_json", {{"k", 1}}}};
  ASSERT_TRUE(call("submit_skill", full).ok);
  EXPECT_EQ(cloud_server.submissions().back(),
            (json{{"category", ""}, {"description", "does"}, {"icon", "wrench"}, {"icon_image_url", "https://x/i.png"},
                  {"name", "Tool"}, {"price_cents", 250}, {"skill_id", "tool"}, {"skill_json", {{"k", 1}}},
                  {"source_code", "print(1)"}, {"tags", {"b", "a"}}, {"version", "2.0.0"}}));
  // Values of the wrong type are refused, not converted: a single text is no tag list, and a price
  // must be a whole number of cents.
  EXPECT_FALSE(call("submit_skill", {{"name", "Tool"}, {"tags", "a"}}).ok);
  EXPECT_FALSE(call("submit_skill", {{"name", "Tool"}, {"price_cents", 1.5}}).ok);

  // What a refusal or an odd success turns into.
  struct Case {
    test::Reply reply;
    bool ok;
    json value;  // null: any error text
  };
  // The client logs under its own target, so one refusal leaves two lines: one from the command
  // and one with the HTTP status.
  test::LogCapture client_logs("kelo_lib::cloud::client");
  const json detail_list{{"detail", {{{"loc", "name"}}}}};
  // A text "detail" would be the message, as in the signed-out case. Without a "detail", a text
  // "error" is used. Otherwise the whole body is the message: {"detail":5,"error":"hidden"} comes
  // back complete, because a "detail" that is not text still keeps "error" from being used. On
  // success the body passes through unchanged, but an empty one is an error even with status 200.
  const std::vector<Case> cases = {
      {test::Reply::json(422, detail_list), false, detail_list.dump()},
      {test::Reply::json(400, {{"error", "Name taken"}}), false, "Name taken"},
      {test::Reply::json(400, {{"detail", 5}, {"error", "hidden"}}), false, R"({"detail":5,"error":"hidden"})"},
      {test::Reply::json(500, {{"error", 5}}), false, R"({"error":5})"},
      {test::Reply::json(409, json::array({1})), false, "[1]"},
      {test::Reply::json(201, {{"id", 9}}), true, {{"id", 9}}},
      {test::Reply::text(200, ""), false, nullptr},
  };
  for (const auto& c : cases) {
    // Scripted anew for each case, just before the call that is to receive it.
    cloud_server.script("POST", "/developer/submit", c.reply);
    auto r = call("submit_skill", {{"name", "Tool"}});
    EXPECT_EQ(r.ok, c.ok) << c.reply.body << " -> " << r.value;
    if (c.value.is_null()) {
      EXPECT_FALSE(r.value.get<std::string>().empty());
    } else {
      EXPECT_EQ(r.value, c.value) << c.reply.body;
    }
  }
  EXPECT_TRUE(logs.contains("error [Marketplace] submit_skill error: Name taken"));
  EXPECT_TRUE(client_logs.contains("error [Cloud] submit_skill HTTP 400 Bad Request: Name taken"));
}

TEST_F(CloudCommands, BountyDetailFindsTheFirstTextIdOnly) {
  // A numeric id is never matched by text, so asking for "7" below finds nothing. The two b7
  // records differ in n, which shows that the first one is taken.
  cloud_server.add_bounty({{"bounty_id", 7}, {"n", 0}});
  cloud_server.add_bounty({{"bounty_id", "b7"}, {"n", 1}});
  cloud_server.add_bounty({{"bounty_id", "b7"}, {"n", 2}});
  // A missing or empty id is answered with null straight away, without asking the service.
  EXPECT_EQ(call("bounty_detail"), test::answered({{"bounty", nullptr}}));
  EXPECT_EQ(call("bounty_detail", {{"bounty_id", ""}}), test::answered({{"bounty", nullptr}}));
  EXPECT_TRUE(cloud_server.requests().empty());
  EXPECT_EQ(call("bounty_detail", {{"bounty_id", "b7"}}).value, (json{{"bounty", {{"bounty_id", "b7"}, {"n", 1}}}}));
  // The id is not in the request: the whole board is fetched and searched on this side.
  EXPECT_EQ(cloud_server.last().target, "/bounties");
  // The board is read with no authorization header at all, unlike the signed-out calls that send a
  // bare "Bearer".
  EXPECT_FALSE(cloud_server.last().header("authorization"));
  EXPECT_EQ(call("bounty_detail", {{"bounty_id", "7"}}).value, (json{{"bounty", nullptr}}));
  // A 503 with a JSON body looks the same to the caller as an unknown bounty, while the 200 below
  // that is not JSON is an error.
  cloud_server.script("GET", "/bounties", test::Reply::json(503, {{"detail", "down"}}));
  EXPECT_EQ(call("bounty_detail", {{"bounty_id", "b7"}}), test::answered({{"bounty", nullptr}}));
  cloud_server.script("GET", "/bounties", test::Reply::text(200, "nope"));
  EXPECT_FALSE(call("bounty_detail", {{"bounty_id", "b7"}}).ok);
}

TEST_F(CloudCommands, BountyCreateChecksThenFunds) {
  struct Refusal {
    json args;
    std::string error;
  };
  // The title is checked first: three blanks with a reward of 50 break both rules, and the title
  // is reported. A missing reward counts as below the minimum of 100 cents.
  for (const auto& c : std::vector<Refusal>{{{{"title", "Fix"}, {"reward_cents", 99}}, "Minimum bounty is $1.00"},
                                            {{{"title", "Fix"}}, "Minimum bounty is $1.00"},
                                            {{{"title", "   "}, {"reward_cents", 50}}, "Title is required"},
                                            {{{"reward_cents", 500}}, "Title is required"}}) {
    EXPECT_EQ(call("bounty_create", c.args), test::refused(c.error)) << c.args;
  }
  EXPECT_TRUE(cloud_server.requests().empty());

  // Signed out: the service's refusal is the answer.
  EXPECT_EQ(call("bounty_create", {{"title", "Fix"}, {"reward_cents", 100}}),
            test::answered({{"detail", "Not authenticated"}}));
  sign_in("tok", json::object());
  auto made = call("bounty_create", {{"title", "  Fix it"}, {"reward_cents", 100}});
  ASSERT_TRUE(made.ok) << made.value;
  // The title keeps its leading spaces. A missing description is sent as empty text, but a missing
  // expires_days is left out of the body.
  EXPECT_EQ(cloud_server.last().json(), (json{{"description", ""}, {"reward_cents", 100}, {"title", "  Fix it"}}));
  EXPECT_EQ(cloud_server.last().header("authorization"), "Bearer tok");
  EXPECT_EQ(made.value["bounty_id"], "b_1");
  // An expiry of 0 is a value of its own and is sent, so it must not be treated as missing.
  ASSERT_TRUE(call("bounty_create", {{"title", "T"}, {"description", "d"}, {"reward_cents", 100}, {"expires_days", 0}}).ok);
  EXPECT_EQ(cloud_server.last().json(),
            (json{{"description", "d"}, {"expires_days", 0}, {"reward_cents", 100}, {"title", "T"}}));
  EXPECT_FALSE(call("bounty_create", {{"title", "T"}, {"reward_cents", -100}}).ok);
}

TEST_F(CloudCommands, BountyAcceptBidAndBids) {
  // A bid id does not make up for a missing bounty id, and an empty bounty id counts as missing.
  EXPECT_EQ(call("bounty_accept", {{"bid_id", "x"}}), test::refused("bounty_id is required"));
  EXPECT_EQ(call("bounty_accept", {{"bounty_id", ""}}), test::refused("bounty_id is required"));
  EXPECT_TRUE(cloud_server.requests().empty());
  sign_in("tok", json::object());
  cloud_server.add_bounty({{"bounty_id", "b/1"}, {"status", "open"}});
  // The slash in the id has to be escaped as %2F, or the path would gain a segment. The bid id is
  // accepted but goes nowhere: the body is empty.
  auto ok = call("bounty_accept", {{"bounty_id", "b/1"}, {"bid_id", "ignored"}});
  EXPECT_EQ(ok, test::answered({{"bounty_id", "b/1"}, {"status", "approved"}}));
  EXPECT_EQ(cloud_server.last().target, "/bounty/b%2F1/approve");
  EXPECT_EQ(cloud_server.last().body, "");
  // An id the service does not know gives its refusal as a normal answer, while a missing id is an
  // error raised before any request.
  EXPECT_EQ(call("bounty_accept", {{"bounty_id", "zz"}}), test::answered({{"detail", "Bounty not found"}}));

  // Bidding is refused with the same pointer to bounty_claim whether or not arguments are given.
  EXPECT_EQ(call("bounty_bid", {{"bounty_id", "b/1"}, {"amount_cents", 5}}),
            test::refused("Use bounty_claim to take on a bounty"));
  EXPECT_EQ(call("bounty_bid"), test::refused("Use bounty_claim to take on a bounty"));
  // The list of bids is empty both without an id and for a bounty that exists.
  EXPECT_EQ(call("bounty_bids"), test::answered({{"bids", json::array()}}));
  EXPECT_EQ(call("bounty_bids", {{"bounty_id", "b/1"}}), test::answered({{"bids", json::array()}}));
}

}  // namespace
}  // namespace kelo::skills
