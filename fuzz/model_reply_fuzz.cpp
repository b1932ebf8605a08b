// Judge replies and personal-data scanning on arbitrary model text.
#include "fuzz_target.hpp"
#include "safety/pii.hpp"
#include "safety/verdict.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(model_reply) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kelo::safety::parse_guardian_verdict(text);
  (void)kelo::safety::parse_planner_response(text);
  auto r = kelo::safety::redact_text(text, {});
  (void)kelo::safety::redact_for_log(r.text);
  return 0;
}
