// What the live test reads from a provider's MCP server, and what the
// listings read from a user's provider file: any bytes must neither crash nor
// produce a detail text that is not UTF-8 or longer than its 200 characters.
#include "fuzz_target.hpp"
#include "core/text.hpp"
#include "mcp/provider_checks.hpp"
#include "models/providers.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(provider_checks) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kelo::mcp::listed_tool_count(text);
  if (kelo::text::is_valid_utf8(text)) {
    auto shown = kelo::text::take_chars(text, 200);
    if (!kelo::text::is_valid_utf8(shown) || kelo::text::char_count(shown) > 200) std::abort();
  }
  (void)kelo::text::to_lower(text);
  if (auto entries = kelo::models::parse_provider_list(text)) {
    auto summary = kelo::mcp::health_summary(*entries, {}, {}, kelo::models::UtcTime{});
    if (summary["summary"]["total"] != entries->size()) std::abort();
  }
  return 0;
}
