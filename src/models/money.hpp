#pragma once
// Money texts of the analytics results: "$12.50", "-$12.50", two decimals of
// the exact stored value (ties to even), no thousands separators.
#include <optional>
#include <string>
#include <string_view>

namespace kelo::models {

// A decimal number, the whole text or nothing: one optional sign, digits,
// optional fraction and exponent, or "inf", "infinity", "nan" in any case.
// Independent of the locale, which strtod is not (a decimal comma misreads
// "42.50").
std::optional<double> parse_decimal(std::string_view text);

// The value of a money text. Trimmed of white space; a leading "-" negates
// what follows it; leading "$" signs are dropped; the rest is one decimal
// number or the text reads as 0. "-$12.50" is -12.5, "$-12.50" too, "$1,200.00"
// and "$ 7" are 0; an absent text is "0".
double parse_money_text(std::optional<std::string_view> text);

// The number after any leading "$" signs, or 0 when the rest is no decimal
// number ("$-5" is -5).
double parse_dollar_amount(std::string_view text);

// "-$" and the magnitude below zero, else "$" and the value: -0.004 gives
// "-$0.00", and -0.0 gives "$0.00".
std::string format_money_text(double value);

}  // namespace kelo::models
