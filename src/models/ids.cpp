#include "models/ids.hpp"

#include "core/text.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kelo::models {

namespace ids_detail {

// OpenSSL's generator; should it ever refuse, the kernel's source directly
// (which blocks only until its pool is seeded).
void random_fill(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: ids would not be unique
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace ids_detail

std::string uuid_text(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex;
  text::append_hex(b, hex);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  ids_detail::random_fill(b.data(), b.size());
  return uuid_text(b);
}

std::string new_record_id() { return new_uuid_v4().substr(0, 12); }

std::string new_secret_token() {
  std::array<std::uint8_t, 16> b{};
  ids_detail::random_fill(b.data(), b.size());
  std::string hex;
  text::append_hex(b, hex);
  return hex;
}

}  // namespace kelo::models
