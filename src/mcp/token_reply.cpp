/*
 * Reads token endpoint replies leniently: a missing member or one of the wrong type gives an empty
 * optional, not an exception. token_reply_value turns the body into a JSON value, from which
 * read_token_reply picks the tokens and lifetime by way of the small member readers, which token
 * refreshing uses too.
 */
#include "mcp/token_reply.hpp"

#include "core/url.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace kelo::mcp {

nlohmann::json token_reply_value(std::string_view body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  auto out = nlohmann::json::object();
  for (auto& [name, value] : url::parse_form_pairs(body)) out[name] = std::move(value);
  return out;
}

std::optional<std::int64_t> int64_value(const nlohmann::json& value) {
  // Unsigned values are tested first because is_number_integer is true for them as well.
  // 9223372036854775808, one past the signed maximum, gives nothing instead of wrapping to a
  // negative number.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::vector<std::string>> text_list_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

TokenReply read_token_reply(const nlohmann::json& value) {
  // A null value to point at when there is no "authed_user", so the lookups below need no separate
  // case: they find nothing in it.
  static const nlohmann::json kNothing;
  const nlohmann::json* inner = &kNothing;
  if (value.is_object()) {
    if (auto it = value.find("authed_user"); it != value.end()) inner = &*it;
  }
  auto lifetime = [](const nlohmann::json& v) -> std::optional<std::int64_t> {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("expires_in");
    if (it == v.end()) return std::nullopt;
    return int64_value(*it);
  };
  TokenReply out;
  // Each member falls back by itself: with a top-level "expires_in" and an access token only
  // inside "authed_user", both are found.
  out.access_token = text_member(value, "access_token");
  if (!out.access_token) out.access_token = text_member(*inner, "access_token");
  out.refresh_token = text_member(value, "refresh_token");
  if (!out.refresh_token) out.refresh_token = text_member(*inner, "refresh_token");
  out.expires_in = lifetime(value);
  if (!out.expires_in) out.expires_in = lifetime(*inner);
  // Taken from the top level only.
  out.token_type = text_member(value, "token_type");
  return out;
}

// Gives names without values, so the text can describe a reply without showing its tokens.
std::string member_names(const nlohmann::json& value) {
  if (!value.is_object()) return "(not an object)";
  std::vector<std::string> names;
  for (const auto& item : value.items()) names.push_back(item.key());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace kelo::mcp
