#pragma once
// The fake cloud service: its REST paths on one loopback port, every request
// recorded (method, raw target, headers, body), each path answered from a
// script (status, body, delay, hang) or by the defaults. Accounts sign in
// with e-mail and password ("/auth/login", "/auth/register"), each sign-in
// issuing a fresh token; "/auth/me" and the token store ("/relay/tokens/sync",
// "/relay/tokens/fetch", the last bundle per account, 404 without) check the
// bearer token and refuse others with 401; the marketplace, bounty, payment
// and profile paths answer as described below; every other path answers 200 with
// {"ok": true}.
#include "fakes/http_server.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo::test {

class CloudServer {
 public:
  CloudServer();

  std::string base_url() const { return http_.base_url(); }
  HttpServer& http() { return http_; }

  // A signed-in account: "/auth/me" with this bearer token answers it.
  void add_account(const std::string& token, nlohmann::json account);
  // An account that signs in with its e-mail and password; its record is
  // {"email", "name"}, with {"id"} too when `id` is given.
  void add_user(const std::string& email, const std::string& password, const std::string& name,
                const std::string& id = {});
  // The tokens issued to the account so far, oldest first.
  std::vector<std::string> issued_tokens(const std::string& email) const;
  // Whether the token stands for an account now (issued at a sign-in, or added).
  bool knows_token(const std::string& token) const;
  // The last bundle uploaded for the account (the one a token stands for),
  // or null.
  nlohmann::json stored_bundle(const std::string& token) const;
  // The OAuth relay: GET "/oauth/poll?state=S" answers 404 until the
  // provider's code for S arrives here, then {code, state}; the window's
  // origin alone may read the answer.
  void oauth_callback(const std::string& state, const std::string& code);
  // Every later "METHOD path" (path without its query) is answered with this.
  void script(const std::string& method, const std::string& path, Reply reply);
  // The webhook address: "POST /webhooks/<user>/<hook>", where <user> is the
  // "id" of a known account, becomes a relay frame {"type":
  // "webhook_delivery", "delivery_id", "hook_id", "body_b64", "signature"
  // (the X-Kelo-Signature header, when sent)} handed to `forward` (the
  // relay's send, say); 202 when it took the frame, 503 when not, when none
  // is set, or when <user> is no account's id (no desktop of it can be
  // connected).
  void set_webhook_forward(std::function<bool(const std::string& frame)> forward);

  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  // The last request, or one with an empty method when none came.
  RecordedRequest last() const;
  // The requests to "METHOD path" (path without its query), in order.
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;

  // ---- checkout, bounties, profile, payout account and payouts ----
  // Unless scripted, these paths answer as a cloud service that accepts
  // everything: a checkout page, bounty steps, profiles, an onboarding and a
  // dashboard link, the balance below, numbered payouts and their history.
  void set_balance(nlohmann::json balance);
  nlohmann::json balance() const;
  // A payout already made, listed by "/developer/payouts" before the ones
  // requested here.
  void add_payout(nlohmann::json payout);
  // Lays `fields` over the record of the account that signs in with `email`
  // (a developer's `is_developer` and `user_id`, say); false when none does.
  bool update_account(const std::string& email, const nlohmann::json& fields);

  // ---- the marketplace and the bounty board ----
  // Their write paths want the bearer token of an account (else 401 with a
  // `detail`); the read paths want none.
  // A listing "/marketplace/search" answers when its `skill_name` holds `q`
  // and its `category` equals `category` (each when given). One with a
  // `skill_id` is installed by "/marketplace/install" of its `listing_id`.
  void add_listing(nlohmann::json listing);
  // A bounty of "/bounties", found by its `bounty_id`.
  void add_bounty(nlohmann::json bounty);
  // What the service holds: the reviews of one listing key (posted ones with
  // their `review_id`, `rating`, `comment`, `user_name`), the submitted
  // listings, the bounties.
  void add_review(const std::string& key, nlohmann::json review);
  std::vector<nlohmann::json> reviews(const std::string& key) const;
  std::vector<nlohmann::json> submissions() const;
  std::vector<nlohmann::json> bounties() const;

 private:
  Reply answer(const RecordedRequest& r);
  std::optional<Reply> payments_answer(const RecordedRequest& r);
  const nlohmann::json* account_of(const RecordedRequest& r) const;
  std::optional<Reply> marketplace(const RecordedRequest& r);

  struct User {
    std::string password;
    nlohmann::json account;
    std::vector<std::string> tokens;
  };
  // The account a bearer header names, by its key; empty when none.
  std::string account_key(const RecordedRequest& r) const;
  Reply sign_in(const RecordedRequest& r, bool registering);
  Reply token_answer(const RecordedRequest& r, const std::string& route);
  Reply issue(const std::string& email);
  Reply oauth_poll(const RecordedRequest& r);  // under m_

  mutable std::mutex m_;
  // Token -> the key of its account (the e-mail, or the token itself).
  std::map<std::string, std::string> tokens_;
  std::map<std::string, nlohmann::json> accounts_;
  std::map<std::string, User> users_;
  std::map<std::string, nlohmann::json> bundles_;
  std::map<std::string, Reply> scripted_;
  // payments
  nlohmann::json balance_;
  std::vector<nlohmann::json> payouts_;
  std::vector<nlohmann::json> listings_;
  std::map<std::string, std::vector<nlohmann::json>> reviews_;
  std::vector<nlohmann::json> submissions_;
  std::vector<nlohmann::json> bounties_;
  std::map<std::string, std::string> oauth_codes_;  // state -> code
  std::function<bool(const std::string&)> webhook_forward_;
  std::size_t deliveries_ = 0;
  Reply webhook(const RecordedRequest& r);  // under m_
  HttpServer http_;
};

}  // namespace kelo::test

namespace kelo::test {

// The cloud service's relay endpoint: checks the token in the query and the
// `X-Client` header of the handshake, records what the desktop sends, and
// plays the phone (text and binary frames, pings, close). It can refuse the
// handshake, accept and close at once, or stall before answering. With a
// certificate it serves wss.
class FakeRelay {
 public:
  enum class Mode { Accept, Refuse, AcceptThenClose, Stall };

  explicit FakeRelay(std::string token);
  FakeRelay(std::string token, std::string cert_chain_pem, std::string key_pem);
  // Accepts the handshakes whose token `accepts` takes (the tokens a fake
  // cloud signed in, say).
  explicit FakeRelay(std::function<bool(const std::string&)> accepts);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/desktop/relay", or "wss://<host>:<port>/desktop/relay".
  std::string url(const std::string& host = "127.0.0.1") const;
  void set_mode(Mode mode);

  std::size_t connections() const;                 // TCP connections accepted
  std::size_t sessions() const;                    // WebSocket handshakes accepted
  std::size_t sessions_ended() const;              // accepted sessions that have ended since
  std::vector<std::string> targets() const;        // handshake targets, in order
  std::vector<std::string> frames() const;         // the desktop's data frames, every session
  std::size_t pings() const;                       // Ping frames from the desktop
  std::vector<std::string> pongs() const;          // Pong payloads from the desktop
  bool wait_frames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_sessions(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_pings(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_pongs(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // To the desktop over the current session; false when none is open.
  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  bool send_ping(const std::string& payload);
  bool close_session();

  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A test certificate authority and a server certificate it signed for
// `host` (a DNS name), all PEM; `self_signed` gives a server certificate
// that signs itself instead.
struct TestCerts {
  std::string ca_pem;
  std::string server_chain_pem;
  std::string server_key_pem;
};
TestCerts make_test_certs(const std::string& host, bool self_signed = false);

}  // namespace kelo::test
