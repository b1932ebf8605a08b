#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests that need a real peer: it
// records every request and answers from a script (queued replies first, then
// a handler), with delays, hangs, replies held until released and dropped
// connections on request.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // The subject of the client's certificate (TLS mode; empty without one).
  std::string client_subject;

  std::string path() const;   // target without the query
  std::string query() const;  // after "?", or empty
  std::optional<std::string> header(std::string_view name) const;
  nlohmann::json json() const;  // the body parsed; null when it is not JSON
};

// A request's time at the server: when it arrived, which requests were
// still open (arrived, not yet answered or closed) at that moment, and when
// it ended, by the answer or by the client closing the connection first.
struct RequestSpan {
  std::size_t index = 0;  // into requests()
  std::chrono::steady_clock::time_point arrived;
  std::vector<std::size_t> open_beside;
  std::optional<std::chrono::steady_clock::time_point> ended;
  bool hung_up = false;  // the client closed the connection before the answer
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer; the connection stays open until the server stops
  bool drop = false;                   // close the connection without answering
  bool held = false;                   // answer only once release_held() is called

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body);
  static Reply hanging();
  static Reply dropped();
  // `reply`, sent when the test releases it.
  static Reply held_until_released(Reply reply);
};

// Serve HTTPS instead: the server's identity, and when `client_ca_pem` is
// given, a client certificate issued by it is demanded in the handshake.
struct TlsOptions {
  std::string cert_pem;
  std::string key_pem;
  std::string client_ca_pem;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  HttpServer();  // listens on 127.0.0.1, a free port
  explicit HttpServer(TlsOptions tls);
  // On another address of the machine than loopback (base_url names it).
  HttpServer(TlsOptions tls, const std::string& address);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>" ("https://" in TLS mode)
  // Connections whose TLS handshake failed.
  std::size_t failed_handshakes() const;

  // Replies used in order, one per request, before the handler is asked.
  void enqueue(Reply reply);
  // A reply for the next request of `path` alone (the target without its
  // query), used before the queue above: other requests in flight meanwhile
  // cannot take it.
  void enqueue_for(std::string path, Reply reply);
  // Answers requests once the queue is empty (default: 404).
  void set_handler(Handler handler);
  // Sends every held reply now waiting; answers how many there were.
  std::size_t release_held();
  // Held replies now waiting, and the holds that ended because the client
  // closed the connection (plain connections only).
  std::size_t held_count() const;
  std::size_t hung_up_while_held() const;
  // Waits (real time, bounded) until `done` holds, looking again whenever a
  // request arrives, a hold begins or a client hangs up.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // A WebSocket handshake for `path` (the target without its query) is not
  // answered here: the connection is passed on to the server on loopback
  // `port`, the request as it came, then every byte both ways until either
  // side closes. It is recorded like any request.
  void forward_upgrades(const std::string& path, std::uint16_t port);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // One span per request, in the order of requests() (WebSocket upgrades
  // passed on have none that ends).
  std::vector<RequestSpan> spans() const;
  // Waits (real time, bounded) until at least n requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Closes the listener and every open connection, hanging ones included.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelo::test
