#pragma once
// The cron dialect of scheduled jobs: six fields (seconds to day of week) or
// seven with a year; five-field expressions gain a seconds field of 0 first.
// Day of week counts 1 = Sunday .. 7 = Saturday, and day of month and day of
// week must both match. Everything is evaluated in UTC.
#include "core/result.hpp"

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::cron {

// The one error text of every malformed expression.
inline constexpr std::string_view kInvalidExpression = "Invalid expression: Invalid cron expression.";

inline constexpr int kFirstYear = 1970;
inline constexpr int kLastYear = 2100;

struct CronSchedule {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // bits 1..31
  std::bitset<13> months;         // bits 1..12
  std::bitset<8> days_of_week;    // bits 1..7, 1 = Sunday
  std::bitset<kLastYear - kFirstYear + 1> years;
};

// Trims the expression; exactly five fields get "0 " in front.
std::string normalize_cron(std::string_view expression);

// Parses an already normalised expression (six or seven fields).
Result<CronSchedule> parse_cron(std::string_view normalized);

// Normalises, then parses.
Result<CronSchedule> parse_cron_expression(std::string_view expression);

// The earliest matching whole second at or after `from` (Unix seconds), or
// nothing when no such time exists up to the end of the last year.
std::optional<std::int64_t> next_match_at_or_after(const CronSchedule& schedule, std::int64_t from);

// The next firing strictly after the current second of `now_unix_secs`, as
// Unix seconds; nothing for an invalid expression or one without an upcoming
// time.
std::optional<double> next_cron_run(std::string_view expression, double now_unix_secs);

// "Invalid cron expression '{}': {}" for a rejected creation.
std::string invalid_cron_message(std::string_view expression, std::string_view parser_error);

}  // namespace kelo::cron
