#pragma once
// Debug renderings used in log lines and refusal messages: texts in double
// quotes with escapes, JSON values as Null, Bool(true), Number(1),
// String("x"), Array [..], Object {"k": ..}.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace kelo::models {

std::string debug_quoted(std::string_view text);
std::string debug_value(const nlohmann::json& value);

}  // namespace kelo::models
