/*
 * Turns cron text into one bitset per field and walks the calendar for the next second whose bits
 * are all set. Text passes through normalize_cron, which adds a seconds field to five-field input,
 * then parse_cron, which fills a CronSchedule by running parse_field under a FieldRule of bounds
 * and names. next_match_at_or_after searches that schedule in whole Unix seconds, and
 * next_cron_run joins the steps for a caller that has only text and the current time. No state is
 * kept between calls.
 */
#include "core/cron.hpp"

#include "core/civil_date.hpp"

#include "core/text.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

namespace kelo::cron {

namespace cron_parse_detail {

// Both bounds are inclusive. parse_field takes them as the range of "*", and max also as the end
// of an item that has a start and a step but no dash.
struct FieldRule {
  int min;
  int max;
  // Accepted names, lower case, with the value each stands for.
  const std::vector<std::pair<std::string_view, int>>* names;
  bool question_mark;  // "?" means "any" (the two day fields)
};

const std::vector<std::pair<std::string_view, int>> kMonthNames = {
    {"jan", 1},     {"feb", 2},      {"mar", 3},   {"apr", 4},    {"may", 5},        {"jun", 6},
    {"jul", 7},     {"aug", 8},      {"sep", 9},   {"oct", 10},   {"nov", 11},       {"dec", 12},
    {"january", 1}, {"february", 2}, {"march", 3}, {"april", 4},  {"june", 6},       {"july", 7},
    {"august", 8},  {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
};

// Counting from Sunday = 1 means "fri-mon" reads as 6 to 2, which parse_field refuses as a
// descending range.
const std::vector<std::pair<std::string_view, int>> kWeekdayNames = {
    {"sun", 1},      {"mon", 2},       {"tue", 3},        {"wed", 4},          {"thu", 5},
    {"fri", 6},      {"sat", 7},       {"tues", 3},       {"thurs", 5},        {"sunday", 1},
    {"monday", 2},   {"tuesday", 3},   {"wednesday", 4},  {"thursday", 5},     {"friday", 6},
    {"saturday", 7},
};

// A leading digit selects the number path; otherwise the whole text must be one of the field's
// names, in any letter case. "-5" is refused because it starts with neither a digit nor a letter.
std::optional<int> read_value(std::string_view s, const FieldRule& rule) {
  if (s.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(s.front()))) {
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text such as "5x", and ec reports digits too large for an
    // int.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (v < rule.min || v > rule.max) return std::nullopt;
    return v;
  }
  if (!rule.names) return std::nullopt;
  std::string lower;
  for (char c : s) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  for (const auto& [name, value] : *rule.names) {
    if (name == lower) return value;
  }
  return std::nullopt;
}

std::optional<int> read_step(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a minus sign, so the sign is tested here. A step of 0 would keep the loop
  // in parse_field on the same value for good.
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Sets the bits of one field; false for anything malformed.
template <std::size_t N>
bool parse_field(std::string_view field, const FieldRule& rule, std::bitset<N>& bits, int offset = 0) {
  // Items add to the same bitset, so "1-5,3" equals "1-5". A failure can leave earlier bits set,
  // and parse_cron then drops the whole schedule.
  for (std::string_view item : text::split_on_char(field, U',')) {
    if (item.empty()) return false;
    std::string_view range = item;
    std::optional<int> step;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      // Splitting at the first slash gives "5/10/15" the step text "10/15", which read_step
      // refuses.
      step = read_step(item.substr(slash + 1));
      if (!step) return false;
    }
    int lo = 0;
    int hi = 0;
    if (range == "*" || (rule.question_mark && range == "?")) {
      lo = rule.min;
      hi = rule.max;
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
      auto a = read_value(range.substr(0, dash), rule);
      auto b = read_value(range.substr(dash + 1), rule);
      // Ranges do not wrap: the hours "22-2" have to be written as "22-23,0-2".
      if (!a || !b || *a > *b) return false;
      lo = *a;
      hi = *b;
    } else {
      auto v = read_value(range, rule);
      if (!v) return false;
      lo = *v;
      // "5/15" runs from 5 to the end of the range.
      hi = step ? rule.max : *v;
    }
    // Minutes "10-30/10" set bits 10, 20 and 30. The offset moves the first year to bit 0, so 1972
    // lands on bit 2.
    for (int v = lo; v <= hi; v += step.value_or(1)) bits.set(static_cast<std::size_t>(v - offset));
  }
  return true;
}

// Spans from the start of the first word to the end of the last, which relies on split_words
// returning views into the expression. Spacing between words stays as written.
std::string_view trimmed(std::string_view expression) {
  auto words = text::split_words(expression);
  if (words.empty()) return {};
  const char* begin = words.front().data();
  const char* end = words.back().data() + words.back().size();
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

using civil::days_from_civil;
using civil::days_in_month;
using Civil = civil::Date;
using civil::civil_from_days;

}  // namespace cron_parse_detail

// "30 9 * * *" becomes "0 30 9 * * *", so it matches once in the minute, at second 0. Other field
// counts pass through for parse_cron to judge.
std::string normalize_cron(std::string_view expression) {
  std::string_view t = cron_parse_detail::trimmed(expression);
  if (text::split_words(t).size() == 5) return "0 " + std::string(t);
  return std::string(t);
}

Result<CronSchedule> parse_cron(std::string_view normalized) {
  using namespace cron_parse_detail;
  const Error invalid{std::string(kInvalidExpression)};
  auto fields = text::split_words(normalized);
  if (fields.size() != 6 && fields.size() != 7) return invalid;
  CronSchedule s;
  const FieldRule seconds{0, 59, nullptr, false};
  const FieldRule minutes{0, 59, nullptr, false};
  const FieldRule hours{0, 23, nullptr, false};
  const FieldRule dom{1, 31, nullptr, true};
  const FieldRule month{1, 12, &kMonthNames, false};
  const FieldRule dow{1, 7, &kWeekdayNames, true};
  const FieldRule year{kFirstYear, kLastYear, nullptr, false};
  if (!parse_field(fields[0], seconds, s.seconds) || !parse_field(fields[1], minutes, s.minutes) ||
      !parse_field(fields[2], hours, s.hours) || !parse_field(fields[3], dom, s.days_of_month) ||
      !parse_field(fields[4], month, s.months) || !parse_field(fields[5], dow, s.days_of_week)) {
    return invalid;
  }
  if (fields.size() == 7) {
    if (!parse_field(fields[6], year, s.years, kFirstYear)) return invalid;
  } else {
    // Without a year field, each year from kFirstYear to kLastYear matches.
    s.years.set();
  }
  return s;
}

Result<CronSchedule> parse_cron_expression(std::string_view expression) {
  return parse_cron(normalize_cron(expression));
}

// Checks restart from the year after each change, since a carry can alter a coarser field. For "0
// 30 9 * * *" from 10:15:20, the hour steps from 11:00:00 to midnight of the next day and on to
// 09:00:00, then the minute steps to 09:30:00.
std::optional<std::int64_t> next_match_at_or_after(const CronSchedule& s, std::int64_t from) {
  using namespace cron_parse_detail;
  // Keeps the remainder below non-negative and the year index into the bitset from going under 0.
  if (from < 0) from = 0;
  std::int64_t days = from / 86400;
  std::int64_t secs_of_day = from % 86400;
  Civil date = civil_from_days(days);
  int hour = static_cast<int>(secs_of_day / 3600);
  int minute = static_cast<int>(secs_of_day / 60 % 60);
  int second = static_cast<int>(secs_of_day % 60);

  auto next_day = [&] {
    hour = minute = second = 0;
    if (++date.day > days_in_month(date.year, date.month)) {
      date.day = 1;
      if (++date.month > 12) {
        date.month = 1;
        ++date.year;
      }
    }
  };

  // Each pass either accepts the time or moves it forward to the next
  // candidate of the first field that fails, resetting the finer fields.
  while (date.year <= kLastYear) {
    if (!s.years.test(static_cast<std::size_t>(date.year - kFirstYear))) {
      ++date.year;
      date.month = 1;
      date.day = 1;
      hour = minute = second = 0;
      continue;
    }
    if (!s.months.test(date.month)) {
      if (++date.month > 12) {
        date.month = 1;
        ++date.year;
      }
      date.day = 1;
      hour = minute = second = 0;
      continue;
    }
    // Day 3, 4 January 1970, gives (3 + 4) % 7 + 1 = 1 below, a Sunday.
    std::int64_t day_number = days_from_civil(date.year, date.month, date.day);
    // 1970-01-01 was a Thursday; 1 = Sunday.
    auto weekday = static_cast<std::size_t>((day_number + 4) % 7 + 1);
    // "0 0 0 13 * 6" therefore stops only on a Friday the 13th. A date that never exists, such as
    // 31 February, is sought until the year passes kLastYear.
    if (!s.days_of_month.test(date.day) || !s.days_of_week.test(weekday)) {
      next_day();
      continue;
    }
    if (!s.hours.test(static_cast<std::size_t>(hour))) {
      minute = second = 0;
      if (++hour > 23) next_day();
      continue;
    }
    if (!s.minutes.test(static_cast<std::size_t>(minute))) {
      second = 0;
      if (++minute > 59) {
        minute = 0;
        if (++hour > 23) next_day();
      }
      continue;
    }
    if (!s.seconds.test(static_cast<std::size_t>(second))) {
      if (++second > 59) {
        second = 0;
        if (++minute > 59) {
          minute = 0;
          if (++hour > 23) next_day();
        }
      }
      continue;
    }
    return day_number * 86400 + hour * 3600 + minute * 60 + second;
  }
  return std::nullopt;
}

std::optional<double> next_cron_run(std::string_view expression, double now_unix_secs) {
  auto schedule = parse_cron_expression(expression);
  if (!schedule) return std::nullopt;
  // Past the last year nothing can match; this also keeps the cast below in range.
  if (!std::isfinite(now_unix_secs) || now_unix_secs > 1e11) return std::nullopt;
  auto whole = static_cast<std::int64_t>(std::floor(now_unix_secs));
  // Adding 1 after the floor makes 100.0 and 100.7 both search from 101, so a job that has just
  // fired is not given the same second again.
  auto next = next_match_at_or_after(*schedule, whole + 1);
  if (!next) return std::nullopt;
  return static_cast<double>(*next);
}

std::string invalid_cron_message(std::string_view expression, std::string_view parser_error) {
  std::string out = "Invalid cron expression '";
  out += expression;
  out += "': ";
  out += parser_error;
  return out;
}

}  // namespace kelo::cron
