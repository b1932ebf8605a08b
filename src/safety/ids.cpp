/*
 * Builds a random UUID by filling sixteen bytes from the system's random source, setting the
 * version and variant bits, and writing them as hex.
 */
#include "safety/ids.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

namespace kelo::safety {

std::string new_uuid_v4() {
  // std::random_device reads the kernel's random source on Linux.
  static std::mutex m;
  static std::random_device rd;
  std::array<std::uint8_t, 16> b{};
  {
    std::lock_guard lock(m);
    for (size_t i = 0; i < b.size(); i += 4) {
      auto v = rd();
      for (size_t j = 0; j < 4; ++j) b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  }
  // The upper half of byte 6 becomes 4, the version: 0xAB turns into 0x4B. Byte 8 gets the top
  // bits 10.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace kelo::safety
