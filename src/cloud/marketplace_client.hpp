#pragma once
// The cloud marketplace's requests: listing search, a listing's reviews, a
// free listing's install, and a developer's listing submission. Callers
// hold the session lock for the call; every reply body is read as JSON
// whatever its status.
#include "cloud/cloud_client.hpp"

#include <cstdint>
#include <string>

namespace kelo::cloud {

// GET "/marketplace/search?" with `q` and `category` when not empty.
Task<Result<json>> search_marketplace_listings(CloudState& s, std::string query, std::string category);
// GET "/marketplace/listings/{key}/reviews", without authorization.
Task<Result<json>> fetch_cloud_reviews(CloudState& s, std::string key);
// POST "/marketplace/listings/{key}/reviews" {comment, rating}.
Task<Result<json>> post_cloud_review(CloudState& s, std::string key, std::uint32_t rating, std::string comment);
// POST "/marketplace/install" {listing_id}.
Task<Result<json>> install_cloud_listing(CloudState& s, std::string listing_id);
// POST "/developer/submit" with the listing; a refusal becomes the error
// text: its `detail`, else its `error`, else the whole reply.
Task<Result<json>> submit_skill_listing(CloudState& s, json listing);

}  // namespace kelo::cloud
