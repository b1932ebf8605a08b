// Judge replies and personal-data scanning on arbitrary model text. The
// redaction must answer what its first form (kept beside the tests) answers,
// byte for byte, under a policy the input's first two bytes choose.
#include "fuzz_target.hpp"
#include "safety/pii.hpp"
#include "safety/pii_reference.hpp"
#include "safety/verdict.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Two bits a rule, in table order: pass, mask, redact, block; both top bits
// set mean the defaults.
kelo::safety::PiiOverrides policy_from(const std::uint8_t* data, std::size_t size) {
  kelo::safety::PiiOverrides out;
  if (size < 2) return out;
  const unsigned bits = static_cast<unsigned>(data[0]) | (static_cast<unsigned>(data[1]) << 8);
  if ((bits >> 14) == 3) return out;
  const auto& names = kelo::safety::pii_rule_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    out[names[i]] = static_cast<kelo::models::PiiAction>((bits >> (2 * i)) & 3);
  }
  return out;
}

void same_as_first_form(std::string_view text, const kelo::safety::PiiOverrides& overrides) {
  namespace ref = kelo::safety::pii_reference;
  const auto got = kelo::safety::redact_text(text, overrides);
  const auto want = ref::redact_text(text, overrides);
  if (got.text != want.text || got.findings != want.findings || got.blocked != want.blocked) std::abort();
  const std::string model = ref::redact_for_model(text, overrides);
  if (kelo::safety::redact_for_model(text, overrides) != model) std::abort();
  std::string in_place(text);
  const bool changed = kelo::safety::redact_for_model_in_place(in_place, overrides);
  if (in_place != model || changed != (model != text)) std::abort();
}

}  // namespace

KELO_FUZZ_TARGET_MAIN(model_reply) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kelo::safety::parse_guardian_verdict(text);
  (void)kelo::safety::parse_planner_response(text);
  auto r = kelo::safety::redact_text(text, {});
  (void)kelo::safety::redact_for_log(r.text);
  same_as_first_form(text, {});
  same_as_first_form(text, policy_from(data, size));
  return 0;
}
