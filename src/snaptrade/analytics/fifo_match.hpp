#pragma once
// First-in-first-out matching of executed orders, reporting each matched lot
// to a callback: the closed-trade list, the statistics and the revenge search
// each keep only what they need of a lot.
#include "snaptrade/analytics/order_fields.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kelo::snaptrade::analytics_detail {

struct LotMatch {
  const OrderFields* sell;        // the closing SELL
  const std::string* entry_time;  // the BUY's time text; null when it had none
  double entry_price;
  double quantity;
  double pnl;  // (SELL price - entry_price) * quantity
};

// Walks executed rows already oldest first, once; rows without a price take
// no part. Positions are "symbol|account" with the account text from
// `account_name`, else `account_id`, else "default". A SELL beyond the open
// buys of its position is cut; open buys left at the end are dropped.
void match_fifo(const std::vector<OrderRow>& rows, const std::function<void(const LotMatch&)>& on_match);

}  // namespace kelo::snaptrade::analytics_detail
