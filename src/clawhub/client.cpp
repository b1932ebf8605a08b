/*
 * Sends the hub's requests and keeps reply bodies in a cache shared by detail, browse and search
 * calls. Those calls look up a key, parse the cached body if there is one, and otherwise send a
 * request, store the body and parse it. What is cached is the raw text, so a hit is parsed again
 * each time. Downloads go straight to the transport. Requests that got no answer are reported with
 * fixed prefixes, and hub_unreachable recognises them by these alone, so the texts and that check
 * must change together.
 */
#include "clawhub/client.hpp"

#include "clawhub/catalog.hpp"
#include "core/http_client.hpp"
#include "core/url.hpp"

#include <fmt/format.h>

namespace kelo::clawhub {

namespace client_detail {

constexpr auto kFresh = std::chrono::seconds(60);
constexpr std::size_t kSweepAbove = 100;

// The age is cut to whole seconds before comparing: 59.9 s counts as 59 and is fresh, 60.0 s is
// stale.
bool fresh(Clock::Steady::time_point stored, Clock::Steady::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - stored) < kFresh;
}

// What a request that got no answer reports, before the transport's reason:
// one per request kind, which hub_unreachable knows.
constexpr std::string_view kSearchUnanswered = "ClawHub search failed: ";
constexpr std::string_view kBrowseUnanswered = "ClawHub browse failed: ";
constexpr std::string_view kDetailUnanswered = "ClawHub get_skill failed: ";
constexpr std::string_view kDownloadUnanswered = "ClawHub download failed: ";
// A new request kind needs its prefix here, or hub_unreachable will not recognise its failures. No
// status or parse text may start with one of these.
constexpr std::string_view kUnanswered[] = {kSearchUnanswered, kBrowseUnanswered, kDetailUnanswered, kDownloadUnanswered};

// The error texts of one request kind.
struct Texts {
  std::string_view unanswered;
  // Both formats are filled at run time with exactly one argument, so each must keep a single {}.
  const char* status;
  const char* parse;
};

constexpr Texts kSearch{kSearchUnanswered, "ClawHub search returned HTTP {}", "Parse search response: {}"};
constexpr Texts kBrowse{kBrowseUnanswered, "ClawHub browse returned HTTP {}", "Parse browse response: {}"};

// A reply body through the cache: a fresh body that parses is used, else the
// hub is asked and its body stored before it is parsed.
template <class T>
Task<Result<T>> cached_get(http::HttpClient& transport, HubCache& cache, std::string key, std::string url,
                           Result<T> (*parse)(std::string_view), const Texts& texts) {
  // A cached body that does not parse is no error: control falls through to a new request, whose
  // body replaces it. The strings are taken by value, so they live on in the coroutine across the
  // wait; the transport, cache and texts are references and must outlive it.
  if (auto hit = cache.get(key)) {
    if (auto parsed = parse(*hit)) co_return parsed;
  }
  http::Request req;
  req.url = std::move(url);
  auto resp = co_await transport.send(std::move(req));
  if (!resp) co_return Error{std::string(texts.unanswered) + resp.error()};
  if (!resp->success()) co_return Error{fmt::format(fmt::runtime(texts.status), http::status_line(resp->status))};
  cache.put(key, resp->body);
  auto parsed = parse(resp->body);
  if (!parsed) co_return Error{fmt::format(fmt::runtime(texts.parse), parsed.error())};
  co_return parsed;
}

}  // namespace client_detail

bool hub_unreachable(std::string_view error) {
  for (auto prefix : client_detail::kUnanswered) {
    if (error.starts_with(prefix)) return true;
  }
  return false;
}

HubCache::HubCache(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

std::optional<std::string> HubCache::get(const std::string& key) const {
  // The clock is read before the lock is taken, which keeps the locked part to the lookup itself.
  auto now = clock_->steady_now();
  std::lock_guard lock(m_);
  auto it = entries_.find(key);
  // A stale entry is reported as missing but left in the map, since this method is const. It goes
  // when put sweeps or overwrites its key.
  if (it == entries_.end() || !client_detail::fresh(it->second.second, now)) return std::nullopt;
  return it->second.first;
}

void HubCache::put(const std::string& key, std::string body) {
  auto now = clock_->steady_now();
  std::lock_guard lock(m_);
  // The sweep runs once 101 entries are held and drops only stale ones. It is no hard limit: with
  // 150 fresh entries nothing is removed and the map grows to 151.
  if (entries_.size() > client_detail::kSweepAbove) {
    std::erase_if(entries_, [&](const auto& e) { return !client_detail::fresh(e.second.second, now); });
  }
  entries_.insert_or_assign(key, std::make_pair(std::move(body), now));
}

std::size_t HubCache::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

HubClient::HubClient(std::shared_ptr<http::HttpClient> transport, std::string base_url, std::shared_ptr<Clock> clock)
    : transport_(std::move(transport)), base_url_(std::move(base_url)), cache_(std::move(clock)) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

Task<Result<models::HubSkill>> HubClient::get_hub_skill(std::string slug) {
  std::string key = "skill:" + slug;
  if (auto hit = cache_.get(key)) {
    if (auto parsed = models::read_skill_detail(*hit)) co_return hub_skill_from_detail(*parsed);
  }
  http::Request req;
  req.url = base_url_ + "/api/v1/skills/" + url::encode_path_segment(slug);
  auto resp = co_await transport_->send(std::move(req));
  if (!resp) co_return Error{std::string(client_detail::kDetailUnanswered) + resp.error()};
  if (!resp->success()) {
    // This text carries none of the unanswered prefixes, so a refusal with any status is not taken
    // for an unreachable hub.
    co_return Error{fmt::format("Skill '{}' not found (HTTP {})", slug, http::status_line(resp->status))};
  }
  cache_.put(key, resp->body);
  auto parsed = models::read_skill_detail(resp->body);
  if (!parsed) co_return Error{"Parse skill detail: " + parsed.error()};
  co_return hub_skill_from_detail(*parsed);
}

Task<Result<models::BrowseResponse>> HubClient::browse(std::string sort, std::string category, unsigned limit,
                                                       std::string cursor) {
  // Every argument that shapes the reply is part of the key, so two different pages do not share a
  // body. Empty ones keep their place: category "x" with limit 20 alone gives "browse::x:20:".
  std::string key = fmt::format("browse:{}:{}:{}:{}", sort, category, limit, cursor);
  std::string url = fmt::format("{}/api/v1/skills?limit={}", base_url_, limit);
  // Empty filters are left out of the address altogether. Given ones are form-encoded, so that
  // characters such as & cannot split the query.
  if (!sort.empty()) url += "&sort=" + http::form_encode(sort);
  if (!category.empty()) url += "&category=" + http::form_encode(category);
  if (!cursor.empty()) url += "&cursor=" + http::form_encode(cursor);
  co_return co_await client_detail::cached_get<models::BrowseResponse>(*transport_, cache_, std::move(key), std::move(url),
                                                                      models::read_browse_response, client_detail::kBrowse);
}

Task<Result<models::SearchApiResponse>> HubClient::search(std::string query, unsigned limit) {
  std::string key = fmt::format("search:{}:{}", query, limit);
  std::string url = fmt::format("{}/api/v1/search?q={}&limit={}", base_url_, http::form_encode(query), limit);
  co_return co_await client_detail::cached_get<models::SearchApiResponse>(
      *transport_, cache_, std::move(key), std::move(url), models::read_search_response, client_detail::kSearch);
}

Task<Result<std::string>> HubClient::download(std::string slug, std::uint64_t max_bytes) {
  http::Request req;
  req.url = base_url_ + "/api/v1/download?slug=" + http::form_encode(slug) + "&tag=latest";
  req.max_body = static_cast<std::size_t>(max_bytes);
  auto resp = co_await transport_->send(std::move(req));
  if (!resp) {
    // Tested before the general failure because the hub did answer here; with the download prefix
    // the error would read as an unreachable hub.
    if (resp.error() == http::kBodyTooLarge) {
      // Whole mebibytes, rounded down: a limit of 52,428,800 bytes prints as 50MB.
      co_return Error{fmt::format("Download failed for '{}': package larger than {}MB", slug, max_bytes / 1'048'576)};
    }
    co_return Error{std::string(client_detail::kDownloadUnanswered) + resp.error()};
  }
  if (!resp->success()) {
    co_return Error{fmt::format("Download failed for '{}' (HTTP {})", slug, http::status_line(resp->status))};
  }
  co_return std::move(resp->body);
}

}  // namespace kelo::clawhub
