#pragma once
// The skill hub client: browse, search, skill detail and package download
// from the hub's base address, with a 60-second cache of reply bodies. The
// cache's lock is held for one lookup or one insertion, never across a
// request.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "models/skill_hub.hpp"
#include "models/skills.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelo::http {
class HttpClient;
}

namespace kelo::clawhub {

inline constexpr std::string_view kDefaultHubBaseUrl = "https://clawhub.ai";

// Whether a hub call's error says no answer came at all (no connection, a
// name that does not resolve, a time-out): the store is out of reach, as
// opposed to one that answered with a refusal or a body that does not read.
bool hub_unreachable(std::string_view error);

class HubCache {
 public:
  explicit HubCache(std::shared_ptr<Clock> clock);
  // A copy of the body while fewer than 60 whole seconds old.
  std::optional<std::string> get(const std::string& key) const;
  // Past 100 entries, the stale ones go first.
  void put(const std::string& key, std::string body);
  std::size_t size() const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex m_;
  std::unordered_map<std::string, std::pair<std::string, Clock::Steady::time_point>> entries_;
};

class HubClient {
 public:
  // `base_url` without a trailing slash.
  HubClient(std::shared_ptr<http::HttpClient> transport, std::string base_url, std::shared_ptr<Clock> clock);

  HubCache& cache() { return cache_; }
  const std::string& base_url() const { return base_url_; }
  http::HttpClient& transport() { return *transport_; }

  // The detail of one skill, through the cache ("skill:{slug}").
  Task<Result<models::HubSkill>> get_hub_skill(std::string slug);
  // One browse page, through the cache ("browse:{sort}:{category}:{limit}:{cursor}").
  Task<Result<models::BrowseResponse>> browse(std::string sort, std::string category, unsigned limit,
                                              std::string cursor);
  // Through the cache ("search:{query}:{limit}").
  Task<Result<models::SearchApiResponse>> search(std::string query, unsigned limit);
  // The package bytes, never cached, at most `max_bytes`.
  Task<Result<std::string>> download(std::string slug, std::uint64_t max_bytes);

 private:
  std::shared_ptr<http::HttpClient> transport_;
  std::string base_url_;
  HubCache cache_;
};

}  // namespace kelo::clawhub
