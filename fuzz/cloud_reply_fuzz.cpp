// Cloud replies as they come off the wire: any status, any body bytes, read
// by every reply policy. None may throw, and a refusal's text never reaches
// past what the policy allows.
#include "fuzz_target.hpp"
#include "cloud/reply_policy.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(cloud_reply) {
  using kelo::cloud::ReplyRule;
  if (size < 2) return 0;
  // Two bytes of status, spread over 0..1023 so every class comes up.
  long status = ((static_cast<long>(data[0]) << 8) | data[1]) % 1024;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const ReplyRule rules[] = {
      ReplyRule::sign_in("Login failed: {}"),      ReplyRule::error_member("fallback"),
      ReplyRule::error_member_echo(),              ReplyRule::fixed_text("fixed"),
      ReplyRule::pass_through(),                   ReplyRule::token_sync("Token sync failed: {} — {}"),
  };
  const bool ok = status >= 200 && status <= 299;
  for (const auto& rule : rules) {
    auto r = kelo::cloud::read_reply(rule, status, body);
    // A refused fixed-text reply that decodes says only its fallback.
    if (rule.policy == kelo::cloud::ReplyPolicy::FixedText && !ok && !r && r.error() != "fixed" &&
        r.error().rfind("error decoding response body", 0) != 0) {
      std::abort();
    }
    // A refused sign-in is always a value, never a failure.
    if (rule.policy == kelo::cloud::ReplyPolicy::SignIn && !ok && !r) std::abort();
  }
  return 0;
}
