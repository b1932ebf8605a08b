/*
 * Draws a gateway's secret token from OpenSSL's random generator and puts it into an otherwise
 * default launch configuration.
 */
#include "openclaw/config.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace kelo::openclaw {

std::string new_gateway_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("system random source failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High half first: byte 0x3f gives "3f".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

GatewayConfig GatewayConfig::make_default() {
  GatewayConfig c;
  c.token = new_gateway_token();
  return c;
}

}  // namespace kelo::openclaw
