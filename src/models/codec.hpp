/*
 * Converts between JSON and typed records through one Codec specialisation per kind of member,
 * chosen at compile time. Text or a parsed value becomes a tape, and a Reader walks it: each
 * `read` looks at the current token, fills its output and moves past the whole value. A failing
 * `read` returns false at once, with the error left in the reader, and the callers hand that false
 * up to `read_tape`, which turns it into an Error. Writing recurses through the same
 * specialisations, and the JSON type passed as J decides the member order.
 */
#pragma once
// The one strict reader and writer of every record. A record lists its
// members once in `fields()` (name, member, whether it is required, an alias,
// how it is written) and names itself in `json_name`; Codec<T> reads it from
// a tape (object or positional array form) and writes it as a JSON value, in
// declaration order for ordered_json and sorted for json.
//
// Include this only from .cpp files: records expose plain functions.
#include "core/json_text.hpp"
#include "core/result.hpp"
#include "models/fields.hpp"
#include "models/json_tape.hpp"
#include "models/time.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelo::models {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  if constexpr (N == 0) {
    return "there are no variants";
  } else if constexpr (N == 1) {
    return fmt::format("`{}`", names[0]);
  } else if constexpr (N == 2) {
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    std::string s = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i) s += ", ";
      s += fmt::format("`{}`", names[i]);
    }
    return s;
  }
}

// Only declared, so a member type without a specialisation fails to compile. `Enable` is there for
// the integer specialisation, which is picked by a condition.
template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) {
    const Token& t = r.peek();
    if (t.kind != Tok::String) return r.unexpected("a string");
    // Copies the characters, so the record does not depend on the tape afterwards.
    out.assign(r.str(t));
    r.advance();
    return true;
  }
  template <class J>
  static J write(const std::string& v) {
    return J(v);
  }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) {
    const Token& t = r.peek();
    if (t.kind != Tok::Bool) return r.unexpected("a boolean");
    out = t.flag;
    r.advance();
    return true;
  }
  template <class J>
  static J write(bool v) {
    return J(v);
  }
};

using ::kelo::json_text::int_type_name;

// Integers take JSON integers only (2.0 and 1e3 are floats) within the
// type's bounds.
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool read(Reader& r, I& out) {
    const Token& t = r.peek();
    constexpr auto name = int_type_name<I>();
    if (t.kind == Tok::Uint) {
      // For a 32-bit unsigned member 4294967295 passes and 4294967296 is refused, so the cast
      // below cannot cut anything off.
      if (t.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return r.unexpected_value(r.describe(t), name);
      }
      out = static_cast<I>(t.u);
    } else if (t.kind == Tok::Int) {
      // An unsigned type refuses every negative number here, before its minimum would be compared.
      bool low = t.i < 0 && (std::is_unsigned_v<I> || t.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()));
      // The sign is tested first because a negative number cast to unsigned would look huge and be
      // reported as too high.
      bool high = t.i > 0 && static_cast<std::uint64_t>(t.i) > static_cast<std::uint64_t>(std::numeric_limits<I>::max());
      if (low || high) return r.unexpected_value(r.describe(t), name);
      out = static_cast<I>(t.i);
    } else {
      return r.unexpected(name);
    }
    r.advance();
    return true;
  }
  template <class J>
  static J write(I v) {
    return J(v);
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) {
    const Token& t = r.peek();
    // Whole numbers are accepted too, so 5 reads as 5.0; beyond 2^53 the conversion may round.
    if (t.kind == Tok::Float) out = t.d;
    else if (t.kind == Tok::Int) out = static_cast<double>(t.i);
    else if (t.kind == Tok::Uint) out = static_cast<double>(t.u);
    else return r.unexpected("f64");
    r.advance();
    return true;
  }
  template <class J>
  static J write(double v) {
    // JSON has no form for NaN or infinity, so they are written as null, which an optional double
    // reads back as absent.
    if (!std::isfinite(v)) return J(nullptr);
    return J(v);
  }
};

// A free JSON value, kept as read (objects sorted, a repeated key keeps the
// later value).
bool read_free_value(Reader& r, nlohmann::json& out);

template <>
struct Codec<nlohmann::json> {
  static bool read(Reader& r, nlohmann::json& out) { return read_free_value(r, out); }
  template <class J>
  static J write(const nlohmann::json& v) {
    if constexpr (std::is_same_v<J, nlohmann::json>) return v;
    else return J(v);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    // Tested before the inner codec runs, since that one would refuse a null or, for free JSON,
    // keep it as a value.
    if (r.peek().kind == Tok::Null) {
      out.reset();
      r.advance();
      return true;
    }
    // Read into a local first, so a failed read leaves `out` as it was.
    T v{};
    if (!Codec<T>::read(r, v)) return false;
    out = std::move(v);
    return true;
  }
  template <class J>
  static J write(const std::optional<T>& v) {
    if (!v) return J(nullptr);
    return Codec<T>::template write<J>(*v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    if (r.peek().kind != Tok::BeginArray) return r.unexpected("a sequence");
    r.advance();
    // Earlier content is dropped, not extended. If an element fails later, `out` holds the
    // elements read up to then.
    out.clear();
    while (r.peek().kind != Tok::EndArray) {
      T v{};
      if (!Codec<T>::read(r, v)) return false;
      out.push_back(std::move(v));
    }
    r.advance();
    return true;
  }
  template <class J>
  static J write(const std::vector<T>& v) {
    J a = J::array();
    for (const auto& e : v) a.push_back(Codec<T>::template write<J>(e));
    return a;
  }
};

// Maps keyed by text; a key repeated inside the object keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Reader& r, std::map<std::string, T>& out) {
    if (r.peek().kind != Tok::BeginObject) return r.unexpected("a map");
    r.advance();
    out.clear();
    for (;;) {
      const Token& k = r.peek();
      if (k.kind == Tok::EndObject) break;
      if (k.kind != Tok::Key) return r.unexpected("a map");
      std::string key(r.str(k));
      r.advance();
      T v{};
      if (!Codec<T>::read(r, v)) return false;
      out.insert_or_assign(std::move(key), std::move(v));
    }
    r.advance();
    return true;
  }
  template <class J>
  static J write(const std::map<std::string, T>& v) {
    J o = J::object();
    // The map iterates in key order, so its members come out sorted even when J keeps insertion
    // order.
    for (const auto& [k, e] : v) o[k] = Codec<T>::template write<J>(e);
    return o;
  }
};

// UTC date-times as RFC 3339 text.
template <>
struct Codec<UtcTime> {
  static bool read(Reader& r, UtcTime& out) {
    const Token& t = r.peek();
    if (t.kind != Tok::String) return r.unexpected("an RFC 3339 formatted date and time string");
    auto parsed = parse_rfc3339(r.str(t));
    // Hands the parser's own message on, tied to this token.
    if (!parsed) return r.fail(std::move(parsed).error(), t);
    out = *parsed;
    r.advance();
    return true;
  }
  template <class J>
  static J write(const UtcTime& v) {
    return J(format_rfc3339(v));
  }
};

// Unit variants: the variant text as a string, or an object whose only member
// names the variant and holds null.
template <TextEnum E>
struct Codec<E> {
  // A name's index is the enumerator's value: the names must stand in enumerator order, starting
  // at zero without gaps, or `match` yields the wrong enumerator.
  static constexpr auto& names = EnumText<E>::names;

  // Compares only and does not advance; both callers step over the token after a match.
  static bool match(Reader& r, const Token& t, E& out) {
    auto s = r.str(t);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return r.fail(fmt::format("unknown variant `{}`, expected {}", s, one_of(names)), t);
  }
  static bool read(Reader& r, E& out) {
    const Token& t = r.peek();
    if (t.kind == Tok::String) {
      if (!match(r, t, out)) return false;
      r.advance();
      return true;
    }
    if (t.kind == Tok::BeginObject) {
      // Outside text mode the member count is checked up front. In text mode an empty object fails
      // at the key test below, and a second member fails at the test for the closing token.
      if (!r.text_mode() && r.container_size(r.pos()) != 1) {
        return r.fail("invalid value: map, expected map with a single key", t);
      }
      r.advance();
      const Token& k = r.peek();
      if (k.kind != Tok::Key) return r.fail("expected value", k);
      if (!match(r, k, out)) return false;
      r.advance();
      if (r.peek().kind != Tok::Null) return r.unexpected("unit");
      r.advance();
      const Token& e = r.peek();
      if (e.kind != Tok::EndObject) return r.fail("expected value", e);
      r.advance();
      return true;
    }
    if (!r.text_mode()) return r.unexpected("string or map");
    return r.fail("expected value", t);
  }
  template <class J>
  static J write(E v) {
    return J(std::string(enum_text(v)));
  }
};

namespace codec_detail {

template <Record T>
constexpr auto fields_of() {
  return T::fields();
}
template <Record T>
constexpr std::size_t field_count = std::tuple_size_v<decltype(T::fields())>;

// The tuple from `fields()` holds entries of different types and cannot be indexed at run time.
// This copies the parts that need no member type into an array with the same order, so one index
// serves both.
template <Record T>
constexpr auto field_table() {
  constexpr auto fs = T::fields();
  constexpr std::size_t n = field_count<T>;
  struct Entry {
    std::string_view name;
    std::string_view alias;
    Need need;
  };
  std::array<Entry, n> table{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((table[I] = Entry{std::get<I>(fs).name, std::get<I>(fs).alias, std::get<I>(fs).need}), ...);
  }(std::make_index_sequence<n>{});
  return table;
}

// The index is a template argument, so the member's type and its codec are settled at compile
// time.
template <Record T, std::size_t I>
bool read_one(Reader& r, T& out) {
  constexpr auto f = std::get<I>(T::fields());
  using M = typename decltype(f)::member_type;
  return Codec<M>::read(r, out.*(f.member));
}

template <Record T>
bool read_field(Reader& r, T& out, std::size_t index) {
  using Fn = bool (*)(Reader&, T&);
  // One function pointer per member lets an index found at run time reach the matching `read_one`.
  // The index is not checked, so callers must pass one below the field count.
  static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, sizeof...(I)>{&read_one<T, I>...};
  }(std::make_index_sequence<field_count<T>>{});
  return table[index](r, out);
}

inline std::string elements_text(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

}  // namespace codec_detail

template <Record T>
struct Codec<T> {
  static constexpr std::size_t N = codec_detail::field_count<T>;
  // Member i owns bit i of the word, and a shift by 64 or more would be undefined.
  static_assert(N <= 64, "seen-set is one 64-bit word");

  static bool read(Reader& r, T& out) {
    const Token& t = r.peek();
    if (t.kind == Tok::BeginObject) return read_object(r, out);
    if (t.kind == Tok::BeginArray) return read_array(r, out);
    return r.unexpected(fmt::format("struct {}", T::json_name));
  }

  static int find(std::string_view key) {
    static constexpr auto table = codec_detail::field_table<T>();
    for (std::size_t i = 0; i < N; ++i) {
      // An empty alias means none. Without that test an empty key in the input would match the
      // first member that has no alias.
      if (table[i].name == key || (!table[i].alias.empty() && table[i].alias == key)) return static_cast<int>(i);
    }
    return -1;
  }

  static bool read_object(Reader& r, T& out) {
    static constexpr auto table = codec_detail::field_table<T>();
    std::uint64_t seen = 0;
    r.advance();
    for (;;) {
      const Token& k = r.peek();
      if (k.kind == Tok::EndObject) break;
      if (k.kind != Tok::Key) return r.unexpected(fmt::format("struct {}", T::json_name));
      int index = find(r.str(k));
      r.advance();
      if (index < 0) {
        // An unknown member is passed over together with its whole value, so input with extra
        // members still reads.
        r.skip();
        continue;
      }
      std::uint64_t bit = std::uint64_t{1} << index;
      // A name and its alias share one index, so giving both in one object is a duplicate as well.
      // For index 2 the bit is 4, and a second hit finds it set.
      if (seen & bit) return r.fail(fmt::format("duplicate field `{}`", table[index].name), k);
      seen |= bit;
      if (!codec_detail::read_field(r, out, static_cast<std::size_t>(index))) return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
      // The first missing required member in declaration order is the one reported. Other missing
      // members keep whatever `out` held, which is the default value when called from `read_tape`.
      if (table[i].need == Need::Required && !(seen & (std::uint64_t{1} << i))) {
        return r.fail(fmt::format("missing field `{}`", table[i].name), r.peek());
      }
    }
    r.advance();
    return true;
  }

  // Elements belong to members by position, so names and aliases play no part in this form.
  static bool read_array(Reader& r, T& out) {
    static constexpr auto table = codec_detail::field_table<T>();
    std::uint32_t begin = r.pos();
    r.advance();
    for (std::size_t i = 0; i < N; ++i) {
      const Token& t = r.peek();
      if (t.kind == Tok::EndArray) {
        for (std::size_t j = i; j < N; ++j) {
          // Only defaulted members may be left off the end. With three members of which just the
          // last is not defaulted, an array of one element stops at i = 1, passes over j = 1 and
          // reports length 2.
          if (table[j].need != Need::Defaulted) {
            return r.fail(fmt::format("invalid length {}, expected {}", j, codec_detail::elements_text(T::json_name, N)), t);
          }
        }
        r.advance();
        return true;
      }
      if (!codec_detail::read_field(r, out, i)) return false;
    }
    // Every member is filled by now, so anything but the end of the array is surplus.
    const Token& t = r.peek();
    if (t.kind == Tok::EndArray) {
      r.advance();
      return true;
    }
    if (t.kind == Tok::Fault || r.text_mode()) return r.fail("trailing characters", t);
    return r.fail(fmt::format("invalid length {}, expected fewer elements in array", r.container_size(begin)), t);
  }

  template <class J>
  static J write(const T& v) {
    J o = J::object();
    // The comma fold runs from left to right, which is what puts the members in declaration order.
    std::apply([&](const auto&... f) { (write_member<J>(o, v, f), ...); }, T::fields());
    return o;
  }

  template <class J, class F>
  static void write_member(J& o, const T& v, const F& f) {
    using M = typename F::member_type;
    const M& m = v.*(f.member);
    // The key is still written, but the value is withheld even when the member holds one.
    if (f.out == Out::AsNull) {
      o[std::string(f.name)] = nullptr;
      return;
    }
    // Holds for optionals only; for other member types the omit setting has no effect and the
    // member is written.
    if constexpr (requires { m.has_value(); }) {
      if (f.out == Out::OmitIfAbsent && !m.has_value()) return;
    }
    o[std::string(f.name)] = Codec<M>::template write<J>(m);
  }
};

// Whole-document helpers.
template <class T>
Result<T> read_tape(const Tape& tape) {
  Reader r(tape);
  // T must be default constructible, and its member initialisers supply the values of members the
  // input leaves out.
  T out{};
  // `finish` runs only after a successful read, so it cannot replace an earlier error.
  if (!Codec<T>::read(r, out) || !r.finish()) return Error{std::move(r.error)};
  return out;
}

// From JSON text: only white space may follow the value; errors end with
// " at line {} column {}".
template <class T>
Result<T> read_text(std::string_view text) {
  return read_tape<T>(Tape::from_text(text));
}

// From a parsed value: errors carry no position.
template <class T>
Result<T> read_value(const nlohmann::json& value) {
  return read_tape<T>(Tape::from_value(value));
}

// As a JSON value: members sorted, as every in-memory JSON object.
template <class T>
nlohmann::json to_value(const T& v) {
  return Codec<T>::template write<nlohmann::json>(v);
}

// As written straight to text: members in declaration order.
template <class T>
nlohmann::ordered_json to_ordered(const T& v) {
  return Codec<T>::template write<nlohmann::ordered_json>(v);
}

// Compact (indent < 0) or indented by `indent` blanks per level.
std::string dump_text(const nlohmann::ordered_json& v, int indent = -1);

template <class T>
std::string to_text(const T& v, int indent = -1) {
  // Goes through the ordered form, because the plain JSON type would sort the members by name.
  return dump_text(to_ordered(v), indent);
}

}  // namespace kelo::models
