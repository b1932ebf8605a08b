/*
 * Feeds brokerage JSON with missing, null and wrongly typed fields to the record readers and pins
 * the default that each gives. A second test takes records already read, writes them out as JSON
 * objects and compares the dumped text exactly, then pins the order of a sorted history. Both work
 * on values in memory, so a failure points at the mapping and not at a request.
 */
#include "broker_rig.hpp"

#include "snaptrade/order_history.hpp"
#include "snaptrade/records.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace snaptrade;

TEST(BrokerageRecords, ReaderFallbacks) {
  auto accounts = map_brokerage_accounts(json::array({
      "text",
      {{"institution_name", nullptr}, {"brokerage", {{"name", "Alpaca"}, {"slug", "ALPACA"}}}},
      {{"institution_name", ""}, {"brokerage", {{"name", "Alpaca"}}}, {"currency", "EUR"}},
      {{"brokerage_authorization", "auth-x"}, {"currency", {{"code", "CAD"}}}},
  }));
  // Elements that are not objects still become records, so account indexes line up with the input.
  ASSERT_EQ(accounts.size(), 4u);
  EXPECT_EQ(accounts[0].id, "");
  EXPECT_EQ(accounts[0].currency, "USD");
  EXPECT_EQ(accounts[1].institution_name, "Alpaca");
  EXPECT_EQ(accounts[1].brokerage_slug, "ALPACA");
  EXPECT_EQ(accounts[2].institution_name, "") << "an empty string does not fall back";
  EXPECT_EQ(accounts[2].currency, "USD") << "a plain-string currency does not count";
  EXPECT_EQ(accounts[3].authorization_id, "");
  EXPECT_EQ(accounts[3].currency, "CAD");

  struct PositionCase {
    json element;
    std::string symbol, symbol_id, currency;
    double units;
  } positions[] = {
      {{{"symbol", {{"symbol", "AAPL"}, {"id", "s1"}}}, {"units", 3}}, "AAPL", "s1", "USD", 3},
      {{{"symbol", {{"symbol", {{"ticker", "MSFT"}}}, {"currency", {{"code", "CAD"}}}}}, {"units", "7"}}, "MSFT", "",
       "CAD", 0},
      {{{"symbol", "AAPL"}}, "", "", "USD", 0},
      {json(42), "", "", "USD", 0},
  };
  // The symbol comes from the nested object, either as text or from its ticker; a plain-string
  // symbol gives "". Units given as the string "7" read as 0, since numbers in strings are not
  // parsed.
  for (const auto& c : positions) {
    auto p = read_snaptrade_position(c.element, "acc");
    EXPECT_EQ(p.symbol, c.symbol) << c.element;
    EXPECT_EQ(p.symbol_id, c.symbol_id) << c.element;
    EXPECT_EQ(p.currency, c.currency) << c.element;
    EXPECT_EQ(p.units, c.units) << c.element;
    EXPECT_EQ(p.account_id, "acc");
  }

  auto bare = read_snaptrade_order("text", "acc");
  EXPECT_EQ(bare.order_type, "Market");
  EXPECT_EQ(bare.time_in_force, "GFD");
  EXPECT_FALSE(bare.price);
  EXPECT_FALSE(bare.time_executed);
  // Zero and "" are values here, not absences: both optionals stay set, unlike in the bare order
  // above.
  auto by_id = read_snaptrade_order({{"symbol", "AAPL"}, {"symbol_id", "sym-9"}, {"price", 0}, {"time_executed", ""}},
                                    "acc");
  EXPECT_EQ(by_id.symbol, "sym-9");
  ASSERT_TRUE(by_id.price);
  EXPECT_EQ(*by_id.price, 0);
  ASSERT_TRUE(by_id.time_executed);
  EXPECT_EQ(*by_id.time_executed, "");

  // Amounts are kept as dumped JSON text, so a string keeps its quotes and a missing field becomes
  // the word null.
  auto balance = read_snaptrade_balance({{"cash", 12.5}, {"market_value", "12.50"}}, "acc");
  EXPECT_EQ(balance.cash, "12.5");
  EXPECT_EQ(balance.market_value, "\"12.50\"");
  EXPECT_EQ(balance.total_value, "null");

  auto auths = map_authorizations(json::array({{{"id", "a"}, {"accounts", json::array({1})}}}));
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_TRUE(auths[0].accounts.empty());
  EXPECT_TRUE(map_orders(json::object(), "acc").empty());
}

TEST(BrokerageRecords, AuthorizationAccountsAndOrderObjects) {
  auto accounts = map_brokerage_accounts(two_accounts());
  BrokerageAuthorization first;
  first.id = "auth-1";
  auto mine = authorization_accounts_json(accounts, first);
  EXPECT_EQ(mine.dump(), R"([{"currency":"USD","id":"acc-1","name":"Main","number":"111","type":"margin"}])");

  // Units read as a double, hence 2.0 in the dump; keys come out alphabetically because nlohmann's
  // default object is a sorted map.
  auto order = read_snaptrade_order({{"id", "o1"}, {"action", "BUY"}, {"units", 2}}, "acc-1");
  EXPECT_EQ(order_object(order, accounts[0]).dump(),
            R"({"account_id":"acc-1","account_name":"Main","action":"BUY","broker":"Alpaca Securities","id":"o1",)"
            R"("order_type":"Market","price":null,"quantity":2.0,"status":"","symbol":"","time_executed":null,)"
            R"("time_in_force":"GFD"})");

  std::vector<json> orders = {{{"n", 1}, {"time_executed", nullptr}}, {{"n", 2}, {"time_executed", "2024-01-01"}},
                              {{"n", 3}, {"time_executed", "2024-01-02"}}, {{"n", 4}, {"time_executed", "2024-01-01"}},
                              {{"n", 5}, {"time_executed", "2024-01-01T"}}};
  // Times compare as text: "2024-01-01T" ranks above its prefix "2024-01-01". Equal times keep
  // their input order (2 before 4), and a null time goes last.
  sort_orders_newest_first(orders);
  std::vector<int> seq;
  for (const auto& o : orders) seq.push_back(o["n"].get<int>());
  EXPECT_EQ(seq, (std::vector<int>{3, 5, 2, 4, 1}));
}

}  // namespace
}  // namespace kelo::test
