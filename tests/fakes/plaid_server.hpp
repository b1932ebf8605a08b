#pragma once
// A loopback stand-in for the Plaid API: the eight paths the Plaid tools use,
// each environment under a path prefix of its own ("/sandbox",
// "/development", "/production") so a test sees which host a call chose.
// Every body must carry the developer credentials it was made with; failures
// come back as Plaid's error objects with Plaid's statuses. Link tokens are
// minted per request, `complete_link` stands in for the user finishing Link
// (a public token, good for one exchange), and each exchange opens an item of
// its own with an access token only that item answers to.
#include "fakes/http_server.hpp"

#include <map>
#include <mutex>

namespace kelo::test {

class PlaidServer {
 public:
  explicit PlaidServer(std::string client_id = "plaid-client-id", std::string secret = "plaid-secret-value");

  std::string base_url() const { return server.base_url(); }
  // Where an environment's host lives: base_url() + "/" + environment.
  std::string environment_url(const std::string& environment) const { return base_url() + "/" + environment; }

  // What the user's browser gets at the end of Link for this link token: a
  // new public token, or "" for a token this server never minted.
  std::string complete_link(const std::string& link_token);
  // The access tokens of the items opened so far, by item id.
  std::map<std::string, std::string> items() const;

  // The requests of one path ("/accounts/get"), whatever the environment.
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  // The environment prefix of a request ("sandbox", …), or "".
  static std::string environment_of(const RecordedRequest& r);
  // The path after the environment prefix.
  static std::string api_path_of(const RecordedRequest& r);

  HttpServer server;

 private:
  Reply answer(const RecordedRequest& r);
  Reply route(const std::string& environment, const std::string& path, const nlohmann::json& body);
  Reply item_data(const std::string& environment, const std::string& path, const nlohmann::json& body);
  std::string next_request_id();

  const std::string client_id_;
  const std::string secret_;
  mutable std::mutex m_;
  int minted_ = 0;
  std::map<std::string, std::string> link_tokens_;    // link token -> environment
  std::map<std::string, std::string> public_tokens_;  // unused public token -> environment
  struct Item {
    std::string id;
    std::string environment;
  };
  std::map<std::string, Item> access_tokens_;  // access token -> item
};

// A Plaid error object reply.
Reply plaid_error(int status, const std::string& type, const std::string& code, const std::string& message);

}  // namespace kelo::test
