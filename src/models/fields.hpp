#pragma once
// Member descriptors of the records: light enough for every record header.
// The reader and writer that use them are in models/codec.hpp.
#include <array>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace kelo::models {

// How a member behaves when it is missing.
enum class Need : std::uint8_t {
  Required,   // missing fails in both forms
  Optional,   // missing member keeps the default; the positional element must be there
  Defaulted,  // missing member or element keeps the default
};
// How a member is written.
enum class Out : std::uint8_t { Always, OmitIfAbsent, AsNull };

template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;
  std::string_view name;
  M R::*member;
  Need need;
  std::string_view alias{};
  Out out = Out::Always;

  constexpr Field also(std::string_view other_name) const {
    Field f = *this;
    f.alias = other_name;
    return f;
  }
  constexpr Field omit_if_absent() const {
    Field f = *this;
    f.out = Out::OmitIfAbsent;
    return f;
  }
  constexpr Field written_as_null() const {
    Field f = *this;
    f.out = Out::AsNull;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> req(std::string_view name, M R::*m) {
  return {name, m, Need::Required};
}
template <class R, class M>
constexpr Field<R, M> opt(std::string_view name, M R::*m) {
  return {name, m, Need::Optional};
}
template <class R, class M>
constexpr Field<R, M> def(std::string_view name, M R::*m) {
  return {name, m, Need::Defaulted};
}

template <class T>
concept Record = requires {
  T::fields();
  { T::json_name } -> std::convertible_to<std::string_view>;
};

// Enumerations read and written as their variant texts.
template <class E>
struct EnumText;  // static constexpr std::array<std::string_view, N> names;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires { EnumText<E>::names; };

template <TextEnum E>
constexpr std::string_view enum_text(E e) {
  return EnumText<E>::names[static_cast<std::size_t>(e)];
}

}  // namespace kelo::models
