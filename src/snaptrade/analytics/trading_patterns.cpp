#include "snaptrade/analytics/trading_patterns.hpp"

#include "core/text.hpp"
#include "models/money.hpp"
#include "models/sort_orders.hpp"
#include "models/time.hpp"
#include "snaptrade/analytics/closed_trades.hpp"
#include "snaptrade/analytics/key_sort.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace kelo::snaptrade {

namespace trading_patterns_detail {

using nlohmann::json;
using models::UtcTime;

constexpr std::string_view kMethodology =
    "A revenge trade is flagged when any new order is placed within 30 minutes of closing a losing position.";
// A revenge trade comes 1 to 30 whole minutes after the exit: an exact gap
// in [60 s, 1860 s), since whole seconds are cut toward zero.
constexpr std::int64_t kWindowStart = 60;
constexpr std::int64_t kWindowEnd = 1860;

// The first ten bytes, unless the text is shorter or the cut splits a character.
std::optional<std::string_view> day_key_of(std::string_view time) {
  if (time.size() < 10) return std::nullopt;
  if (time.size() > 10 && (static_cast<unsigned char>(time[10]) & 0xC0) == 0x80) return std::nullopt;
  return time.substr(0, 10);
}

// Whole seconds from `from` to `to`, cut toward zero; `to` is later.
std::int64_t whole_seconds_after(const UtcTime& from, const UtcTime& to) {
  return to.secs - from.secs - (to.nanos < from.nanos ? 1 : 0);
}

// The smallest value of any range of a fixed list, each answer in constant
// time after an n log n build.
class RangeMin {
 public:
  explicit RangeMin(std::vector<std::size_t> values) {
    levels_.push_back(std::move(values));
    const std::size_t n = levels_[0].size();
    for (std::size_t width = 2; width <= n; width *= 2) {
      const auto& prev = levels_.back();
      std::vector<std::size_t> next(n - width + 1);
      for (std::size_t i = 0; i < next.size(); ++i) next[i] = std::min(prev[i], prev[i + width / 2]);
      levels_.push_back(std::move(next));
    }
  }
  // The smallest of [begin, end); the range is not empty.
  std::size_t min(std::size_t begin, std::size_t end) const {
    const std::size_t level = std::bit_width(end - begin) - 1;
    const std::size_t width = std::size_t{1} << level;
    return std::min(levels_[level][begin], levels_[level][end - width]);
  }

 private:
  std::vector<std::vector<std::size_t>> levels_;
};

// The candidates with an instant, by instant, each with its place in the
// time-text order; the first place in a window is the revenge trade.
class CandidateIndex {
 public:
  explicit CandidateIndex(const std::vector<const json*>& candidates) : instant_of_(candidates.size()) {
    for (std::size_t place = 0; place < candidates.size(); ++place) {
      auto at = models::parse_rfc3339(models::text_member(*candidates[place], "time_executed"));
      if (!at) continue;
      instant_of_[place] = *at;
      timed_.push_back({*at, place});
    }
    std::sort(timed_.begin(), timed_.end());
    std::vector<std::size_t> places;
    places.reserve(timed_.size());
    for (const auto& t : timed_) places.push_back(t.place);
    first_place_.emplace(std::move(places));
  }

  // The first place whose instant lies in [from, until).
  std::optional<std::size_t> first_between(const UtcTime& from, const UtcTime& until) const {
    auto by_instant = [](const Timed& t, const UtcTime& at) { return t.at < at; };
    auto begin = std::lower_bound(timed_.begin(), timed_.end(), from, by_instant);
    auto end = std::lower_bound(begin, timed_.end(), until, by_instant);
    if (begin == end) return std::nullopt;
    return first_place_->min(static_cast<std::size_t>(begin - timed_.begin()), static_cast<std::size_t>(end - timed_.begin()));
  }
  const UtcTime& instant_of(std::size_t place) const { return *instant_of_[place]; }

 private:
  struct Timed {
    UtcTime at;
    std::size_t place;
    auto operator<=>(const Timed&) const = default;
  };
  std::vector<std::optional<UtcTime>> instant_of_;
  std::vector<Timed> timed_;
  std::optional<RangeMin> first_place_;
};

}  // namespace trading_patterns_detail

nlohmann::json overtrading_days_json(const DayCounts& days, std::uint32_t threshold) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [date, count] : days) {
    if (count > threshold) out.push_back({{"date", date}, {"trade_count", count}});
  }
  return out;
}

nlohmann::json detect_overtrading(std::span<const nlohmann::json> orders, std::uint32_t threshold) {
  using namespace trading_patterns_detail;
  DayCounts days;
  std::uint64_t counted = 0;
  for (const auto& order : orders) {
    if (!is_executed_order(order)) continue;
    auto day = day_key_of(models::text_member(order, "time_executed"));
    if (!day) continue;
    ++days[*day];
    ++counted;
  }
  std::uint32_t max_count = 0;
  for (const auto& entry : days) max_count = std::max(max_count, entry.second);
  const double avg = days.empty() ? 0.0 : static_cast<double>(counted) / static_cast<double>(days.size());

  nlohmann::json flagged = overtrading_days_json(days, threshold);
  // The key and direction of models::compare_days_by_trade_count.
  analytics_detail::stable_sort_by_key(
      flagged.get_ref<nlohmann::json::array_t&>(),
      [](const nlohmann::json& day) { return models::count_member(day, "trade_count"); },
      [](std::uint64_t a, std::uint64_t b) { return a > b; });
  const std::size_t flagged_count = flagged.size();
  return {
      {"overtrading_days", std::move(flagged)},
      {"summary",
       {{"avg_trades_per_day", fmt::format("{:.1f}", avg)},
        {"max_day_count", max_count},
        {"overtrading_days_count", flagged_count},
        {"threshold_used", threshold},
        {"total_trading_days", days.size()}}},
  };
}

nlohmann::json detect_revenge_trades(std::span<const nlohmann::json> orders) {
  using namespace trading_patterns_detail;
  const std::vector<ClosedTrade> trades = match_closed_trades(orders);
  const std::vector<const ClosedTrade*> losing = losing_trades(trades);
  std::vector<const nlohmann::json*> candidates = executed_orders(orders);
  sort_orders_oldest_first(candidates);
  const CandidateIndex index(candidates);

  nlohmann::json findings = nlohmann::json::array();
  for (const ClosedTrade* trade : losing) {
    if (!trade->exit_time) continue;
    auto exit = models::parse_rfc3339(*trade->exit_time);
    if (!exit) continue;
    auto place = index.first_between({exit->secs + kWindowStart, exit->nanos}, {exit->secs + kWindowEnd, exit->nanos});
    if (!place) continue;
    const nlohmann::json& order = *candidates[*place];
    findings.push_back({
        {"date", text::take_chars(*trade->exit_time, 10)},
        {"losing_trade",
         {{"exit_time", *trade->exit_time}, {"pnl", models::format_money_text(trade->pnl)}, {"symbol", trade->symbol}}},
        {"revenge_trade",
         {{"action", models::text_member(order, "action")},
          {"gap_minutes", static_cast<std::uint64_t>(whole_seconds_after(*exit, index.instant_of(*place)) / 60)},
          {"symbol", models::text_member(order, "symbol")},
          {"time", models::text_member(order, "time_executed")}}},
    });
  }
  const std::size_t found = findings.size();
  const std::string rate =
      losing.empty() ? "0.0%" : percent_text(static_cast<double>(found) / static_cast<double>(losing.size()) * 100);
  return {
      {"methodology", kMethodology},
      {"revenge_trades", std::move(findings)},
      {"summary", {{"revenge_rate", rate}, {"suspected_revenge_trades", found}, {"total_losing_trades", losing.size()}}},
  };
}

}  // namespace kelo::snaptrade
