#pragma once
// What a token endpoint answers to an authorization-code grant: a JSON
// document, or for servers that answer in the form encoding, name=value
// pairs. The tokens and the lifetime are taken at the top level, else inside
// "authed_user", each on its own.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::mcp {

struct TokenReply {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> token_type;
};

// The body as JSON when it parses as JSON (any value), else as an object of
// its form-encoded pairs (text values, the last of a name wins).
nlohmann::json token_reply_value(std::string_view body);

TokenReply read_token_reply(const nlohmann::json& value);

// A JSON integer within the signed 64-bit range; texts, fractions and larger
// numbers don't count.
std::optional<std::int64_t> int64_value(const nlohmann::json& value);

// The text of a JSON member, when the value is an object with a text there.
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key);

// The texts of a JSON member that is an array (other elements passed over),
// when the value is an object with an array there.
std::optional<std::vector<std::string>> text_list_member(const nlohmann::json& value, std::string_view key);

// The top-level member names in ascending byte order, comma-separated, or
// "(not an object)".
std::string member_names(const nlohmann::json& value);

}  // namespace kelo::mcp
