#pragma once
// The marketplace's operations behind its commands: search, listing detail
// and reviews.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "skills/marketplace.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelo::skills {

// {"listings", "pages": 1, "total"}: cloud listings first, then the hub's;
// with "offline": true when the hub did not serve and the bundled catalogue
// index, searched and filtered here, stood in for it.
Task<Result<nlohmann::json>> search_marketplace(MarketplaceCell& cell, std::optional<std::string> query,
                                                std::optional<std::string> category, std::optional<std::string> sort);
// {listing, developer, reviews, related_skills}.
Task<Result<nlohmann::json>> build_listing_detail(MarketplaceCell& cell, std::optional<std::string> skill_id,
                                                  std::optional<std::string> listing_id);
// The cloud's reviews of the key, then the local ones it does not return.
Task<std::vector<nlohmann::json>> fetch_listing_reviews(MarketplaceCell& cell, std::string key);
// {"submitted": true}, or the error text.
Task<Result<nlohmann::json>> submit_review(MarketplaceCell& cell, std::optional<std::string> skill_id,
                                           std::optional<std::string> listing_id, std::optional<std::uint32_t> rating,
                                           std::optional<std::string> review, std::optional<std::string> comment);

}  // namespace kelo::skills
