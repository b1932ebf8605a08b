#pragma once
// Trade statistics over the closed trades of an order history: realised
// P&L, win rate, profit factor, risk/reward, per symbol, hour and weekday.
#include "snaptrade/analytics/closed_trades.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

namespace kelo::snaptrade {

struct SymbolTally {
  std::uint64_t trade_count = 0;
  double pnl_sum = 0;
  std::uint64_t wins = 0;
};
// Keyed by the trades' symbol texts, which must outlive the map.
using SymbolTallies = std::unordered_map<std::string_view, SymbolTally>;

// One {symbol, total_pnl, trade_count, win_rate} per tally, in map order.
nlohmann::json symbol_stats_json(const SymbolTallies& tallies);
// {hour, trade_count} for the hours 0 to 23, zero counts included.
nlohmann::json trades_by_hour_json(const std::array<std::uint64_t, 24>& counts);
// {day, trade_count} from "Mon" to "Sun"; `counts` is Monday first.
nlohmann::json trades_by_weekday_json(const std::array<std::uint64_t, 7>& counts);

// {by_symbol, summary, time_analysis}, or {summary: {message}} when the
// orders close no trade. Exit times count by their UTC hour and weekday when
// they read as RFC 3339 with an offset; others only miss from those counts.
nlohmann::json analyze_trades(std::span<const nlohmann::json> orders);

}  // namespace kelo::snaptrade
