#pragma once
// The marketplace's shared handles: the skill hub client, the cloud
// session, the folders skills go to and the one lock that serialises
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
namespace kelo::cloud {
struct CloudCell;
}

namespace kelo::skills {

struct MarketplaceCell {
  std::shared_ptr<clawhub::HubClient> hub;
  // The cloud session: marketplace listings, reviews, free listings.
  std::shared_ptr<cloud::CloudCell> cloud;
  std::shared_ptr<EventSink> app;
  std::shared_ptr<Clock> clock;
  asio::thread_pool* blocking = nullptr;
  std::filesystem::path app_home;    // installed_skills.json, skill_reviews.json
  std::filesystem::path skills_dir;  // the gateway's skills folder
  std::filesystem::path temp_dir;    // downloads go to <temp_dir>/kelo_clawhub
  // The starter skills' catalogue Kelo ships (bundled-skills.json): a skill
  // in it installs from its bundled copy when the hub is out of reach. Empty
  // when the shell has no resource folder.
  std::filesystem::path bundled_catalog;
  // Held across each load-change-save of installed_skills.json and
  // skill_reviews.json and around the folder work of an install.
  AsyncMutex files;

  std::filesystem::path installed_path() const { return app_home / "installed_skills.json"; }
  std::filesystem::path reviews_path() const { return app_home / "skill_reviews.json"; }
};

}  // namespace kelo::skills
