#pragma once
// A loopback stand-in for the Gmail REST API and Google's OAuth token
// endpoint: a mailbox of message resources with their MIME trees, the list
// query operators the tools use (is:unread, from:, subject:), the metadata
// and full formats, a send method that records the decoded message, a bearer
// check, and token replies scripted by the test.
#include "fakes/http_server.hpp"

#include <mutex>

namespace kelo::test {

class GmailServer {
 public:
  GmailServer();

  std::string base_url() const { return server.base_url(); }

  // Bearer tokens the API accepts (the first one by default).
  void accept_token(std::string token);
  // A message resource with `id`, and optionally `threadId`, `snippet`,
  // `labelIds` and `payload`.
  void add_message(nlohmann::json resource);
  // Replaces the list reply whatever the query.
  void set_list_reply(Reply reply);
  // Replies of the token endpoint, in order; afterwards a fresh token
  // "refreshed-<n>" with expires_in 3600.
  void script_token(Reply reply);

  // The token endpoint's requests, and the messages sent (decoded `raw`).
  std::vector<RecordedRequest> token_requests() const;
  std::vector<RecordedRequest> api_requests() const;
  std::vector<std::string> sent_messages() const;

  HttpServer server;

 private:
  Reply answer(const RecordedRequest& r);
  Reply list(const RecordedRequest& r);
  Reply message(const RecordedRequest& r, const std::string& id);
  Reply send(const RecordedRequest& r);

  mutable std::mutex m_;
  std::vector<std::string> tokens_{"gmail-access"};
  std::vector<nlohmann::json> messages_;
  std::optional<Reply> list_reply_;
  std::deque<Reply> token_script_;
  int token_count_ = 0;
  std::vector<std::string> sent_;
};

// "a+b%2Fc" -> "a b/c".
std::string form_decode(std::string_view text);
// The values of a query's key, in order.
std::vector<std::string> query_values(std::string_view query, std::string_view key);
// A header list entry.
nlohmann::json mail_header(const std::string& name, const std::string& value);
// URL-safe base64 without padding of a text, as Gmail carries part data.
std::string gmail_data(std::string_view text);

}  // namespace kelo::test
