// Cloud replies as they arrive: a status and any body bytes, read by each of
// the five reply policies and, for a decoded body, by the sign-in reply
// reader; the refusal body as it would be logged. None may throw. The first
// two bytes are the status; the rest is the body.
#include "cloud/reply_policy.hpp"
#include "cloud/sign_in.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelo::cloud;
  if (size < 2) return 0;
  const long status = 100 + (data[0] << 8 | data[1]) % 500;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const ReplyRule rules[] = {
      ReplyRule::sign_in("Login failed: {}"),      ReplyRule::error_member("Failed to save bank account"),
      ReplyRule::error_member_echo(),              ReplyRule::fixed_text("Not logged in"),
      ReplyRule::pass_through(),                   ReplyRule::token_sync("Token sync failed: {} — {}"),
  };
  for (const auto& rule : rules) {
    auto read = read_reply(rule, status, body);
    if (read && rule.policy == ReplyPolicy::SignIn) (void)read_sign_in_reply(*read);
  }
  (void)loggable_refusal_body(body, body.substr(0, body.size() / 4));
  return 0;
}
