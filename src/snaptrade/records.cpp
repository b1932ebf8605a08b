/*
 * Turns the brokerage service's JSON into plain records. Path lookups walk nested members and
 * answer null for a missing step, so the readers do not fail on incomplete elements but fill in
 * defaults. The map functions apply one reader to each element of an array, and those for
 * positions, orders and balances stamp the caller's account id on the records.
 */
#include "snaptrade/records.hpp"

#include "snaptrade/credentials.hpp"

#include <initializer_list>
#include <string_view>

namespace kelo::snaptrade {

namespace records_detail {

// The value at a path of members, or null when a step is missing or no object.
const json* at(const json& value, std::initializer_list<std::string_view> path) {
  // The result points into the given value, so it is valid only while that value lives unchanged.
  const json* cur = &value;
  for (auto key : path) {
    // Checked at each step, since a member may be an object in one element and plain text in
    // another. With {"symbol": "ABC"}, the path symbol, symbol stops here at the text and gives
    // null.
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string> text_at(const json& value, std::initializer_list<std::string_view> path) {
  const json* v = at(value, path);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string text_or(const json& value, std::initializer_list<std::string_view> path, std::string fallback = {}) {
  auto t = text_at(value, path);
  // The fallback stands in for a missing or non-text member. An empty text that is present is kept
  // as it is.
  return t ? std::move(*t) : std::move(fallback);
}

// The compact JSON text of a member; "null" when it is missing.
std::string json_text_at(const json& value, std::string_view key) {
  const json* v = at(value, {key});
  if (!v) return "null";
  // The replace handler substitutes invalid UTF-8, where the default one would throw. A JSON
  // string keeps its quotes in the result, while the number 12.5 becomes the bare text 12.5.
  return v->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string symbol_of(const json& e) {
  // The ticker of a nested symbol object is tried first, then a symbol that is itself text.
  // {"symbol": {"symbol": {"ticker": "ABC"}}} and {"symbol": {"symbol": "ABC"}} both give ABC.
  if (auto t = text_at(e, {"symbol", "symbol", "ticker"})) return *t;
  if (auto t = text_at(e, {"symbol", "symbol"})) return *t;
  return {};
}

template <class F>
auto map_each(const json& elements, F read) -> std::vector<decltype(read(elements))> {
  std::vector<decltype(read(elements))> out;
  // Anything but an array, such as null or an error object, reads as an empty list, so callers
  // cannot tell it from an empty answer.
  if (!elements.is_array()) return out;
  out.reserve(elements.size());
  for (const auto& e : elements) out.push_back(read(e));
  return out;
}

}  // namespace records_detail

using namespace records_detail;

BrokerageAccount read_brokerage_account(const json& e) {
  BrokerageAccount a;
  a.id = text_or(e, {"id"});
  a.name = text_or(e, {"name"});
  a.number = text_or(e, {"number"});
  a.account_type = text_or(e, {"type"});
  // The account's own institution name wins, even when it is empty. The nested brokerage name is
  // used when the first is missing or no text.
  if (auto t = text_at(e, {"institution_name"})) {
    a.institution_name = std::move(*t);
  } else {
    a.institution_name = text_or(e, {"brokerage", "name"});
  }
  a.brokerage_slug = text_or(e, {"brokerage", "slug"});
  a.authorization_id = text_or(e, {"brokerage_authorization", "id"});
  a.currency = text_or(e, {"currency", "code"}, "USD");
  return a;
}

BrokerageAuthorization read_authorization(const json& e) {
  BrokerageAuthorization a;
  a.id = text_or(e, {"id"});
  a.brokerage_slug = text_or(e, {"brokerage", "slug"});
  a.brokerage_name = text_or(e, {"brokerage", "name"});
  a.created_date = text_or(e, {"created_date"});
  return a;
}

BrokeragePosition read_snaptrade_position(const json& e, const std::string& account_id) {
  BrokeragePosition p;
  p.account_id = account_id;
  p.symbol = symbol_of(e);
  p.symbol_id = text_or(e, {"symbol", "id"});
  // Missing or non-numeric figures become 0, so a position does not show whether the service sent
  // a zero or nothing.
  p.units = number_member(e, "units").value_or(0);
  p.price = number_member(e, "price").value_or(0);
  p.open_pnl = number_member(e, "open_pnl").value_or(0);
  p.day_pnl = number_member(e, "day_pnl").value_or(0);
  p.average_purchase_price = number_member(e, "average_purchase_price").value_or(0);
  p.currency = text_or(e, {"symbol", "currency", "code"}, "USD");
  return p;
}

BrokerageOrder read_snaptrade_order(const json& e, const std::string& account_id) {
  BrokerageOrder o;
  o.id = text_or(e, {"id"});
  o.account_id = account_id;
  if (auto t = text_at(e, {"symbol", "symbol", "ticker"})) {
    o.symbol = std::move(*t);
  } else if (auto s = text_at(e, {"symbol", "symbol"})) {
    o.symbol = std::move(*s);
  } else {
    // Orders have one more fallback than positions: a top-level symbol_id, and an empty text when
    // that is missing too.
    o.symbol = text_or(e, {"symbol_id"});
  }
  o.action = text_or(e, {"action"});
  o.units = number_member(e, "units").value_or(0);
  // Price and execution time stay optional here, unlike a position's price, so an order without
  // them remains distinguishable from one priced at 0.
  o.price = number_member(e, "price");
  o.status = text_or(e, {"status"});
  o.time_executed = text_at(e, {"time_executed"});
  o.order_type = text_or(e, {"order_type"}, "Market");
  o.time_in_force = text_or(e, {"time_in_force"}, "GFD");
  return o;
}

BrokerageBalance read_snaptrade_balance(const json& e, const std::string& account_id) {
  BrokerageBalance b;
  b.account_id = account_id;
  // Amounts are kept as the JSON text of the member instead of a double, so a missing amount reads
  // "null" and not 0.
  b.cash = json_text_at(e, "cash");
  b.market_value = json_text_at(e, "market_value");
  b.total_value = json_text_at(e, "total_value");
  b.currency = text_or(e, {"currency", "code"}, "USD");
  return b;
}

std::vector<BrokerageAccount> map_brokerage_accounts(const json& elements) {
  return map_each(elements, [](const json& e) { return read_brokerage_account(e); });
}

std::vector<BrokerageAuthorization> map_authorizations(const json& elements) {
  return map_each(elements, [](const json& e) { return read_authorization(e); });
}

std::vector<BrokeragePosition> map_positions(const json& elements, const std::string& account_id) {
  return map_each(elements, [&account_id](const json& e) { return read_snaptrade_position(e, account_id); });
}

std::vector<BrokerageOrder> map_orders(const json& elements, const std::string& account_id) {
  return map_each(elements, [&account_id](const json& e) { return read_snaptrade_order(e, account_id); });
}

std::vector<BrokerageBalance> map_balances(const json& elements, const std::string& account_id) {
  return map_each(elements, [&account_id](const json& e) { return read_snaptrade_balance(e, account_id); });
}

// Picks the accounts linked through one authorization by comparing ids, keeping their order.
// Without a match the result is an empty array, not null.
json authorization_accounts_json(const std::vector<BrokerageAccount>& accounts,
                                 const BrokerageAuthorization& authorization) {
  json out = json::array();
  for (const auto& a : accounts) {
    if (a.authorization_id != authorization.id) continue;
    out.push_back(json{{"currency", a.currency},
                       {"id", a.id},
                       {"name", a.name},
                       {"number", a.number},
                       {"type", a.account_type}});
  }
  return out;
}

}  // namespace kelo::snaptrade
