#pragma once
// The marketplace's shared handles: the skill hub client, the cloud
// marketplace, the folders skills go to and the one lock that serialises
// every load-change-save of the skill files.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kelo {
class EventSink;
}
namespace kelo::clawhub {
class HubClient;
}

namespace kelo::skills {

// The cloud marketplace's side of search and reviews.
class CloudMarketplace {
 public:
  virtual ~CloudMarketplace() = default;
  // The cloud's search reply body as JSON (its "skills" array holds the
  // listings), or the error text of the request.
  virtual Task<Result<nlohmann::json>> search_listings(std::string query, std::string category) = 0;
  // The cloud's reviews reply body as JSON (its "reviews" array), or the
  // error text of the request.
  virtual Task<Result<nlohmann::json>> listing_reviews(std::string key) = 0;
  // The name a review is filed under: the signed-in account's display name,
  // else "You".
  virtual Task<std::string> reviewer_name() = 0;
  // Sends one review in the background; failures are only logged.
  virtual void post_review(std::string key, std::uint32_t rating, std::string comment) = 0;
};

// Answers with no listings and no reviews: the marketplace as it is without
// a cloud account.
class NoCloudMarketplace final : public CloudMarketplace {
 public:
  Task<Result<nlohmann::json>> search_listings(std::string, std::string) override { co_return nlohmann::json::object(); }
  Task<Result<nlohmann::json>> listing_reviews(std::string) override { co_return nlohmann::json::object(); }
  Task<std::string> reviewer_name() override { co_return std::string("You"); }
  void post_review(std::string, std::uint32_t, std::string) override {}
};

struct MarketplaceCell {
  std::shared_ptr<clawhub::HubClient> hub;
  std::shared_ptr<CloudMarketplace> cloud;
  std::shared_ptr<EventSink> app;
  std::shared_ptr<Clock> clock;
  asio::thread_pool* blocking = nullptr;
  std::filesystem::path app_home;    // installed_skills.json, skill_reviews.json
  std::filesystem::path skills_dir;  // the gateway's skills folder
  std::filesystem::path temp_dir;    // downloads go to <temp_dir>/kelo_clawhub
  // Held across each load-change-save of installed_skills.json and
  // skill_reviews.json and around the folder work of an install.
  AsyncMutex files;

  std::filesystem::path installed_path() const { return app_home / "installed_skills.json"; }
  std::filesystem::path reviews_path() const { return app_home / "skill_reviews.json"; }
};

}  // namespace kelo::skills
