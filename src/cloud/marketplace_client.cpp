/*
 * Builds the marketplace's HTTP requests and hands them to the shared cloud client. Search,
 * reviews and install return whatever cloud_request yields. The submission goes through
 * cloud_exchange instead, so that it sees the status and the body itself and can turn a refusal
 * into the error text. Search and reading reviews are sent without authorization; the other
 * requests leave that default alone.
 */
#include "cloud/marketplace_client.hpp"

#include "core/http_client.hpp"
#include "core/logging.hpp"

namespace kelo::cloud {

namespace marketplace_client_detail {

auto logger() { return log::get("kelo_lib::cloud::client"); }

std::string reviews_path(const std::string& key) { return "/marketplace/listings/" + segment(key) + "/reviews"; }

// The refusal's message: a `detail` member decides whenever it exists.
std::string refusal_message(const json& reply) {
  if (reply.is_object()) {
    // A `detail` that is not a string returns the whole reply and `error` is not consulted:
    // {"detail": [1], "error": "x"} gives the full JSON text, not x.
    if (auto d = reply.find("detail"); d != reply.end()) return d->is_string() ? d->get<std::string>() : reply.dump();
    if (auto e = reply.find("error"); e != reply.end() && e->is_string()) return e->get<std::string>();
  }
  return reply.dump();
}

}  // namespace marketplace_client_detail

Task<Result<json>> search_marketplace_listings(CloudState& s, std::string query, std::string category) {
  std::string path = "/marketplace/search?";
  // Each parameter brings its own trailing "&", so the query "a" with no category gives
  // "/marketplace/search?q=a&".
  if (!query.empty()) path += "q=" + query_value(query) + "&";
  if (!category.empty()) path += "category=" + query_value(category) + "&";
  co_return co_await cloud_request(s, CloudRequest::to("GET", std::move(path)).without_auth());
}

Task<Result<json>> fetch_cloud_reviews(CloudState& s, std::string key) {
  auto req = CloudRequest::to("GET", marketplace_client_detail::reviews_path(key)).without_auth();
  co_return co_await cloud_request(s, std::move(req));
}

Task<Result<json>> post_cloud_review(CloudState& s, std::string key, std::uint32_t rating, std::string comment) {
  auto req = CloudRequest::to("POST", marketplace_client_detail::reviews_path(key))
                 .with_body(json{{"comment", std::move(comment)}, {"rating", rating}});
  co_return co_await cloud_request(s, std::move(req));
}

Task<Result<json>> install_cloud_listing(CloudState& s, std::string listing_id) {
  auto req = CloudRequest::to("POST", "/marketplace/install").with_body(json{{"listing_id", std::move(listing_id)}});
  co_return co_await cloud_request(s, std::move(req));
}

Task<Result<json>> submit_skill_listing(CloudState& s, json listing) {
  auto req = CloudRequest::to("POST", "/developer/submit").with_body(std::move(listing));
  auto reply = co_await cloud_exchange(s, std::move(req));
  // No reply at all passes its own error on; the status is looked at only once there is one.
  if (!reply) co_return Error{reply.error()};
  if (reply->status >= 200 && reply->status <= 299) co_return std::move(reply->body);
  auto message = marketplace_client_detail::refusal_message(reply->body);
  marketplace_client_detail::logger()->error("[Cloud] submit_skill HTTP {}: {}", http::status_line(reply->status), message);
  co_return Error{std::move(message)};
}

}  // namespace kelo::cloud
