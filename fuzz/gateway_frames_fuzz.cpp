// Frames come from the gateway process over the socket: any text must parse
// into a frame or be refused with an error, never crash.
#include "fuzz_target.hpp"
#include "openclaw/frames.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

KELO_FUZZ_TARGET_MAIN(gateway_frames) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = kelo::openclaw::parse_incoming_frame(text);
  if (frame) {
    if (auto* res = std::get_if<kelo::openclaw::ResponseFrame>(&*frame)) {
      (void)kelo::openclaw::debug_protocol_error(res->error);
    }
  }
  return 0;
}
