// Random JSON into the brokerage readers: they never fail, every list has
// one record per element, and the order objects keep their twelve keys.
#include "fuzz_target.hpp"
#include "snaptrade/order_history.hpp"
#include "snaptrade/records.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace snaptrade_records_fuzz_detail {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace snaptrade_records_fuzz_detail

KELO_FUZZ_TARGET_MAIN(snaptrade_records) {
  using namespace kelo::snaptrade;
  namespace d = snaptrade_records_fuzz_detail;
  auto value = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  // Text that is not JSON stops here, as the mappers take a parsed value.
  if (value.is_discarded()) return 0;
  // The expected count for every mapper: [1, {}, null] gives 3, so elements of the wrong type
  // still need a record, while an object with three keys gives 0.
  const std::size_t n = value.is_array() ? value.size() : 0;
  auto accounts = map_brokerage_accounts(value);
  d::check(accounts.size() == n);
  d::check(map_authorizations(value).size() == n);
  d::check(map_positions(value, "acc").size() == n);
  d::check(map_balances(value, "acc").size() == n);
  auto orders = map_orders(value, "acc");
  d::check(orders.size() == n);
  // Calling front() on an empty list is undefined, so a default account stands in when nothing was
  // mapped.
  BrokerageAccount account = accounts.empty() ? BrokerageAccount{} : accounts.front();
  std::vector<nlohmann::json> objects;
  for (const auto& o : orders) {
    objects.push_back(order_object(o, account));
    d::check(objects.back().size() == 12);
    (void)objects.back().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  sort_orders_newest_first(objects);
  for (const auto& a : map_authorizations(value)) (void)authorization_accounts_json(accounts, a);
  auto one = read_snaptrade_balance(value, "acc");
  // The balance is read from the whole value, whatever its type, so both texts need a fallback
  // when the input holds neither.
  d::check(!one.cash.empty() && !one.currency.empty());
  return 0;
}
