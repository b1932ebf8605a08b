#pragma once
// Time values of the records: Unix seconds as floats, and UTC date-times that
// travel as RFC 3339 text.
#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::models {

// Seconds since the Unix epoch with their fraction; 0.0 before the epoch.
double unix_secs_of(std::chrono::system_clock::time_point t);
// The current system time so (the time unit of the task database).
double now_secs();

// A point in UTC with nanoseconds.
struct UtcTime {
  std::int64_t secs = 0;    // since the Unix epoch
  std::uint32_t nanos = 0;  // 0..999'999'999
  auto operator<=>(const UtcTime&) const = default;
};

// The same point as a UtcTime (before the epoch too).
UtcTime utc_of(std::chrono::system_clock::time_point t);

// RFC 3339 with any offset, converted to UTC. Errors: "input contains invalid
// characters", "premature end of input", "trailing input", "input is out of
// range".
Result<UtcTime> parse_rfc3339(std::string_view text);
// 2025-01-31T12:34:56Z; fractions only when not zero, as 3, 6 or 9 digits.
std::string format_rfc3339(const UtcTime& t);
// Seconds since the epoch as RFC 3339 text to the millisecond.
std::string format_unix_rfc3339(double unix_secs);

}  // namespace kelo::models
