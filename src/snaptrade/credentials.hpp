#pragma once
// The four brokerage secrets, gathered from the token vault's connections
// `snaptrade` (application) and `snaptrade_user` (registered end user).
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "models/connection.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {
class TokenVault;
}

namespace kelo::snaptrade {

struct SnapTradeCredentials {
  std::string client_id;
  std::string consumer_key;
  std::string user_id;
  std::string user_secret;
};

// The JSON object a connection's token bytes hold, or the decoder's or the
// parser's message under the given prefixes ("{prefix}: {message}").
Result<nlohmann::json> read_connection_json(const std::vector<std::uint8_t>& bytes, std::string_view invalid_prefix,
                                            std::string_view malformed_prefix);
// The string member of a JSON value, when it is an object holding one.
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key);
// The number member (any JSON number, as a double) of an object.
std::optional<double> number_member(const nlohmann::json& value, std::string_view key);

struct AppCredentials {
  std::string client_id;
  std::string consumer_key;
};
// The application's half alone; "Missing client_id{suffix}" and
// "Missing consumer_key{suffix}" when a member is not a text.
Task<Result<AppCredentials>> load_app_credentials(TokenVault& tokens, std::string_view missing_suffix);

Task<Result<SnapTradeCredentials>> load_snaptrade_credentials(TokenVault& tokens);

// A connection record as the brokerage writes it: the token bytes hold `text`.
models::UserConnection brokerage_connection(std::string provider_id, std::string_view text, models::UtcTime created,
                                            models::UtcTime updated);

}  // namespace kelo::snaptrade
