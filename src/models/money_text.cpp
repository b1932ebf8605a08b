#include "models/money_text.hpp"

#include <fmt/format.h>

namespace kelo::models {

// fmt rounds the exact binary value, so 0.125 is "0.12" and 2.675 "2.67".
std::string bank_money_text(double amount) {
  if (amount == 0) return "$0.00";
  return fmt::format("${:.2f}", amount);
}

std::string percent_text(double percent) { return fmt::format("{:.1f}%", percent); }

}  // namespace kelo::models
