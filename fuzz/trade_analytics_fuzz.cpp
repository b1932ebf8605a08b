// Random JSON arrays as order histories through the trading analytics. No
// input may crash or throw, and the counts must agree with each other.
#include "fuzz_target.hpp"
#include "snaptrade/analytics/closed_trades.hpp"
#include "snaptrade/analytics/trade_stats.hpp"
#include "snaptrade/analytics/trading_patterns.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace st = kelo::snaptrade;
using nlohmann::json;

namespace trade_analytics_fuzz_detail {

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint64_t count_of(const json& entry) { return entry.at("trade_count").get<std::uint64_t>(); }

// Compares the analysis with the number of closed trades that the caller matched separately, so
// the two paths have to agree.
void check_analysis(const json& orders, std::size_t trades) {
  const json result = st::analyze_trades(orders.get_ref<const json::array_t&>());
  const json& summary = result.at("summary");
  // Without trades the result holds a summary with a message and nothing else; going on would make
  // at() throw on the absent keys.
  if (trades == 0) {
    check(result.size() == 1 && summary.size() == 1 && summary.contains("message"));
    return;
  }
  check(summary.at("total_closed_trades").get<std::uint64_t>() == trades);
  check(summary.at("wins").get<std::uint64_t>() + summary.at("losses").get<std::uint64_t>() == trades);
  std::uint64_t by_symbol = 0, hours = 0, days = 0;
  for (const auto& s : result.at("by_symbol")) by_symbol += count_of(s);
  const json& time = result.at("time_analysis");
  check(time.at("trades_by_hour").size() == 24 && time.at("trades_by_day_of_week").size() == 7);
  for (const auto& h : time.at("trades_by_hour")) hours += count_of(h);
  for (const auto& d : time.at("trades_by_day_of_week")) days += count_of(d);
  // Every trade belongs to a symbol, but some may be absent from the time tables. With 5 trades, 3
  // of them placed in time, the sums are 5 by symbol, 3 by hour and 3 by day.
  check(by_symbol == trades && hours == days && hours <= trades);
}

void check_overtrading(const json& orders, std::uint32_t threshold) {
  const json result = st::detect_overtrading(orders.get_ref<const json::array_t&>(), threshold);
  const json& days = result.at("overtrading_days");
  const json& summary = result.at("summary");
  check(summary.at("overtrading_days_count").get<std::size_t>() == days.size());
  check(summary.at("total_trading_days").get<std::size_t>() >= days.size());
  check(summary.at("threshold_used").get<std::uint32_t>() == threshold);
  // Starts at the largest value so that the first day passes the order check whatever its count.
  std::uint64_t previous = UINT64_MAX;
  for (const auto& d : days) {
    const std::uint64_t count = count_of(d);
    // Days come busiest first and lie strictly above the threshold. With threshold 2, counts of 5,
    // 3, 3 pass, while 3, 5 or a day with 2 aborts.
    check(count > threshold && count <= previous && count <= summary.at("max_day_count").get<std::uint64_t>());
    previous = count;
  }
}

void check_revenge(const json& orders, std::size_t losing) {
  const json result = st::detect_revenge_trades(orders.get_ref<const json::array_t&>());
  const json& summary = result.at("summary");
  const json& findings = result.at("revenge_trades");
  check(summary.at("total_losing_trades").get<std::size_t>() == losing);
  // A losing trade accounts for at most one finding.
  check(summary.at("suspected_revenge_trades").get<std::size_t>() == findings.size() && findings.size() <= losing);
  for (const auto& f : findings) {
    const auto gap = f.at("revenge_trade").at("gap_minutes").get<std::uint64_t>();
    // Whole minutes from 1 to 30, both included; a gap of 0 is not a finding.
    check(gap >= 1 && gap <= 30);
    check(f.at("losing_trade").at("pnl").get<std::string>().rfind("-$", 0) == 0);
  }
}

}  // namespace trade_analytics_fuzz_detail

KELO_FUZZ_TARGET_MAIN(trade_analytics) {
  using namespace trade_analytics_fuzz_detail;
  // Guards data[0] and size - 1, which would wrap round to a huge length.
  if (size == 0) return 0;
  // The first byte picks the over-trading threshold; the rest is the history.
  const std::uint32_t threshold = data[0] % 4;
  json orders = json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), nullptr, false);
  if (orders.is_discarded()) return 0;
  // The analytics take an array by reference and get_ref throws on another type, so a lone value
  // becomes a list of one.
  if (!orders.is_array()) orders = json::array({std::move(orders)});

  const auto trades = st::match_closed_trades(orders.get_ref<const json::array_t&>());
  check_analysis(orders, trades.size());
  check_overtrading(orders, threshold);
  check_revenge(orders, st::losing_trades(trades).size());
  return 0;
}
