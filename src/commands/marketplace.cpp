// The marketplace commands: search, listing detail, install and uninstall,
// the installed and purchased lists, and reviews.
#include "commands/registry.hpp"
#include "models/marketplace_lists.hpp"
#include "skills/install.hpp"
#include "skills/marketplace_ops.hpp"
#include "skills/skill_files.hpp"

namespace kelo::commands {

namespace marketplace_commands_detail {

using skills::MarketplaceCell;

Task<Result<json>> search(MarketplaceCell& cell, std::optional<std::string> query, std::optional<std::string> category,
                          std::optional<std::string> sort, std::optional<std::uint32_t> /*page*/) {
  co_return co_await skills::search_marketplace(cell, std::move(query), std::move(category), std::move(sort));
}

Task<Result<json>> detail(MarketplaceCell& cell, std::optional<std::string> skill_id, std::optional<std::string> listing_id) {
  co_return co_await skills::build_listing_detail(cell, std::move(skill_id), std::move(listing_id));
}

Task<Result<json>> install(MarketplaceCell& cell, std::string skill_id) {
  co_return co_await skills::install_hub_skill(cell, std::move(skill_id));
}

Task<Result<json>> uninstall(MarketplaceCell& cell, std::string skill_id) {
  co_return co_await skills::uninstall_skill(cell, std::move(skill_id));
}

Task<Result<json>> installed(MarketplaceCell& cell) {
  auto map = co_await run_blocking(*cell.blocking, [&] { return skills::load_installed_skills(cell.installed_path()); });
  co_return json{{"plugins", models::installed_skills_json(map)}};
}

Task<Result<json>> purchased(MarketplaceCell& cell) {
  auto map = co_await run_blocking(*cell.blocking, [&] { return skills::load_installed_skills(cell.installed_path()); });
  co_return json{{"purchases", models::purchases_json(map)}};
}

Task<Result<json>> submit_review(MarketplaceCell& cell, std::optional<std::string> skill_id,
                                 std::optional<std::string> listing_id, std::optional<std::uint32_t> rating,
                                 std::optional<std::string> review, std::optional<std::string> comment) {
  co_return co_await skills::submit_review(cell, std::move(skill_id), std::move(listing_id), rating, std::move(review),
                                           std::move(comment));
}

Task<Result<json>> reviews(MarketplaceCell& cell, std::optional<std::string> skill_id, std::optional<std::string> listing_id) {
  std::string key = skill_id ? *skill_id : listing_id.value_or("");
  auto list = co_await skills::fetch_listing_reviews(cell, std::move(key));
  co_return json{{"reviews", std::move(list)}};
}

}  // namespace marketplace_commands_detail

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
}

}  // namespace kelo::commands
