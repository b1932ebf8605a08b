#pragma once
// The loopback listener the broker portal returns to. One request per
// connection, one fixed reply, then the connection is closed. Only a request
// for this listener's own callback path (which carries a fresh random token)
// hands over an authorization id, and only the first one does.
#include "core/channels.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::snaptrade {

struct Services;

inline constexpr std::string_view kCallbackPrefix = "/snaptrade/callback";

// The fixed replies.
inline constexpr std::string_view kBadRequestReply = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kNoContentReply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kNotFoundReply = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
const std::string& broker_connected_page();
std::string callback_ok_reply();

// What one request asks for.
struct CallbackRequest {
  enum class Kind { BadRequest, Favicon, NotFound, Callback } kind = Kind::NotFound;
  std::string authorization_id;  // for a callback
};
// Judges the bytes of one read: the request line alone counts. `token` is
// the listener's own path token.
CallbackRequest parse_callback_request(std::string_view bytes, std::string_view token);

// Key-value pairs of the query after "?", form-decoded; the last of a key wins.
std::map<std::string, std::string> parse_query_string(std::string_view target);
std::optional<std::string> query_param_authorization_id_fallback(std::optional<std::string> found,
                                                                 const std::map<std::string, std::string>& query);

void log_callback_listening(std::uint16_t port);

struct CallbackListener {
  std::uint16_t port = 0;
  std::string token;
  std::string redirect_url;  // http://localhost:{port}/snaptrade/callback/{token}
  OneShotReceiver<std::string> ids;
};

// Binds the first free port of the settings' range and starts the listener
// task, which ends at the limit or at an accept failure.
Task<Result<CallbackListener>> start_snaptrade_callback_server(const Services& services);

}  // namespace kelo::snaptrade
