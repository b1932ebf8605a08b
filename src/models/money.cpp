/*
 * Reads money texts into doubles and writes them back. Input passes through three layers:
 * parse_money_text trims and takes off an outer minus, parse_dollar_amount drops dollar signs and
 * turns a failed parse into 0, and parse_decimal does the strict reading. Only parse_decimal lets
 * a caller tell a bad text from a real zero.
 */
#include "models/money.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <charconv>

namespace kelo::models {

std::optional<double> parse_decimal(std::string_view s) {
  // One sign at most: from_chars takes a "-" of its own, so "+-5" must stop here.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so without the end check "1,200" would
  // read as 1.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

double parse_dollar_amount(std::string_view text) {
  while (!text.empty() && text[0] == '$') text.remove_prefix(1);
  return parse_decimal(text).value_or(0.0);
}

double parse_money_text(std::optional<std::string_view> text) {
  std::string_view s = kelo::text::trim(text.value_or("0"));
  // The sign inside is still read, so "-$-5" gives 5. A lone "-" gives -0.0, which equals 0 and is
  // written as "$0.00".
  if (!s.empty() && s[0] == '-') return -parse_dollar_amount(s.substr(1));
  return parse_dollar_amount(s);
}

std::string format_money_text(double value) {
  if (value < 0) return fmt::format("-${:.2f}", -value);
  // fmt writes -0.0 as "-0.00"; adding +0.0 makes it +0.0.
  return fmt::format("${:.2f}", value + 0.0);
}

}  // namespace kelo::models
