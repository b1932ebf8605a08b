#pragma once
// The HTTP client towards outside services. Requests run on the blocking pool
// (libcurl's easy interface), so no run-time thread ever waits on the network;
// one client shares its connection cache between all of its requests.
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Decides, before any connection is made, whether a request may go to
// `host` (the host part of its address as libcurl reads it, without port or
// brackets): an error refuses the request and its text says why.
using HostGate = std::function<Status(std::string_view host)>;

// The addresses a request to `host` (a name, not an address literal) may
// connect to, judged by the caller before the transfer: the transfer goes to
// them and to no address a later lookup might give. An error refuses the
// request and its text says why.
using HostPin = std::function<Result<std::vector<std::string>>(std::string_view host)>;

// Set to abandon a request that is still running; the transfer stops soon
// after (libcurl polls it at least once a second) and the request fails.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Replaces the client's time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  CancelFlag cancel;
  // A connection of its own, closed after this request: nothing cached can
  // carry it, and libcurl never sends it again on a reused connection.
  bool fresh_connection = false;
  // Stops the transfer once the body grows past this many bytes; the
  // request then fails with kBodyTooLarge.
  std::optional<std::size_t> max_body;
  // Called on the transfer's thread with each piece of the body as it
  // arrives, the response's status and headers already read; the body is
  // then not kept. Returning false ends the transfer, which completes with
  // the status and headers (an event stream read until what was awaited came).
  std::function<bool(const struct Response& head, std::string_view piece)> on_body_piece;
  // Called on the transfer's thread once the response's status and headers
  // are read, before any of its body (a stream's answer is open).
  std::function<void(const struct Response& head)> on_head;

  Request& header(std::string name, std::string value);
  Request& bearer(std::string_view token);
  Request& basic(std::string_view user, std::string_view password);
  // An OAuth client's Basic authentication (RFC 6749 2.3.1): the id and the
  // secret each form-encoded before they are joined and base64-encoded.
  Request& client_basic(std::string_view client_id, std::string_view client_secret);
  // Sets the body and its content type.
  Request& json_body(const nlohmann::json& value);
  Request& form_body(const std::vector<std::pair<std::string, std::string>>& fields);
};

struct Response {
  long status = 0;
  Headers headers;  // names lower-cased, in arrival order
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON, or the parser's message.
  Result<nlohmann::json> json() const;
  // The body as UTF-8 text, read in the character set its Content-Type
  // names (UTF-8 when it names none, or one that is unknown); undecodable
  // bytes become U+FFFD.
  std::string text() const;
};

// The `charset` parameter of a Content-Type value ("text/plain;
// charset=\"ISO-8859-1\"" gives ISO-8859-1), or nothing.
std::optional<std::string> charset_of(std::string_view content_type);

// A secret whose bytes are overwritten before its memory goes.
struct SecretText {
  std::string text;
  SecretText() = default;
  SecretText(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  SecretText(const SecretText&) = default;
  SecretText& operator=(const SecretText&) = default;
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&&) noexcept = default;
  ~SecretText();
  bool empty() const { return text.empty(); }
};

struct ClientOptions {
  // No value: no time limit at all.
  std::optional<std::chrono::milliseconds> timeout{};
  // Empty: no User-Agent header.
  std::string user_agent{};
  std::chrono::milliseconds connect_timeout{0};
  // A transfer that moves no byte for this long fails; 0: no such limit.
  std::chrono::milliseconds stall_timeout{0};
  // The client identity of mutual TLS, PEM texts handed over in memory (never
  // through a file); both empty: no identity.
  std::string client_cert_pem{};
  SecretText client_key_pem{};
  // Certificates trusted besides the system's (PEM); empty: the system's only.
  std::string extra_ca_pem{};
  // Asked before every request of the client; empty: every request leaves.
  // A refused request fails with kRequestRefused and the gate's text.
  HostGate gate{};
  // Asked after the gate for a request to a host name; empty: the name is
  // looked up when the transfer connects.
  HostPin pin{};
};

class HttpClient {
 public:
  // The pool must outlive the client.
  HttpClient(asio::thread_pool& pool, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A response of any status, or the transport's error text (never showing
  // the query part of the address, which may carry a key).
  Task<Result<Response>> send(Request request);

  // The blocking form, for callers already on the blocking pool.
  Result<Response> send_blocking(const Request& request);

  const ClientOptions& options() const { return options_; }

 private:
  struct Shared;
  static Result<Response> perform(Shared& shared, const ClientOptions& options, const Request& request);

  asio::thread_pool& pool_;
  ClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// The error text of a request whose body outgrew its `max_body`.
inline constexpr std::string_view kBodyTooLarge = "response body larger than its limit";

// The start of the error text of a request the client's gate refused; the
// gate's own text follows. Nothing of such a request was sent.
inline constexpr std::string_view kRequestRefused = "Request refused: ";
bool refused_before_sending(std::string_view error);

// "200 OK", "404 Not Found", "599 <unknown status code>".
std::string status_line(long status);
// The address without its query and fragment.
std::string strip_query(std::string_view url);
// application/x-www-form-urlencoded encoding of one value.
std::string form_encode(std::string_view value);

}  // namespace kelo::http
