#pragma once
// A loopback stand-in for the brokerage REST API under /api/v1. Every request
// is checked as the service checks it, independently of the client's signer:
// the credential query's form and order, a whole-second timestamp within 60 s
// of the fake's clock, and the HMAC-SHA256 of {content, path, query} rebuilt
// from the raw body, the raw path and the credential query alone; anything
// else is answered 401. Users, authorizations, accounts, balances, positions,
// orders and quotes are the test's; place and cancel answers, errors, hangs
// and drops are scripted. The portal link answers 302 to the customRedirect.
#include "fakes/http_server.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace kelo::test {

class SnapTradeServer {
 public:
  SnapTradeServer(std::string client_id = "KELO", std::string consumer_key = "consumer-key");

  // ".../api/v1", the client's base URL.
  std::string base_url() const { return server.base_url() + "/api/v1"; }

  // A registered user the API accepts.
  void add_user(std::string user_id, std::string user_secret);
  // The userId the next registrations answer (default: the id sent).
  void set_registered_id(std::string user_id);
  std::map<std::string, std::string> users() const;

  void set_accounts(nlohmann::json accounts);
  void set_authorizations(nlohmann::json authorizations);
  void set_balances(const std::string& account_id, nlohmann::json balances);
  void set_positions(const std::string& account_id, nlohmann::json positions);
  void set_orders(const std::string& account_id, nlohmann::json orders);
  void set_quote(const std::string& account_id, nlohmann::json quote);
  // The authorization id the portal's redirect carries (none: no parameter).
  void set_portal_authorization(std::optional<std::string> id);

  // Replies for requests of "METHOD /api/v1/..." (raw path), used in order
  // before the fake's own answer. A place request answered 2xx or dropped
  // after it was read counts as placed.
  void script(const std::string& method_and_path, Reply reply);

  // The clock the timestamp is checked against (default: the system's).
  void set_now(std::function<std::int64_t()> now);

  std::size_t placed() const { return placed_.load(); }
  std::vector<nlohmann::json> placed_bodies() const;
  std::vector<RecordedRequest> api_requests() const;
  // The bodies of the portal link requests, in order.
  std::vector<nlohmann::json> portal_bodies() const;
  // Requests refused for a bad signature, query or timestamp.
  std::size_t refused() const { return refused_.load(); }

  HttpServer server;

 private:
  Reply answer(const RecordedRequest& r);
  std::optional<std::string> check(const RecordedRequest& r);
  Reply route(const RecordedRequest& r);

  std::string client_id_;
  std::string consumer_key_;
  mutable std::mutex m_;
  std::map<std::string, std::string> users_;
  std::optional<std::string> registered_id_;
  nlohmann::json accounts_ = nlohmann::json::array();
  nlohmann::json authorizations_ = nlohmann::json::array();
  std::map<std::string, nlohmann::json> balances_, positions_, orders_, quotes_;
  std::optional<std::string> portal_authorization_ = "auth-new";
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<nlohmann::json> portal_bodies_;
  std::vector<nlohmann::json> placed_bodies_;
  std::vector<RecordedRequest> api_requests_;
  std::function<std::int64_t()> now_;
  std::atomic<std::size_t> placed_{0};
  std::atomic<std::size_t> refused_{0};
};

// HMAC-SHA256 in standard Base64, with nothing of the client's code.
std::string reference_signature(std::string_view key, std::string_view message);

}  // namespace kelo::test
