#pragma once
// Money and percentages as the bank analytics write them. The sign stays
// behind the dollar sign ("$-12.50"); the trading analytics write "-$" and
// keep their own formatter.
#include <string>

namespace kelo::models {

// "$" and the amount to the nearest cent, an exact half to the even cent, no
// digit grouping; zero of either sign is "$0.00".
std::string bank_money_text(double amount);

// One decimal and a percent sign: "37.5%".
std::string percent_text(double percent);

}  // namespace kelo::models
