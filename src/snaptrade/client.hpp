#pragma once
// The brokerage client: every request carries the credential query in its
// address and an HMAC-SHA256 of {content, path, query} in `Signature`. One
// client object and one HTTP client serve one operation and are dropped with
// it; nothing is cached between requests.
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "snaptrade/credentials.hpp"
#include "snaptrade/records.hpp"
#include "snaptrade/settings.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {
class EventSink;
class LinkOpener;
struct ConsentWaiters;
namespace http {
class HttpClient;
}
}  // namespace kelo

namespace kelo::snaptrade {

using json = nlohmann::json;

// What the order confirmation says of the task that asks for it: its
// words and its planned step; empty texts when unknown.
struct OrderTaskContext {
  std::string instruction;
  std::string step;
};

// The shared handles of the brokerage tools and commands.
struct Services {
  Settings settings;
  asio::thread_pool* pool = nullptr;
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds request_timeout{30'000};
  // The confirmation of a stored order: the core's consent waiters and the
  // window the prompt goes to.
  std::shared_ptr<ConsentWaiters> consent_waiters;
  // The one permit of the window's prompts: the confirmation waits while
  // another prompt is open, as every consent prompt does.
  std::shared_ptr<Semaphore> consent_gate;
  std::shared_ptr<EventSink> app;
  // The asking task's own words and its planned step, shown with the
  // confirmation as every consent prompt shows them.
  std::function<Task<OrderTaskContext>(std::string task_id)> task_context;
  std::chrono::milliseconds consent_timeout{120'000};
  // The portal's return: the listener's limit and one request's read limit.
  std::chrono::milliseconds callback_limit{300'000};
  std::chrono::milliseconds callback_read_limit{10'000};
  std::chrono::milliseconds connect_wait{300'000};
  std::shared_ptr<LinkOpener> opener;
  // Held across looking up and registering the brokerage user.
  AsyncMutex user_mutex;
  // The user's domain firewall, asked before every request made for the
  // agent (`Caller::agent`).
  http::HostGate agent_gate;
};

// Whom a brokerage request is made for: the agent's tools pass the user's
// domain firewall, the front-end's own commands and flows do not.
enum class Caller { user, agent };

// "SnapTrade API error (404 Not Found): body"
Error snaptrade_api_error(long status, std::string_view body);

struct QueryUser {
  std::string_view user_id;
  std::string_view user_secret;
};
// "userId={}&userSecret={}&clientId={}&timestamp={}" with a user, else
// "clientId={}&timestamp={}"; values inserted as they are.
std::string build_snaptrade_query(std::string_view client_id, std::int64_t timestamp,
                                  std::optional<QueryUser> user = std::nullopt);

// The signed message: {"content":body|null,"path":…,"query":…}, compact.
std::string signed_message(std::string_view path, std::string_view query, const json* body);
// The compact JSON text of a request body; the bytes that are sent and signed.
std::string body_text(const json& body);

// Base64 of HMAC-SHA256 over the signed message, keyed with the consumer key.
// Logs the message with `mask` (the user secret) replaced wherever it stands.
std::string sign_request(std::string_view consumer_key, std::string_view path, std::string_view query,
                         const json* body, std::string_view mask = {});

// The HTTP client of one operation: 30 s for the whole request; for the
// agent, behind `Services::agent_gate`.
std::shared_ptr<http::HttpClient> build_snaptrade_http_client(const Services& services, Caller caller = Caller::user);

// The first account whose lower-cased institution name, else brokerage slug,
// contains the (already lower-cased) filter.
std::optional<BrokerageAccount> find_account_by_broker(const std::vector<BrokerageAccount>& accounts,
                                                      std::string_view filter);
// Equal when ASCII letters are compared without regard to case; every other
// byte must match.
bool ascii_iequal(std::string_view a, std::string_view b);

// Both tests of the broker filter for one account.
bool account_matches_broker(const BrokerageAccount& account, std::string_view lowered_filter);

struct PlaceOrderRequest {
  std::string account_id;
  std::string symbol;
  std::string action;
  std::string order_type;
  double units = 0;
  std::optional<double> price;
  std::optional<double> stop_price;
  std::optional<std::string> time_in_force;
};
// The order body: units as an integer when whole, "Day" without a time in force.
json order_body(const PlaceOrderRequest& order);

struct RegisteredUser {
  std::string user_id;
  std::string user_secret;
};

class SnapTradeClient {
 public:
  SnapTradeClient(const Services& services, SnapTradeCredentials credentials, std::shared_ptr<http::HttpClient> http);

  Task<Result<std::vector<BrokerageAccount>>> list_accounts() const;
  Task<Result<std::vector<BrokerageAuthorization>>> list_authorizations() const;
  Task<Result<std::vector<BrokeragePosition>>> get_positions(std::string account_id) const;
  Task<Result<std::vector<BrokerageBalance>>> get_balances(std::string account_id) const;
  Task<Result<std::vector<BrokerageOrder>>> get_orders(std::string account_id, std::optional<std::string> status,
                                                       std::uint32_t count) const;
  Task<Result<json>> get_quote(std::string account_id, std::string symbol) const;
  // One POST on a connection of its own. Only the order gate calls it.
  // `refused` tells a refusal (a non-2xx answer, or the firewall's before
  // sending) from an unknown outcome.
  Task<Result<json>> place_order(PlaceOrderRequest order, bool* refused = nullptr) const;
  Task<Status> cancel_order(std::string account_id, std::string order_id) const;
  Task<Status> remove_authorization(std::string authorization_id) const;
  Task<Status> delete_user() const;
  // POST snapTrade/login; the portal link.
  Task<Result<std::string>> create_login_link(json body) const;

  // Made before a user exists: the query without one.
  static Task<Result<RegisteredUser>> register_user(const Services& services, std::string client_id,
                                                    std::string consumer_key, std::shared_ptr<http::HttpClient> http,
                                                    std::string user_id);

  const SnapTradeCredentials& credentials() const { return credentials_; }

 private:
  struct Sent;
  Task<Result<Sent>> send(std::string method, std::string endpoint, std::string extra_query,
                          std::optional<json> body, bool fresh_connection = false) const;
  Task<Result<json>> get_array(std::string endpoint, std::string extra_query = {}) const;

  const Services* services_;
  SnapTradeCredentials credentials_;
  std::shared_ptr<http::HttpClient> http_;
};

// Loads the credentials and builds the client of one operation.
Task<Result<SnapTradeClient>> open_client(const Services& services, TokenVault& tokens, Caller caller = Caller::user);

}  // namespace kelo::snaptrade
