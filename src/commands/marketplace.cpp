// The marketplace commands: search, listing detail, install and uninstall,
// the installed and purchased lists, reviews, purchases and refunds, skill
// submission and the bounty board.
#include "cloud/marketplace_client.hpp"
#include "commands/registry.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "clawhub/marketplace_lists.hpp"
#include "skills/install.hpp"
#include "skills/marketplace_ops.hpp"
#include "skills/skill_files.hpp"

namespace kelo::commands {

namespace marketplace_commands_detail {

using skills::MarketplaceCell;

// The page number is accepted but not handed on, so requests that differ only in their page run
// the same search.
Task<Result<json>> search(MarketplaceCell& cell, std::optional<std::string> query, std::optional<std::string> category,
                          std::optional<std::string> sort, std::optional<std::uint32_t> /*page*/) {
  co_return co_await skills::search_marketplace(cell, std::move(query), std::move(category), std::move(sort));
}

// Both ids go on as they came, absent ones included; this handler neither picks one nor refuses a
// call without either.
Task<Result<json>> detail(MarketplaceCell& cell, std::optional<std::string> skill_id, std::optional<std::string> listing_id) {
  co_return co_await skills::build_listing_detail(cell, std::move(skill_id), std::move(listing_id));
}

// Serves two command names, and purchase ends in the same install_hub_skill call, so a change to
// that function affects all three commands.
Task<Result<json>> install(MarketplaceCell& cell, std::string skill_id) {
  co_return co_await skills::install_hub_skill(cell, std::move(skill_id));
}

Task<Result<json>> uninstall(MarketplaceCell& cell, std::string skill_id) {
  co_return co_await skills::uninstall_skill(cell, std::move(skill_id));
}

Task<Result<json>> installed(MarketplaceCell& cell) {
  // The file is read on the blocking pool to keep the executor free. The lambda may hold `cell` by
  // reference because this coroutine waits for it to finish.
  auto map = co_await run_blocking(*cell.blocking, [&] { return skills::load_installed_skills(cell.installed_path()); });
  co_return json{{"plugins", models::installed_skills_json(map)}};
}

// Purchases are derived from the same installed-skills file as the installed list, only shaped by
// purchases_json; no cloud request is made for them.
Task<Result<json>> purchased(MarketplaceCell& cell) {
  auto map = co_await run_blocking(*cell.blocking, [&] { return skills::load_installed_skills(cell.installed_path()); });
  co_return json{{"purchases", models::purchases_json(map)}};
}

// The rating is passed on as given, without a range check at this level, and `review` and
// `comment` stay two separate texts.
Task<Result<json>> submit_review(MarketplaceCell& cell, std::optional<std::string> skill_id,
                                 std::optional<std::string> listing_id, std::optional<std::uint32_t> rating,
                                 std::optional<std::string> review, std::optional<std::string> comment) {
  co_return co_await skills::submit_review(cell, std::move(skill_id), std::move(listing_id), rating, std::move(review),
                                           std::move(comment));
}

Task<Result<json>> reviews(MarketplaceCell& cell, std::optional<std::string> skill_id, std::optional<std::string> listing_id) {
  // A present skill_id wins even when it is empty: skill_id "" with listing_id "L1" gives the key
  // "", and "L1" is used only when skill_id is absent. With neither, the key is empty too.
  std::string key = skill_id ? *skill_id : listing_id.value_or("");
  auto list = co_await skills::fetch_listing_reviews(cell, std::move(key));
  co_return json{{"reviews", std::move(list)}};
}

// ---- the cloud marketplace: one request each under the session lock ----

using cloud::CloudCell;
using cloud::CloudState;

auto log() { return log::get("kelo_lib::commands::marketplace"); }

// One cloud call holding the session lock from before its request is built
// until its reply body has been read.
template <class... A, class... B>
Task<Result<json>> on_session(CloudCell& cell, Task<Result<json>> (*call)(CloudState&, A...), B... args) {
  // The parameter types of `call` and the types of `args` are deduced separately, so an argument
  // need only convert to what the cloud function takes. The arguments are held by value in this
  // frame, and calls on one cell run one after another.
  auto guard = co_await cell.mutex.lock();
  co_return co_await call(cell.state, std::move(args)...);
}

// Gives an empty text for a reply that is not an object, a missing member and a member of another
// type, so {"skill_id": 7} reads as "". Callers cannot tell these cases from a text that is really
// empty and must treat empty as no value.
std::string text_member(const json& reply, const char* name) {
  if (!reply.is_object()) return {};
  auto it = reply.find(name);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Task<Result<json>> purchase(MarketplaceCell& cell, std::optional<std::string> skill_id,
                            std::optional<std::string> listing_id, std::optional<std::string> /*payment_method*/,
                            std::optional<std::string> /*license_tier*/, std::optional<std::uint32_t> price_cents) {
  // A free cloud listing is registered first; the service names the slug.
  if (price_cents && *price_cents == 0 && listing_id) {
    // Reached only for a price of exactly 0 together with a listing id; an absent price does not
    // count as free. The session lock is released once the reply is in, before the install starts.
    auto reply = co_await on_session(*cell.cloud, cloud::install_cloud_listing, *listing_id);
    // A failed registration ends the command, so nothing is installed for a listing the service
    // did not register.
    if (!reply) co_return Error{reply.error()};
    std::string slug = text_member(*reply, "skill_id");
    // Without a usable slug in the reply, control falls through to the ids the caller gave. For
    // listing_id "L1" and a reply of {}, the install uses skill_id if there is one and otherwise
    // "L1".
    if (!slug.empty()) co_return co_await skills::install_hub_skill(cell, std::move(slug));
  }
  // Past this test at least one id is set, which makes the dereference of listing_id in the next
  // statement valid when skill_id is absent.
  if (!skill_id && !listing_id) co_return Error{"Missing skill_id or listing_id"};
  co_return co_await skills::install_hub_skill(cell, skill_id ? *skill_id : *listing_id);
}

// Takes the cloud session directly, since a refund request touches neither the installed file nor
// the marketplace cell.
Task<Result<json>> request_refund(CloudCell& session, std::string purchase_id) {
  co_return co_await on_session(session, cloud::request_purchase_refund, std::move(purchase_id));
}

Task<Result<json>> submit_skill(CloudCell& session, std::optional<std::string> name,
                                std::optional<std::string> description, std::optional<std::string> skill_id,
                                std::optional<std::string> category, std::optional<std::string> icon,
                                std::optional<std::string> icon_image, std::optional<std::string> version,
                                std::optional<std::uint32_t> price_cents, std::optional<std::vector<std::string>> tags,
                                std::optional<std::string> source_code, std::optional<json> skill_json) {
  std::string given = name.value_or("");
  // Trimming serves the test only: a name of blanks is refused, while " Foo " goes to the service
  // with its blanks. The test runs before the session lock is taken.
  if (text::trim(given).empty()) co_return Error{"Skill name is required"};
  log()->info("[Marketplace] submit_skill: name={}", given);
  // Each member is sent whether or not the caller gave it. With only a name, the listing has
  // category "general", icon "package", price 0, version "1.0.0", a null skill_json and an empty
  // tag list. `given` is moved in here, so it must not be read afterwards.
  json listing{{"category", category.value_or("general")},
               {"description", description.value_or("")},
               {"icon", icon.value_or("package")},
               {"icon_image_url", icon_image.value_or("")},
               {"name", std::move(given)},
               {"price_cents", price_cents.value_or(0)},
               {"skill_id", skill_id.value_or("")},
               {"skill_json", skill_json ? std::move(*skill_json) : json(nullptr)},
               {"source_code", source_code.value_or("")},
               {"tags", tags ? json(std::move(*tags)) : json::array()},
               {"version", version.value_or("1.0.0")}};
  auto reply = co_await on_session(session, cloud::submit_skill_listing, std::move(listing));
  if (!reply) {
    log()->error("[Marketplace] submit_skill error: {}", reply.error());
    co_return Error{reply.error()};
  }
  log()->info("[Marketplace] submit_skill success");
  co_return std::move(*reply);
}

// ---- the bounty board ----

Task<Result<json>> bounty_detail(CloudCell& session, std::optional<std::string> bounty_id) {
  // A missing id and an empty one are treated alike: both are answered with a null bounty and no
  // request is sent.
  std::string id = bounty_id.value_or("");
  if (id.empty()) co_return json{{"bounty", nullptr}};
  // The bounty is looked up in the full answer of list_bounties, so each detail view costs one
  // list request under the session lock.
  auto reply = co_await on_session(session, cloud::list_bounties, std::optional<std::string>());
  if (!reply) co_return Error{reply.error()};
  // The id is not empty, so an element without a text `bounty_id` never matches.
  auto list = reply->is_object() ? reply->find("bounties") : reply->end();
  // The object test is repeated ahead of the iterator comparison so that `list` is used only when
  // it came from find. A reply of another shape is not an error; it ends in the null answer below.
  if (reply->is_object() && list != reply->end() && list->is_array()) {
    for (const auto& b : *list) {
      // The first match is returned just as the service sent it, with all its members.
      if (text_member(b, "bounty_id") == id) co_return json{{"bounty", b}};
    }
  }
  // An unknown bounty is a successful answer holding null, while a failed request is an error;
  // callers can tell the two apart.
  co_return json{{"bounty", nullptr}};
}

Task<Result<json>> bounty_create(CloudCell& session, std::optional<std::string> title,
                                 std::optional<std::string> description, std::optional<std::uint32_t> reward_cents,
                                 std::optional<std::uint32_t> expires_days) {
  std::string t = title.value_or("");
  // An absent reward counts as 0 and so fails the minimum below.
  std::uint32_t reward = reward_cents.value_or(0);
  if (text::trim(t).empty()) co_return Error{"Title is required"};
  // The amount is in cents, so 99 is refused and 100 is the smallest reward accepted.
  if (reward < 100) co_return Error{"Minimum bounty is $1.00"};
  std::optional<std::int64_t> days;
  // Every unsigned 32-bit value fits into the signed 64-bit one, so widening loses nothing. An
  // absent expiry stays unset and does not turn into 0 days.
  if (expires_days) days = *expires_days;
  co_return co_await on_session(session, cloud::fund_bounty, std::move(t), description.value_or(""),
                                static_cast<std::int64_t>(reward), days);
}

Task<Result<json>> bounty_accept(CloudCell& session, std::optional<std::string> bounty_id,
                                 std::optional<std::string> /*bid_id*/) {
  std::string id = bounty_id.value_or("");
  // Only the bounty id is required and sent; the bid id has no part in the approval.
  if (id.empty()) co_return Error{"bounty_id is required"};
  co_return co_await on_session(session, cloud::approve_bounty, std::move(id));
}

// Answers each call with the same error, which names the command to use. It needs no session, so
// it is registered without a "state" entry.
Task<Result<json>> bounty_bid(std::optional<std::string>, std::optional<std::uint32_t>, std::optional<std::string>) {
  co_return Error{"Use bounty_claim to take on a bounty"};
}

// The list is empty for each bounty id, and no request is made.
Task<Result<json>> bounty_bids(std::optional<std::string>) { co_return json{{"bids", json::array()}}; }

}  // namespace marketplace_commands_detail

// "state" stands for the marketplace cell in some entries and for the cloud session in others; the
// handler's parameter type decides which. Parameters that a handler leaves unread still need their
// names here, because names and parameters are matched by position.
void register_marketplace_commands(Dispatcher& d) {
  namespace mcd = marketplace_commands_detail;
  d.add("marketplace_search", {"state", "query", "category", "sort", "page"}, mcd::search);
  d.add("marketplace_listing_detail", {"state", "skill_id", "listing_id"}, mcd::detail);
  d.add("marketplace_install", {"state", "skill_id"}, mcd::install);
  d.add("install_featured_skill", {"state", "skill_id"}, mcd::install);
  d.add("marketplace_uninstall", {"state", "skill_id"}, mcd::uninstall);
  d.add("marketplace_get_installed", {"state"}, mcd::installed);
  d.add("marketplace_purchased", {"state"}, mcd::purchased);
  d.add("marketplace_submit_review", {"state", "skill_id", "listing_id", "rating", "review", "comment"}, mcd::submit_review);
  d.add("marketplace_reviews", {"state", "skill_id", "listing_id"}, mcd::reviews);
  d.add("marketplace_purchase", {"state", "skill_id", "listing_id", "payment_method", "license_tier", "price_cents"},
        mcd::purchase);
  d.add("request_refund", {"state", "purchase_id"}, mcd::request_refund);
  // Many neighbouring parameters are optional texts of the same type, so swapping two names here
  // would still compile and would silently fill the wrong fields of the listing.
  d.add("submit_skill",
        {"state", "name", "description", "skill_id", "category", "icon", "icon_image", "version", "price_cents", "tags",
         "source_code", "skill_json"},
        mcd::submit_skill);
  d.add("bounty_detail", {"state", "bounty_id"}, mcd::bounty_detail);
  d.add("bounty_create", {"state", "title", "description", "reward_cents", "expires_days"}, mcd::bounty_create);
  d.add("bounty_accept", {"state", "bounty_id", "bid_id"}, mcd::bounty_accept);
  d.add("bounty_bid", {"bounty_id", "amount_cents", "message"}, mcd::bounty_bid);
  d.add("bounty_bids", {"bounty_id"}, mcd::bounty_bids);
}

}  // namespace kelo::commands
