/*
 * Checks how charges of one merchant become a recurring entry. Helpers build dated charges, run
 * them through detect_recurring_charges and flatten the entries to one line of text each. The
 * tests then follow the decision in parts: the mean gap between dates picks a frequency, the
 * amounts must stay near their mean, and some transactions take no part. The last ones cover the
 * order and totals of the result and the date functions that the gaps rest on.
 */
#include "teller/analytics/recurring.hpp"

#include "bank_fixtures.hpp"

#include <gtest/gtest.h>

namespace t = kelo::teller;
using kelo::teller::testing::Tx;
using nlohmann::json;

namespace {

// Charges of one merchant on the given dates, one amount each.
std::vector<Tx> charges(const std::string& description, const std::vector<std::string>& dates,
                        const std::vector<std::string>& amounts) {
  // The amounts are used in turn and start again when there are more dates than amounts, so one
  // amount serves a whole series. The list of amounts must not be empty, as its size is the
  // divisor. The minus is added here; callers pass plain amounts.
  std::vector<Tx> out;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    out.push_back(Tx{.id = description + std::to_string(i), .amount = "-" + amounts[i % amounts.size()],
                     .date = dates[i], .description = description});
  }
  return out;
}

// Dates from a start and the gaps between them, written as the bank does.
std::vector<std::string> dates_with_gaps(const std::string& start, const std::vector<int>& gaps) {
  // The start must be a date that parses, since the result is dereferenced unchecked. Each gap is
  // added to the running day, so n gaps give n + 1 dates.
  std::int64_t day = *t::parse_charge_date(start);
  std::vector<std::string> out = {start};
  for (int g : gaps) out.push_back(t::format_charge_date(day += g));
  return out;
}

json detect(const std::vector<Tx>& txs) { return t::detect_recurring_charges(kelo::teller::testing::to_json(txs)); }

// "merchant frequency amount annual last next occurrences" per entry.
std::vector<std::string> entries(const json& result) {
  // An empty next_expected leaves two blanks in a row, which is how a case expects a missing next
  // date.
  std::vector<std::string> out;
  for (const auto& e : result["recurring_charges"]) {
    out.push_back(e["merchant"].get<std::string>() + " " + e["frequency"].get<std::string>() + " " +
                  e["amount"].get<std::string>() + " " + e["annual_cost"].get<std::string>() + " " +
                  e["last_charged"].get<std::string>() + " " + e["next_expected"].get<std::string>() + " " +
                  std::to_string(e["occurrences"].get<std::uint64_t>()));
  }
  return out;
}

// The mean gap chooses the frequency, but the next date does not use the mean: gaps of 7 and 6
// days are weekly, and the next charge is still 7 days after 14 March. Monthly and annual keep the
// day of the month where that date exists. From 31 January 2023 it does not, so 30 days are added
// and give 2 March. The annual cost is the amount times the charges in a year, such as 9.99 * 52 =
// 519.48.
TEST(RecurringCharges, FrequenciesAndNextDates) {
  struct Case {
    const char* name;
    // Dates are ordered as text, so "2024-99-99" comes last and is reported as the last charge
    // although it does not parse. A repeated date adds an occurrence but no gap: in the unordered
    // case the gaps are 31 and 29, mean 30. With the zero gap the mean would be 20, which is no
    // frequency.
    std::vector<std::string> dates;
    // Lines in the format of entries(); an empty list means that no pattern may be found.
    std::vector<std::string> expected;
  } cases[] = {
      {"gaps 31 and 28 average 29.5, truncated to 29",
       {"2023-01-15", "2023-02-15", "2023-03-15"},
       {"NETFLIX monthly $9.99 $119.88 2023-03-15 2023-04-15 3"}},
      {"31 February does not exist: 30 days later", {"2022-12-31", "2023-01-31"},
       {"NETFLIX monthly $9.99 $119.88 2023-01-31 2023-03-02 2"}},
      {"in a leap year 30 days after 31 January is 1 March", {"2023-12-31", "2024-01-31"},
       {"NETFLIX monthly $9.99 $119.88 2024-01-31 2024-03-01 2"}},
      {"29 February next year does not exist: 365 days later", {"2023-02-28", "2024-02-29"},
       {"NETFLIX annual $9.99 $9.99 2024-02-29 2025-02-28 2"}},
      {"weekly", {"2024-03-01", "2024-03-08", "2024-03-14"}, {"NETFLIX weekly $9.99 $519.48 2024-03-14 2024-03-21 3"}},
      {"quarterly", {"2024-01-01", "2024-04-01"}, {"NETFLIX quarterly $9.99 $39.96 2024-04-01 2024-07-01 2"}},
      {"semiannual", {"2024-01-01", "2024-07-01"}, {"NETFLIX semiannual $9.99 $19.98 2024-07-01 2024-12-31 2"}},
      {"a mean of 36 days is no frequency", {"2024-01-01", "2024-02-06"}, {}},
      {"a mean of 12 days is no frequency", {"2024-01-01", "2024-01-13"}, {}},
      {"a mean of 376 days is annual", {"2023-01-01", "2024-01-12"},
       {"NETFLIX annual $9.99 $9.99 2024-01-12 2025-01-12 2"}},
      {"a mean of 355 days is annual", {"2023-01-01", "2023-12-22"},
       {"NETFLIX annual $9.99 $9.99 2023-12-22 2024-12-22 2"}},
      {"one charge is no pattern", {"2024-01-01"}, {}},
      {"charges on one date leave no gap", {"2024-01-01", "2024-01-01", "2024-01-01"}, {}},
      {"input order does not matter, same dates count once as a gap",
       {"2024-03-15", "2024-01-15", "2024-02-15", "2024-02-15"},
       {"NETFLIX monthly $9.99 $119.88 2024-03-15 2024-04-15 4"}},
      {"the last date does not parse: no next date",
       {"2024-01-15", "2024-02-15", "2024-03-15", "2024-99-99"},
       {"NETFLIX monthly $9.99 $119.88 2024-99-99  4"}},
      {"a date in the middle that does not parse takes the gaps on both sides",
       {"2024-01-15", "2024-01-1x", "2024-01-22"}, {}},
      {"December 9999 runs into year 10000", {"9999-10-15", "9999-11-15", "9999-12-15"},
       {"NETFLIX monthly $9.99 $119.88 9999-12-15 10000-01-15 3"}},
      {"annual at the end of 9999", {"9998-12-31", "9999-12-31"},
       {"NETFLIX annual $9.99 $9.99 9999-12-31 10000-12-31 2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(entries(detect(charges("NETFLIX", c.dates, {"9.99"}))), c.expected) << c.name;
}

// Pins the ends of the frequency ranges from both sides: 27 and 35 days are still monthly, 26 is
// not; 85 and 96 are quarterly, 97 is not. Fractions are cut before the comparison, so nine gaps
// of 6 and one of 5 make 59 / 10, read as 5, and miss weekly. Rounding would have given 6, which
// is weekly.
TEST(RecurringCharges, MeanGapIsTruncated) {
  struct Case {
    std::vector<int> gaps;
    const char* frequency;  // empty: no entry
  } cases[] = {
      {{6, 6, 6, 6, 6, 6, 6, 6, 6, 5}, ""},  // 5.9 is 5
      {{17, 17, 17, 17, 17, 17, 17, 17, 17, 16}, "biweekly"},  // 16.9 is 16
      {{8, 9}, "weekly"},                  // 8.5 is 8
      {{13}, "biweekly"},
      {{27}, "monthly"},
      {{35}, "monthly"},
      {{26}, ""},
      {{85}, "quarterly"},
      {{96}, "quarterly"},
      {{97}, ""},
      {{175}, "semiannual"},
      {{195}, "semiannual"},
      {{354}, ""},
      {{377}, ""},
  };
  for (const auto& c : cases) {
    // The result stays in a variable because list below is a reference into it and would dangle if
    // it pointed into a temporary.
    auto result = detect(charges("SPOTIFY", dates_with_gaps("2020-01-01", c.gaps), {"5.00"}));
    const auto& list = result["recurring_charges"];
    if (*c.frequency == '\0') {
      EXPECT_TRUE(list.empty()) << c.gaps.size() << " gaps, first " << c.gaps[0];
    } else {
      // A fatal check, since reading list[0] from an empty list is not allowed. It also ends the
      // test, so later cases do not run.
      ASSERT_EQ(list.size(), 1u) << c.frequency;
      EXPECT_EQ(list[0]["frequency"], c.frequency);
    }
  }
}

// The limit is 20 % of the mean, not of the smallest or first amount. For 10, 12 and 14 the mean
// is 12, the limit 2.40 and the largest distance 2. For 10, 10 and 16 the mean is 12 again, but 16
// is 4 away. With 8 and 12.01 the mean is 10.005 and the distance 2.005 just exceeds 2.001.
TEST(RecurringCharges, AmountsWithinTwentyPercent) {
  struct Case {
    std::vector<std::string> amounts;
    const char* amount;  // empty: rejected
  } cases[] = {
      {{"10", "12", "14"}, "$12.00"},
      {{"10", "10", "16"}, ""},
      {{"8", "12"}, "$10.00"},  // exactly 20 % passes
      {{"8", "12.01"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> dates = {"2024-01-10", "2024-02-10", "2024-03-10"};
    // Keeps as many monthly dates as there are amounts; two or three of them give a monthly mean
    // either way.
    dates.resize(c.amounts.size());
    // Unlike a reference, auto copies the list out of the temporary result before that is
    // destroyed.
    auto list = detect(charges("GYM", dates, c.amounts))["recurring_charges"];
    if (*c.amount == '\0') {
      EXPECT_TRUE(list.empty()) << c.amounts[0];
    } else {
      ASSERT_EQ(list.size(), 1u) << c.amount;
      EXPECT_EQ(list[0]["amount"], c.amount);
    }
  }
  // The amount of a charge whose date does not parse still counts.
  auto list = detect(charges("GYM", {"2024-01-10", "2024-02-xx", "2024-03-10", "2024-04-10"}, {"10", "11", "10", "10"}));
  // The mean covers all four amounts, 41 / 4 = 10.25, and 12 of those make 123.00. Only 10 March
  // to 10 April gives a gap, because the broken date takes away the ones beside it.
  EXPECT_EQ(entries(list), std::vector<std::string>{"GYM monthly $10.25 $123.00 2024-04-10 2024-05-10 4"});
  // Now the undated amount decides: the mean is 12.50, the limit 2.50, and 20 is 7.50 away, so the
  // whole group is rejected.
  list = detect(charges("GYM", {"2024-01-10", "2024-02-xx", "2024-03-10", "2024-04-10"}, {"10", "20", "10", "10"}));
  EXPECT_TRUE(list["recurring_charges"].empty());
}

// The cases have two charges a month apart, the fewest that can form a pattern. If one is excluded
// or lands in another group, the list is empty, so the number of entries shows whether both took
// part together.
TEST(RecurringCharges, WhatTakesPart) {
  const std::vector<std::string> monthly = {"2024-01-10", "2024-02-10"};
  struct Case {
    const char* name;
    std::vector<Tx> txs;
    std::size_t entries;
  } cases[] = {
      {"direct deposit in capitals is excluded", charges("ACME DIRECT DEPOSIT", monthly, {"50"}), 0},
      {"a tax payment is excluded", charges("IRS TREAS 310", monthly, {"50"}), 0},
      {"a description ending in irs is not", charges("GOLDEN STAIRS", monthly, {"50"}), 1},
      {"mortgage anywhere", charges("BIG BANK MORTGAGE", monthly, {"50"}), 0},
      {"no letters: no merchant", charges("#1234 5678", monthly, {"50"}), 0},
      {"income is no charge",
       {Tx{.amount = "50", .date = "2024-01-10", .description = "SPOTIFY"},
        Tx{.amount = "50", .date = "2024-02-10", .description = "SPOTIFY"}},
       0},
      {"card charges are positive",
       {Tx{.amount = "50", .date = "2024-01-10", .description = "SPOTIFY", .account_type = "credit"},
        Tx{.amount = "50", .date = "2024-02-10", .description = "SPOTIFY", .account_type = "credit"}},
       1},
      {"one merchant across two accounts is one group",
       {Tx{.amount = "-50", .date = "2024-01-10", .description = "SQ *SPOTIFY"},
        Tx{.amount = "50", .date = "2024-02-10", .description = "SPOTIFY", .account_id = "card", .account_type = "credit"}},
       1},
      {"a pending charge takes no part",
       {Tx{.amount = "-50", .date = "2024-01-10", .description = "SPOTIFY"},
        Tx{.amount = "-50", .date = "2024-02-10", .description = "SPOTIFY", .status = "pending"}},
       0},
      {"a status that only looks pending takes part",
       {Tx{.amount = "-50", .date = "2024-01-10", .description = "SPOTIFY"},
        Tx{.amount = "-50", .date = "2024-02-10", .description = "SPOTIFY", .status = "Pending"}},
       1},
      {"an empty date takes no part",
       {Tx{.amount = "-50", .date = "2024-01-10", .description = "SPOTIFY"},
        Tx{.amount = "-50", .date = "", .description = "SPOTIFY"}},
       0},
      {"non-finite amounts take no part",
       {Tx{.amount = "-inf", .date = "2024-01-10", .description = "SPOTIFY"},
        Tx{.amount = "-inf", .date = "2024-02-10", .description = "SPOTIFY"}},
       0},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.txs)["recurring_charges"].size(), c.entries) << c.name;
}

// Entries go by annual cost, highest first, compared in displayed cents. Compared unrounded, CHEAP
// B would come before CHEAP A. The annual cost starts from the unrounded mean: 1.004 * 12 is
// 12.048, shown as $12.05, while the displayed $1.00 would give $12.00. The monthly total is the
// annual one divided by 12: 124.10 / 12 gives $10.34.
TEST(RecurringCharges, OrderSummaryAndShape) {
  std::vector<Tx> txs;
  for (const auto& part : {charges("CHEAP A", {"2024-01-05", "2024-02-05"}, {"1.004"}),
                           charges("BIG ONE", {"2023-01-05", "2024-01-05"}, {"100"}),
                           charges("CHEAP B", {"2024-01-06", "2024-02-06"}, {"1.0041"})}) {
    txs.insert(txs.end(), part.begin(), part.end());
  }
  auto result = detect(txs);
  // CHEAP A (12.048) and CHEAP B (12.0492) both cost $12.05 a year: first seen first.
  EXPECT_EQ(entries(result), (std::vector<std::string>{"BIG ONE annual $100.00 $100.00 2024-01-05 2025-01-05 2",
                                                       "CHEAP A monthly $1.00 $12.05 2024-02-05 2024-03-05 2",
                                                       "CHEAP B monthly $1.00 $12.05 2024-02-06 2024-03-06 2"}));
  // Totals add the rounded annual costs as written.
  EXPECT_EQ(result["summary"], (json{{"count", 3}, {"total_annual_cost", "$124.10"}, {"total_monthly_cost", "$10.34"}}));

  auto one = detect(charges("HULU", {"2024-01-05", "2024-02-05"}, {"7.99"}));
  // Comparing the full text also fixes the types: money is text, occurrences and count are
  // numbers.
  EXPECT_EQ(one.dump(),
            R"({"recurring_charges":[{"amount":"$7.99","annual_cost":"$95.88","frequency":"monthly","last_charged":"2024-02-05","merchant":"HULU","next_expected":"2024-03-05","occurrences":2}],)"
            R"("summary":{"count":1,"total_annual_cost":"$95.88","total_monthly_cost":"$7.99"}})");
  // An empty input still gives both members, with zero totals, so readers need no special case.
  EXPECT_EQ(t::detect_recurring_charges({}).dump(),
            R"({"recurring_charges":[],"summary":{"count":0,"total_annual_cost":"$0.00","total_monthly_cost":"$0.00"}})");
}

// Month and day may have one or two digits and come back padded to two; three digits are refused.
// The year may be longer than four digits, which the dates after 9999 need, but ten digits are too
// many. Signs, blanks and anything after the day make the whole text fail.
TEST(ChargeDates, ParseAndFormat) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: does not parse
  } cases[] = {
      {"2024-02-29", "2024-02-29"}, {"2023-02-29", nullptr},    {"2024-1-5", "2024-01-05"},  {"2024-13-01", nullptr},
      {"2024-00-10", nullptr},      {"2024-04-31", nullptr},    {"2024-03-31T10:00", nullptr}, {" 2024-03-01", nullptr},
      {"2024-03-01 ", nullptr},     {"2024/03/01", nullptr},    {"+2024-03-01", nullptr},    {"", nullptr},
      {"2024-03-", nullptr},        {"2024-003-01", nullptr},   {"10000-01-01", "10000-01-01"},
      {"0001-01-01", "0001-01-01"}, {"1234567890-01-01", nullptr},
  };
  for (const auto& c : cases) {
    auto days = t::parse_charge_date(c.text);
    if (!c.formatted) {
      EXPECT_FALSE(days) << c.text;
    } else {
      // Stops the test before an empty optional is dereferenced.
      ASSERT_TRUE(days) << c.text;
      EXPECT_EQ(t::format_charge_date(*days), c.formatted);
    }
  }
  // Fixes the origin of the day count: 1 January 1970 is day 0.
  EXPECT_EQ(*t::parse_charge_date("1970-01-02"), 1);
}

}  // namespace
