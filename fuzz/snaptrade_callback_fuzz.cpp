// Random bytes as one read of the portal listener: whatever arrives, the
// request judges to one of the fixed replies, and only a request line on the
// listener's own path with its token is a callback.
#include "fuzz_target.hpp"
#include "snaptrade/callback_server.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace snaptrade_callback_fuzz_detail {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace snaptrade_callback_fuzz_detail

KELO_FUZZ_TARGET_MAIN(snaptrade_callback) {
  using namespace kelo::snaptrade;
  namespace d = snaptrade_callback_fuzz_detail;
  std::string_view bytes(reinterpret_cast<const char*>(data), size > 8192 ? 8192 : size);
  constexpr std::string_view token = "0123456789abcdef0123456789abcdef";
  auto r = parse_callback_request(bytes, token);
  if (r.kind == CallbackRequest::Kind::Callback) {
    d::check(bytes.starts_with("GET "));
    d::check(bytes.find(token) != std::string_view::npos);
  } else {
    d::check(r.authorization_id.empty());
  }
  // The query reader never fails and keeps the fallback's order.
  auto q = parse_query_string(bytes);
  auto id = query_param_authorization_id_fallback(std::nullopt, q);
  if (id) d::check(q.count("authorization_id") == 1);
  return 0;
}
