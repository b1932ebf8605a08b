/*
 * Reads connection records from the token vault as JSON and assembles the secrets a brokerage call
 * needs. Token bytes pass through a UTF-8 check, then the parser, then typed member lookups, and
 * the first step that fails ends the load with its own text. The application's half is loaded
 * before the user's, so a setup without application credentials is reported before a missing
 * registration. The reverse direction wraps a text as the bytes of a new active connection.
 */
#include "snaptrade/credentials.hpp"

#include "core/text.hpp"
#include "mcp/token_vault.hpp"

#include <fmt/format.h>

namespace kelo::snaptrade {

namespace credentials_detail {

// Where the first byte that is not UTF-8 stands, as a decoder would say it.
std::string utf8_error(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = text::decode_utf8(text, pos);
    // A decoded U+FFFD is ambiguous: it marks a bad byte, but the text may also hold that
    // character itself, which takes exactly the three bytes EF BF BD. Only the first case is an
    // error. For "ab" followed by the byte FF, the result names index 2.
    if (c == 0xFFFD && !(pos - at == 3 && text.substr(at, 3) == "\xEF\xBF\xBD")) {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", at);
    }
  }
  return "invalid utf-8";
}

}  // namespace credentials_detail

Result<nlohmann::json> read_connection_json(const std::vector<std::uint8_t>& bytes, std::string_view invalid_prefix,
                                            std::string_view malformed_prefix) {
  std::string text(bytes.begin(), bytes.end());
  // Checked before parsing, so that bad encoding is reported under the invalid prefix and bad
  // syntax under the malformed one.
  if (!text::is_valid_utf8(text)) return Error{fmt::format("{}: {}", invalid_prefix, credentials_detail::utf8_error(text))};
  try {
    // Any valid JSON passes here, also an array or a bare number. The member lookups below then
    // answer nullopt for a value that is no object.
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Error{fmt::format("{}: {}", malformed_prefix, e.what())};
  }
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number()) return std::nullopt;
  // Integers are converted too, so 5 comes back as 5.0, while the string "5" was already turned
  // away by the type check.
  return it->get<double>();
}

Task<Result<AppCredentials>> load_app_credentials(TokenVault& tokens, std::string_view missing_suffix) {
  auto app = co_await tokens.get_connection("snaptrade");
  if (!app) co_return Error{fmt::format("SnapTrade credentials not found: {}", app.error())};
  // Two levels: the outer result says whether the vault could be read, the inner optional whether
  // a connection is stored.
  if (!app->has_value()) {
    co_return Error{"SnapTrade credentials not configured. Go to Connections → SnapTrade → Setup."};
  }
  auto app_json = read_connection_json((*app)->access_token_bytes, "Invalid SnapTrade credentials",
                                       "Malformed SnapTrade credentials");
  if (!app_json) co_return Error{app_json.error()};
  auto client_id = string_member(*app_json, "client_id");
  if (!client_id) co_return Error{fmt::format("Missing client_id{}", missing_suffix)};
  auto consumer_key = string_member(*app_json, "consumer_key");
  if (!consumer_key) co_return Error{fmt::format("Missing consumer_key{}", missing_suffix)};
  co_return AppCredentials{std::move(*client_id), std::move(*consumer_key)};
}

Task<Result<SnapTradeCredentials>> load_snaptrade_credentials(TokenVault& tokens) {
  auto app = co_await load_app_credentials(tokens, " in SnapTrade credentials");
  if (!app) co_return Error{app.error()};
  SnapTradeCredentials c;

  auto user = co_await tokens.get_connection("snaptrade_user");
  if (!user) co_return Error{fmt::format("SnapTrade user not registered: {}", user.error())};
  if (!user->has_value()) {
    co_return Error{"SnapTrade user not registered yet. Connect a broker first via Connections → SnapTrade."};
  }
  auto user_json = read_connection_json((*user)->access_token_bytes, "Invalid SnapTrade user data",
                                        "Malformed SnapTrade user data");
  if (!user_json) co_return Error{user_json.error()};
  auto user_id = string_member(*user_json, "user_id");
  if (!user_id) co_return Error{"Missing user_id"};
  auto user_secret = string_member(*user_json, "user_secret");
  if (!user_secret) co_return Error{"Missing user_secret"};
  // Filled only after the last check has passed, so no partly filled set of credentials is
  // returned.
  c.client_id = std::move(app->client_id);
  c.consumer_key = std::move(app->consumer_key);
  c.user_id = std::move(*user_id);
  c.user_secret = std::move(*user_secret);
  co_return c;
}

models::UserConnection brokerage_connection(std::string provider_id, std::string_view text, models::UtcTime created,
                                            models::UtcTime updated) {
  models::UserConnection c;
  c.provider_id = std::move(provider_id);
  c.access_token_bytes.assign(text.begin(), text.end());
  c.is_active = true;
  c.created_at = created;
  c.updated_at = updated;
  return c;
}

}  // namespace kelo::snaptrade
