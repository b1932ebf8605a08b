#pragma once
// Closed trades of the brokerage order history: executed BUYs matched first
// in, first out against later SELLs of the same symbol in the same account.
// Pure functions over the order objects; a missing or ill-typed member reads
// as its default and nothing here fails.
#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelo::snaptrade {

// One matched piece of a position: the part of one open buy that one SELL
// closed. P&L is before fees, which the order objects do not carry.
struct ClosedTrade {
  std::string symbol;                     // the SELL's symbol
  std::optional<std::string> entry_time;  // the BUY's `time_executed` text, as written
  std::optional<std::string> exit_time;   // the SELL's
  double entry_price = 0;
  double exit_price = 0;
  double quantity = 0;
  double pnl = 0;  // (exit_price - entry_price) * quantity
  bool operator==(const ClosedTrade&) const = default;
};

// `status` is exactly "filled", "FILLED", "executed" or "EXECUTED".
bool is_executed_order(const nlohmann::json& order);

// The executed orders, in input order. The pointers refer into `orders`.
std::vector<const nlohmann::json*> executed_orders(std::span<const nlohmann::json> orders);
// The executed orders whose `price` is a JSON number, in input order.
std::vector<const nlohmann::json*> filled_priced_orders(std::span<const nlohmann::json> orders);
// The trades with `pnl` below 0 (break-even is no loss), in list order.
std::vector<const ClosedTrade*> losing_trades(const std::vector<ClosedTrade>& trades);

// Stable, by the `time_executed` text byte by byte, oldest first; a missing
// or non-text time counts as the empty text and sorts first. Times are
// compared as written, not read as instants.
void sort_orders_oldest_first(std::vector<const nlohmann::json*>& orders);

// The closed trades in the order they close: by SELL in time order, within
// one SELL the oldest open buy first. A SELL beyond the open buys of its
// symbol and account is cut: no short positions. Open buys left over are not
// reported.
std::vector<ClosedTrade> match_closed_trades(std::span<const nlohmann::json> orders);

// "{:.1f}%" of a rate already times 100: 6.25 gives "6.2%" (ties to even).
std::string percent_text(double rate);

}  // namespace kelo::snaptrade
