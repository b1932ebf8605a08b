/*
 * Checks how executed orders are paired into closed trades, how orders and trades are filtered,
 * and how orders are sorted by time. Most cases are tables: small JSON orders go through the
 * matcher, each trade is turned into one line of text, and the lines are compared with the
 * expected ones. The filters and the sort work on pointers into the caller's data, so the tests
 * keep that data alive and unmoved while they compare results. Nothing here needs a server, a
 * clock or a runtime.
 */
#include "snaptrade/analytics/closed_trades.hpp"

#include "models/sort_orders.hpp"
#include "orders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace kelo::snaptrade;
using namespace kelo::snaptrade::testing;

std::string describe(const ClosedTrade& t) {
  return fmt::format("{} {:g}x{:g}->{:g}={:g} [{},{}]", t.symbol, t.quantity, t.entry_price, t.exit_price, t.pnl,
                     t.entry_time.value_or("-"), t.exit_time.value_or("-"));
}

std::vector<std::string> matched(const json& orders) {
  std::vector<std::string> out;
  // Taking the array by reference avoids a copy but throws if the value is not an array, so each
  // case must be written as a list.
  for (const auto& t : match_closed_trades(orders.get_ref<const json::array_t&>())) out.push_back(describe(t));
  return out;
}

// Takes the order by value and returns the changed copy, so calls can be nested to set several
// keys.
json with(json order, const char* key, json value) {
  order[key] = std::move(value);
  return order;
}

json without(json order, const char* key) {
  order.erase(key);
  return order;
}

// A position is a symbol plus an account text: account_name if present, even when empty, then
// account_id, then "default". A BUY and a SELL that differ in either never meet. Only a SELL
// closes something, and only against buys that sort before it.
TEST(ClosedTrades, MatchesFirstInFirstOut) {
  const json on_a = {{"account_name", "A"}};
  // For example, buys of 5 at 10 and 5 at 12 meet a SELL of 7 at 15. It takes all 5 of the first
  // (5 x 5 = 25) and 2 of the second (2 x 3 = 6), leaving 3. The next SELL of 5 at 20 closes those
  // 3 (3 x 8 = 24), and its other 2 are dropped.
  struct Case {
    const char* name;
    // The input order matters only between equal times. A SELL listed before a BUY of the same
    // time finds nothing open, and that BUY waits for a later SELL.
    json orders;
    // Trades come in the order of their sells, and within one SELL from the oldest buy on.
    std::vector<std::string> trades;
  } cases[] = {
      {"the rest of a SELL beyond the open buys is dropped",
       {buy(10, 100, "t1"), sell(4, 110, "t2"), sell(10, 90, "t3")},
       {"AAPL 4x100->110=40 [t1,t2]", "AAPL 6x100->90=-60 [t1,t3]"}},
      {"oldest open buy first; the second keeps 3",
       {buy(5, 10, "t1"), buy(5, 12, "t2"), sell(7, 15, "t3"), sell(5, 20, "t4")},
       {"AAPL 5x10->15=25 [t1,t3]", "AAPL 2x12->15=6 [t2,t3]", "AAPL 3x12->20=24 [t2,t4]"}},
      {"floating-point dust leaves no open buy", {buy(0.1, 1, "t1"), buy(0.2, 1, "t2"), sell(0.3, 2, "t3"), sell(1, 2, "t4")},
       {"AAPL 0.1x1->2=0.1 [t1,t3]", "AAPL 0.2x1->2=0.2 [t2,t3]"}},
      {"sold before it was bought", {buy(5, 10, "t2"), sell(5, 12, "t1")}, {}},
      {"orders sort by time text, not input order", {sell(5, 12, "t2"), buy(5, 10, "t1")}, {"AAPL 5x10->12=10 [t1,t2]"}},
      {"equal time texts keep input order",
       {sell(1, 12, "t1"), buy(1, 10, "t1"), buy(1, 11, "t2"), sell(1, 13, "t2")},
       {"AAPL 1x10->13=3 [t1,t2]"}},
      {"another symbol is another position", {buy(5, 10, "t1", "AAPL"), sell(5, 12, "t2", "MSFT")}, {}},
      {"bought in account A, sold in B",
       {with(buy(5, 10, "t1"), "account_name", "A"), with(sell(5, 12, "t2"), "account_name", "B")}, {}},
      {"account_name before account_id",
       {with(with(buy(5, 10, "t1"), "account_name", "A"), "account_id", "X"), with(sell(5, 12, "t2"), "account_id", "A")},
       {"AAPL 5x10->12=10 [t1,t2]"}},
      {"neither account text shares \"default\"",
       {without(buy(5, 10, "t1"), "account_id"), with(sell(5, 12, "t2"), "account_id", "default")},
       {"AAPL 5x10->12=10 [t1,t2]"}},
      {"an empty account_name is used as it is",
       {with(buy(5, 10, "t1"), "account_name", ""), without(sell(5, 12, "t2"), "account_id")}, {}},
      {"actions are upper-cased, nothing else",
       {make_order({"buy", 5, 10, "t1"}), make_order({"sell", 1, 11, "t2"}), make_order({"Sell", 1, 12, "t3"}),
        make_order({"SELL ", 1, 13, "t4"}), make_order({"HOLD", 1, 14, "t5"}), make_order({"SELL", 1, 15, "t6", "AAPL", "Filled"}),
        make_order({"SELL", 1, 16, "t7"})},
       {"AAPL 1x10->11=1 [t1,t2]", "AAPL 1x10->12=2 [t1,t3]", "AAPL 1x10->16=6 [t1,t7]"}},
      {"a price written as text takes no part",
       {make_order({"BUY", 1, "5", "t0"}), buy(1, 10, "t1"), make_order({"SELL", 1, "20", "t2"}), sell(1, 30, "t3")},
       {"AAPL 1x10->30=20 [t1,t3]"}},
      {"a quantity that is no number buys 0, closed as a loss of 0",
       {make_order({"BUY", "5", 10, "t1"}), buy(2, 11, "t2"), sell(2, 12, "t3")},
       {"AAPL 0x10->12=0 [t1,t3]", "AAPL 2x11->12=2 [t2,t3]"}},
      {"an untimed BUY sorts first and carries no time", {sell(1, 12, "t1"), make_order({"BUY", 1, 10})},
       {"AAPL 1x10->12=2 [-,t1]"}},
      {"an untimed SELL sorts before every BUY", {buy(1, 10, "t1"), make_order({"SELL", 1, 12})}, {}},
      {"a non-text time is no time", {make_order({"BUY", 1, 10, 5}), sell(1, 12, "t1")}, {"AAPL 1x10->12=2 [-,t1]"}},
      {"values that are no order objects are skipped", {5, "BUY", nullptr, json::array(), buy(1, 10, "t1"), sell(1, 11, "t2")},
       {"AAPL 1x10->11=1 [t1,t2]"}},
  };
  // In the dust case 0.3 - 0.1 falls just short of 0.2, so about 3e-17 of the second buy is left
  // over. Treated as open, it would give the last SELL a third trade.
  for (const auto& c : cases) EXPECT_EQ(matched(c.orders), c.trades) << c.name;
}

TEST(ClosedTrades, TradeRecordsTheTexts) {
  // The exit time has another offset than the entry. Both are recorded as the text received, with
  // no conversion, and the loss is (10 - 10.5) x 2 = -1.
  json orders = {buy(2, 10.5, "2024-03-04T10:00:00Z", "TSLA"), sell(2, 10, "2024-03-04T11:00:00-05:00", "TSLA")};
  auto trades = match_closed_trades(orders.get_ref<const json::array_t&>());
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0], (ClosedTrade{"TSLA", "2024-03-04T10:00:00Z", "2024-03-04T11:00:00-05:00", 10.5, 10, 2, -1}));
}

TEST(ClosedTrades, ExecutedOrdersAndFilters) {
  // A status counts only when written wholly in lower or wholly in upper case. Mixed case, a
  // leading space and values that are not text do not count.
  struct Case {
    json status;
    bool executed;
  } cases[] = {{"filled", true},  {"FILLED", true},  {"executed", true}, {"EXECUTED", true}, {"Filled", false},
               {"partially_filled", false}, {" filled", false}, {1, false}, {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(is_executed_order({{"status", c.status}}), c.executed) << c.status.dump();
  // A missing status, or a value that is no object at all, gives false and does not throw.
  EXPECT_FALSE(is_executed_order(json::object()));
  EXPECT_FALSE(is_executed_order("filled"));

  json orders = json::array({
      {{"status", "filled"}, {"price", 1}},       // 0: executed, priced
      {{"status", "pending"}, {"price", 1}},      // 1
      {{"status", "FILLED"}},                     // 2: executed, no price
      {{"status", "executed"}, {"price", "1"}},   // 3: executed, text price
      {{"status", "EXECUTED"}, {"price", -2.5}},  // 4: executed, priced
      {{"status", "filled"}, {"price", 7u}},      // 5: executed, unsigned price
  });
  const auto& list = orders.get_ref<const json::array_t&>();
  auto places = [&](const std::vector<const json*>& refs) {
    std::vector<std::size_t> out;
    // Subtracting the start of the list gives the index, which is defined only if the pointer
    // refers into this very list. The check thus relies on the filters returning references to the
    // input and not to copies.
    for (const json* r : refs) out.push_back(static_cast<std::size_t>(r - list.data()));
    return out;
  };
  EXPECT_EQ(places(executed_orders(list)), (std::vector<std::size_t>{0, 2, 3, 4, 5}));
  // Entry 2 has no price and entry 3 has one as text, so both drop out. The sign and the kind of
  // number do not matter.
  EXPECT_EQ(places(filled_priced_orders(list)), (std::vector<std::size_t>{0, 4, 5}));
  EXPECT_TRUE(executed_orders({}).empty());

  std::vector<ClosedTrade> trades(4);
  trades[0].pnl = -1;
  trades[1].pnl = 0;
  trades[2].pnl = 2;
  trades[3].pnl = -0.001;
  // Only a result strictly below zero is a loss: 0 is left out and -0.001 is kept. The pointers
  // refer into the vector, so it must not grow while they are in use.
  auto losing = losing_trades(trades);
  ASSERT_EQ(losing.size(), 2u);
  EXPECT_EQ(losing[0], &trades[0]);
  EXPECT_EQ(losing[1], &trades[3]);
}

}  // namespace

namespace {

TEST(ClosedTrades, OldestFirstIsByteOrderOfTheWholeText) {
  // Prefixes, NUL and high bytes, and texts that agree in their first 16 bytes.
  const std::string texts[] = {"2024-03-04T10:00:00.5Z", "2024-03-04T10:00:00Z", std::string("a\0", 2), "a", "",
                               "\xff", "2024-03-04T10:00:0", "2024-03-04T10:00:00Z", "2024-03-04T10:00:00+01:00",
                               "b", "2024-03-04 10:00:00Z", std::string("a\0b", 3)};
  json orders = json::array();
  // "n" records the input position. The same time text occurs twice, at 1 and 7, and only this
  // number shows whether the two kept their order.
  for (std::size_t i = 0; i < std::size(texts); ++i) orders.push_back({{"n", i}, {"time_executed", texts[i]}});
  orders.push_back({{"n", 100}, {"time_executed", 7}});  // no text: sorts as ""
  orders.push_back({{"n", 101}});

  // Pointers are taken once all orders have been added, since a growing array could move its
  // elements and leave them dangling.
  std::vector<const json*> ours, landed;
  for (const auto& o : orders) ours.push_back(&o);
  landed = ours;
  sort_orders_oldest_first(ours);
  // The expected order comes from a stable sort with the comparison the models use, so the two
  // orderings must agree on every text, ties included.
  std::stable_sort(landed.begin(), landed.end(),
                   [](const json* a, const json* b) { return kelo::models::compare_orders_oldest_first(*a, *b) < 0; });
  auto numbers = [](const std::vector<const json*>& v) {
    std::vector<int> out;
    for (const json* o : v) out.push_back((*o)["n"]);
    return out;
  };
  EXPECT_EQ(numbers(ours), numbers(landed));
  EXPECT_EQ(numbers(ours).front(), 4);  // "" first, then the untimed in input order
  // The high byte sorts last only if bytes compare as unsigned; as a signed char it would come
  // before the letters and digits.
  EXPECT_EQ(numbers(ours).back(), 5);   // "\xff" last
}

}  // namespace
