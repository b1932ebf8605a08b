#pragma once
// The loopback listener a browser returns to when a dynamically registered
// client's authorization ends: GET /oauth/callback?code=..&state=.. on
// 127.0.0.1. It listens only while a started authorization uses its address,
// and never more than 600 s after the last start. A state nobody waits for is
// answered with an error page and changes nothing; a waiting one is completed
// once. The page never shows the code.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mcp/oauth_flow.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kelo::mcp {

inline constexpr std::string_view kRedirectPath = "/oauth/callback";

// What one request asks of the listener.
struct RedirectRequest {
  enum class Kind { NotFound, BadRequest, Callback } kind = Kind::NotFound;
  std::string state;
  std::string code;
  std::optional<std::string> iss;  // the issuer the response names (RFC 9207)
};
// A GET of the callback path with a state and a code is a callback; the
// callback path without them is a bad request; anything else is not found.
RedirectRequest route_redirect_request(std::string_view method, std::string_view target);

// Whether an authorization waits under a state; and its completion, the
// provider id or the failure's text.
using StateKnown = std::function<Task<bool>(std::string state)>;
using CompleteAuthorization =
    std::function<Task<Result<std::string>>(std::string state, std::string code, std::optional<std::string> iss)>;

struct RedirectListenerOptions {
  asio::any_io_executor executor;
  std::shared_ptr<Clock> clock;
  std::uint16_t port = 17342;
  std::chrono::seconds lifetime = kPendingLifetime;
  std::chrono::seconds request_timeout{10};
};

class OAuthRedirectListener final : public RedirectListener,
                                    public std::enable_shared_from_this<OAuthRedirectListener> {
 public:
  explicit OAuthRedirectListener(RedirectListenerOptions options);
  ~OAuthRedirectListener() override;

  void set_handlers(StateKnown known, CompleteAuthorization complete);

  Result<std::string> open() override;
  void set_in_use(bool in_use) override;

  bool is_open() const;
  // The bound port while open.
  std::uint16_t port() const;

 private:
  struct Run;
  Task<void> accept_loop(std::shared_ptr<Run> run);
  Task<void> serve_connection(asio::ip::tcp::socket socket);
  void close_locked();

  RedirectListenerOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<Run> run_;
  StateKnown known_;
  CompleteAuthorization complete_;
};

}  // namespace kelo::mcp
