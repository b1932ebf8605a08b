/*
 * Answers the marketplace's requests: a search, the detail of one listing, its reviews and the
 * submission of a review. Search results come from the hub, or from the app's catalogue index when
 * the hub fails, and are merged with the cloud's listings. Reviews are kept in a local file and in
 * the cloud; reading joins the two, while submitting saves locally and then sends the cloud's copy
 * in the background. A failed cloud request is logged and does not fail the answer. The cloud
 * session's mutex guards its state and cell.files guards a change of the review file; neither is
 * taken while the other is held.
 */
#include "skills/marketplace_ops.hpp"

#include "clawhub/catalog.hpp"
#include "clawhub/client.hpp"
#include "cloud/marketplace_client.hpp"
#include "core/logging.hpp"
#include "models/ids.hpp"
#include "clawhub/marketplace_lists.hpp"
#include "models/time.hpp"
#include "skills/skill_files.hpp"

#include <algorithm>

namespace kelo::skills {

using nlohmann::json;

namespace marketplace_detail {

// Both the page length of a browse and the limit given to a search.
constexpr unsigned kPageSize = 100;
// Tested after a whole page has been added, so a walk can end above it: with 90 skills a page it
// goes on at 450 and stops at 540.
constexpr std::size_t kBrowseEnough = 500;

auto log() { return log::get("kelo_lib::commands::marketplace"); }

// Dumped as a JSON string, so quotes and line breaks in what the user typed are escaped and the
// log entry stays on one line.
std::string quoted_text(const std::string& s) { return json(s).dump(); }

// Now as RFC 3339 with "+00:00".
std::string now_text(const Clock& clock) {
  // Split into whole seconds and the rest: 1,500,000,000 ns gives 1 s and 500,000,000 ns.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  std::string t = models::format_rfc3339({ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)});
  // Only the final letter is swapped: 10:00:00Z becomes 10:00:00+00:00.
  if (t.ends_with('Z')) t.replace(t.size() - 1, 1, "+00:00");
  return t;
}

// The hub's pages one after the other; a failure after the first page keeps
// what came, a failure of the first is the error.
Task<Result<std::vector<models::HubSkill>>> browse_walk(clawhub::HubClient& hub, const std::string& sort,
                                                       const std::string& category) {
  std::vector<models::HubSkill> collected;
  // Empty for the first page; after that it is the cursor the previous page gave.
  std::string cursor;
  for (;;) {
    auto page = co_await hub.browse(sort, category, kPageSize, cursor);
    if (!page) {
      log()->error("[Marketplace] browse failed: {}", page.error());
      // The test is on skills, not pages: if the earlier pages mapped to no skills at all, the
      // failure is still returned as the error.
      if (!collected.empty()) break;
      co_return Error{page.error()};
    }
    auto skills = models::map_hub_browse_items(page->items);
    log()->info("[Marketplace] browse page returned {} skills", skills.size());
    collected.insert(collected.end(), std::make_move_iterator(skills.begin()), std::make_move_iterator(skills.end()));
    // A page without a next cursor is the last one.
    if (!page->next_cursor || collected.size() >= kBrowseEnough) break;
    cursor = *page->next_cursor;
  }
  co_return collected;
}

// Whether the lower-cased `needle` occurs in `text`, ignoring case.
bool contains_folded(const std::string& text, const std::string& needle) {
  return models::lower_text(text).find(needle) != std::string::npos;
}

// The skills of the bundled catalogue index, for a store that cannot be
// reached: each with its category from the curated catalogue, kept when it
// is of `category` (any when empty) and `query` (none when empty) occurs,
// ignoring case, in its name, slug, summary or a tag.
std::vector<models::HubSkill> offline_catalogue(std::vector<models::HubSkill> index, const std::string& query,
                                                const std::string& category) {
  // Lowered once here, because contains_folded folds only the text and expects the needle in lower
  // case.
  std::string needle = models::lower_text(query);
  std::vector<models::HubSkill> out;
  for (auto& s : index) {
    // Must come before the category test, or an entry without a category of its own would drop out
    // of each filtered search.
    if (s.category.empty()) s.category = clawhub::curated_category_for_slug(s.slug);
    if (!category.empty() && s.category != category) continue;
    bool found = needle.empty() || contains_folded(s.display_name, needle) || contains_folded(s.slug, needle) ||
                 contains_folded(s.summary, needle) ||
                 std::ranges::any_of(s.tags, [&](const std::string& t) { return contains_folded(t, needle); });
    // The index was taken by value, so its entries can be moved out instead of copied.
    if (found) out.push_back(std::move(s));
  }
  return out;
}

// The name a review is filed under: the signed-in account's display name,
// else "You".
std::string reviewer_name(const json& status) {
  // Expects a JSON object, since value() throws on other types. An account without a name, or with
  // an empty one, also gives "You", the name submit_review treats as the same reviewer.
  if (!status.value("authenticated", false)) return "You";
  auto account = status.find("account");
  if (account == status.end() || !account->is_object()) return "You";
  auto name = account->find("display_name");
  if (name == account->end() || !name->is_string() || name->get<std::string>().empty()) return "You";
  return name->get<std::string>();
}

// Sends one review; the reply is not looked at, a failure only logged.
Task<void> post_listing_review(std::shared_ptr<cloud::CloudCell> session, std::string key, std::uint32_t rating,
                               std::string comment) {
  // Runs detached, after the request has been answered: the arguments are held by value, and the
  // shared pointer keeps the session alive until the send is over. The lock is held across the
  // send because the call works on the session's state.
  auto guard = co_await session->mutex.lock();
  auto sent = co_await cloud::post_cloud_review(session->state, key, rating, std::move(comment));
  if (!sent) log()->warn("[Marketplace] cloud submit_review failed (non-fatal): {}", sent.error());
}

// The array under `name` of an object reply, else nothing.
std::vector<json> array_member(const json& reply, const char* name) {
  // A reply of another shape gives an empty list instead of an exception, so callers treat it like
  // a reply without entries.
  if (!reply.is_object()) return {};
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_array()) return {};
  return it->get<std::vector<json>>();
}

}  // namespace marketplace_detail

Task<Result<json>> search_marketplace(MarketplaceCell& cell, std::optional<std::string> query_arg,
                                      std::optional<std::string> category_arg, std::optional<std::string> sort_arg) {
  using namespace marketplace_detail;
  // Absent arguments become defaults: an empty query means browsing, an empty category means any.
  std::string query = query_arg.value_or("");
  std::string category = category_arg.value_or("");
  std::string sort = sort_arg.value_or("popular");
  log()->info("[Marketplace] search called: q={}, cat={}, sort={}", quoted_text(query), quoted_text(category), quoted_text(sort));

  std::vector<models::HubSkill> skills;
  // Keeps the hub's failure instead of returning it at once, as the catalogue index may still give
  // an answer.
  Status hub_answer = ok();
  if (!query.empty()) {
    auto found = co_await cell.hub->search(query, kPageSize);
    if (!found) {
      log()->error("[Marketplace] search failed: {}", found.error());
      hub_answer = Error{found.error()};
    } else {
      skills = models::map_hub_entries(found->results);
      log()->info("[Marketplace] search returned {} skills", skills.size());
    }
  } else {
    auto walked = co_await browse_walk(*cell.hub, sort, category);
    if (!walked) hub_answer = Error{walked.error()};
    else skills = std::move(*walked);
  }
  // A store that does not serve: the search and the category run over the
  // catalogue index the app holds, and the answer says it is offline.
  bool offline = !hub_answer;
  if (offline) {
    log()->info("[Marketplace] Falling back to bundled catalog index.");
    auto index = co_await run_blocking(*cell.blocking, [&] { return clawhub::load_bundled_catalog_index(cell.app_home); });
    // Tested before the filter: with no index at all the hub's error is returned, while an index
    // without a match still gives an empty offline answer.
    if (index.empty()) co_return Error{hub_answer.error()};
    skills = offline_catalogue(std::move(index), query, category);
  }
  log()->info("[Marketplace] total skills to return: {}", skills.size());

  auto installed = co_await run_blocking(*cell.blocking, [&] { return load_installed_skills(cell.installed_path()); });
  auto hub = models::hub_listing_json(skills, models::excluded_hub_slugs(), installed);

  // The local name does not hide the namespace: in cloud::search_marketplace_listings the lookup
  // before :: passes over variables.
  std::vector<json> cloud;
  {
    auto guard = co_await cell.cloud->mutex.lock();
    auto reply = co_await cloud::search_marketplace_listings(cell.cloud->state, query, category);
    // On a failure the cloud list stays empty and the hub's listings go out alone.
    if (!reply) {
      log()->warn("[Marketplace] cloud listings fetch failed: {}", reply.error());
    } else {
      cloud = models::cloud_listing_json(array_member(*reply, "skills"));
    }
  }
  // Built before the merge, because the next line moves the cloud listings away.
  auto names = models::listing_name_set(cloud);
  auto listings = models::merge_listings(std::move(cloud), std::move(hub), names);
  // Read before the listings are moved into the answer. There is one page, so the total is also
  // the number of entries sent.
  auto total = listings.size();
  json answer{{"listings", std::move(listings)}, {"pages", 1}, {"total", total}};
  // The key is present only when the answer is offline; it is never sent as false.
  if (offline) answer["offline"] = true;
  co_return answer;
}

Task<Result<json>> build_listing_detail(MarketplaceCell& cell, std::optional<std::string> skill_id,
                                        std::optional<std::string> listing_id) {
  if (!skill_id && !listing_id) co_return Error{"Missing skill_id or listing_id"};
  // skill_id wins when both are given; listing_id is used as a slug in the same way.
  std::string id = skill_id ? *skill_id : *listing_id;
  auto skill = co_await cell.hub->get_hub_skill(id);
  // There is no fallback to the catalogue index here: a hub failure ends the request with its
  // error.
  if (!skill) co_return Error{skill.error()};
  auto tier = clawhub::curated_tier_for_slug(id);
  std::string label(models::display_label(tier));
  auto installed = co_await run_blocking(*cell.blocking, [&] { return load_installed_skills(cell.installed_path()); });
  auto reviews = co_await fetch_listing_reviews(cell, id);
  // The category falls back to the curated one and the name to the slug when the hub leaves them
  // empty. Price and rating are fixed at 0, and rating_count carries the hub's stars.
  json listing{{"author_name", skill->author},
               {"category", skill->category.empty() ? clawhub::curated_category_for_slug(id) : skill->category},
               {"description", skill->summary},
               {"download_count", skill->downloads},
               {"icon", "package"},
               {"installed", installed.count(id) > 0},
               {"listing_id", skill->slug},
               {"name", skill->display_name.empty() ? skill->slug : skill->display_name},
               {"price_cents", 0},
               {"rating", 0},
               {"rating_count", skill->stars},
               {"tags", skill->tags},
               {"tier", label},
               {"tier_label", label},
               {"version", skill->version}};
  bool vetted = tier == models::SkillTier::Tier1 || tier == models::SkillTier::Tier2;
  json developer{{"bio", ""},
                 {"completed_bounties", 0},
                 {"display_name", skill->author},
                 {"experience", ""},
                 {"github_url", ""},
                 {"portfolio_url", ""},
                 {"skills", json::array()},
                 {"tier", vetted ? "verified" : "community"},
                 {"user_id", skill->author}};
  co_return json{{"developer", std::move(developer)},
                 {"listing", std::move(listing)},
                 {"related_skills", json::array()},
                 {"reviews", std::move(reviews)}};
}

// Has no error to return: when the cloud fails, the local reviews are the answer.
Task<std::vector<json>> fetch_listing_reviews(MarketplaceCell& cell, std::string key) {
  using namespace marketplace_detail;
  auto all = co_await run_blocking(*cell.blocking, [&] { return load_skill_reviews(cell.reviews_path()); });
  std::vector<json> local;
  if (auto it = all.find(key); it != all.end()) local = it->second;
  std::vector<json> remote;
  {
    auto guard = co_await cell.cloud->mutex.lock();
    auto reply = co_await cloud::fetch_cloud_reviews(cell.cloud->state, key);
    if (!reply) {
      log()->warn("[Marketplace] cloud listing_reviews failed (using local): {}", reply.error());
    } else {
      remote = array_member(*reply, "reviews");
    }
  }
  // Covers both a failed fetch and a cloud without reviews; the local list then goes out as it is.
  if (remote.empty()) co_return local;
  // Cloud reviews come first and win over a local copy: cloud ids a and b with local ids b and c
  // give a, b, c, with b as the cloud has it.
  std::set<std::string> ids;
  for (const auto& r : remote) {
    if (auto id = r.find("review_id"); r.is_object() && id != r.end() && id->is_string()) ids.insert(id->get<std::string>());
  }
  for (auto& r : local) {
    auto id = r.is_object() ? r.find("review_id") : r.end();
    // Only a text review_id can match. A local review without one is kept, since it cannot be told
    // to be a copy.
    if (r.is_object() && id != r.end() && id->is_string() && ids.count(id->get<std::string>())) continue;
    remote.push_back(std::move(r));
  }
  co_return remote;
}

Task<Result<json>> submit_review(MarketplaceCell& cell, std::optional<std::string> skill_id,
                                 std::optional<std::string> listing_id, std::optional<std::uint32_t> rating,
                                 std::optional<std::string> review, std::optional<std::string> comment) {
  using namespace marketplace_detail;
  if (!skill_id && !listing_id) co_return Error{"Missing skill_id or listing_id"};
  std::string key = skill_id ? *skill_id : *listing_id;
  if (key.empty()) co_return Error{"skill_id must not be empty"};
  if (!rating) co_return Error{"Missing rating"};
  if (*rating < 1 || *rating > 5) co_return Error{"Rating must be between 1 and 5"};
  // comment wins over review whenever it is given, even if it is empty; with neither, the text is
  // empty.
  std::string text = comment ? *comment : review.value_or("");
  std::string name;
  {
    // The block ends the session lock before cell.files is taken, so the two are not held together
    // and file work does not hold up cloud calls.
    auto session = co_await cell.cloud->mutex.lock();
    name = reviewer_name(cloud::account_status_json(cell.cloud->state));
  }

  auto guard = co_await cell.files.lock();
  auto saved = co_await run_blocking(*cell.blocking, [&]() -> Status {
    // A file that cannot be read is not saved over.
    auto all = load_skill_reviews_for_change(cell.reviews_path());
    if (!all) return Error{all.error()};
    // Creates an empty list for the first review under this key.
    auto& list = (*all)[key];
    json record{{"comment", text}, {"created_at", now_text(*cell.clock)}, {"rating", *rating}, {"user_name", name}};
    // Finds the reviewer's earlier review, so a second one replaces it. "You" matches too: a
    // review filed while signed out is taken over, under the account's name, once the user signs
    // in.
    auto same = std::find_if(list.begin(), list.end(), [&](const json& r) {
      auto u = r.is_object() ? r.find("user_name") : r.end();
      return r.is_object() && u != r.end() && u->is_string() && (u->get<std::string>() == name || u->get<std::string>() == "You");
    });
    if (same != list.end()) {
      auto id = same->find("review_id");
      // The old id is kept, so the changed review can still be matched by id in
      // fetch_listing_reviews; created_at is the time of the change. A record without a text id
      // gets an empty one.
      record["review_id"] = id != same->end() && id->is_string() ? id->get<std::string>() : std::string();
      *same = std::move(record);
    } else {
      record["review_id"] = "rev_" + models::new_uuid_v4();
      list.push_back(std::move(record));
    }
    return save_skill_reviews(cell.reviews_path(), *all);
  });
  guard.unlock();
  // A review that could not be saved locally is not sent to the cloud.
  if (!saved) co_return Error{saved.error()};
  auto ex = co_await asio::this_coro::executor;
  // The answer does not wait for the send: "submitted" means saved locally, and a later cloud
  // failure shows only in the log.
  spawn_detached(ex, post_listing_review(cell.cloud, key, *rating, text));
  co_return json{{"submitted", true}};
}

}  // namespace kelo::skills
