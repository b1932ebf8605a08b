#pragma once
// One connected tool provider as the token vault keeps it. The token bytes are
// secrets: never log them.
#include "core/result.hpp"
#include "models/fields.hpp"
#include "models/time.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo::models {

struct UserConnection {
  std::string provider_id;
  std::vector<std::uint8_t> access_token_bytes;
  std::optional<std::vector<std::uint8_t>> access_refresh_bytes;
  std::optional<UtcTime> expires_at;
  std::vector<std::string> scopes;
  bool is_active = false;
  UtcTime created_at;
  UtcTime updated_at;
  // A remote provider's authorization as it was discovered, for refreshing
  // its tokens: the token endpoint, the client (its secret a secret too),
  // how it authenticates there ("none", "client_secret_post",
  // "client_secret_basic") and the resource the tokens are for.
  std::optional<std::string> token_url;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> client_auth;
  std::optional<std::string> resource;

  static constexpr std::string_view json_name = "UserConnection";
  static constexpr auto fields() {
    return std::tuple{req("providerId", &UserConnection::provider_id),
                      req("accessTokenBytes", &UserConnection::access_token_bytes).also("encryptedAccessToken"),
                      opt("accessRefreshBytes", &UserConnection::access_refresh_bytes).also("encryptedRefreshToken"),
                      opt("expiresAt", &UserConnection::expires_at),
                      req("scopes", &UserConnection::scopes),
                      req("isActive", &UserConnection::is_active),
                      req("createdAt", &UserConnection::created_at),
                      req("updatedAt", &UserConnection::updated_at),
                      opt("tokenUrl", &UserConnection::token_url),
                      opt("clientId", &UserConnection::client_id),
                      opt("clientSecret", &UserConnection::client_secret),
                      opt("clientAuth", &UserConnection::client_auth),
                      opt("resource", &UserConnection::resource)};
  }
  static Result<UserConnection> read_json(const nlohmann::json& value);
  static Result<UserConnection> from_json(const nlohmann::json& value) { return read_json(value); }
  nlohmann::json to_json() const;
  bool operator==(const UserConnection&) const = default;
};

}  // namespace kelo::models
