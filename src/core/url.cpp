#include "core/url.hpp"

#include "core/text.hpp"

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace url_detail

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

std::string encode_path_segment(std::string_view segment) {
  const bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  if (!only_dots) return encode_query_value(segment);
  std::string out;
  for (char ch : segment) url_detail::append_escaped(out, static_cast<unsigned char>(ch));
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = url_detail::hex_value(text[i + 1]);
      int lo = url_detail::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>((hi << 4) | lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

QueryMap parse_query_string(std::string_view target) {
  QueryMap map;
  auto start = target.find('?');
  if (start == std::string_view::npos) return map;
  std::string_view query = target.substr(start + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view raw = piece.substr(eq + 1);
      std::string value = percent_decode(raw);
      if (!text::is_valid_utf8(value)) value.assign(raw);
      map.insert_or_assign(std::string(piece.substr(0, eq)), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return map;
}

}  // namespace kelo::url
