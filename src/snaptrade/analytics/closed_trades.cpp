/*
 * Turns raw order objects into filtered order lists and closed trades. The list filters and
 * match_closed_trades start from executed_rows; the lists hand back pointers into the caller's
 * orders, while a ClosedTrade owns copies of its texts and can outlive them. Matching depends on
 * the sequence filter, sort, match.
 */
#include "snaptrade/analytics/closed_trades.hpp"

#include "models/sort_orders.hpp"
#include "snaptrade/analytics/key_sort.hpp"
#include "snaptrade/analytics/fifo_match.hpp"
#include "snaptrade/analytics/order_fields.hpp"

#include <fmt/format.h>

#include <string_view>

namespace kelo::snaptrade {

namespace closed_trades_detail {

using nlohmann::json;

std::optional<std::string> copy_of(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::vector<const json*> orders_of(const std::vector<analytics_detail::OrderRow>& rows) {
  std::vector<const json*> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row.order);
  return out;
}

}  // namespace closed_trades_detail

bool is_executed_order(const nlohmann::json& order) {
  if (!order.is_object()) return false;
  auto it = order.find("status");
  // get_ref throws on a type mismatch, so a status that is not a text is passed on as null
  // instead.
  return it != order.end() && analytics_detail::is_executed_status(it->is_string() ? &it->get_ref<const std::string&>() : nullptr);
}

std::vector<const nlohmann::json*> executed_orders(std::span<const nlohmann::json> orders) {
  return closed_trades_detail::orders_of(analytics_detail::executed_rows(orders, false));
}

std::vector<const nlohmann::json*> filled_priced_orders(std::span<const nlohmann::json> orders) {
  return closed_trades_detail::orders_of(analytics_detail::executed_rows(orders, true));
}

std::vector<const ClosedTrade*> losing_trades(const std::vector<ClosedTrade>& trades) {
  std::vector<const ClosedTrade*> out;
  for (const auto& trade : trades) {
    // The pointers refer into `trades`, which must outlive them and not grow. A NaN pnl fails this
    // test and is left out.
    if (trade.pnl < 0) out.push_back(&trade);
  }
  return out;
}

// Only the pointers move; none may be null, as the key is read through them.
void sort_orders_oldest_first(std::vector<const nlohmann::json*>& orders) {
  // The key and direction of models::compare_orders_oldest_first.
  analytics_detail::stable_sort_by_key(
      orders, [](const nlohmann::json* order) { return analytics_detail::TextKey(models::text_member(*order, "time_executed")); },
      [](const analytics_detail::TextKey& a, const analytics_detail::TextKey& b) { return a < b; });
}

std::vector<ClosedTrade> match_closed_trades(std::span<const nlohmann::json> orders) {
  std::vector<analytics_detail::OrderRow> rows = analytics_detail::executed_rows(orders, true);
  // match_fifo takes the rows as they come: a SELL placed before its BUY would find nothing open
  // and be dropped.
  analytics_detail::sort_rows_oldest_first(rows);
  std::vector<ClosedTrade> trades;
  analytics_detail::match_fifo(rows, [&](const analytics_detail::LotMatch& lot) {
    const analytics_detail::OrderFields& sell = *lot.sell;
    // match_fifo skips rows without a price, so dereferencing sell.price is valid here.
    trades.push_back({sell.symbol ? *sell.symbol : std::string(), closed_trades_detail::copy_of(lot.entry_time),
                      closed_trades_detail::copy_of(sell.time), lot.entry_price, *sell.price, lot.quantity, lot.pnl});
  });
  return trades;
}

// A small negative rate keeps its sign: -0.04 gives "-0.0%".
std::string percent_text(double rate) { return fmt::format("{:.1f}%", rate); }

}  // namespace kelo::snaptrade
