/*
 * Runs the trading tools by name through a rig that holds a tool registry, a fake brokerage API
 * and a vault. A test loads the fake with accounts, orders, positions or scripted replies, makes a
 * call, and then looks at the returned JSON or error, the requests the fake received, the captured
 * log lines or the stored pending order. The fake has to be set up before the call that reads it,
 * and later calls on the same rig see what earlier steps left there. Exact error texts and dumps
 * are part of what is pinned.
 */
#include "broker_rig.hpp"

#include "support/log_capture.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;

using Tools = ToolRig;

// Compares the tool list with the registry and with a table of required arguments. A new tool, or
// a changed required list, has to be entered in this table as well as in both counts. The order of
// names within a required list matters, because JSON arrays compare element by element.
TEST(TradingTools, RegistryEntriesAndDefinitions) {
  Tools t(false);
  auto& reg = t.registry->registry;
  EXPECT_EQ(reg.size(), 12u);
  const std::map<std::string, std::pair<int, json>> expected = {
      {"snaptrade.list_accounts", {1, json::array()}},
      {"snaptrade.get_positions", {1, json::array()}},
      {"snaptrade.get_orders", {1, json::array()}},
      {"snaptrade.get_quote", {0, json::array({"symbol"})}},
      {"snaptrade.place_order", {0, json::array({"symbol", "action", "quantity", "order_type"})}},
      {"snaptrade.cancel_order", {0, json::array({"account_id", "order_id"})}},
      {"snaptrade.cancel_order_by_symbol", {0, json::array({"symbol"})}},
      {"snaptrade.execute_pending_order", {0, json::array()}},
      {"snaptrade.discard_pending_order", {0, json::array()}},
      {"snaptrade.analyze_trades", {1, json::array()}},
      {"snaptrade.detect_patterns", {1, json::array()}},
      {"snaptrade.close_position", {0, json::array({"symbol"})}},
  };
  auto defs = snaptrade::trading_tool_definitions();
  ASSERT_EQ(defs.size(), 12u);
  for (const auto& def : defs) {
    auto name = def["name"].get<std::string>();
    ASSERT_TRUE(expected.count(name)) << name;
    EXPECT_EQ(def["parameters"]["required"], expected.at(name).second) << name;
    EXPECT_EQ(def["parameters"]["type"], "object");
    for (const auto& [p, schema] : def["parameters"]["properties"].items()) {
      EXPECT_EQ(schema.size(), 2u) << name << "." << p << ": type and description only";
    }
    EXPECT_TRUE(reg.has_tool(name));
    // The registry must hand back the whole definition unchanged, description included, not just
    // the parameters.
    EXPECT_EQ(*reg.tool_parameters(name), def);
  }
  // Index 5 ties this check to the order of the definitions; inserting a tool ahead of
  // cancel_order moves it.
  EXPECT_EQ(defs[5].dump(),
            R"({"description":"Cancel a pending order.","name":"snaptrade.cancel_order","parameters":{"properties":)"
            R"({"account_id":{"description":"The broker account ID","type":"string"},"order_id":{"description":)"
            R"("The order ID to cancel","type":"string"}},"required":["account_id","order_id"],"type":"object"}})");
}

TEST(TradingTools, EveryToolWithoutCredentials) {
  Tools t(false);
  const std::string missing = "SnapTrade credentials not configured. Go to Connections → SnapTrade → Setup.";
  for (const auto& def : snaptrade::trading_tool_definitions()) {
    auto name = def["name"].get<std::string>();
    // One argument set serves all the tools. It lacks the action, quantity and order_type that
    // place_order requires, yet that tool must still report the credentials, so their check comes
    // ahead of those arguments.
    auto r = t.call(name, json{{"symbol", "AAPL"}, {"account_id", "a"}, {"order_id", "o"}});
    ASSERT_FALSE(r) << name;
    // The two tools of the stored order read no credentials before the order.
    std::string expected = name == "snaptrade.execute_pending_order"   ? "No pending order to execute"
                           : name == "snaptrade.discard_pending_order" ? "No pending order to cancel"
                                                                        : missing;
    EXPECT_EQ(r.error(), expected) << name;
  }
  // The refusal has to happen before anything is sent, not after the API turns a request down.
  EXPECT_TRUE(t.fake.api_requests().empty());
}

TEST(TradingTools, OrderHistoryMergedAcrossAccounts) {
  Tools t;
  t.fake.set_orders("acc-1", json::array({{{"id", "a1"}, {"time_executed", "2024-01-02T10:00:00Z"}},
                                          {{"id", "a2"}},
                                          {{"id", "a3"}, {"time_executed", "2024-01-01T10:00:00Z"}}}));
  t.fake.set_orders("acc-2", json::array({{{"id", "b1"}, {"time_executed", "2024-01-03T10:00:00Z"}},
                                          {{"id", "b2"}, {"time_executed", "2024-01-01T10:00:00Z"}}}));
  // A third account is added whose order request fails, to show that one broken account neither
  // fails the call nor hides the orders of the others.
  t.fake.set_accounts([] {
    auto a = two_accounts();
    a.push_back({{"id", "acc-3"}, {"institution_name", "Broken"}});
    return a;
  }());
  t.fake.script("GET /api/v1/accounts/acc-3/orders", Reply::text(401, "Unauthorized"));
  // The capture must exist before the call, since the failure of acc-3 shows up in the log and not
  // in the result.
  LogCapture cap("kelo_lib::snaptrade");
  auto r = t.call("snaptrade.get_orders");
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> ids;
  for (const auto& o : (*r)["orders"]) ids.push_back(o["id"].get<std::string>());
  // Newest first across both accounts. a3 and b2 share a time and stay in account order, while a2
  // has no time and goes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"b1", "a1", "a3", "b2", "a2"}));
  EXPECT_TRUE(cap.contains(
      "[SnapTrade] fetch_all_orders error for acc-3: SnapTrade API error (401 Unauthorized): Unauthorized"));
}

// Pins what is sent when arguments are absent, out of range or of the wrong type. For get_orders,
// 1000 is cut to 500, while -5 and the float 50.0 fall back to 100; 0 is a valid count and goes
// out as 0. A string count is not parsed, so analyze_trades uses its own default of 500. The
// status "all" in lower case means no filter, but "ALL" is passed on as given.
TEST(TradingTools, ArgumentDefaults) {
  struct Case {
    std::string tool;
    json args;
    std::string page;      // pageSize sent
    std::string status;    // status sent, "" for none
  } cases[] = {
      {"snaptrade.get_orders", json::object(), "100", ""},
      {"snaptrade.get_orders", json{{"count", 1000}, {"status", "ALL"}}, "500", "ALL"},
      {"snaptrade.get_orders", json{{"count", -5}, {"status", "all"}}, "100", ""},
      {"snaptrade.get_orders", json{{"count", 50.0}}, "100", ""},
      {"snaptrade.get_orders", json{{"count", 0}, {"status", 5}}, "0", ""},
      {"snaptrade.analyze_trades", json{{"count", "100"}}, "500", "executed"},
      {"snaptrade.detect_patterns", json{{"count", 7}, {"overtrading_threshold", -1}}, "7", "executed"},
      {"snaptrade.cancel_order_by_symbol", json{{"symbol", "AAPL"}}, "100", "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    // A fresh rig for each case keeps the recorded requests of one case out of the next.
    Tools t;
    (void)t.call(c.tool, c.args);
    // One order request per account. The assertion also guards the reqs[0] access below.
    auto reqs = t.requests_to("/orders");
    ASSERT_EQ(reqs.size(), 2u);
    auto q = reqs[0].query();
    // The closing "&" makes the match exact: without it, an expected 10 would also match 100.
    EXPECT_NE(q.find("&pageSize=" + c.page + "&"), std::string::npos) << q;
    if (c.status.empty()) {
      EXPECT_EQ(q.find("&status="), std::string::npos) << q;
    } else {
      EXPECT_TRUE(q.ends_with("&status=" + c.status)) << q;
    }
  }
}

TEST(TradingTools, AccountsPositionsAndQuote) {
  Tools t;
  t.fake.set_balances("acc-1", json::array({{{"cash", 1523.5}, {"total_value", "9"}}}));
  // A failed balance request must not drop the account: acc-2 is still listed, with an empty cash
  // text, which differs from the "null" of a field absent from a balance that was read.
  t.fake.script("GET /api/v1/accounts/acc-2/balances", Reply::text(500, "down"));
  auto accounts = t.call("snaptrade.list_accounts", json{{"unrelated", 1}});
  ASSERT_TRUE(accounts) << accounts.error();
  EXPECT_EQ((*accounts)["accounts"][0]["cash"], "1523.5");
  EXPECT_EQ((*accounts)["accounts"][0]["market_value"], "null");
  EXPECT_EQ((*accounts)["accounts"][0]["total_value"], "\"9\"");
  EXPECT_EQ((*accounts)["accounts"][1]["cash"], "");
  EXPECT_EQ((*accounts)["accounts"][1]["currency"], "CAD");

  t.fake.set_positions("acc-1", json::array({{{"symbol", {{"symbol", "AAPL"}}},
                                              {"units", 10},
                                              {"price", 12.5},
                                              {"average_purchase_price", 10},
                                              {"open_pnl", 3}}}));
  t.fake.set_positions("acc-2", json::array({{{"symbol", {{"symbol", "X"}}}, {"units", 1}}}));
  // The filter ignores case and accepts part of a broker name, which leaves the position of acc-1
  // and drops that of acc-2.
  auto positions = t.call("snaptrade.get_positions", json{{"broker", "ALPACA sec"}});
  ASSERT_TRUE(positions) << positions.error();
  ASSERT_EQ((*positions)["positions"].size(), 1u);
  auto p = (*positions)["positions"][0];
  // The values are 10 × 12.5 = 125 and 10 × 10 = 100, so the percentage is 25 / 100. The
  // unrealized figure is the broker's open_pnl of 3, which does not feed the percentage; a result
  // of 3.00% would mean the two had been mixed.
  EXPECT_EQ(p["market_value"], 125.0);
  EXPECT_EQ(p["cost_basis"], 100.0);
  EXPECT_EQ(p["pnl_pct"], "25.00%");
  EXPECT_EQ(p["unrealized_pnl"], 3.0);
  // An empty broker counts as no filter.
  auto all = t.call("snaptrade.get_positions", json{{"broker", ""}});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["positions"].size(), 2u);

  t.fake.set_quote("acc-1", json{{"last", 1}});
  // An empty account_id counts as not given, and the quote then comes from acc-1.
  auto quote = t.call("snaptrade.get_quote", json{{"symbol", "AAPL"}, {"account_id", ""}});
  ASSERT_TRUE(quote) << quote.error();
  EXPECT_EQ(*quote, (json{{"last", 1}}));
  auto bad = t.call("snaptrade.get_quote", json{{"symbol", 5}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "symbol is required");
}

TEST(TradingTools, CancelBySymbolAndClosePosition) {
  Tools t;
  t.fake.set_orders("acc-1", json::array({{{"id", "p0"}, {"symbol", {{"symbol", "AAP"}}}},
                                          {{"id", "p1"}, {"symbol", {{"symbol", "AAPL"}}}},
                                          {{"id", "p2"}, {"symbol", {{"symbol", "AAPL"}}}}}));
  // Symbols match whole and without regard to case: "AAP" is passed over and p1, the first of two
  // matches, is cancelled. The reply repeats the symbol as the caller typed it.
  auto cancelled = t.call("snaptrade.cancel_order_by_symbol", json{{"symbol", "aapl"}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->dump(), R"({"account_id":"acc-1","order_id":"p1","status":"cancelled","symbol":"aapl"})");
  // Text outside ASCII must come through the case-insensitive comparison and into the message
  // unchanged.
  auto none = t.call("snaptrade.cancel_order_by_symbol", json{{"symbol", "é"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No pending order found for symbol 'é'. Use snaptrade.get_orders to verify.");

  // A value of the wrong type is reported like a missing one.
  auto direct = t.call("snaptrade.cancel_order", json{{"account_id", 5}, {"order_id", "x"}});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "account_id is required");

  t.fake.set_positions("acc-1", json::array({{{"symbol", {{"symbol", "AAPL"}}}, {"units", 0.5}},
                                             {{"symbol", {{"symbol", "NEG"}}}, {"units", -2}}}));
  // A negative holding is refused with the zero-quantity message, so no SELL order is made for a
  // short position.
  auto neg = t.call("snaptrade.close_position", json{{"symbol", "neg"}});
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error(), "Position for 'neg' has zero quantity");
  auto missing = t.call("snaptrade.close_position", json{{"symbol", "MSFT"}, {"broker", "nomatch"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No open position found for symbol 'MSFT'");
  // Closing prepares a SELL for the full 0.5 units and asks for confirmation; the order itself
  // waits in the vault, where the checks below find it.
  auto closed = t.call("snaptrade.close_position", json{{"symbol", "aapl"}});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->dump(),
            R"({"action":"SELL","order_type":"Market","price":null,"quantity":0.5,"status":"CONFIRMATION_REQUIRED",)"
            R"("symbol":"aapl"})");
  auto stored = *t.vault_get("snaptrade.pending_order");
  EXPECT_EQ(stored["symbol"], "aapl");
  EXPECT_EQ(stored["quantity"], 0.5);
  // True for a stored null and for an absent key alike, since operator[] on a non-const json adds
  // a null.
  EXPECT_TRUE(stored["time_in_force"].is_null());
}

// Provokes failures and then searches both places where their text can surface. A failed order
// fetch for one account is logged and not returned, so checking the returned errors alone would
// miss it.
TEST(TradingTools, NoSecretInAnyLogLineOrError) {
  Tools t;
  LogCapture client("kelo_lib::snaptrade::client");
  LogCapture tools("kelo_lib::snaptrade");
  t.fake.script("GET /api/v1/accounts/acc-1/orders", Reply::dropped());
  t.fake.script("POST /api/v1/trade/place", Reply::text(403, "no"));
  t.vault_set("snaptrade.auto_trade", true);
  std::vector<std::string> errors;
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"snaptrade.get_orders", json::object()},
           {"snaptrade.place_order", json{{"symbol", "A"}, {"action", "BUY"}, {"quantity", 1}, {"order_type", "Limit"}}},
           {"snaptrade.list_accounts", json::object()}}) {
    auto r = t.call(tool, args);
    if (!r) errors.push_back(r.error());
  }
  // Without at least one error the last loop would pass with nothing to check.
  EXPECT_FALSE(errors.empty());
  for (const auto& lines : {client.lines(), tools.lines()}) {
    for (const auto& l : lines) {
      EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
      EXPECT_EQ(l.find("consumer-key"), std::string::npos) << l;
    }
  }
  for (const auto& e : errors) {
    EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
    EXPECT_EQ(e.find("consumer-key"), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace kelo::test
