#pragma once
// How a JSON value is named in reader errors: "string \"abc\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace kelo::json_text {

std::string describe_unexpected(const nlohmann::json& value);
// "invalid type: {found}, expected {expected}"
std::string invalid_type(const nlohmann::json& found, const std::string& expected);

}  // namespace kelo::json_text
