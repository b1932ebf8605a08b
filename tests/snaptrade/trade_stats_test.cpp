/*
 * Feeds small order lists to the trade analysis and pins the summary, the per-symbol ranking and
 * the exit counts by hour and weekday. Orders are built with the shared buy and sell helpers, and
 * each sell is matched against earlier buys of its symbol to give closed trades. Most expectations
 * are formatted text, so rounding, signs and the infinity mark are under test along with the
 * arithmetic. The last test calls the list builders directly, without any orders.
 */
#include "snaptrade/analytics/trade_stats.hpp"

#include "orders.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using nlohmann::json;
using namespace kelo::snaptrade;
using namespace kelo::snaptrade::testing;

// get_ref throws unless the value is an array. A braced list of order objects becomes one, because
// its elements are not name and value pairs.
json analyze(const json& orders) { return analyze_trades(orders.get_ref<const json::array_t&>()); }

// "hour day" of the one counted exit, or "" when none was counted.
std::string counted_exit(const json& result) {
  // An exit goes into both lists or into neither, so their sums must agree.
  const auto& t = result["time_analysis"];
  std::string hour, day;
  std::uint64_t hours = 0, days = 0;
  for (const auto& h : t["trades_by_hour"]) {
    hours += h["trade_count"].get<std::uint64_t>();
    if (h["trade_count"] == 1) hour = std::to_string(h["hour"].get<int>());
  }
  for (const auto& d : t["trades_by_day_of_week"]) {
    days += d["trade_count"].get<std::uint64_t>();
    if (d["trade_count"] == 1) day = d["day"];
  }
  EXPECT_EQ(hours, days);
  EXPECT_LE(hours, 1u);
  return hours ? hour + " " + day : "";
}

TEST(TradeStats, GoldenSummary) {
  // The first sell closes 4 units for +40. The second asks for 10, but 6 remain, so it closes
  // those for -60 and the other 4 count for nothing. That gives -20 in total and 40 / 60 = 0.67
  // for both ratios.
  json result = analyze({buy(10, 100, "2024-03-04T10:00:00Z"), sell(4, 110, "2024-03-04T11:00:00Z"),
                         sell(10, 90, "2024-03-05T12:00:00Z")});
  EXPECT_EQ(result["summary"], json::parse(R"({
    "avg_loss": "$60.00", "avg_win": "$40.00", "best_symbol_by_pnl": "AAPL", "losses": 1,
    "most_traded_symbol": "AAPL", "profit_factor": "0.67", "risk_reward_ratio": "0.67",
    "total_closed_trades": 2, "total_realized_pnl": "-$20.00", "win_rate": "50.0%", "wins": 1,
    "worst_symbol_by_pnl": "AAPL"})"));
  EXPECT_EQ(result["by_symbol"], json::parse(R"([{"symbol":"AAPL","total_pnl":"-$20.00","trade_count":2,"win_rate":"50.0%"}])"));

  // All 24 hours are listed, with zeros where nothing closed. Exits are what count, so the buy at
  // 10:00 leaves hour 10 at zero.
  const auto& hours = result["time_analysis"]["trades_by_hour"];
  ASSERT_EQ(hours.size(), 24u);
  for (std::size_t h = 0; h < 24; ++h) {
    EXPECT_EQ(hours[h]["hour"], h);
    EXPECT_EQ(hours[h]["trade_count"], h == 11 || h == 12 ? 1 : 0) << h;
  }
  EXPECT_EQ(result["time_analysis"]["trades_by_day_of_week"], json::parse(R"([
    {"day":"Mon","trade_count":1},{"day":"Tue","trade_count":1},{"day":"Wed","trade_count":0},
    {"day":"Thu","trade_count":0},{"day":"Fri","trade_count":0},{"day":"Sat","trade_count":0},
    {"day":"Sun","trade_count":0}])"));
}

TEST(TradeStats, DivisionsByZero) {
  struct Case {
    const char* name;
    json orders;
    json summary_part;
  } cases[] = {
      {"only wins", {buy(2, 10, "t1"), sell(1, 12, "t2"), sell(1, 15, "t3")},
       {{"wins", 2}, {"losses", 0}, {"avg_loss", "$0.00"}, {"avg_win", "$3.50"}, {"profit_factor", "∞"},
        {"risk_reward_ratio", "∞"}, {"win_rate", "100.0%"}}},
      {"only break-even", {buy(2, 10, "t1"), sell(2, 10, "t2")},
       {{"wins", 0}, {"losses", 1}, {"win_rate", "0.0%"}, {"avg_win", "$0.00"}, {"avg_loss", "$0.00"},
        {"profit_factor", "∞"}, {"risk_reward_ratio", "∞"}, {"total_realized_pnl", "$0.00"}}},
      {"break-even counts as a loss and lowers the average loss",
       {buy(1, 10, "t1"), buy(1, 20, "t2"), buy(1, 30, "t3"), sell(3, 20, "t4")},
       {{"wins", 1}, {"losses", 2}, {"avg_win", "$10.00"}, {"avg_loss", "$5.00"}, {"profit_factor", "1.00"},
        {"risk_reward_ratio", "2.00"}, {"win_rate", "33.3%"}}},
      {"a total just below zero", {buy(1, 10.004, "t1"), sell(1, 10, "t2")}, {{"total_realized_pnl", "-$0.00"}}},
  };
  // Each case lists just the summary keys it is about. In the third, one sell closes three lots as
  // three trades of +10, 0 and -10: the average loss is 10 / 2 = 5, while the profit factor stays
  // 10 / 10. The last loses 0.004, which rounds to zero but keeps its minus sign.
  for (const auto& c : cases) {
    json summary = analyze(c.orders)["summary"];
    for (const auto& [key, value] : c.summary_part.items()) EXPECT_EQ(summary[key], value) << c.name << ": " << key;
  }
}

TEST(TradeStats, NoClosedTrade) {
  const json message = json::parse(R"({"summary":{"message":"No closed trades found in the provided orders."}})");
  EXPECT_EQ(analyze(json::array()), message);
  // Orders are taken by time, not by list position: the sell at t0 precedes the buy and finds
  // nothing to close.
  EXPECT_EQ(analyze({buy(1, 10, "t1"), sell(1, 12, "t0")}), message);
  // A pending sell closes nothing, even with a matching buy before it.
  EXPECT_EQ(analyze({buy(1, 10, "t1"), make_order({"SELL", 1, 12, "t2", "AAPL", "pending"})}), message);
}

TEST(TradeStats, SymbolsRankedByTheirWrittenTotals) {
  // AAPL +10 over 2 trades, MSFT -5 over 2, TSLA +2 over 1.
  json result = analyze({buy(2, 10, "t1", "AAPL"), sell(1, 15, "t2", "AAPL"), sell(1, 15, "t3", "AAPL"),
                         buy(2, 10, "t1", "MSFT"), sell(1, 5, "t2", "MSFT"), sell(1, 10, "t3", "MSFT"),
                         buy(1, 10, "t1", "TSLA"), sell(1, 12, "t2", "TSLA")});
  // Sorted by total, highest first. MSFT's second sell breaks even, which is not a win, so its
  // rate is 0.0%.
  EXPECT_EQ(result["by_symbol"], json::parse(R"([
    {"symbol":"AAPL","total_pnl":"$10.00","trade_count":2,"win_rate":"100.0%"},
    {"symbol":"TSLA","total_pnl":"$2.00","trade_count":1,"win_rate":"100.0%"},
    {"symbol":"MSFT","total_pnl":"-$5.00","trade_count":2,"win_rate":"0.0%"}])"));
  EXPECT_EQ(result["summary"]["best_symbol_by_pnl"], "AAPL");
  EXPECT_EQ(result["summary"]["worst_symbol_by_pnl"], "MSFT");
  // AAPL and MSFT tie on count: the later entry wins.
  EXPECT_EQ(result["summary"]["most_traded_symbol"], "MSFT");
}

TEST(TradeStats, TotalsThatWriteAlikeTie) {
  // 10.001 and 10.004 both write $10.00 and tie; their order is not defined.
  json result = analyze({buy(1, 0, "t1", "X"), sell(1, 10.001, "t2", "X"), buy(1, 0, "t1", "Y"), sell(1, 10.004, "t2", "Y"),
                         buy(1, 0, "t1", "Z"), sell(1, 10.006, "t2", "Z"), buy(1, 0, "t1", "W"), sell(1, 9.994, "t2", "W")});
  const auto& by_symbol = result["by_symbol"];
  ASSERT_EQ(by_symbol.size(), 4u);
  // 10.006 writes $10.01 and so leads the tied pair.
  EXPECT_EQ(by_symbol[0]["symbol"], "Z");
  // A set keeps the check independent of which tied symbol comes first.
  EXPECT_EQ((std::set<std::string>{by_symbol[1]["symbol"], by_symbol[2]["symbol"]}), (std::set<std::string>{"X", "Y"}));
  EXPECT_EQ(by_symbol[1]["total_pnl"], "$10.00");
  EXPECT_EQ(by_symbol[2]["total_pnl"], "$10.00");
  EXPECT_EQ(by_symbol[3]["symbol"], "W");  // $9.99
}

TEST(TradeStats, ExitTimesByUtcHourAndWeekday) {
  struct Case {
    const char* exit;
    const char* counted;
  } cases[] = {
      {"2024-03-04T23:30:00-05:00", "4 Tue"},  // Monday evening in New York
      {"2024-03-04T10:15:00.5Z", "10 Mon"},
      {"2024-03-04 10:15:00z", "10 Mon"},
      {"2024-03-04t10:15:00+05:30", "4 Mon"},
      {"2024-03-10T00:30:00+01:00", "23 Sat"},
      {"1969-12-31T23:00:00Z", "23 Wed"},
      {"2024-03-04", ""},             // a date alone
      {"2024-03-04T10:15:00", ""},    // no offset
      {"2024-03-04T10:15:00Z ", ""},  // trailing input
  };
  for (const auto& c : cases) {
    // The buy is dated before all the exits, the 1969 one included, so each case closes one trade.
    json result = analyze({buy(1, 10, "1969-01-01T00:00:00Z"), sell(1, 12, c.exit)});
    // An exit time that cannot be read drops the trade from the time lists, not from the totals.
    // With an offset, 23:30-05:00 on Monday becomes 04:30 UTC on Tuesday; the 1969 exit lies
    // before the Unix epoch and needs rounding down, not toward zero.
    EXPECT_EQ(result["summary"]["total_closed_trades"], 1) << c.exit;
    EXPECT_EQ(counted_exit(result), c.counted) << c.exit;
  }
}

TEST(TradeStats, ListShapes) {
  // Index 0 is Monday and index 6 is Sunday.
  std::array<std::uint64_t, 7> days{1, 0, 0, 0, 0, 0, 7};
  json week = trades_by_weekday_json(days);
  ASSERT_EQ(week.size(), 7u);
  EXPECT_EQ(week[0], json::parse(R"({"day":"Mon","trade_count":1})"));
  EXPECT_EQ(week[6], json::parse(R"({"day":"Sun","trade_count":7})"));
  EXPECT_EQ(trades_by_hour_json({}).size(), 24u);
  EXPECT_EQ(trades_by_hour_json({})[23], json::parse(R"({"hour":23,"trade_count":0})"));

  std::string sym = "ABC";
  // The tally holds trades, total and wins in that order: 2 / 3 gives 66.7%.
  SymbolTallies tallies{{sym, {3, -0.004, 2}}};
  EXPECT_EQ(symbol_stats_json(tallies), json::parse(R"([{"symbol":"ABC","total_pnl":"-$0.00","trade_count":3,"win_rate":"66.7%"}])"));
  // No trades gives a rate of 0.0% instead of a division by zero.
  EXPECT_EQ(symbol_stats_json({{sym, {0, 0, 0}}})[0]["win_rate"], "0.0%");
}

}  // namespace
