/*
 * Turns a JSON value into the C++ type a command parameter asks for, or into an error text. The
 * type picks an ArgReader specialisation at compile time, and the readers for strings, booleans,
 * numbers and lists check the JSON kind before converting, so a mismatch returns an Error instead
 * of throwing. Lists pass their elements to the element type's reader, so supported types can be
 * nested.
 */
#pragma once
// Converting one command argument from JSON, with the reader's error texts.
#include "core/json_text.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kelo {

// Left undefined on purpose of the lookup: a type with no specialisation fails to compile.
template <class T>
struct ArgReader;  // specialised per type; records provide T::read_json

template <class T>
concept JsonReadable = requires(const nlohmann::json& j) {
  { T::read_json(j) } -> std::same_as<Result<T>>;
};

template <JsonReadable T>
struct ArgReader<T> {
  static Result<T> read(const nlohmann::json& j) { return T::read_json(j); }
};

// Takes any value as it is, null included, so the command does its own checking.
template <>
struct ArgReader<nlohmann::json> {
  static Result<nlohmann::json> read(const nlohmann::json& j) { return j; }
};

template <>
struct ArgReader<std::string> {
  static Result<std::string> read(const nlohmann::json& j) {
    if (!j.is_string()) return Error{json_text::invalid_type(j, "a string")};
    return j.get<std::string>();
  }
};

template <>
struct ArgReader<bool> {
  static Result<bool> read(const nlohmann::json& j) {
    if (!j.is_boolean()) return Error{json_text::invalid_type(j, "a boolean")};
    return j.get<bool>();
  }
};


// bool is shut out because it counts as an integral type and has its own reader. Floating-point
// numbers are refused, even 2.0.
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct ArgReader<I> {
  static Result<I> read(const nlohmann::json& j) {
    const std::string name(json_text::int_type_name<I>());
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return Error{"invalid value: " + json_text::describe_unexpected(j) + ", expected " + name};
      }
      return static_cast<I>(v);
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      // The lower bound refuses -1 for an unsigned type. The upper bound is compared as unsigned
      // so that the maximum of a 64-bit unsigned type fits, and v > 0 comes first because -5 would
      // otherwise turn into a huge number and be refused.
      if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))) {
        return Error{"invalid value: " + json_text::describe_unexpected(j) + ", expected " + name};
      }
      return static_cast<I>(v);
    }
    return Error{json_text::invalid_type(j, name)};
  }
};

template <>
struct ArgReader<double> {
  static Result<double> read(const nlohmann::json& j) {
    // Integers pass too, so 3 is read as 3.0.
    if (!j.is_number()) return Error{json_text::invalid_type(j, "f64")};
    return j.get<double>();
  }
};

template <class T>
struct ArgReader<std::vector<T>> {
  static Result<std::vector<T>> read(const nlohmann::json& j) {
    if (!j.is_array()) return Error{json_text::invalid_type(j, "a sequence")};
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& item : j) {
      // The first bad element ends the read with its own error, which does not tell the position;
      // an empty array gives an empty vector.
      auto r = ArgReader<T>::read(item);
      if (!r) return Error{r.error()};
      out.push_back(std::move(*r));
    }
    return out;
  }
};

}  // namespace kelo
