#include "models/money.hpp"
#include "snaptrade/analytics/closed_trades.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

namespace m = kelo::models;

TEST(MoneyText, FormatsTheExactValueTiesToEven) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.675, "$2.67"},      // stored slightly below the half
      {0.125, "$0.12"},      // an exact half goes to the even digit
      {0.375, "$0.38"},
      {-0.004, "-$0.00"},    // below zero keeps its sign even when it rounds away
      {-0.0, "$0.00"},       // never "$-0.00"
      {0.0, "$0.00"},
      {1234.5, "$1234.50"},  // no thousands separator
      {-0.5, "-$0.50"},
      {-20.0, "-$20.00"},
      {1e15, "$1000000000000000.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(m::format_money_text(c.value), c.text) << c.value;
}

TEST(MoneyText, PercentTextRoundsTiesToEven) {
  EXPECT_EQ(kelo::snaptrade::percent_text(6.25), "6.2%");
  EXPECT_EQ(kelo::snaptrade::percent_text(200.0 / 3), "66.7%");
  EXPECT_EQ(kelo::snaptrade::percent_text(100.0 / 3), "33.3%");
  EXPECT_EQ(kelo::snaptrade::percent_text(0), "0.0%");
}

TEST(MoneyText, ParsesSignDollarsAndOneNumber) {
  struct Case {
    std::optional<std::string_view> text;
    double value;
  } cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"-", 0},
      {"$$3", 3},
      {"-$$3", -3},
      {"2e2", 200},
      {" $7.5 ", 7.5},
      {"\u00a0$7.5\u2003", 7.5},  // Unicode white space around it
      {"$ 7", 0},                 // a blank after the dollar sign
      {"$1,200.00", 0},           // a thousands separator
      {"$-12.34", -12.34},        // the sign goes to the number reader
      {"-$12.34", -12.34},
      {"-12", -12},
      {"$12.34x", 0},
      {"--5", 5},                 // the rest "-5" is a signed number, negated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m::parse_money_text(c.text), c.value) << (c.text ? std::string(*c.text) : "(absent)");
  }
}

}  // namespace
