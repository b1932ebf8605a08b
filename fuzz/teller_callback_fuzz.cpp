// Any bytes as one request to the bank Connect listener: the request reader
// and the router must neither crash nor hand a pair over without the state.
#include "fuzz_target.hpp"
#include "core/loopback.hpp"
#include "teller/callback.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(teller_callback) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kelo::loopback::HttpRequest request;
  auto state = kelo::loopback::parse_http_request(bytes, 8192, request);
  if (state != kelo::loopback::ParseState::Complete) return 0;
  static const std::string page = "page";
  const std::string expected = "fuzz_state";
  auto routed = kelo::teller::route_teller_request(request.method, request.target, request.body, page,
                                                   [&](std::string_view s) { return s == expected; });
  if (routed.reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  if (routed.pair && request.body.find("state=fuzz_state") == std::string::npos) std::abort();
  if (routed.pair && (routed.pair->access_token.empty() || routed.pair->enrollment_id.empty())) std::abort();
  return 0;
}
