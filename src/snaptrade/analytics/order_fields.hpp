#pragma once
// The members of an order object that the analytics read, taken in one walk
// over its members: at 100k orders, member look-ups are most of the cost, and
// for this many members one walk beats a look-up each. (For one or two
// members, look-ups win: they touch only the upper nodes of the tree.)
#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::snaptrade::analytics_detail {

struct OrderFields {
  // Texts are null when the member is missing or no JSON string.
  const std::string* status = nullptr;
  const std::string* action = nullptr;
  const std::string* symbol = nullptr;
  const std::string* account_name = nullptr;
  const std::string* account_id = nullptr;
  const std::string* time = nullptr;  // `time_executed`
  std::optional<double> price;        // any JSON number
  double quantity = 0;                // any JSON number, else 0

  // The sort key of the oldest-first order: a missing time is the empty text.
  std::string_view time_key() const { return time ? std::string_view(*time) : std::string_view(); }
};

// A value that is no object has no members.
OrderFields read_order_fields(const nlohmann::json& order);

// `status` is exactly "filled", "FILLED", "executed" or "EXECUTED".
bool is_executed_status(const std::string* status);

struct OrderRow {
  OrderFields fields;
  const nlohmann::json* order;
};
// The executed orders, and with `priced` only those whose `price` is a JSON
// number, in input order.
std::vector<OrderRow> executed_rows(std::span<const nlohmann::json> orders, bool priced);
// Stable, by the time text byte by byte, oldest first; untimed rows first.
void sort_rows_oldest_first(std::vector<OrderRow>& rows);

}  // namespace kelo::snaptrade::analytics_detail
