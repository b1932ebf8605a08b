/*
 * Converts between the system clock, Unix seconds and RFC 3339 text. UtcTime is the meeting point:
 * whole seconds, negative before 1970, plus nanoseconds that always count forward. Parsing runs a
 * Scan cursor over the text, checks the ranges only once the syntax holds, and then takes off the
 * offset to reach UTC. Formatting splits the seconds into day and time of day and always writes Z.
 */
#include "models/time.hpp"

#include "core/civil_date.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kelo::models {

double unix_secs_of(std::chrono::system_clock::time_point t) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Times before 1970 become 0 here, whereas utc_of keeps them as negative seconds.
  if (since.count() < 0) return 0.0;
  auto whole = since.count() / 1'000'000'000;
  auto nanos = since.count() % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(nanos) / 1e9;
}

UtcTime utc_of(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Floors instead of cutting toward zero, so the nanoseconds are never negative: a quarter second
  // before the epoch gives -1 and 750000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return UtcTime{secs.count(), static_cast<std::uint32_t>(nanos.count())};
}

double now_secs() { return unix_secs_of(std::chrono::system_clock::now()); }

namespace time_detail {

using civil::days_from_civil;

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  const civil::Date date = civil::civil_from_days(z);
  y = date.year;
  m = date.month;
  d = date.day;
}

unsigned month_days(std::int64_t y, unsigned m) { return civil::days_in_month(y, m); }

struct Scan {
  std::string_view s;
  std::size_t i = 0;
  const char* error = nullptr;

  bool fail(const char* e) {
    if (!error) error = e;
    return false;
  }
  // On failure the cursor stays on the offending character; the retry for a blank in parse_rfc3339
  // relies on that.
  bool digits(std::size_t n, unsigned& out) {
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (i >= s.size()) return fail("premature end of input");
      char c = s[i];
      if (c < '0' || c > '9') return fail("input contains invalid characters");
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++i;
    }
    return true;
  }
  bool lit(char a, char b = 0) {
    if (i >= s.size()) return fail("premature end of input");
    if (s[i] != a && (b == 0 || s[i] != b)) return fail("input contains invalid characters");
    ++i;
    return true;
  }
};

}  // namespace time_detail

Result<UtcTime> parse_rfc3339(std::string_view text) {
  using namespace time_detail;
  Scan sc{text};
  // Left unset because they are read only when ok is true, and by then every digits call has
  // filled its value.
  unsigned year, month, day, hour, minute, second;
  bool ok = sc.digits(4, year) && sc.lit('-') && sc.digits(2, month) && sc.lit('-') && sc.digits(2, day) &&
            sc.lit('T', 't') && sc.digits(2, hour) && sc.lit(':') && sc.digits(2, minute) && sc.lit(':') &&
            sc.digits(2, second);
  // a blank may stand for the T as well
  if (!ok && sc.i == 10 && sc.i < text.size() && text[10] == ' ') {
    // For "2024-05-01 10:00:00Z" the scan stops at index 10 with the date already read, so only
    // the error is cleared and reading goes on at 11.
    sc.error = nullptr;
    sc.i = 11;
    ok = sc.digits(2, hour) && sc.lit(':') && sc.digits(2, minute) && sc.lit(':') && sc.digits(2, second);
  }
  std::uint32_t nanos = 0;
  if (ok && sc.i < text.size() && text[sc.i] == '.') {
    ++sc.i;
    std::size_t start = sc.i, scale = 100'000'000;
    while (sc.i < text.size() && text[sc.i] >= '0' && text[sc.i] <= '9') {
      // ".5" gives 500000000. After nine digits scale reaches 0, and further digits are consumed
      // but dropped, without rounding.
      if (scale) {
        nanos += static_cast<std::uint32_t>(text[sc.i] - '0') * static_cast<std::uint32_t>(scale);
        scale /= 10;
      }
      ++sc.i;
    }
    if (sc.i == start) ok = sc.fail(sc.i >= text.size() ? "premature end of input" : "input contains invalid characters");
  }
  int offset_secs = 0;
  if (ok) {
    if (sc.i >= text.size()) {
      ok = sc.fail("premature end of input");
    } else if (text[sc.i] == 'Z' || text[sc.i] == 'z') {
      ++sc.i;
    } else if (text[sc.i] == '+' || text[sc.i] == '-') {
      int sign = text[sc.i] == '-' ? -1 : 1;
      ++sc.i;
      unsigned oh = 0, om = 0;
      ok = sc.digits(2, oh) && sc.lit(':') && sc.digits(2, om);
      if (ok && (oh > 23 || om > 59)) ok = sc.fail("input is out of range");
      // "-05:30" gives -19800. It is subtracted below, which moves the time later to reach UTC.
      offset_secs = sign * static_cast<int>(oh * 3600 + om * 60);
    } else {
      ok = sc.fail("input contains invalid characters");
    }
  }
  if (ok && sc.i != text.size()) ok = sc.fail("trailing input");
  if (!ok) return Error{sc.error};
  // The month is tested before month_days is called with it. A leap second written as 60 is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > month_days(year, month) || hour > 23 || minute > 59 || second > 59) {
    return Error{"input is out of range"};
  }
  std::int64_t days = days_from_civil(year, month, day);
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
  // An offset may carry the time out of the four-digit years, which could
  // then not be written back as RFC 3339.
  static const std::int64_t first = days_from_civil(0, 1, 1) * 86400;
  static const std::int64_t last = days_from_civil(9999, 12, 31) * 86400 + 86399;
  if (secs < first || secs > last) return Error{"input is out of range"};
  return UtcTime{secs, nanos};
}

std::string format_rfc3339(const UtcTime& t) {
  using namespace time_detail;
  // Rounds down for negative seconds: -1 gives day -1 and a remainder of 86399, which is 23:59:59
  // on 1969-12-31.
  std::int64_t days = t.secs >= 0 ? t.secs / 86400 : -((-t.secs + 86399) / 86400);
  std::int64_t rem = t.secs - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
  if (t.nanos != 0) {
    // Takes the shortest of three, six or nine digits that loses nothing: 500000000 gives .500 and
    // 250000 gives .000250.
    if (t.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0) out += fmt::format(".{:06}", t.nanos / 1'000);
    else out += fmt::format(".{:09}", t.nanos);
  }
  out += 'Z';
  return out;
}

std::string format_unix_rfc3339(double unix_secs) {
  // Flooring keeps the fraction non-negative: -0.25 becomes second -1 plus 750 ms. The fraction is
  // cut to whole milliseconds, and the input must be finite for the casts to be defined.
  double whole = std::floor(unix_secs);
  return format_rfc3339(
      {static_cast<std::int64_t>(whole), static_cast<std::uint32_t>((unix_secs - whole) * 1e3) * 1'000'000u});
}

}  // namespace kelo::models
