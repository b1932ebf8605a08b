#pragma once
// Launch settings of one gateway instance.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
  // The node commands the gateway lets through: the tool registry's names,
  // which the node announces. None: the list the instance's openclaw.json
  // already holds (a first start, before the tools are registered).
  std::optional<std::vector<std::string>> node_commands;
  // Without `node_commands`: names let through besides the kept list, start-up's
  // guess at the registry's before its tools register (so a first start needs
  // no second one; start-up still starts again when the guess is wrong).
  std::vector<std::string> expected_node_commands;
  // The gateway's own log file, which its configuration names; empty: where
  // the gateway puts it. The launcher sets it.
  std::filesystem::path log_file;
  // Where Kelo's plugin of the Executor asks for its judgement of each
  // browser call: the loopback port of Kelo's listener and the secret that
  // listener wants (a new one at each start of Kelo; it stands only in the
  // owner-only openclaw.json). Port 0: no listener, so the plugin refuses
  // every browser call.
  std::uint16_t judge_port = 0;
  std::string judge_secret;
  // How long the plugin waits for a judgement before it refuses the call:
  // longer than a consent prompt may wait, since a call that asks waits for
  // the user's answer. Zero: the plugin's own default.
  std::chrono::milliseconds judge_wait{0};

  // The Executor's defaults with a newly drawn token.
  static GatewayConfig make_default();
};

// 128 random bits as 32 lower-case hexadecimal digits.
std::string new_gateway_token();

// The relay port of an instance: its gateway port plus 3, in 16-bit arithmetic.
inline std::uint16_t relay_port_for(std::uint16_t port) { return static_cast<std::uint16_t>(port + 3); }

}  // namespace kelo::openclaw
