/*
 * Declares plain records that each describe themselves through `json_name` and `fields()`, which
 * the codec uses for both reading and writing. The order inside `fields()` is the order of the
 * written members and also the positions of the array form, so moving an entry changes both. The
 * text functions are only declared here, which keeps the codec out of this header.
 */
#pragma once
// The cloud link's small files (auth.json, relay.json, mobile.json,
// device.json) and the token-sync records exchanged through the cloud.
#include "core/result.hpp"
#include "models/fields.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::models {

// Tokens are secrets: never log these records.
struct AuthState {
  // A JSON null and an absent value both end up as an empty optional after reading.
  std::optional<std::string> auth_token;
  std::optional<std::string> refresh_token;
  // Free JSON, kept without checking its shape. A null empties the optional, so reading never
  // stores a JSON null inside it.
  std::optional<nlohmann::json> account_info;

  // Appears in read errors, as in "expected struct AuthState", and has no place in the written
  // JSON.
  static constexpr std::string_view json_name = "AuthState";
  static constexpr auto fields() {
    return std::tuple{opt("auth_token", &AuthState::auth_token), opt("refresh_token", &AuthState::refresh_token),
                      opt("account_info", &AuthState::account_info)};
  }
  static Result<AuthState> from_text(std::string_view text);
  std::string to_text() const;  // indented
  bool operator==(const AuthState&) const = default;
};

struct RelayConfig {
  // The value of a record made in code. Reading takes only true or false here; a 0 or 1 is an
  // error.
  bool enabled = false;
  std::optional<std::string> passphrase;

  static constexpr std::string_view json_name = "RelayConfig";
  static constexpr auto fields() {
    return std::tuple{req("enabled", &RelayConfig::enabled), opt("passphrase", &RelayConfig::passphrase)};
  }
  static Result<RelayConfig> from_text(std::string_view text);
  std::string to_text() const;  // indented
  bool operator==(const RelayConfig&) const = default;
};

struct MobileConfig {
  bool enabled = false;

  static constexpr std::string_view json_name = "MobileConfig";
  static constexpr auto fields() { return std::tuple{req("enabled", &MobileConfig::enabled)}; }
  static Result<MobileConfig> from_text(std::string_view text);
  std::string to_text() const;  // indented
  bool operator==(const MobileConfig&) const = default;
};

struct DeviceFile {
  std::string device_id;

  static constexpr std::string_view json_name = "DeviceFile";
  static constexpr auto fields() { return std::tuple{req("device_id", &DeviceFile::device_id)}; }
  // A new identity: a random version-4 UUID.
  static DeviceFile make();
  static Result<DeviceFile> from_text(std::string_view text);
  std::string to_text() const;  // indented, no final line break
  bool operator==(const DeviceFile&) const = default;
};

struct TokenEntry {
  std::string service;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  // Unsigned whole number: -1 and 3600.0 are both refused, and the refusal fails the entire entry,
  // not just this member.
  std::optional<std::uint64_t> expires_in;
  // Unlike `expires_in`, this takes whole and fractional numbers alike.
  std::optional<double> connected_at;

  static constexpr std::string_view json_name = "TokenEntry";
  static constexpr auto fields() {
    return std::tuple{req("service", &TokenEntry::service), opt("access_token", &TokenEntry::access_token),
                      opt("refresh_token", &TokenEntry::refresh_token), opt("expires_in", &TokenEntry::expires_in),
                      opt("connected_at", &TokenEntry::connected_at)};
  }
  static Result<TokenEntry> from_text(std::string_view text);
  std::string to_text() const;  // compact
  bool operator==(const TokenEntry&) const = default;
};

struct TokenBundle {
  // Each element is read by the codec of TokenEntry, and the first one that fails makes the whole
  // bundle fail. An empty array is a valid bundle.
  std::vector<TokenEntry> tokens;
  double exported_at = 0;

  static constexpr std::string_view json_name = "TokenBundle";
  static constexpr auto fields() {
    return std::tuple{req("tokens", &TokenBundle::tokens), req("exported_at", &TokenBundle::exported_at)};
  }
  static Result<TokenBundle> from_text(std::string_view text);
  std::string to_text() const;  // compact
  bool operator==(const TokenBundle&) const = default;
};

struct EncryptedTokenBundle {
  // Both this and the nonce are carried as text exactly as given; the record neither decodes them
  // nor checks their length.
  std::string ciphertext;
  std::string nonce;
  double synced_at = 0;
  // A record made in code starts at 1. Reading accepts any whole number from 0 to 4294967295, so a
  // caller that depends on a certain version must compare it itself.
  std::uint32_t version = 1;

  static constexpr std::string_view json_name = "EncryptedTokenBundle";
  static constexpr auto fields() {
    return std::tuple{req("ciphertext", &EncryptedTokenBundle::ciphertext), req("nonce", &EncryptedTokenBundle::nonce),
                      req("synced_at", &EncryptedTokenBundle::synced_at), req("version", &EncryptedTokenBundle::version)};
  }
  static Result<EncryptedTokenBundle> from_text(std::string_view text);
  std::string to_text() const;  // compact
  bool operator==(const EncryptedTokenBundle&) const = default;
};

}  // namespace kelo::models
