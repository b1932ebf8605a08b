#pragma once
// Launch settings of one gateway instance.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kelo::openclaw {

struct GatewayConfig {
  std::string token;
  std::string bind = "loopback";
  std::string name = "executor";
  std::optional<std::filesystem::path> state_dir;
  std::map<std::string, std::string> auth_profiles;
  std::uint16_t port = 18789;
  bool allow_unconfigured = true;
  bool browser_disabled = false;

  // The Executor's defaults with a newly drawn token.
  static GatewayConfig make_default();
};

// 128 random bits as 32 lower-case hexadecimal digits.
std::string new_gateway_token();

// The relay port of an instance: its gateway port plus 3, in 16-bit arithmetic.
inline std::uint16_t relay_port_for(std::uint16_t port) { return static_cast<std::uint16_t>(port + 3); }

}  // namespace kelo::openclaw
