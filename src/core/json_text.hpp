#pragma once
// How a JSON value is named in reader errors: "string \"abc\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::json_text {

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
