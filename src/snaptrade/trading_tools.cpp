/*
 * Turns calls to the "snaptrade" tools into brokerage requests and JSON replies, then registers
 * those tools for the agent. Most bodies check their arguments, open a client from the token
 * vault, ask the service and reshape the answer; the first failing step ends the call with its
 * error. Orders take one of two paths through the shared OrderGate: placed at once when auto trade
 * is on for the account's broker, otherwise stored until a later call executes or discards them.
 * Registration pairs bodies with definitions by position, so the two lists must keep the same
 * order.
 */
#include "snaptrade/trading_tools.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "mcp/token_vault.hpp"
#include "skills/registry.hpp"
#include "snaptrade/analytics/trade_stats.hpp"
#include "snaptrade/analytics/trading_patterns.hpp"
#include "snaptrade/client.hpp"
#include "snaptrade/order_gate.hpp"
#include "snaptrade/order_history.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kelo::snaptrade {

namespace trading_tools_detail {

std::shared_ptr<spdlog::logger> tools_log() { return log::get("kelo_lib::snaptrade"); }

std::optional<std::string> text_arg(const json& args, std::string_view key) { return string_member(args, key); }

// An empty string counts as absent, so a caller that sends "" for an optional argument gets the
// same default as one that leaves it out.
std::optional<std::string> nonempty_text_arg(const json& args, std::string_view key) {
  auto t = text_arg(args, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

// A non-negative JSON integer written without fraction or exponent.
std::optional<std::uint64_t> count_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed non-negative literals are held as unsigned and caught above; this branch takes values
  // stored as signed, such as json(5) built from an int. The sign check comes before the cast,
  // because -1 would otherwise become a huge count. 5.0 is a float and gives none.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The minimum is taken in 64 bits before narrowing, so a huge count cannot wrap to a small one.
// With fallback 100 and max 500, a count of 1000 gives 500, 0 stays 0, and -3 or "20" gives 100.
// The fallback itself is not clamped, so callers must pass one within the maximum.
std::uint32_t bounded_count(const json& args, std::uint64_t fallback, std::uint64_t max) {
  auto c = count_arg(args, "count");
  return static_cast<std::uint32_t>(c ? std::min(*c, max) : fallback);
}

// JSON has no NaN or infinity, so such a value becomes null in the reply instead of a number.
json finite(double v) { return std::isfinite(v) ? json(v) : json(); }

// The slug is what the order gate is asked about; it stays empty when the caller names an id that
// is not among the listed accounts.
struct ChosenAccount {
  std::string id;
  std::string slug;
};

// The account an order goes to: the given id (with the slug of the listed
// account of that id), else the broker filter's match, else the first.
std::optional<ChosenAccount> choose_account(const std::vector<BrokerageAccount>& accounts, const json& args) {
  // This comes before the empty-list check, so an explicit id is accepted even when no accounts
  // are listed. The loop looks only for the slug and does not validate the id.
  if (auto id = nonempty_text_arg(args, "account_id")) {
    ChosenAccount c{*id, {}};
    for (const auto& a : accounts) {
      if (a.id == *id) {
        c.slug = a.brokerage_slug;
        break;
      }
    }
    return c;
  }
  if (accounts.empty()) return std::nullopt;
  if (auto broker = nonempty_text_arg(args, "broker")) {
    // The filter is lowered here because the broker matching is given lower-case text, as in
    // get_positions_tool.
    if (auto found = find_account_by_broker(accounts, text::to_lower(*broker))) {
      return ChosenAccount{found->id, found->brokerage_slug};
    }
  }
  return ChosenAccount{accounts.front().id, accounts.front().brokerage_slug};
}

// Shared fetch for the order list, the cancel by symbol and both analyses. It is a coroutine
// taking references, so the services, tokens and args must outlive it; callers meet this by
// awaiting it at once from a frame that owns all three.
Task<Result<std::vector<json>>> orders_for(const Services& s, TokenVault& tokens, const json& args,
                                           std::string status, std::uint32_t count) {
  co_return co_await fetch_all_orders(s, tokens, Caller::agent, nonempty_text_arg(args, "broker"), std::move(status),
                                      count);
}

}  // namespace trading_tools_detail

using namespace trading_tools_detail;

// The shared pointers are taken by value so that the coroutine frame keeps both objects alive
// across each suspension, whatever the caller does meanwhile. The other tool bodies follow the
// same rule.
Task<Result<json>> list_accounts_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens) {
  auto client = co_await open_client(*services, *tokens, Caller::agent);
  if (!client) co_return Error{client.error()};
  auto accounts = co_await client->list_accounts();
  if (!accounts) co_return Error{accounts.error()};
  json out = json::array();
  for (const auto& a : *accounts) {
    // Balances are asked for one account at a time, after the list. A failed or empty reply does
    // not drop the account: its three amounts become empty strings, which differ from the record's
    // default text "null". Only the first balance is used, even when there are several.
    auto balances = co_await client->get_balances(a.id);
    // Points into `balances`, so it is good only within this turn of the loop.
    const BrokerageBalance* first = (balances && !balances->empty()) ? &balances->front() : nullptr;
    out.push_back(json{{"broker", a.institution_name},
                       {"broker_slug", a.brokerage_slug},
                       {"cash", first ? first->cash : ""},
                       {"currency", a.currency},
                       {"id", a.id},
                       {"market_value", first ? first->market_value : ""},
                       {"name", a.name},
                       {"number", a.number},
                       {"total_value", first ? first->total_value : ""},
                       {"type", a.account_type}});
  }
  co_return json{{"accounts", std::move(out)}};
}

// Gathers the positions of all matching accounts into one flat array, each entry carrying its
// account and broker name. Failing to list the accounts fails the call, but failing on a single
// account only leaves that account out.
Task<Result<json>> get_positions_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                      json args) {
  auto client = co_await open_client(*services, *tokens, Caller::agent);
  if (!client) co_return Error{client.error()};
  auto broker = nonempty_text_arg(args, "broker");
  std::string filter = broker ? text::to_lower(*broker) : std::string();
  auto accounts = co_await client->list_accounts();
  if (!accounts) co_return Error{accounts.error()};
  json out = json::array();
  for (const auto& a : *accounts) {
    // Tests `broker` and not the filter text, so without a broker argument every account passes
    // and the empty filter is never matched against anything.
    if (broker && !account_matches_broker(a, filter)) continue;
    auto positions = co_await client->get_positions(a.id);
    // The reply may therefore be partial; the log line is the only trace of the account left out.
    if (!positions) {
      tools_log()->warn("[SnapTrade] get_positions error for {}: {}", a.id, positions.error());
      continue;
    }
    for (const auto& p : *positions) {
      double market = p.units * p.price;
      double cost = p.units * p.average_purchase_price;
      // The percentage is worked out from the cost and not from open_pnl. For 10 units bought at
      // 100 and now at 110, cost is 1000 and market 1100, giving "10.00%". A cost of zero or below
      // gives "0.00%", which also avoids dividing by zero.
      double pct = cost > 0 ? (market - cost) / cost * 100 : 0;
      out.push_back(json{{"account_name", a.name},
                         {"avg_cost", finite(p.average_purchase_price)},
                         {"broker", a.institution_name},
                         {"cost_basis", finite(cost)},
                         {"currency", p.currency},
                         {"current_price", finite(p.price)},
                         {"day_pnl", finite(p.day_pnl)},
                         {"market_value", finite(market)},
                         {"pnl_pct", fmt::format("{:.2f}%", pct)},
                         {"quantity", finite(p.units)},
                         {"symbol", p.symbol},
                         {"symbol_id", p.symbol_id},
                         {"unrealized_pnl", finite(p.open_pnl)}});
    }
  }
  co_return json{{"positions", std::move(out)}};
}

Task<Result<json>> get_orders_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens, json args) {
  // An absent status reads as "all", while an empty string is passed on unchanged, since text_arg
  // keeps it.
  auto status = text_arg(args, "status").value_or("all");
  auto orders = co_await orders_for(*services, *tokens, args, std::move(status), bounded_count(args, 100, 500));
  if (!orders) co_return Error{orders.error()};
  co_return json{{"orders", json(std::move(*orders))}};
}

// Needs some account to ask through: the given one, or else the first listed. Naming an account_id
// saves the listing request. The client is opened first, so an error in opening it is reported
// before a missing symbol.
Task<Result<json>> get_quote_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens, json args) {
  auto client = co_await open_client(*services, *tokens, Caller::agent);
  if (!client) co_return Error{client.error()};
  auto symbol = text_arg(args, "symbol");
  if (!symbol) co_return Error{"symbol is required"};
  std::string account_id;
  if (auto id = nonempty_text_arg(args, "account_id")) {
    account_id = std::move(*id);
  } else {
    auto accounts = co_await client->list_accounts();
    if (!accounts) co_return Error{accounts.error()};
    if (accounts->empty()) co_return Error{"No broker accounts found"};
    account_id = accounts->front().id;
  }
  co_return co_await client->get_quote(std::move(account_id), std::move(*symbol));
}

// Resolves the account first, because its broker slug decides between placing now and asking for
// confirmation. The two branches read the arguments differently: the first rejects missing fields,
// the second fills them with defaults. Callers tell the outcomes apart by the status,
// "order_placed" or "CONFIRMATION_REQUIRED".
Task<Result<json>> place_order_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                    std::shared_ptr<OrderGate> gate, json args) {
  auto client = co_await open_client(*services, *tokens, Caller::agent);
  if (!client) co_return Error{client.error()};
  auto accounts = co_await client->list_accounts();
  if (!accounts) co_return Error{accounts.error()};
  auto chosen = choose_account(*accounts, args);
  if (!chosen) co_return Error{"No broker accounts found. Link a broker in Connections → SnapTrade."};
  // The answer is sought per broker slug, not per account id. A failure to read it ends the call,
  // so no order is placed or stored on an unknown setting.
  auto autotrade = co_await gate->auto_trade(chosen->slug);
  if (!autotrade) co_return Error{autotrade.error()};

  if (*autotrade) {
    auto read = read_order_fields(args, {nullptr, "symbol is required", "action is required (BUY or SELL)",
                                         "quantity is required", "order_type is required (Market or Limit)"});
    if (!read) co_return Error{read.error()};
    PlaceOrderRequest order = std::move(*read);
    // Overwrites whatever account the arguments held with the resolved one, so the order goes to
    // the same account whose slug was checked.
    order.account_id = chosen->id;
    auto placed = co_await gate->place_now(*client, order);
    if (!placed) co_return Error{placed.error()};
    // The reply repeats the fields as read into the order, not the raw arguments, next to the
    // broker's own answer under "order". Prices and time in force that were not given appear as
    // null.
    co_return json{{"action", order.action},
                   {"order", std::move(*placed)},
                   {"order_type", order.order_type},
                   {"price", optional_json(order.price)},
                   {"quantity", order.units},
                   {"status", "order_placed"},
                   {"stop_price", optional_json(order.stop_price)},
                   {"symbol", order.symbol},
                   {"time_in_force", order.time_in_force ? json(*order.time_in_force) : json()}};
  }

  // Nothing goes to the broker on this path. Absent fields take defaults here: a call with only
  // the symbol AAPL is recorded as BUY, 0 units, Market. The confirmation shows those values,
  // because it is built from the same record that is stored.
  PlaceOrderRequest order;
  order.account_id = chosen->id;
  order.price = number_member(args, "price");
  order.stop_price = number_member(args, "stop_price");
  order.time_in_force = nonempty_text_arg(args, "time_in_force");
  order.symbol = text_arg(args, "symbol").value_or("");
  order.action = text_arg(args, "action").value_or("BUY");
  order.units = number_member(args, "quantity").value_or(0);
  order.order_type = text_arg(args, "order_type").value_or("Market");
  json record = pending_order_json(order);
  // The text is for the case where an order is already waiting. close_position_tool stores through
  // the same gate with its own wording, so an order from either tool can block the other.
  auto stored = co_await gate->store(record,
                                     "A trade is already awaiting your confirmation. Reply 'confirm' to execute it or "
                                     "'cancel' to discard it before placing a new order.");
  if (!stored) co_return Error{stored.error()};
  // Must follow the store: the stored order needs its account to be executed later, while the
  // reply leaves the account out and gains a status.
  record.erase("account_id");
  record["status"] = "CONFIRMATION_REQUIRED";
  co_return record;
}

// Cancels by explicit ids, without the order gate: no auto trade check and no confirmation.
// Credentials are loaded first and the client is built only once both ids are present, so a call
// lacking an id sends no cancel request.
Task<Result<json>> cancel_order_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                     json args) {
  auto creds = co_await load_snaptrade_credentials(*tokens);
  if (!creds) co_return Error{creds.error()};
  auto account_id = text_arg(args, "account_id");
  if (!account_id) co_return Error{"account_id is required"};
  auto order_id = text_arg(args, "order_id");
  if (!order_id) co_return Error{"order_id is required"};
  SnapTradeClient client(*services, std::move(*creds), build_snaptrade_http_client(*services, Caller::agent));
  auto cancelled = co_await client.cancel_order(*account_id, *order_id);
  if (!cancelled) co_return Error{cancelled.error()};
  co_return json{{"order_id", *order_id}, {"status", "cancelled"}};
}

// Finds the ids for a cancel by searching the pending orders, up to a count of 100, then cancels a
// single order. If several pending orders share the symbol, the first in the fetched list is
// cancelled and the rest stay.
Task<Result<json>> cancel_order_by_symbol_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                               json args) {
  auto symbol = text_arg(args, "symbol");
  if (!symbol) co_return Error{"symbol is required"};
  auto orders = co_await orders_for(*services, *tokens, args, "pending", 100);
  if (!orders) co_return Error{orders.error()};
  const json* target = nullptr;
  for (const auto& o : *orders) {
    auto s = string_member(o, "symbol");
    // Letter case is ignored, so "aapl" finds an order for AAPL; an order with no readable symbol
    // is passed over.
    if (s && ascii_iequal(*s, *symbol)) {
      target = &o;
      break;
    }
  }
  if (!target) {
    co_return Error{fmt::format("No pending order found for symbol '{}'. Use snaptrade.get_orders to verify.", *symbol)};
  }
  // The account comes from the order itself, since the search may have covered several accounts.
  // `target` points into `orders`, which must stay unchanged until both ids are copied out.
  auto account_id = string_member(*target, "account_id");
  if (!account_id) co_return Error{"Resolved order is missing account_id"};
  auto order_id = string_member(*target, "id");
  if (!order_id) co_return Error{"Resolved order is missing id"};
  auto client = co_await open_client(*services, *tokens, Caller::agent);
  if (!client) co_return Error{client.error()};
  auto cancelled = co_await client->cancel_order(*account_id, *order_id);
  if (!cancelled) co_return Error{cancelled.error()};
  // The symbol is returned as the caller spelled it, not as the order has it.
  co_return json{{"account_id", *account_id}, {"order_id", *order_id}, {"status", "cancelled"}, {"symbol", *symbol}};
}

// Takes no order arguments: what runs is the order the gate has stored, so the caller cannot alter
// it at confirmation time.
Task<Result<json>> execute_pending_order_tool(std::shared_ptr<OrderGate> gate, std::string task_id) {
  co_return co_await gate->execute_pending(std::move(task_id));
}

Task<Result<json>> discard_pending_order_tool(std::shared_ptr<OrderGate> gate) {
  co_return co_await gate->discard_pending();
}

Task<Result<json>> analyze_trades_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                       json args) {
  // The default equals the maximum, so a count can only lower the 500. Only executed orders are
  // asked for; the figures are then computed locally from that list.
  auto orders = co_await orders_for(*services, *tokens, args, "executed", bounded_count(args, 500, 500));
  if (!orders) co_return Error{orders.error()};
  co_return analyze_trades(*orders);
}

Task<Result<json>> detect_patterns_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                        json args) {
  auto threshold = count_arg(args, "overtrading_threshold");
  // Absent, negative or fractional thresholds give 10. An explicit 0 is kept, and only the low 32
  // bits of a larger number count, so 4294967297 becomes 1.
  auto limit = static_cast<std::uint32_t>(threshold ? (*threshold & 0xFFFFFFFFu) : 10);
  auto orders = co_await orders_for(*services, *tokens, args, "executed", bounded_count(args, 500, 500));
  if (!orders) co_return Error{orders.error()};
  // Both detectors work on the same fetched list, so their results describe the same set of
  // orders. The threshold affects only overtrading.
  co_return json{{"overtrading", detect_overtrading(*orders, limit)}, {"revenge_trading", detect_revenge_trades(*orders)}};
}

// Sells the whole held quantity of one symbol in one account. The quantity comes from the broker's
// position and not from the caller, and the gate is consulted only after a sellable position is
// found.
Task<Result<json>> close_position_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                       std::shared_ptr<OrderGate> gate, json args) {
  auto client = co_await open_client(*services, *tokens, Caller::agent);
  if (!client) co_return Error{client.error()};
  auto symbol = text_arg(args, "symbol");
  if (!symbol) co_return Error{"symbol is required"};
  auto accounts = co_await client->list_accounts();
  if (!accounts) co_return Error{accounts.error()};
  auto chosen = choose_account(*accounts, args);
  if (!chosen) co_return Error{"No broker accounts found"};
  // Only the chosen account is searched; the same symbol held in another account is not found.
  auto positions = co_await client->get_positions(chosen->id);
  if (!positions) co_return Error{positions.error()};
  const BrokeragePosition* held = nullptr;
  for (const auto& p : *positions) {
    if (ascii_iequal(p.symbol, *symbol)) {
      held = &p;
      break;
    }
  }
  if (!held) co_return Error{fmt::format("No open position found for symbol '{}'", *symbol)};
  // Written as a negated comparison so that NaN is refused along with zero and negative
  // quantities. A short position of -5 thus never becomes a sell order.
  if (!(held->units > 0)) co_return Error{fmt::format("Position for '{}' has zero quantity", *symbol)};
  double units = held->units;
  auto autotrade = co_await gate->auto_trade(chosen->slug);
  if (!autotrade) co_return Error{autotrade.error()};

  // Built before the branch, so the order placed at once and the one stored for confirmation are
  // identical. No price, stop price or time in force is set.
  PlaceOrderRequest order;
  order.account_id = chosen->id;
  order.symbol = *symbol;
  order.action = "SELL";
  order.order_type = "Market";
  order.units = units;
  if (*autotrade) {
    auto placed = co_await gate->place_now(*client, order);
    if (!placed) co_return Error{placed.error()};
    co_return json{{"order", std::move(*placed)}, {"quantity", units}, {"status", "position_closed"}, {"symbol", *symbol}};
  }
  // The quantity is fixed now: if the holding changes before the user confirms, the stored order
  // still carries the units read here.
  auto stored = co_await gate->store(pending_order_json(order),
                                     "A trade is already awaiting your confirmation. Reply 'confirm' to execute it or "
                                     "'cancel' to discard it before closing this position.");
  if (!stored) co_return Error{stored.error()};
  co_return json{{"action", "SELL"},
                 {"order_type", "Market"},
                 {"price", nullptr},
                 {"quantity", units},
                 {"status", "CONFIRMATION_REQUIRED"},
                 {"symbol", *symbol}};
}

namespace trading_tools_detail {

json param(const char* type, const char* description) { return json{{"description", description}, {"type", type}}; }

// Wraps the properties in a JSON Schema object. An empty `required` list is written as an empty
// array, so tools without mandatory arguments keep the same shape.
json definition(const char* name, const char* description, json properties, std::vector<std::string> required) {
  return json{{"name", name},
              {"description", description},
              {"parameters", json{{"properties", std::move(properties)},
                                  {"required", std::move(required)},
                                  {"type", "object"}}}};
}

}  // namespace trading_tools_detail

// The order here is a contract with register_snaptrade_tools, which pairs entry i with body i.
// Adding, removing or moving a tool means changing both lists alike; a swap would put one tool's
// name on another's body without any error.
json trading_tool_definitions() {
  // An empty object and not a default json value, which would make "properties" null.
  json none = json::object();
  json defs = json::array();
  defs.push_back(definition("snaptrade.list_accounts",
                            "List all connected broker accounts with balances (cash, market value, total portfolio "
                            "value). Use for account/balance/portfolio queries.",
                            none, {}));
  defs.push_back(definition(
      "snaptrade.get_positions",
      "Get current holdings/positions with cost basis and unrealized P&L. Use for portfolio analysis, concentration, "
      "rebalancing. Filter by broker name (e.g. 'Robinhood') or omit to get all.",
      json{{"broker", param("string", "Broker name to filter (e.g. 'Robinhood', 'Fidelity'). Omit for all brokers.")}},
      {}));
  // The 100 and 500 in the count text repeat the limits passed to bounded_count in
  // get_orders_tool; change them together.
  defs.push_back(definition(
      "snaptrade.get_orders",
      "Get raw trade/order history with timestamps and prices. For computed analytics (P&L, win rate, patterns) use "
      "snaptrade.analyze_trades or snaptrade.detect_patterns instead.",
      json{{"broker", param("string", "Broker name to filter (e.g. 'Robinhood'). Omit for all.")},
           {"count", param("integer", "Number of orders per account (default 100, max 500)")},
           {"status", param("string", "Filter: 'all' (default), 'executed', 'pending', 'cancelled'")}},
      {}));
  defs.push_back(definition(
      "snaptrade.get_quote", "Get the current market price for a stock or crypto symbol.",
      json{{"symbol", param("string", "Ticker symbol (e.g. 'AAPL', 'BTC')")},
           {"account_id",
            param("string", "Account ID to use for the quote (optional — uses first available if omitted)")}},
      {"symbol"}));
  defs.push_back(definition(
      "snaptrade.place_order",
      "Place a buy or sell order on a connected broker account. Supports Market, Limit, Stop, and StopLimit order "
      "types with GTC/Day time-in-force. Requires explicit user confirmation unless auto_trade is enabled.",
      json{{"account_id", param("string", "The broker account ID (optional — auto-resolved if omitted)")},
           {"broker", param("string",
                            "Broker name to select account (e.g. 'Alpaca', 'Robinhood'). Used when account_id is not "
                            "provided.")},
           {"symbol", param("string", "Ticker symbol (e.g. 'AAPL')")},
           {"action", param("string", "'BUY' or 'SELL'")},
           {"quantity", param("number", "Number of shares/units")},
           {"order_type", param("string", "'Market', 'Limit', 'Stop', or 'StopLimit'")},
           {"price", param("number", "Limit price (required for Limit and StopLimit orders)")},
           {"stop_price", param("number", "Stop trigger price (required for Stop and StopLimit orders)")},
           {"time_in_force", param("string", "'Day' (default) or 'GTC' (good till cancelled)")}},
      {"symbol", "action", "quantity", "order_type"}));
  defs.push_back(definition("snaptrade.cancel_order", "Cancel a pending order.",
                            json{{"account_id", param("string", "The broker account ID")},
                                 {"order_id", param("string", "The order ID to cancel")}},
                            {"account_id", "order_id"}));
  defs.push_back(definition(
      "snaptrade.cancel_order_by_symbol",
      "Cancel a pending order by ticker symbol without needing to know the raw account_id or order_id. Looks up the "
      "pending order for that symbol automatically.",
      json{{"symbol", param("string", "Ticker symbol of the pending order to cancel (e.g. 'AAPL')")},
           {"broker", param("string", "Broker name to narrow the search (e.g. 'Alpaca'). Omit to search all.")}},
      {"symbol"}));
  defs.push_back(definition("snaptrade.execute_pending_order",
                            "Execute the pending trade order that the user just confirmed. Use ONLY when the user has "
                            "replied 'confirm' to a previously shown order confirmation table.",
                            none, {}));
  defs.push_back(definition("snaptrade.discard_pending_order",
                            "Discard the pending trade order that the user just declined, without placing it. Use "
                            "ONLY when the user has replied 'cancel' to a previously shown order confirmation table; "
                            "orders already at the broker are cancelled with snaptrade.cancel_order_by_symbol.",
                            none, {}));
  defs.push_back(definition(
      "snaptrade.analyze_trades",
      "Compute exact trade analytics from order history: realized P&L, win rate, profit factor, risk:reward ratio, "
      "per-symbol breakdown, best/worst hours and days. These figures come from exact FIFO matching in Kelo's own "
      "code — no arithmetic is needed on your part.",
      json{{"broker", param("string", "Broker name to filter (e.g. 'Alpaca'). Omit for all.")},
           {"count", param("integer", "Number of orders to fetch (default 500, max 500)")}},
      {}));
  // The defaults named here, 500 orders and 10 trades a day, are set in detect_patterns_tool and
  // must be kept in step with it. "More than" matters to the caller: the threshold is described as
  // the highest count not flagged.
  defs.push_back(definition(
      "snaptrade.detect_patterns",
      "Detect harmful trading behavioral patterns: revenge trading (trading within 30 min of a loss) and overtrading "
      "(too many trades in a single day). The detection is an exact computation in Kelo's own code — no guessing is "
      "involved on your part.",
      json{{"broker", param("string", "Broker name to filter (e.g. 'Alpaca'). Omit for all.")},
           {"count", param("integer", "Number of orders to fetch (default 500, max 500)")},
           {"overtrading_threshold", param("integer", "Flag days with more than this many trades (default 10)")}},
      {}));
  defs.push_back(definition(
      "snaptrade.close_position",
      "Close an entire open position by selling all held shares of a symbol at market price. Uses the same "
      "confirmation flow as place_order.",
      json{{"symbol", param("string", "Ticker symbol to close (e.g. 'AAPL')")},
           {"broker", param("string", "Broker name to filter accounts (e.g. 'Alpaca'). Omit to use first account.")},
           {"account_id",
            param("string", "Specific account ID (optional — resolved by broker filter if omitted)")}},
      {"symbol"}));
  return defs;
}

// Builds one order gate, pairs each body with its definition and adds them to the registry. The
// handlers hold shared copies of the services, vault and gate, so these live as long as the
// handlers do.
Task<void> register_snaptrade_tools(std::shared_ptr<VaultCell> vault, std::shared_ptr<TokenVault> tokens,
                                    std::shared_ptr<skills::SkillRegistryCell> registry,
                                    std::shared_ptr<Services> services) {
  auto log = tools_log();
  log->info("[SnapTrade] Registering agent tools");
  // One gate serves the four handlers that store, execute or discard an order, so they all work
  // through the same object.
  auto gate = std::make_shared<OrderGate>(services, vault, tokens);
  using Body = std::function<Task<Result<json>>(json)>;
  auto s = services;
  auto t = tokens;
  // In the order of trading_tool_definitions. The bool becomes the tool's flag below. The lambdas
  // are plain functions, not coroutines: they pass copies of the pointers into the tool's own
  // frame, so a suspended tool does not depend on the lambda's captures. A co_await inside a
  // capturing lambda would lose that.
  const std::vector<std::pair<bool, Body>> bodies = {
      {true, [s, t](json) { return list_accounts_tool(s, t); }},
      {true, [s, t](json a) { return get_positions_tool(s, t, std::move(a)); }},
      {true, [s, t](json a) { return get_orders_tool(s, t, std::move(a)); }},
      {false, [s, t](json a) { return get_quote_tool(s, t, std::move(a)); }},
      {false, [s, t, gate](json a) { return place_order_tool(s, t, gate, std::move(a)); }},
      {false, [s, t](json a) { return cancel_order_tool(s, t, std::move(a)); }},
      {false, [s, t](json a) { return cancel_order_by_symbol_tool(s, t, std::move(a)); }},
      {false, [gate](json) { return execute_pending_order_tool(gate); }},
      {false, [gate](json) { return discard_pending_order_tool(gate); }},
      {true, [s, t](json a) { return analyze_trades_tool(s, t, std::move(a)); }},
      {true, [s, t](json a) { return detect_patterns_tool(s, t, std::move(a)); }},
      {false, [s, t, gate](json a) { return close_position_tool(s, t, gate, std::move(a)); }},
  };
  // Made before the lock is taken, to keep building the definitions out of the locked part. The
  // guard then lasts to the end of the function, so others who take this lock see all the tools or
  // none.
  json defs = trading_tool_definitions();
  auto guard = co_await registry->mutex.lock();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    skills::RegisteredTool tool;
    // A body without a definition would throw here, since its name would be null; a definition
    // without a body would be left out silently.
    tool.name = defs[i]["name"].get<std::string>();
    tool.provider_id = "snaptrade";
    // The whole definition is stored, with name and description, not just its "parameters" part.
    tool.input_schema = defs[i];
    tool.handler = skills::make_handler(bodies[i].second);
    tool.flag = bodies[i].first ? 1 : 0;
    // The confirmation names the task that asks for it.
    if (tool.name == "snaptrade.execute_pending_order") {
      // Added beside the plain handler set above, which runs the same tool with an empty task id.
      tool.task_handler = std::make_shared<const skills::TaskToolFn>(
          [gate](std::string task_id, json) { return execute_pending_order_tool(gate, std::move(task_id)); });
    }
    registry->registry.register_tool(std::move(tool));
  }
  log->info("[SnapTrade] Registered {} agent tools", bodies.size());
}

}  // namespace kelo::snaptrade
