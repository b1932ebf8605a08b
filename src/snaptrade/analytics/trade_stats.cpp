/*
 * Tallies closed trades in one pass and renders the result as JSON. Executed, priced rows are
 * sorted oldest first, then the matcher calls back for each matched lot, and the callback adds to
 * the running totals, the per-symbol map and the hour and weekday counts. Averages and ratios
 * follow after the walk. The symbols are sorted before the summary is built, since the best and
 * worst symbol are read from the two ends of that list.
 */
#include "snaptrade/analytics/trade_stats.hpp"

#include "models/money.hpp"
#include "models/sort_orders.hpp"
#include "models/time.hpp"
#include "snaptrade/analytics/fifo_match.hpp"
#include "snaptrade/analytics/key_sort.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace kelo::snaptrade {

namespace trade_stats_detail {

using nlohmann::json;

constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// A ratio with two decimals, "∞" where it is no finite number.
std::string ratio_text(double ratio) {
  // Infinity arrives here when there was no loss to divide by; NaN takes this path too.
  if (!std::isfinite(ratio)) return "∞";
  return fmt::format("{:.2f}", ratio);
}

// Integer division cuts toward zero, so an uneven quotient of mixed signs is lowered by one: -1 /
// 86400 gives 0, and this gives -1, the day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The UTC hour and weekday (Monday 0) of an instant.
struct HourAndDay {
  // From 0 to 23, and the weekday from 0 to 6, so both index the count arrays directly.
  int hour;
  int weekday;
};
HourAndDay hour_and_day_of(const models::UtcTime& t) {
  // One second before the epoch, -1, gives day -1 and second 86399, so hour 23 and weekday 2, a
  // Wednesday.
  std::int64_t days = floor_div(t.secs, 86400);
  std::int64_t second_of_day = t.secs - days * 86400;
  // 1970-01-01 was a Thursday.
  std::int64_t weekday = (days + 3) % 7;
  // The remainder takes the sign of the dividend: day -4 gives -1, which becomes 6, a Sunday.
  if (weekday < 0) weekday += 7;
  return {static_cast<int>(second_of_day / 3600), static_cast<int>(weekday)};
}

// by_symbol, highest total first as the money texts read back, with the key
// and direction of models::compare_symbols_by_total_pnl.
void sort_by_total_pnl(json::array_t& entries) {
  // Totals that round to the same money text tie and keep the order they came in, even if the raw
  // sums differ.
  analytics_detail::stable_sort_by_key(
      entries, [](const json& entry) { return models::money_member(entry, "total_pnl"); },
      [](double a, double b) { return a > b; });
}

}  // namespace trade_stats_detail

nlohmann::json symbol_stats_json(const SymbolTallies& tallies) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [symbol, tally] : tallies) {
    // A tally without trades reports 0 instead of dividing by zero; 3 wins in 4 trades give 75.
    double win_rate = tally.trade_count ? static_cast<double>(tally.wins) / static_cast<double>(tally.trade_count) * 100 : 0.0;
    out.push_back({{"symbol", symbol},
                   {"trade_count", tally.trade_count},
                   {"total_pnl", models::format_money_text(tally.pnl_sum)},
                   {"win_rate", percent_text(win_rate)}});
  }
  return out;
}

nlohmann::json trades_by_hour_json(const std::array<std::uint64_t, 24>& counts) {
  nlohmann::json out = nlohmann::json::array();
  for (std::uint64_t hour = 0; hour < counts.size(); ++hour) out.push_back({{"hour", hour}, {"trade_count", counts[hour]}});
  return out;
}

nlohmann::json trades_by_weekday_json(const std::array<std::uint64_t, 7>& counts) {
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t day = 0; day < counts.size(); ++day) {
    out.push_back({{"day", trade_stats_detail::kWeekdays[day]}, {"trade_count", counts[day]}});
  }
  return out;
}

nlohmann::json analyze_trades(std::span<const nlohmann::json> orders) {
  using namespace trade_stats_detail;
  // The closed trades of match_closed_trades, tallied as they close without
  // a list of their own.
  std::vector<analytics_detail::OrderRow> rows = analytics_detail::executed_rows(orders, true);
  // The matcher takes rows as they come and expects the oldest first, so this must run before it.
  analytics_detail::sort_rows_oldest_first(rows);
  std::uint64_t trades = 0, wins = 0, losses = 0;
  double gross_profit = 0, gross_loss = 0, total = 0;
  SymbolTallies tallies;
  std::array<std::uint64_t, 24> by_hour{};
  std::array<std::uint64_t, 7> by_weekday{};
  // The lots of one SELL share its exit time: read it once.
  const std::string* last_exit = nullptr;
  // Empty when the last exit time did not parse, so further lots of that SELL skip the counts
  // without a second attempt.
  std::optional<HourAndDay> last_when;
  analytics_detail::match_fifo(rows, [&](const analytics_detail::LotMatch& lot) {
    ++trades;
    // A break-even lot is no win: it counts as a loss and adds 0 to gross_loss, so wins and losses
    // add up to trades.
    const bool win = lot.pnl > 0;
    if (win) {
      ++wins;
      gross_profit += lot.pnl;
    } else {
      ++losses;
      gross_loss += std::fabs(lot.pnl);
    }
    total += lot.pnl;
    SymbolTally& tally = tallies[lot.sell->symbol ? std::string_view(*lot.sell->symbol) : std::string_view()];
    ++tally.trade_count;
    tally.pnl_sum += lot.pnl;
    if (win) ++tally.wins;

    const std::string* exit = lot.sell->time;
    // The totals above are already updated, so this return must stay below them: a lot without an
    // exit time misses only the time counts.
    if (!exit) return;
    // Compares pointers, not texts. Another SELL with an equal time text is merely parsed again.
    if (exit != last_exit) {
      last_exit = exit;
      auto at = models::parse_rfc3339(*exit);
      last_when = at ? std::optional(hour_and_day_of(*at)) : std::nullopt;
    }
    if (last_when) {
      ++by_hour[last_when->hour];
      ++by_weekday[last_when->weekday];
    }
  });
  // Leaving here keeps the code below from dividing by a zero trade count and from reading the
  // first and last entry of an empty list.
  if (trades == 0) return {{"summary", {{"message", "No closed trades found in the provided orders."}}}};

  const double n = static_cast<double>(trades);
  const double avg_win = wins ? gross_profit / static_cast<double>(wins) : 0.0;
  const double avg_loss = losses ? gross_loss / static_cast<double>(losses) : 0.0;
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // With 300 won over 2 lots and 100 lost over 1, the profit factor is 3.00 and the risk/reward
  // ratio 150 / 100 = 1.50. If the only losses are break-even lots, both divisors are 0 and both
  // ratios are infinite.
  const double profit_factor = gross_loss > 0 ? gross_profit / gross_loss : kInfinity;
  const double risk_reward = avg_loss > 0 ? avg_win / avg_loss : kInfinity;

  nlohmann::json by_symbol = symbol_stats_json(tallies);
  // A reference into by_symbol, so the sort reorders the output itself. The summary reads through
  // it too, which is why by_symbol is moved into the result only after the summary is built.
  auto& entries = by_symbol.get_ref<nlohmann::json::array_t&>();
  sort_by_total_pnl(entries);
  // The largest count; of equal counts the later entry.
  std::size_t most_traded = 0;
  std::uint64_t most = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint64_t count = models::count_member(entries[i], "trade_count");
    // The entries run from the highest total down, so of two symbols with 7 trades each the one
    // further down the P&L list is named.
    if (count >= most) {
      most = count;
      most_traded = i;
    }
  }
  auto symbol_at = [&](std::size_t i) { return std::string(models::text_member(entries[i], "symbol")); };

  nlohmann::json summary = {
      {"total_closed_trades", trades},
      {"total_realized_pnl", models::format_money_text(total)},
      {"win_rate", percent_text(static_cast<double>(wins) / n * 100)},
      {"wins", wins},
      {"losses", losses},
      {"avg_win", models::format_money_text(avg_win)},
      {"avg_loss", models::format_money_text(avg_loss)},
      {"profit_factor", ratio_text(profit_factor)},
      {"risk_reward_ratio", ratio_text(risk_reward)},
      {"most_traded_symbol", symbol_at(most_traded)},
      {"best_symbol_by_pnl", symbol_at(0)},
      {"worst_symbol_by_pnl", symbol_at(entries.size() - 1)},
  };
  return {
      {"summary", std::move(summary)},
      {"by_symbol", std::move(by_symbol)},
      {"time_analysis",
       {{"trades_by_hour", trades_by_hour_json(by_hour)}, {"trades_by_day_of_week", trades_by_weekday_json(by_weekday)}}},
  };
}

}  // namespace kelo::snaptrade
