#include "core/cron.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

namespace {

// "YYYY-MM-DD hh:mm:ss" in UTC as Unix seconds.
double utc(const char* text) {
  std::tm tm{};
  if (!strptime(text, "%Y-%m-%d %H:%M:%S", &tm)) throw std::runtime_error(text);
  return static_cast<double>(timegm(&tm));
}

struct CronCase {
  const char* expression;
  double now;
  const char* next;  // kNever: no upcoming time
};

constexpr const char* kNever = nullptr;

class CronNextRun : public ::testing::TestWithParam<CronCase> {};

TEST_P(CronNextRun, FindsTheExpectedOccurrence) {
  const auto& c = GetParam();
  ASSERT_TRUE(kelo::cron::parse_cron_expression(c.expression)) << c.expression;
  auto got = kelo::cron::next_cron_run(c.expression, c.now);
  if (c.next == kNever) {
    EXPECT_FALSE(got.has_value()) << c.expression << " gave " << got.value_or(0);
  } else {
    ASSERT_TRUE(got.has_value()) << c.expression;
    EXPECT_EQ(*got, utc(c.next)) << c.expression;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dialect, CronNextRun,
    ::testing::Values(
        // Five fields gain second 0; just before and just after the second.
        CronCase{"0 9 * * *", utc("2026-03-01 08:59:59") + 0.9, "2026-03-01 09:00:00"},
        CronCase{"0 9 * * *", utc("2026-03-01 09:00:00") + 0.3, "2026-03-02 09:00:00"},
        CronCase{"  0 9 * * *\t", utc("2026-03-01 08:00:00"), "2026-03-01 09:00:00"},
        CronCase{"* * * * * *", utc("2026-03-01 10:00:00"), "2026-03-01 10:00:01"},
        CronCase{"* * * * * *", utc("2026-03-01 10:00:00") + 0.999, "2026-03-01 10:00:01"},
        // Seven fields: the year.
        CronCase{"0 0 12 1 1 * 2030", utc("2026-03-01 00:00:00"), "2030-01-01 12:00:00"},
        CronCase{"0 0 0 1 1 * 2020", utc("2026-03-01 00:00:00"), kNever},
        // Day of week 1 = Sunday (2026-01-01 is a Thursday).
        CronCase{"0 0 * * 1", utc("2026-01-01 00:00:00"), "2026-01-04 00:00:00"},
        CronCase{"0 0 0 * * 7", utc("2026-01-01 00:00:00"), "2026-01-03 00:00:00"},
        CronCase{"0 0 0 * * MON-FRI", utc("2026-01-02 00:00:00"), "2026-01-05 00:00:00"},
        // Names in any case, full names, TUES and THURS.
        CronCase{"0 0 12 * JAN,jul Mon", utc("2026-01-01 00:00:00"), "2026-01-05 12:00:00"},
        CronCase{"0 0 0 * * tues", utc("2026-01-01 00:00:00"), "2026-01-06 00:00:00"},
        CronCase{"0 0 0 * * THURS", utc("2026-01-01 00:00:00"), "2026-01-08 00:00:00"},
        CronCase{"0 0 0 * * Wednesday", utc("2026-01-01 00:00:00"), "2026-01-07 00:00:00"},
        CronCase{"0 0 0 1 march ?", utc("2026-01-01 00:00:00"), "2026-03-01 00:00:00"},
        // Steps and ranges.
        CronCase{"0 */15 9-10 * * *", utc("2026-01-01 09:50:00"), "2026-01-01 10:00:00"},
        CronCase{"0 */15 9-10 * * *", utc("2026-01-01 10:45:30"), "2026-01-02 09:00:00"},
        CronCase{"5/20 * * * * *", utc("2026-01-01 00:00:00"), "2026-01-01 00:00:05"},
        CronCase{"5/20 * * * * *", utc("2026-01-01 00:00:45"), "2026-01-01 00:01:05"},
        CronCase{"0 0 0 1-10/3 * *", utc("2026-01-04 00:00:00"), "2026-01-07 00:00:00"},
        // Impossible and rare dates.
        CronCase{"0 0 0 30 2 *", utc("2026-01-01 00:00:00"), kNever},
        CronCase{"0 0 0 29 2 *", utc("2026-01-01 00:00:00"), "2028-02-29 00:00:00"},
        // Both day fields apply: the 13th that is a Friday, not any 13th or Friday.
        CronCase{"0 0 0 13 * 6", utc("2026-01-01 00:00:00"), "2026-02-13 00:00:00"},
        // Year boundary rolls over every field.
        CronCase{"0 0 0 1 1 *", utc("2026-12-31 23:59:59"), "2027-01-01 00:00:00"}));

TEST(CronParse, RejectsMalformedExpressionsWithOneText) {
  const char* bad[] = {
      "* * * *",                  // four fields
      "0 0 0 1 1 * 2030 x",       // eight fields
      "",                         // nothing
      "0 0 * * 0",                // day of week 0
      "0 0 0 * * 8",              // day of week past Saturday
      "0 60 * * * *",             // minute out of range
      "0 0 24 * * *",             // hour out of range
      "0 0 0 0 * *",              // day of month 0
      "0 0 0 * 13 *",             // month 13
      "0 0 0 1 1 * 1969",         // year before the range
      "0 0 0 1 1 * 2101",         // year after the range
      "*/0 * * * * *",            // step 0
      "0 0 0 5-1 * *",            // reversed range
      "0,,5 * * * * *",           // empty list item
      "a b c d e f",              // words
      "0 0 0 * * FUNDAY",         // unknown weekday
      "0 0 0 * JANUARYX *",       // unknown month
      "? * * * * *",              // "?" only in the day fields
      "0 0 0 * * MON-",           // open range
  };
  for (const char* expression : bad) {
    auto parsed = kelo::cron::parse_cron_expression(expression);
    ASSERT_FALSE(parsed) << "'" << expression << "' was accepted";
    EXPECT_EQ(parsed.error(), "Invalid expression: Invalid cron expression.") << expression;
    EXPECT_FALSE(kelo::cron::next_cron_run(expression, 1.0e9).has_value()) << expression;
  }
}

TEST(CronNormalize, AddsSecondsOnlyToFiveFields) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0 9 * * *", "0 0 9 * * *"},
      {"  0  9 * * *  ", "0 0  9 * * *"},  // inner spacing kept
      {"0 0 9 * * *", "0 0 9 * * *"},
      {"* * * *", "* * * *"},
      {"\u00a00 9 * * *\u2003", "0 0 9 * * *"},  // Unicode white space trimmed
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kelo::cron::normalize_cron(c.in), c.out) << c.in;
  EXPECT_EQ(kelo::cron::invalid_cron_message("0 0 * * 0", kelo::cron::kInvalidExpression),
            "Invalid cron expression '0 0 * * 0': Invalid expression: Invalid cron expression.");
}

}  // namespace
