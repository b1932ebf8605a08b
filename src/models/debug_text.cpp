/*
 * Renders text and JSON values as debug strings. debug_value walks a value recursively: arrays and
 * objects call it again for their members, while string values and object keys go through
 * debug_quoted. For example, {"a":[1,"x"]} becomes Object {"a": Array [Number(1), String("x")]}.
 */
#include "models/debug_text.hpp"

#include "core/json_text.hpp"
#include "core/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelo::models {

// The outer quotes are added after escaping, so they stay bare while quotes inside the text are
// escaped.
std::string debug_quoted(std::string_view text) { return "\"" + text::escape_text(text, "\"") + "\""; }

std::string debug_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "Null";
    case nlohmann::json::value_t::boolean: return fmt::format("Bool({})", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("Number({})", v.get<std::int64_t>());
    // Kept apart from the signed case because values above the int64 maximum would not survive
    // get<std::int64_t>().
    case nlohmann::json::value_t::number_unsigned: return fmt::format("Number({})", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("Number({})", json_text::float_text(v.get<double>()));
    case nlohmann::json::value_t::string: return "String(" + debug_quoted(v.get_ref<const std::string&>()) + ")";
    case nlohmann::json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += debug_value(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += debug_quoted(it.key());
        out += ": ";
        out += debug_value(it.value());
      }
      return out + "}";
    }
    // Binary and discarded values have no rendering of their own.
    default: return "Null";
  }
}

}  // namespace kelo::models
