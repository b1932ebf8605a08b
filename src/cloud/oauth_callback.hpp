#pragma once
// The local listener of a browser sign-in: the cloud service's sign-in page
// hands the tokens back by calling it on 127.0.0.1 (the first free port of
// 17343-17352) for a fixed time. Replies are fixed byte strings. Only a
// callback that carries this sign-in's own random `state` hands its pair
// over, and only once.
#include "core/channels.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelo::cloud {

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

inline constexpr std::uint16_t kOAuthFirstPort = 17343;
inline constexpr std::uint16_t kOAuthLastPort = 17352;

// The five replies, byte for byte.
inline constexpr std::string_view kPreflightReply =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\nAccess-Control-Allow-Private-Network: true\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kNoContentReply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kCallbackReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Private-Network: true\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
inline constexpr std::string_view kNotFoundReply = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadRequestReply = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";

struct OAuthListener {
  std::uint16_t port = 0;
  // 16 random bytes, base64url; goes into the sign-in address as "state".
  std::string state;
  OneShotReceiver<TokenPair> tokens;
};

// Binds the first free port of the range, starts serving for `seconds` and
// answers the port, the state and the receiving side.
Result<OAuthListener> start_oauth_callback_server(asio::any_io_executor ex, std::shared_ptr<Clock> clock,
                                                  std::uint64_t seconds);

// How one request is answered, from the bytes of its single read: the reply,
// and the pair when the request hands one over (to a slot still holding the
// sender). Shared with the fuzz target.
struct CallbackDecision {
  std::string_view reply;
  bool callback = false;  // the callback path: the caller tries the hand-over
  TokenPair tokens;       // access token empty: nothing to hand over
};
CallbackDecision decide_oauth_reply(std::string_view request, std::string_view expected_state);

}  // namespace kelo::cloud
