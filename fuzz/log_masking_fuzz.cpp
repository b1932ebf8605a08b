// Any text a log line carries: its record is one line whatever the text
// holds, and masking what was masked changes nothing.
#include "fuzz_target.hpp"
#include "core/logging.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(log_masking) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = kelo::log::mask_credentials(text);
  if (kelo::log::mask_credentials(masked) != masked) std::abort();
  const std::string line =
      kelo::log::format_line(std::chrono::system_clock::time_point{}, kelo::log::Level::Info, "kelo", text);
  if (line.empty() || line.back() != '\n') std::abort();
  const std::string_view body(line.data(), line.size() - 1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) std::abort();
    if (body.substr(i, 3) == "\xe2\x80\xa8" || body.substr(i, 3) == "\xe2\x80\xa9" || body.substr(i, 2) == "\xc2\x85") {
      std::abort();
    }
  }
  return 0;
}
