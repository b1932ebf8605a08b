// Any bytes as one request to the OAuth redirect listener: the request
// reader and the router must neither crash nor take anything but a GET of
// the callback path, with a state and a code, as a callback.
#include "fuzz_target.hpp"
#include "core/loopback.hpp"
#include "mcp/oauth_redirect_listener.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(oauth_redirect) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kelo::loopback::HttpRequest request;
  if (kelo::loopback::parse_http_request(bytes, 16 * 1024, request) != kelo::loopback::ParseState::Complete) return 0;
  auto routed = kelo::mcp::route_redirect_request(request.method, request.target);
  using Kind = kelo::mcp::RedirectRequest::Kind;
  if (routed.kind == Kind::Callback) {
    if (request.method != "GET" || request.target.rfind("/oauth/callback", 0) != 0) std::abort();
    if (routed.state.empty() || routed.code.empty()) std::abort();
  }
  return 0;
}
