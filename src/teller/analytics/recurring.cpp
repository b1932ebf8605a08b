/*
 * Finds merchants that charge at a steady interval for a steady amount. Posted spending is grouped
 * by normalized merchant name, each group is sorted by date, and the mean gap between neighbouring
 * dates selects a frequency. Groups with no matching frequency or with uneven amounts are dropped;
 * the rest become JSON entries with a yearly cost and a predicted next date. Dates are handled as
 * day counts, which the parse and format functions convert from and to text.
 */
#include "teller/analytics/recurring.hpp"

#include "core/civil_date.hpp"
#include "models/sort_orders.hpp"
#include "teller/analytics/ascii_case.hpp"
#include "teller/analytics/merchant_names.hpp"
#include "models/money_text.hpp"
#include "teller/analytics/transactions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelo::teller {

namespace recurring_detail {

// Charges that repeat but are no subscription: loans, card payments, wages, taxes.
constexpr std::array<std::string_view, 11> kExcluded = {
    "mortgage", "loan payment", "car loan", "student loan", "credit card pmt", "card payment",
    "autopay payment", "payroll", "direct deposit", "tax payment", "irs "};

// How the next date is derived: by adding a fixed number of days, or by moving to the same day in
// the following month or year.
enum class Next { Days, SameDayNextMonth, SameDateNextYear };

struct Frequency {
  std::string_view label;
  std::int64_t min_gap;  // mean gap in whole days, both ends included
  std::int64_t max_gap;
  Next next;
  std::int64_t days;  // added days, or the fallback when the same day does not exist
  int per_year;
};

// The bands do not overlap, so at most one row fits. They also leave holes: a mean gap of 10 days
// lies between weekly and biweekly, and such a merchant is not reported.
constexpr std::array<Frequency, 6> kFrequencies = {{
    {"weekly", 6, 8, Next::Days, 7, 52},
    {"biweekly", 13, 16, Next::Days, 14, 26},
    {"monthly", 27, 35, Next::SameDayNextMonth, 30, 12},
    {"quarterly", 85, 96, Next::Days, 91, 4},
    {"semiannual", 175, 195, Next::Days, 183, 2},
    {"annual", 355, 376, Next::SameDateNextYear, 365, 1},
}};

using Occurrence = std::pair<std::string, double>;  // date text as received, spending amount

// The keywords may occur anywhere in the description. The blank in "irs " keeps a word like FIRST
// from being excluded.
bool is_excluded(std::string_view description) {
  const std::string lowered = ascii_lower(description);
  return std::any_of(kExcluded.begin(), kExcluded.end(),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

// Digits only, between `min` and `max` of them.
std::optional<std::int64_t> read_number(std::string_view& s, std::size_t min, std::size_t max) {
  // Reading stops after `max` digits and leaves the rest in place: "123" read with a maximum of 2
  // gives 12 and leaves "3", which the caller's dash or end check then rejects. Callers allow nine
  // digits at most, so the value cannot overflow.
  std::size_t n = 0;
  std::int64_t value = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
  if (n < min) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

bool take_dash(std::string_view& s) {
  if (s.empty() || s[0] != '-') return false;
  s.remove_prefix(1);
  return true;
}

// A day missing from the target month falls back to added days: a monthly charge on 2023-01-31 has
// no February 31, so 30 days lead to 2023-03-02. A yearly charge on 2024-02-29 gets 365 days and
// lands on 2025-02-28.
std::optional<std::int64_t> next_expected(std::int64_t last, const Frequency& f) {
  if (f.next == Next::Days) return last + f.days;
  const civil::Date d = civil::civil_from_days(last);
  std::int64_t year = d.year;
  unsigned month = d.month;
  if (f.next == Next::SameDayNextMonth) {
    if (++month > 12) {
      month = 1;
      ++year;
    }
  } else {
    ++year;
  }
  if (d.day > civil::days_in_month(year, month)) return last + f.days;
  return civil::days_from_civil(year, month, d.day);
}

}  // namespace recurring_detail

std::optional<std::int64_t> parse_charge_date(std::string_view text) {
  using namespace recurring_detail;
  auto year = read_number(text, 1, 9);
  if (!year || !take_dash(text)) return std::nullopt;
  auto month = read_number(text, 1, 2);
  if (!month || !take_dash(text)) return std::nullopt;
  auto day = read_number(text, 1, 2);
  if (!day || !text.empty()) return std::nullopt;
  // The month is checked before it is used to ask for that month's length. The length depends on
  // the year too: "2024-2-29" is accepted and "2023-2-29" is not.
  if (*month < 1 || *month > 12) return std::nullopt;
  const auto m = static_cast<unsigned>(*month);
  if (*day < 1 || *day > civil::days_in_month(*year, m)) return std::nullopt;
  return civil::days_from_civil(*year, m, static_cast<unsigned>(*day));
}

std::string format_charge_date(std::int64_t days) {
  const civil::Date d = civil::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

nlohmann::json detect_recurring_charges(std::span<const nlohmann::json> transactions) {
  using namespace recurring_detail;
  // Merchants in the order first seen, so equal annual costs always come out
  // in the same order.
  std::unordered_map<std::string, std::size_t> group_of;
  std::vector<std::pair<std::string, std::vector<Occurrence>>> groups;
  for (const auto& value : transactions) {
    const TransactionText t = read_transaction_text(value);
    if (t.pending()) continue;
    const Spending spent = spending_amount(t);
    if (!spent.is_spending || is_excluded(t.description) || t.date.empty()) continue;
    std::string merchant = normalize_merchant_name(t.description);
    if (merchant.empty()) continue;
    // The key is copied into the map because the name itself is moved into `groups` on the next
    // line. The group count before that insertion is exactly the index the new group will get.
    auto [it, added] = group_of.try_emplace(merchant, groups.size());
    if (added) groups.emplace_back(std::move(merchant), std::vector<Occurrence>{});
    groups[it->second].second.emplace_back(std::string(t.date), spent.amount);
  }

  std::vector<nlohmann::json> entries;
  std::vector<std::optional<std::int64_t>> days;
  for (auto& [merchant, occurrences] : groups) {
    // A single charge has no gap to measure.
    if (occurrences.size() < 2) continue;
    // Gaps are taken between neighbours and the last element supplies the latest charge, so
    // sorting has to come first.
    std::stable_sort(occurrences.begin(), occurrences.end(),
                     [](const Occurrence& a, const Occurrence& b) { return models::compare_occurrences_by_date(a, b) < 0; });
    days.clear();
    for (const auto& o : occurrences) days.push_back(parse_charge_date(o.first));
    std::int64_t gap_sum = 0, gaps = 0;
    for (std::size_t i = 1; i < days.size(); ++i) {
      // An unreadable date drops the gaps on both sides of it; the dates around it are not joined
      // into one longer gap.
      if (!days[i - 1] || !days[i]) continue;
      const std::int64_t gap = *days[i] - *days[i - 1];
      // Charges on the same day say nothing about the interval. With January 1 twice and January
      // 31 once, only the gap of 30 counts and the merchant is monthly; counting the 0 would give
      // a mean of 15 and make it biweekly.
      if (gap >= 1) {
        gap_sum += gap;
        ++gaps;
      }
    }
    if (gaps == 0) continue;
    // The fraction is cut off, not rounded: gaps of 8 and 9 days average 8.5, become 8 and still
    // count as weekly.
    const auto mean_gap = static_cast<std::int64_t>(static_cast<double>(gap_sum) / static_cast<double>(gaps));
    const auto f = std::find_if(kFrequencies.begin(), kFrequencies.end(),
                                [&](const Frequency& fr) { return mean_gap >= fr.min_gap && mean_gap <= fr.max_gap; });
    if (f == kFrequencies.end()) continue;

    // The mean covers every occurrence, including those whose dates gave no gap. Amounts of 10, 10
    // and 13 have a mean of 11 and a largest deviation of 2, within the limit of 2.2; with 14 as
    // the last amount the deviation is about 2.67 against 2.27 and the merchant is dropped.
    double sum = 0;
    for (const auto& o : occurrences) sum += o.second;
    const double mean = sum / static_cast<double>(occurrences.size());
    double spread = 0;
    for (const auto& o : occurrences) spread = std::max(spread, std::abs(o.second - mean));
    // One deviating amount rejects the merchant; exactly 20 % still passes.
    if (mean > 0 && spread > 0.2 * mean) continue;

    // If the last date cannot be read, the merchant is still reported, with an empty
    // next_expected.
    const auto last = days.back();
    const auto next = last ? next_expected(*last, *f) : std::nullopt;
    // The yearly cost is computed from the unrounded mean: monthly charges of 10.00 and 10.01
    // average 10.005 and cost 120.06 a year.
    entries.push_back({{"amount", models::bank_money_text(mean)},
                       {"annual_cost", models::bank_money_text(mean * f->per_year)},
                       {"frequency", f->label},
                       {"last_charged", occurrences.back().first},
                       {"merchant", merchant},
                       {"next_expected", next ? format_charge_date(*next) : std::string()},
                       {"occurrences", static_cast<std::uint64_t>(occurrences.size())}});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return models::compare_recurring_by_annual_cost(a, b) < 0;
  });

  // Totals of the rounded costs as written, so the summary adds up to the entries.
  double total = 0;
  for (const auto& e : entries) total += models::dollar_member(e, "annual_cost");
  nlohmann::json result;
  result["summary"] = {{"count", static_cast<std::uint64_t>(entries.size())},
                       {"total_annual_cost", models::bank_money_text(total)},
                       {"total_monthly_cost", models::bank_money_text(total / 12)}};
  // Moved only after the count and the totals above have been read from it.
  result["recurring_charges"] = std::move(entries);
  return result;
}

}  // namespace kelo::teller
