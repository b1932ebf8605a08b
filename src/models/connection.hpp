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
  // "client_secret_basic") and the resource the tokens are for. Absent ones
  // are left out of the record, so a catalogue provider's stays as it was,
  // and a record without them (in either form) reads as before.
  std::optional<std::string> token_url = std::nullopt;
  std::optional<std::string> client_id = std::nullopt;
  std::optional<std::string> client_secret = std::nullopt;
  std::optional<std::string> client_auth = std::nullopt;
  std::optional<std::string> resource = std::nullopt;
  // The remote MCP server's address the credential was issued for
  // (canonical, as `resource` is written): it is sent to no other. Left out
  // for a local server's.
  std::optional<std::string> mcp_url = std::nullopt;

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
                      def("tokenUrl", &UserConnection::token_url).omit_if_absent(),
                      def("clientId", &UserConnection::client_id).omit_if_absent(),
                      def("clientSecret", &UserConnection::client_secret).omit_if_absent(),
                      def("clientAuth", &UserConnection::client_auth).omit_if_absent(),
                      def("resource", &UserConnection::resource).omit_if_absent(),
                      def("mcpUrl", &UserConnection::mcp_url).omit_if_absent()};
  }
  static Result<UserConnection> read_json(const nlohmann::json& value);
  static Result<UserConnection> from_json(const nlohmann::json& value) { return read_json(value); }
  nlohmann::json to_json() const;
  bool operator==(const UserConnection&) const = default;
};

}  // namespace kelo::models
