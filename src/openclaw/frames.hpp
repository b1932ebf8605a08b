#pragma once
// The gateway's wire frames, the connect parameters and the device proof the
// gateway checks during the handshake.
#include "core/base64.hpp"
#include "core/result.hpp"
#include "models/gateway_frames.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelo::openclaw {

using nlohmann::json;

struct RequestFrame {
  std::string type = "req";
  std::string id;
  std::string method;
  json params;

  static RequestFrame make(std::string id, std::string method, json params);
  // Compact text with the members in the order type, id, method, params;
  // empty when a member cannot be written (text that is not UTF-8).
  static std::string to_text(const RequestFrame& frame);
  // The same text for a request frame, without building one first.
  static std::string text(std::string_view id, std::string_view method, const json& params);
};

// The incoming frames and the client description are the data records'.
using models::ClientInfo;
using models::EventFrame;
using models::ProtocolError;
using models::ResponseFrame;

using IncomingFrame = std::variant<ResponseFrame, EventFrame>;
Result<IncomingFrame> parse_incoming_frame(std::string_view text);

// `Some("x")` with quotes and backslashes escaped, or `None`.
std::string debug_optional_text(const std::optional<std::string>& text);
// `None`, or `Some(ProtocolError { code: "...", message: "...", details: None })`.
std::string debug_protocol_error(const std::optional<ProtocolError>& error);

struct ConnectAuth {
  std::optional<std::string> token;
  std::optional<std::string> password;
  json to_json() const;
};

struct DeviceAuth {
  std::string id;
  std::string public_key;
  std::string signature;
  std::uint64_t signed_at = 0;
  std::string nonce;
  json to_json() const;
};

struct ConnectParams {
  std::uint32_t min_protocol = 3;
  std::uint32_t max_protocol = 3;
  ClientInfo client;
  std::optional<std::string> role;
  std::optional<std::vector<std::string>> scopes;
  std::optional<ConnectAuth> auth;
  std::optional<DeviceAuth> device;
  std::optional<std::vector<std::string>> caps;
  std::optional<std::vector<std::string>> commands;
  json to_json() const;
};

// The five scopes every connection asks for.
const std::vector<std::string>& connect_scopes();

// The platform every connection names in its client description and signs
// in its device proof (the two must agree); the gateway picks a node's
// default commands by it.
inline constexpr const char* kClientPlatform = "linux";

// The client description for a role: "node" is the tool host, anything else
// an operator backend.
ClientInfo client_info_for_role(const std::string& role);

class DeviceIdentity {
 public:
  static DeviceIdentity generate();
  // From a kept 32-byte Ed25519 seed; none for a seed of another length.
  static std::optional<DeviceIdentity> from_seed(const std::vector<std::uint8_t>& seed);
  // The seed, base64url, for keeping the identity.
  std::string seed_text() const;
  const std::string& device_id() const { return device_id_; }
  const std::string& public_key() const { return public_key_text_; }
  std::string sign(std::string_view message) const;  // base64url signature

 private:
  void derive();
  std::array<std::uint8_t, 32> seed_{};
  std::string device_id_;
  std::string public_key_text_;
};

// The text the device signs.
std::string signed_device_text(const std::string& device_id, const std::string& client_id,
                               const std::string& client_mode, const std::string& role,
                               const std::vector<std::string>& scopes, std::uint64_t signed_at,
                               const std::string& token, const std::string& nonce);

DeviceAuth sign_device_auth(const DeviceIdentity& identity, const std::string& client_id,
                            const std::string& client_mode, const std::string& role,
                            const std::vector<std::string>& scopes, const std::string& token,
                            const std::string& nonce, std::uint64_t signed_at_ms);

// Encoding and checking helpers, shared with the fake gateway in the tests.
inline std::string base64url_encode(const std::uint8_t* data, std::size_t size) {
  return base64::encode_url(std::span<const std::uint8_t>(data, size));
}
inline std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return base64::decode_url(text);
}
std::string sha256_hex(const std::uint8_t* data, std::size_t size);
bool verify_ed25519(const std::vector<std::uint8_t>& public_key, std::string_view message,
                    const std::vector<std::uint8_t>& signature);

}  // namespace kelo::openclaw
