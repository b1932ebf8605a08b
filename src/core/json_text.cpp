/*
 * Puts JSON values into words for error texts. invalid_type wraps what describe_unexpected says of
 * the value found; that switches on the stored type, showing scalars with their content through
 * the describe helpers and naming arrays and objects by kind alone, so a large container never
 * lands in a message.
 */
#include "core/json_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelo::json_text {

std::string float_text(double d) {
  // A whole number formats without a fraction: 5.0 gives "5" and gets ".0" added, while 1.5 and
  // 1e+30 stay as they are. The n in the set spares nan and inf.
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string describe_bool(bool v) { return fmt::format("boolean `{}`", v); }
std::string describe_integer(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_float(double v) { return fmt::format("floating point `{}`", float_text(v)); }
std::string describe_string(std::string_view v) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw while an
  // error is being described.
  return "string " + nlohmann::json(std::string(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string describe_unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return describe_bool(v.get<bool>());
    case nlohmann::json::value_t::number_integer: return describe_integer(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return describe_unsigned(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return describe_float(v.get<double>());
    case nlohmann::json::value_t::string: return describe_string(v.get_ref<const std::string&>());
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
