// Cron expressions come from the user and from stored rows: any text must
// parse or be rejected, and a parsed one must yield a time after `now` or none.
#include "fuzz_target.hpp"
#include "core/cron.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(cron) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kelo::cron::parse_cron_expression(text);
  const double now = 1767225600.5;
  auto next = kelo::cron::next_cron_run(text, now);
  if (!parsed && next) std::abort();
  if (next && !(*next > now)) std::abort();
  if (parsed) {
    auto at = kelo::cron::next_match_at_or_after(*parsed, 0);
    if (at && *at < 0) std::abort();
  }
  return 0;
}
