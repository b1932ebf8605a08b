/*
 * Turns raw order objects into flat rows of pointers, then filters and sorts those rows. Reading
 * an order copies no text: the fields and the row point into the caller's JSON, so the orders must
 * stay alive and unchanged while the rows are in use. Filtering keeps the input order, and the
 * stable sort keeps it too among rows with equal time texts.
 */
#include "snaptrade/analytics/order_fields.hpp"

#include "snaptrade/analytics/key_sort.hpp"

namespace kelo::snaptrade::analytics_detail {

OrderFields read_order_fields(const nlohmann::json& order) {
  OrderFields f;
  if (!order.is_object()) return f;
  auto text = [](const nlohmann::json& value) { return value.is_string() ? &value.get_ref<const std::string&>() : nullptr; };
  for (const auto& [key, value] : order.get_ref<const nlohmann::json::object_t&>()) {
    // The name's length picks the few names worth comparing, so most other members cost one
    // integer switch.
    switch (key.size()) {
      case 5:
        if (key == "price" && value.is_number()) f.price = value.get<double>();
        break;
      case 6:
        if (key == "status") f.status = text(value);
        else if (key == "action") f.action = text(value);
        else if (key == "symbol") f.symbol = text(value);
        break;
      case 8:
        if (key == "quantity" && value.is_number()) f.quantity = value.get<double>();
        break;
      case 10:
        if (key == "account_id") f.account_id = text(value);
        break;
      case 12:
        if (key == "account_name") f.account_name = text(value);
        break;
      case 13:
        if (key == "time_executed") f.time = text(value);
        break;
      default:
        break;
    }
  }
  return f;
}

bool is_executed_status(const std::string* status) {
  return status && (*status == "filled" || *status == "FILLED" || *status == "executed" || *status == "EXECUTED");
}

std::vector<OrderRow> executed_rows(std::span<const nlohmann::json> orders, bool priced) {
  std::vector<OrderRow> rows;
  for (const auto& order : orders) {
    OrderFields f = read_order_fields(order);
    // An order that is no object reads as all-null fields, so its null status drops it here.
    if (is_executed_status(f.status) && (!priced || f.price)) rows.push_back({f, &order});
  }
  return rows;
}

void sort_rows_oldest_first(std::vector<OrderRow>& rows) {
  // The key and direction of models::compare_orders_oldest_first.
  stable_sort_by_key(
      rows, [](const OrderRow& row) { return TextKey(row.fields.time_key()); }, [](const TextKey& a, const TextKey& b) { return a < b; });
}

}  // namespace kelo::snaptrade::analytics_detail
