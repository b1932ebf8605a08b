#include "core/url.hpp"

namespace kelo::url {

namespace url_detail {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace url_detail

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  const bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if (url_detail::is_unreserved(c) && !(only_dots && c == '.')) {
      out += ch;
    } else {
      url_detail::append_escaped(out, c);
    }
  }
  return out;
}

std::string encode_query_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (url_detail::is_unreserved(c)) {
      out += ch;
    } else {
      url_detail::append_escaped(out, c);
    }
  }
  return out;
}

}  // namespace kelo::url
