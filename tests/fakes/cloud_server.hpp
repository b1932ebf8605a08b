#pragma once
// The fake cloud service: its REST paths on one loopback port, every request
// recorded, each path answered from a script (status, body, delay, hang) or
// by the defaults: "/auth/me" knows the tokens of its accounts and refuses
// others with 401; every other path answers 200 with {"ok": true}.
#include "fakes/http_server.hpp"

#include <map>
#include <mutex>
#include <string>

namespace kelo::test {

class CloudServer {
 public:
  CloudServer();

  std::string base_url() const { return http_.base_url(); }
  HttpServer& http() { return http_; }

  // A signed-in account: "/auth/me" with this bearer token answers it.
  void add_account(const std::string& token, nlohmann::json account);
  // The OAuth relay: GET "/oauth/poll?state=S" answers 404 until the
  // provider's code for S arrives here, then {code, state}; the window's
  // origin alone may read the answer.
  void oauth_callback(const std::string& state, const std::string& code);
  // Every later "METHOD path" (path without its query) is answered with this.
  void script(const std::string& method, const std::string& path, Reply reply);

  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  // The last request, or one with an empty method when none came.
  RecordedRequest last() const;

 private:
  Reply answer(const RecordedRequest& r);
  Reply oauth_poll(const RecordedRequest& r);  // under m_

  mutable std::mutex m_;
  std::map<std::string, nlohmann::json> accounts_;
  std::map<std::string, Reply> scripted_;
  std::map<std::string, std::string> oauth_codes_;  // state -> code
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
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/desktop/relay", or "wss://<host>:<port>/desktop/relay".
  std::string url(const std::string& host = "127.0.0.1") const;
  void set_mode(Mode mode);

  std::size_t connections() const;                 // TCP connections accepted
  std::size_t sessions() const;                    // WebSocket handshakes accepted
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
