#pragma once
// How a JSON value is named in reader errors: "string \"abc\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelo::json_text {

// The name an integer type goes by in "expected ..." texts.
template <class I>
constexpr std::string_view int_type_name() {
  if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else return "u64";
}

std::string describe_unexpected(const nlohmann::json& value);
// "invalid type: {found}, expected {expected}"
std::string invalid_type(const nlohmann::json& found, const std::string& expected);

// The same descriptions for scalars met while reading text, before any value
// exists.
std::string describe_bool(bool v);
std::string describe_integer(std::int64_t v);
std::string describe_unsigned(std::uint64_t v);
std::string describe_float(double v);
std::string describe_string(std::string_view v);
// A float as the descriptions show it: whole numbers keep a ".0".
std::string float_text(double v);

}  // namespace kelo::json_text
