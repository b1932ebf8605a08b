/*
 * Percent-encodes text for URL paths and queries, and reads query strings back into a map. Both
 * encoders share one escaping routine and differ only in how they treat dots. In the other
 * direction the query is cut out of the target, split into pairs, and each value is decoded once;
 * names are stored as written.
 */
#include "core/url.hpp"

#include "core/text.hpp"

namespace kelo::url {

namespace url_detail {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The high four bits give the first digit: '/' is 0x2F, so it becomes "%2F".
void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Every byte but the unreserved ones escaped; dots too when asked.
std::string escape(std::string_view value, bool escape_dots) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Unsigned, because a negative char would index before the digit table.
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) && !(escape_dots && c == '.')) {
      out += ch;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

}  // namespace url_detail

std::string percent_decode(std::string_view value) {
  using url_detail::hex_value;
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // An escape cut short or with a non-hex digit stays literal: "%4" and "%zz" come out
    // unchanged, and '+' is not turned into a space.
    if (value[i] == '%' && i + 2 < value.size()) {
      int hi = hex_value(value[i + 1]);
      int lo = hex_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

std::string encode_path_segment(std::string_view segment) {
  // Thus ".." becomes "%2E%2E", while "a.b" keeps its dot.
  const bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  return url_detail::escape(segment, only_dots);
}

std::string encode_query_value(std::string_view value) { return url_detail::escape(value, false); }

QueryMap parse_query_string(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  // A second '?' ends the query: "/p?a=1?b=2" yields only a=1.
  if (auto next = query.find('?'); next != std::string_view::npos) query = query.substr(0, next);
  return parse_form_pairs(query);
}

QueryMap parse_form_pairs(std::string_view query) {
  QueryMap out;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Splits at the first '=', so "a=b=c" gives "b=c" and "a=" an empty value; a piece without '='
    // is dropped.
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view raw = piece.substr(eq + 1);
      std::string value = percent_decode(raw);
      // "%FF" decodes to a lone invalid byte, so the value stays "%FF".
      if (!text::is_valid_utf8(value)) value.assign(raw);
      out[std::string(piece.substr(0, eq))] = std::move(value);
    }
    // Must come before the next substr: npos + 1 wraps to 0 and the loop would never end.
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace kelo::url
