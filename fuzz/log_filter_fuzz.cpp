// The log filter comes from an environment variable: any text must parse or
// be rejected without harm.
#include "fuzz_target.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(log_filter) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto f = kelo::log::Filter::parse(text)) {
    (void)f->level_for("kelo_lib::fuzz");
    (void)f->level_for(text);
  }
  (void)kelo::text::split_words(text);
  (void)kelo::text::take_chars(text, 7);
  return 0;
}
