#include "snaptrade/analytics/trading_patterns.hpp"

#include "core/text.hpp"
#include "models/money.hpp"
#include "models/sort_orders.hpp"
#include "models/time.hpp"
#include "snaptrade/analytics/closed_trades.hpp"
#include "snaptrade/analytics/fifo_match.hpp"
#include "snaptrade/analytics/key_sort.hpp"
#include "snaptrade/analytics/order_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace kelo::snaptrade {

namespace trading_patterns_detail {

using analytics_detail::OrderRow;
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
  explicit RangeMin(std::vector<std::uint32_t> values) {
    levels_.push_back(std::move(values));
    const std::size_t n = levels_[0].size();
    for (std::size_t width = 2; width <= n; width *= 2) {
      const auto& prev = levels_.back();
      std::vector<std::uint32_t> next(n - width + 1);
      for (std::size_t i = 0; i < next.size(); ++i) next[i] = std::min(prev[i], prev[i + width / 2]);
      levels_.push_back(std::move(next));
    }
  }
  // The smallest of [begin, end); the range is not empty.
  std::uint32_t min(std::size_t begin, std::size_t end) const {
    const std::size_t level = std::bit_width(end - begin) - 1;
    const std::size_t width = std::size_t{1} << level;
    return std::min(levels_[level][begin], levels_[level][end - width]);
  }

 private:
  std::vector<std::vector<std::uint32_t>> levels_;
};

struct Hit {
  std::size_t place;  // in the candidates' time-text order
  UtcTime at;
};

// For each exit, the first candidate in time-text order whose instant lies in
// [exit + 60 s, exit + 1860 s): the one the walk from the first candidate
// would stop at. The candidates with an instant are sorted by instant with a
// range minimum over their places; the exits are taken in instant order, so
// both window edges only move forward. n log n in all.
std::vector<std::optional<Hit>> first_in_windows(const std::vector<OrderRow>& candidates,
                                                 const std::vector<std::optional<UtcTime>>& exits) {
  struct Timed {
    UtcTime at;
    std::uint32_t place;
    auto operator<=>(const Timed&) const = default;
  };
  std::vector<Timed> timed;
  timed.reserve(candidates.size());
  std::vector<UtcTime> instant_of(candidates.size());
  for (std::size_t place = 0; place < candidates.size(); ++place) {
    if (!candidates[place].fields.time) continue;
    if (auto at = models::parse_rfc3339(*candidates[place].fields.time)) {
      instant_of[place] = *at;
      timed.push_back({*at, static_cast<std::uint32_t>(place)});
    }
  }
  std::sort(timed.begin(), timed.end());
  std::vector<std::uint32_t> places;
  places.reserve(timed.size());
  for (const auto& t : timed) places.push_back(t.place);
  const RangeMin first_place(std::move(places));

  std::vector<std::size_t> by_exit;
  for (std::size_t i = 0; i < exits.size(); ++i) {
    if (exits[i]) by_exit.push_back(i);
  }
  std::sort(by_exit.begin(), by_exit.end(), [&](std::size_t a, std::size_t b) { return *exits[a] < *exits[b]; });

  std::vector<std::optional<Hit>> hits(exits.size());
  std::size_t begin = 0, end = 0;
  for (std::size_t i : by_exit) {
    const UtcTime from{exits[i]->secs + kWindowStart, exits[i]->nanos};
    const UtcTime until{exits[i]->secs + kWindowEnd, exits[i]->nanos};
    while (begin < timed.size() && timed[begin].at < from) ++begin;
    end = std::max(end, begin);
    while (end < timed.size() && timed[end].at < until) ++end;
    if (begin == end) continue;
    const std::uint32_t place = first_place.min(begin, end);
    hits[i] = Hit{place, instant_of[place]};
  }
  return hits;
}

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
  // The candidates are the executed orders oldest first; the priced ones
  // among them, in that same order, are what match_closed_trades matches.
  std::vector<OrderRow> candidates = analytics_detail::executed_rows(orders, false);
  analytics_detail::sort_rows_oldest_first(candidates);
  struct Loss {
    const std::string* exit_time;
    const std::string* symbol;
    double pnl;
  };
  std::vector<Loss> losing;
  analytics_detail::match_fifo(candidates, [&](const analytics_detail::LotMatch& lot) {
    if (lot.pnl < 0) losing.push_back({lot.sell->time, lot.sell->symbol, lot.pnl});
  });
  std::vector<std::optional<UtcTime>> exits;
  exits.reserve(losing.size());
  for (const Loss& loss : losing) {
    std::optional<UtcTime> exit;
    if (loss.exit_time) {
      if (auto at = models::parse_rfc3339(*loss.exit_time)) exit = *at;
    }
    exits.push_back(exit);
  }
  const std::vector<std::optional<Hit>> hits = first_in_windows(candidates, exits);
  auto text = [](const std::string* t) { return t ? std::string_view(*t) : std::string_view(); };

  nlohmann::json::array_t findings;
  for (std::size_t i = 0; i < losing.size(); ++i) {
    if (!hits[i]) continue;
    const Loss& loss = losing[i];
    const analytics_detail::OrderFields& order = candidates[hits[i]->place].fields;
    // Built member by member: an initializer list makes a temporary array
    // of each key and value, which at tens of thousands of findings is most
    // of the time spent here.
    nlohmann::json::object_t losing_trade;
    losing_trade.emplace("exit_time", *loss.exit_time);
    losing_trade.emplace("pnl", models::format_money_text(loss.pnl));
    losing_trade.emplace("symbol", text(loss.symbol));
    nlohmann::json::object_t revenge_trade;
    revenge_trade.emplace("action", text(order.action));
    revenge_trade.emplace("gap_minutes", static_cast<std::uint64_t>(whole_seconds_after(*exits[i], hits[i]->at) / 60));
    revenge_trade.emplace("symbol", text(order.symbol));
    revenge_trade.emplace("time", order.time_key());
    nlohmann::json::object_t finding;
    finding.emplace("date", kelo::text::take_chars(*loss.exit_time, 10));
    finding.emplace("losing_trade", std::move(losing_trade));
    finding.emplace("revenge_trade", std::move(revenge_trade));
    findings.emplace_back(std::move(finding));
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
