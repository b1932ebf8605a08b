#include "core/json_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelo::json_text {

std::string describe_unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      // Whole floats keep their point, as in "floating point `2.0`".
      std::string s = fmt::format("{}", d);
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case nlohmann::json::value_t::string: return fmt::format("string {}", nlohmann::json(v.get<std::string>()).dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: return "value";
  }
  return "value";
}

std::string invalid_type(const nlohmann::json& found, const std::string& expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}

}  // namespace kelo::json_text
