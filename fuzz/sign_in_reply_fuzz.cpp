// A sign-in reply as the cloud sends it: any body bytes, decoded as the
// sign-in policy does and read for the session's tokens and account, and the
// body of a refusal as it would be logged with a password masked. None may
// throw. The first byte tells how much of the rest is the password.
#include "fuzz_target.hpp"
#include "cloud/reply_policy.hpp"
#include "cloud/sign_in.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(sign_in_reply) {
  using namespace kelo::cloud;
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto cut = std::min<std::size_t>(data[0], rest.size());
  std::string_view password = rest.substr(0, cut);
  std::string_view body = rest.substr(cut);
  if (auto read = read_reply(ReplyRule::sign_in("Login failed: {}"), 200, body)) {
    auto reply = read_sign_in_reply(*read);
    // Only a non-empty text signs in.
    if (reply.access_token && reply.access_token->empty()) __builtin_trap();
  }
  (void)loggable_refusal_body(body, password);
  return 0;
}
