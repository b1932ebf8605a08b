/*
 * Collects the orders of the matching brokerage accounts into one list of flat JSON objects.
 * Accounts are listed first, filtered by broker, then queried one after another, and the merged
 * list is sorted at the end. A failure to open the client or list the accounts fails the call,
 * while a failure for one account costs just that account's orders.
 */
#include "snaptrade/order_history.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "snaptrade/client.hpp"

#include <algorithm>

namespace kelo::snaptrade {

json order_object(const BrokerageOrder& order, const BrokerageAccount& account) {
  json o = json::object();
  o["account_id"] = account.id;
  o["account_name"] = account.name;
  o["action"] = order.action;
  o["broker"] = account.institution_name;
  o["id"] = order.id;
  o["order_type"] = order.order_type;
  o["price"] = order.price ? json(*order.price) : json();
  o["quantity"] = order.units;
  o["status"] = order.status;
  o["symbol"] = order.symbol;
  o["time_executed"] = order.time_executed ? json(*order.time_executed) : json();
  o["time_in_force"] = order.time_in_force;
  return o;
}

void sort_orders_newest_first(std::vector<json>& orders) {
  auto key = [](const json& o) -> std::string_view {
    auto it = o.find("time_executed");
    if (it == o.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
  };
  // Times are compared as text, which matches time order as long as they share one format:
  // "2024-05-02" comes before "2024-05-01". A missing time gives an empty key, smaller than any
  // other text.
  std::stable_sort(orders.begin(), orders.end(), [&key](const json& a, const json& b) { return key(a) > key(b); });
}

Task<Result<std::vector<json>>> fetch_all_orders(const Services& services, TokenVault& tokens, Caller caller,
                                                 std::optional<std::string> broker,
                                                 std::optional<std::string> status, std::uint32_t count) {
  auto log = log::get("kelo_lib::snaptrade");
  auto client = co_await open_client(services, tokens, caller);
  if (!client) co_return Error{client.error()};
  // A missing broker and an empty one both leave the filter empty, which admits every account.
  std::string filter = broker ? text::to_lower(*broker) : std::string();
  auto accounts = co_await client->list_accounts();
  if (!accounts) co_return Error{accounts.error()};
  std::vector<json> out;
  for (const auto& account : *accounts) {
    if (!filter.empty() && !account_matches_broker(account, filter)) continue;
    // The count applies to each account's request, and the merged list is not cut to it
    // afterwards.
    auto orders = co_await client->get_orders(account.id, status, count);
    if (!orders) {
      log->warn("[SnapTrade] fetch_all_orders error for {}: {}", account.id, orders.error());
      continue;
    }
    for (const auto& o : *orders) out.push_back(order_object(o, account));
  }
  sort_orders_newest_first(out);
  co_return out;
}

}  // namespace kelo::snaptrade
