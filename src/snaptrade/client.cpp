/*
 * Turns account, order, quote, user and portal operations into signed HTTP requests to the
 * SnapTrade API, and their replies into records or JSON. The member calls go through send, which
 * builds the credential query, has sign_request sign it with the path and body, and passes the
 * request to the HTTP client. Replies are checked in a fixed order, transport error, then status,
 * then JSON where the answer is read, and the first failure ends the call with an Error.
 * register_user builds its own request because it runs before there is a user to name. open_client
 * joins the stored credentials with an HTTP client.
 */
#include "snaptrade/client.hpp"

#include "core/base64.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "mcp/token_vault.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <limits>

namespace kelo::snaptrade {

namespace client_detail {

// Goes into the signed path only; the address is built from the settings' base_url and the
// endpoint without adding this prefix.
constexpr std::string_view kApiPrefix = "/api/v1";
constexpr std::string_view kSecretMask = "***";

std::shared_ptr<spdlog::logger> client_log() { return log::get("kelo_lib::snaptrade::client"); }

// An empty secret returns the text as it is, because find would match an empty string at every
// position.
std::string masked(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), kSecretMask);
    // Steps past the mask just written. Without this a secret such as "*" would be found again
    // inside the mask and the loop would not end.
    pos += kSecretMask.size();
  }
  return text;
}

// The secret wherever it stands in a log line: as written, and as the JSON
// text of the signed message writes it (a quote or backslash escaped).
std::string hide_secret(std::string text, std::string_view secret) {
  text = masked(std::move(text), secret);
  std::string quoted = json(std::string(secret)).dump(-1, ' ', false, json::error_handler_t::replace);
  // Cuts off the quotes that dump() puts around the text: a"b is dumped as "a\"b" and leaves a\"b.
  // The view points into quoted, which must outlive it.
  std::string_view escaped = std::string_view(quoted).substr(1, quoted.size() - 2);
  if (escaped != secret) text = masked(std::move(text), escaped);
  return text;
}

std::int64_t unix_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

// A whole value as a JSON integer (saturating), any other as a float.
json units_value(double units) {
  // 10.0 passes this test and becomes 10, while 0.5 stays a float. NaN and the infinities fail
  // isfinite and never reach the cast.
  if (std::isfinite(units) && units == std::trunc(units)) {
    // As a double this literal rounds to 2^63, one more than the largest int64. The comparison
    // must therefore be >=, since casting 2^63 itself is undefined; a whole double below it fits.
    constexpr double kMax = 9223372036854775807.0;
    if (units >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (units <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(units);
  }
  return units;
}

}  // namespace client_detail

using namespace client_detail;

Error snaptrade_api_error(long status, std::string_view body) {
  return Error{fmt::format("SnapTrade API error ({}): {}", http::status_line(status), body)};
}

// Build this once per request and use the same string for the signature and the address: a second
// call may carry a later time stamp, and then the two would no longer agree.
std::string build_snaptrade_query(std::string_view client_id, std::int64_t timestamp, std::optional<QueryUser> user) {
  if (user) {
    return fmt::format("userId={}&userSecret={}&clientId={}&timestamp={}", user->user_id, user->user_secret,
                       client_id, timestamp);
  }
  return fmt::format("clientId={}&timestamp={}", client_id, timestamp);
}

// Bytes that are not valid UTF-8 are written as the replacement character; with the default
// handler dump() would throw. signed_message uses this function too, so a body has the same text
// inside the signed message as on the wire.
std::string body_text(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

// The default nlohmann object keeps its keys sorted, so the text comes out as content, path, query
// whatever the order of assignment. Without a body, content is null and not left out:
// {"content":null,"path":"/api/v1/accounts","query":"..."}.
std::string signed_message(std::string_view path, std::string_view query, const json* body) {
  json message = json::object();
  message["content"] = body ? *body : json();
  message["path"] = std::string(path);
  message["query"] = std::string(query);
  return body_text(message);
}

std::string sign_request(std::string_view consumer_key, std::string_view path, std::string_view query,
                         const json* body, std::string_view mask) {
  std::string message = signed_message(path, query, body);
  // Masking comes before the cut to 400 bytes. Cut first, the text could end in the middle of the
  // secret, and that part would no longer match the mask search.
  std::string shown = hide_secret(message, mask);
  client_log()->info("[SnapTrade] sign path='{}' query='{}' msg='{}'", path, hide_secret(std::string(query), mask),
                     text::cut_bytes(shown, 400));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest covers the full message, not the masked copy made for the log. SHA-256 gives 32
  // bytes, which become 44 base64 characters.
  HMAC(EVP_sha256(), consumer_key.data(), static_cast<int>(consumer_key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The pool is dereferenced here, so it must be set before a client is built. For Caller::user the
// gate option keeps its default.
std::shared_ptr<http::HttpClient> build_snaptrade_http_client(const Services& services, Caller caller) {
  http::ClientOptions o;
  o.timeout = services.request_timeout;
  if (caller == Caller::agent) o.gate = services.agent_gate;
  return std::make_shared<http::HttpClient>(*services.pool, o);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Equal length is settled first, so the loop can index b with a's positions.
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The filter must already be in lower case, because only the account's side is lowered here:
// "demo" matches "Demo Bank", "Demo" does not. An empty filter matches every account.
bool account_matches_broker(const BrokerageAccount& account, std::string_view lowered_filter) {
  if (text::to_lower(account.institution_name).find(lowered_filter) != std::string::npos) return true;
  return text::to_lower(account.brokerage_slug).find(lowered_filter) != std::string::npos;
}

// With several matches the order of the list decides. The result is a copy and stays valid after
// the list is gone.
std::optional<BrokerageAccount> find_account_by_broker(const std::vector<BrokerageAccount>& accounts,
                                                      std::string_view filter) {
  for (const auto& a : accounts) {
    if (account_matches_broker(a, filter)) return a;
  }
  return std::nullopt;
}

json order_body(const PlaceOrderRequest& order) {
  json body = json::object();
  body["account_id"] = order.account_id;
  body["action"] = order.action;
  body["order_type"] = order.order_type;
  // Prices that are not set are left out of the body, not sent as null.
  if (order.price) body["price"] = *order.price;
  if (order.stop_price) body["stop_price"] = *order.stop_price;
  body["symbol"] = order.symbol;
  body["time_in_force"] = order.time_in_force.value_or("Day");
  body["units"] = units_value(order.units);
  return body;
}

// Holds the response whatever its status. send reports only transport errors, so each caller has
// to test success() itself.
struct SnapTradeClient::Sent {
  http::Response response;
};

// Keeps a pointer to the services, not a copy, so they must outlive the client and its running
// requests.
SnapTradeClient::SnapTradeClient(const Services& services, SnapTradeCredentials credentials,
                                 std::shared_ptr<http::HttpClient> http)
    : services_(&services), credentials_(std::move(credentials)), http_(std::move(http)) {}

// The one request form: fresh time stamp, credential query, signature over
// the exact body bytes, then the address with any further parameters.
Task<Result<SnapTradeClient::Sent>> SnapTradeClient::send(std::string method, std::string endpoint,
                                                          std::string extra_query, std::optional<json> body,
                                                          bool fresh_connection) const {
  const auto& c = credentials_;
  std::string query = build_snaptrade_query(c.client_id, unix_seconds(*services_->clock),
                                            QueryUser{c.user_id, c.user_secret});
  std::string path = std::string(kApiPrefix) + endpoint;
  // Signs the same query string and JSON value that are sent below. The body is passed as a
  // pointer into the optional and must not change before it is written into the request.
  std::string signature = sign_request(c.consumer_key, path, query, body ? &*body : nullptr, c.user_secret);
  http::Request req;
  req.method = std::move(method);
  // extra_query is appended unchanged, so a caller starts it with "&" and encodes its values.
  req.url = services_->settings.base_url + endpoint + "?" + query + extra_query;
  req.header("Signature", signature);
  if (body) {
    req.body = body_text(*body);
    req.header("Content-Type", "application/json");
  }
  req.fresh_connection = fresh_connection;
  auto r = co_await http_->send(std::move(req));
  if (!r) co_return Error{r.error()};
  co_return Sent{std::move(*r)};
}

// Shared by the list calls that treat any JSON other than an array as an error. The elements are
// not checked here; that is left to the mapping functions.
Task<Result<json>> SnapTradeClient::get_array(std::string endpoint, std::string extra_query) const {
  auto sent = co_await send("GET", std::move(endpoint), std::move(extra_query), std::nullopt);
  if (!sent) co_return Error{sent.error()};
  const auto& resp = sent->response;
  if (!resp.success()) co_return snaptrade_api_error(resp.status, resp.body);
  auto value = resp.json();
  if (!value) co_return Error{value.error()};
  if (!value->is_array()) co_return Error{"error decoding response body: expected a JSON array"};
  co_return std::move(*value);
}

Task<Result<std::vector<BrokerageAccount>>> SnapTradeClient::list_accounts() const {
  auto arr = co_await get_array("/accounts");
  if (!arr) co_return Error{arr.error()};
  co_return map_brokerage_accounts(*arr);
}

Task<Result<std::vector<BrokerageAuthorization>>> SnapTradeClient::list_authorizations() const {
  auto arr = co_await get_array("/authorizations");
  if (!arr) co_return Error{arr.error()};
  co_return map_authorizations(*arr);
}

// The id is encoded for the address only, so that a slash in it cannot add a path segment;
// map_positions gets it as the caller gave it.
Task<Result<std::vector<BrokeragePosition>>> SnapTradeClient::get_positions(std::string account_id) const {
  auto arr = co_await get_array("/accounts/" + url::encode_path_segment(account_id) + "/positions");
  if (!arr) co_return Error{arr.error()};
  co_return map_positions(*arr, account_id);
}

Task<Result<std::vector<BrokerageBalance>>> SnapTradeClient::get_balances(std::string account_id) const {
  auto arr = co_await get_array("/accounts/" + url::encode_path_segment(account_id) + "/balances");
  if (!arr) co_return Error{arr.error()};
  co_return map_balances(*arr, account_id);
}

// Does not use get_array, because an answer of another shape counts here as no orders and not as
// an error.
Task<Result<std::vector<BrokerageOrder>>> SnapTradeClient::get_orders(std::string account_id,
                                                                      std::optional<std::string> status,
                                                                      std::uint32_t count) const {
  std::string extra = fmt::format("&pageSize={}&startDate=2020-01-01", count);
  // "all" is handled like no status and sends no filter. A count of 50 with status "open" gives
  // "&pageSize=50&startDate=2020-01-01&status=open".
  if (status && *status != "all") extra += "&status=" + url::encode_query_value(*status);
  auto sent = co_await send("GET", "/accounts/" + url::encode_path_segment(account_id) + "/orders", extra,
                            std::nullopt);
  if (!sent) co_return Error{sent.error()};
  const auto& resp = sent->response;
  if (!resp.success()) co_return snaptrade_api_error(resp.status, resp.body);
  auto value = resp.json();
  if (!value) co_return Error{value.error()};
  if (!value->is_array()) {
    client_log()->warn("[SnapTrade] get_orders unexpected response shape: {}", text::cut_bytes(body_text(*value), 200));
    co_return std::vector<BrokerageOrder>{};
  }
  client_log()->debug("[SnapTrade] get_orders for {} returned {} records", account_id, value->size());
  co_return map_orders(*value, account_id);
}

// Returns whatever JSON the service sends, without a shape check, so the caller has to test it
// before reading members.
Task<Result<json>> SnapTradeClient::get_quote(std::string account_id, std::string symbol) const {
  auto sent = co_await send("GET", "/accounts/" + url::encode_path_segment(account_id) + "/quotes",
                            "&symbols=" + url::encode_query_value(symbol) + "&use_ticker_symbol=true", std::nullopt);
  if (!sent) co_return Error{sent.error()};
  const auto& resp = sent->response;
  if (!resp.success()) co_return snaptrade_api_error(resp.status, resp.body);
  co_return resp.json();
}

// An Error alone does not say that no order exists. With refused still false the outcome is
// unknown, and placing the order again could place it twice.
Task<Result<json>> SnapTradeClient::place_order(PlaceOrderRequest order, bool* refused) const {
  if (refused) *refused = false;
  json body = order_body(order);
  // Logged before the body is moved into send, which leaves nothing dependable to print.
  client_log()->info("[SnapTrade] place_order body={}", body_text(body));
  auto sent = co_await send("POST", "/trade/place", {}, std::move(body), true);
  if (!sent) {
    // Other transport errors, such as a timeout, may come after the service has taken the order,
    // so they leave refused false.
    if (refused && http::refused_before_sending(sent.error())) *refused = true;
    co_return Error{sent.error()};
  }
  const auto& resp = sent->response;
  if (!resp.success()) {
    client_log()->warn("[SnapTrade] place_order failed {}: {}", http::status_line(resp.status), resp.body);
    if (refused) *refused = true;
    co_return snaptrade_api_error(resp.status, resp.body);
  }
  auto value = resp.json();
  // A success status with unreadable JSON is an error too, but refused stays false because the
  // order may have been accepted.
  if (!value) co_return Error{value.error()};
  client_log()->info("[SnapTrade] place_order OK: {}", text::take_chars(body_text(*value), 300));
  co_return std::move(*value);
}

Task<Status> SnapTradeClient::cancel_order(std::string account_id, std::string order_id) const {
  auto sent = co_await send(
      "DELETE", "/accounts/" + url::encode_path_segment(account_id) + "/orders/" + url::encode_path_segment(order_id),
      {}, std::nullopt);
  if (!sent) co_return Error{sent.error()};
  if (!sent->response.success()) co_return snaptrade_api_error(sent->response.status, sent->response.body);
  co_return ok();
}

Task<Status> SnapTradeClient::remove_authorization(std::string authorization_id) const {
  auto sent =
      co_await send("DELETE", "/authorizations/" + url::encode_path_segment(authorization_id), {}, std::nullopt);
  if (!sent) co_return Error{sent.error()};
  if (!sent->response.success()) co_return snaptrade_api_error(sent->response.status, sent->response.body);
  co_return ok();
}

// The endpoint names no user: the one deleted is the user in the credential query that send adds.
Task<Status> SnapTradeClient::delete_user() const {
  auto sent = co_await send("DELETE", "/snapTrade/deleteUser", {}, std::nullopt);
  if (!sent) co_return Error{sent.error()};
  if (!sent->response.success()) co_return snaptrade_api_error(sent->response.status, sent->response.body);
  co_return ok();
}

Task<Result<std::string>> SnapTradeClient::create_login_link(json body) const {
  auto sent = co_await send("POST", "/snapTrade/login", {}, std::move(body));
  if (!sent) co_return Error{sent.error()};
  const auto& resp = sent->response;
  if (!resp.success()) co_return snaptrade_api_error(resp.status, resp.body);
  auto value = resp.json();
  if (!value) co_return Error{value.error()};
  // Only an object is searched. Any other JSON, a missing member or one that is not a string ends
  // in the same error, and the iterator is read only after those tests.
  auto it = value->is_object() ? value->find("redirectURI") : value->end();
  if (!value->is_object() || it == value->end() || !it->is_string()) {
    co_return Error{"snapTrade/login: missing redirectURI"};
  }
  co_return it->get<std::string>();
}

// Stores nothing: the caller must save the returned secret, which later requests need in their
// query.
Task<Result<RegisteredUser>> SnapTradeClient::register_user(const Services& services, std::string client_id,
                                                            std::string consumer_key,
                                                            std::shared_ptr<http::HttpClient> http,
                                                            std::string user_id) {
  std::string query = build_snaptrade_query(client_id, unix_seconds(*services.clock));
  json body = json{{"userId", std::move(user_id)}};
  std::string path = std::string(kApiPrefix) + "/snapTrade/registerUser";
  http::Request req;
  req.method = "POST";
  req.url = services.settings.base_url + "/snapTrade/registerUser?" + query;
  // No mask is passed, since neither the query nor the body holds a user secret yet.
  req.header("Signature", sign_request(consumer_key, path, query, &body));
  req.body = body_text(body);
  req.header("Content-Type", "application/json");
  auto r = co_await http->send(std::move(req));
  if (!r) co_return Error{r.error()};
  if (!r->success()) co_return snaptrade_api_error(r->status, r->body);
  auto value = r->json();
  if (!value) co_return Error{value.error()};
  // The id is taken from the reply, not from the one asked for, so the stored pair is what the
  // service returned.
  auto id = string_member(*value, "userId");
  if (!id) co_return Error{"registerUser: missing userId"};
  auto secret = string_member(*value, "userSecret");
  if (!secret) co_return Error{"registerUser: missing userSecret"};
  co_return RegisteredUser{std::move(*id), std::move(*secret)};
}

// Reads the credentials on each call, so a client opened later sees changes made in the vault. The
// services must outlive the returned client.
Task<Result<SnapTradeClient>> open_client(const Services& services, TokenVault& tokens, Caller caller) {
  auto creds = co_await load_snaptrade_credentials(tokens);
  if (!creds) co_return Error{creds.error()};
  co_return SnapTradeClient(services, std::move(*creds), build_snaptrade_http_client(services, caller));
}

}  // namespace kelo::snaptrade
