#pragma once
// Letter case of bank texts: only A-Z and a-z change; every other byte,
// those of non-ASCII letters included, stays as it is.
#include <string>
#include <string_view>

namespace kelo::teller {

constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace kelo::teller
