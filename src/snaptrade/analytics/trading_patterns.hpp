#pragma once
// Behaviour checks over the order history: days with more executed orders
// than a threshold, and new orders placed within minutes of a losing trade.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

namespace kelo::snaptrade {

// Executed orders per day key (the first ten bytes of `time_executed`, the
// date as written in its own offset). Keys point into the orders.
using DayCounts = std::unordered_map<std::string_view, std::uint32_t>;

// {date, trade_count} of every day with more orders than `threshold`, in map order.
nlohmann::json overtrading_days_json(const DayCounts& days, std::uint32_t threshold);

// {overtrading_days, summary}: the flagged days, most orders first.
nlohmann::json detect_overtrading(std::span<const nlohmann::json> orders, std::uint32_t threshold);

// {methodology, revenge_trades, summary}: for each losing closed trade, the
// first executed order (by time text) placed 1 to 30 whole minutes after its
// exit. Times read as RFC 3339 with an offset; others never match.
nlohmann::json detect_revenge_trades(std::span<const nlohmann::json> orders);

}  // namespace kelo::snaptrade
