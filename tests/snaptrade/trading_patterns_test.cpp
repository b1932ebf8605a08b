/*
 * Checks the two pattern detectors on small hand-made order lists and compares the JSON they
 * return. detect_overtrading groups executed orders by the day written in their time text and
 * reports the days whose count is above a threshold. detect_revenge_trades takes the losses that
 * closing orders produce and looks for one later order within thirty minutes of each. The helpers
 * below build the orders, and most tests walk a table of cases whose name or time is printed on
 * failure. Days and candidate order follow the time text, while gaps are measured between
 * instants, and several cases exist to keep those two apart.
 */
#include "snaptrade/analytics/trading_patterns.hpp"

#include "orders.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace {

using nlohmann::json;
using namespace kelo::snaptrade;
using namespace kelo::snaptrade::testing;

using Orders = std::vector<json>;

// A loss of 5 closed at `exit`.
Orders losing_round_trip(const std::string& exit, const std::string& symbol = "AAPL") {
  // One share bought at 10 and sold at 5 gives 1 * (5 - 10) = -5. The buy time is fixed, so `exit`
  // has to be later than 09:00Z on 2024-03-04.
  return {buy(1, 10, "2024-03-04T09:00:00Z", symbol), sell(1, 5, exit, symbol)};
}

// `a` is a copy, so the caller's list stays as it was. `b` goes behind it, which lets nested calls
// keep the order in which the lists are written.
Orders concat(Orders a, const Orders& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Flagged days as date -> count; their order among equal counts is not defined.
std::map<std::string, std::uint32_t> flagged_days(const json& result) {
  // A map sorts by date, so comparing it with the expected one does not depend on how days with
  // equal counts were ordered.
  std::map<std::string, std::uint32_t> out;
  // Starts at the largest value so that the first day passes the order check whatever its count.
  std::uint32_t previous = UINT32_MAX;
  for (const auto& d : result["overtrading_days"]) {
    auto count = d["trade_count"].get<std::uint32_t>();
    EXPECT_LE(count, previous) << "highest count first";
    previous = count;
    out[d["date"]] = count;
  }
  return out;
}

Orders orders_on(const std::vector<std::pair<std::string, int>>& per_day) {
  Orders out;
  for (const auto& [day, n] : per_day) {
    // `i % 10` keeps the seconds to one digit behind the fixed 0. An eleventh order on a day
    // repeats second 00, which is harmless because only the date is counted.
    for (int i = 0; i < n; ++i) out.push_back(unpriced(day + "T10:00:0" + std::to_string(i % 10) + "Z"));
  }
  return out;
}

// The average is orders divided by days, as text with one decimal: 10 and 11 orders give 21 / 2 =
// "10.5", and the tie 5 / 4 = 1.25 goes down to "1.2". In the last case three of nine orders
// count, giving 3 / 2 = "1.5". The day key is the first ten bytes of the time and is not checked
// to be a date, so "garbage-text" counts under "garbage-te", while nine characters, or a cut
// through a two-byte character, give no key.
TEST(Overtrading, DaysAboveTheThreshold) {
  struct Case {
    const char* name;
    Orders orders;
    std::uint32_t threshold;
    std::map<std::string, std::uint32_t> flagged;
    const char* avg;
    // Both cover every day with a counted order, flagged or not: the case with four quiet days
    // expects 4 and 2 although it flags nothing.
    std::uint32_t days, max;
  } cases[] = {
      {"10 is not over a threshold of 10, 11 is", orders_on({{"2024-03-04", 10}, {"2024-03-05", 11}}), 10,
       {{"2024-03-05", 11}}, "10.5", 2, 11},
      {"threshold 0 flags every day with an order", orders_on({{"2024-03-04", 1}, {"2024-03-05", 2}}), 0,
       {{"2024-03-04", 1}, {"2024-03-05", 2}}, "1.5", 2, 2},
      {"five orders on four days: 1.25 goes to 1.2", orders_on({{"2024-03-04", 2}, {"2024-03-05", 1}, {"2024-03-06", 1}, {"2024-03-07", 1}}),
       10, {}, "1.2", 4, 2},
      {"three on one day", orders_on({{"2024-03-04", 3}}), 2, {{"2024-03-04", 3}}, "3.0", 1, 3},
      {"the date as written, in its own offset",
       {unpriced("2024-03-01T23:30:00-05:00"), unpriced("2024-03-02T04:30:00Z")}, 0,
       {{"2024-03-01", 1}, {"2024-03-02", 1}}, "1.0", 2, 1},
      {"no day key, or not executed: not counted",
       {unpriced("2024-03-04T10:00:00Z"), make_order({"BUY", 1, 1}), unpriced("2024-03-0"), unpriced("2024-03-0\xc3\xa9"),
        make_order({"BUY", 1, 1, 20240304}), make_order({"BUY", 1, 1, "2024-03-04T11:00:00Z", "A", "Filled"}),
        make_order({"BUY", 1, 1, "2024-03-04T11:00:00Z", "A", "pending"}), unpriced("2024-03-04"), unpriced("garbage-text")},
       0, {{"2024-03-04", 2}, {"garbage-te", 1}}, "1.5", 2, 2},
  };
  for (const auto& c : cases) {
    json result = detect_overtrading(c.orders, c.threshold);
    EXPECT_EQ(flagged_days(result), c.flagged) << c.name;
    const auto& summary = result["summary"];
    EXPECT_EQ(summary["avg_trades_per_day"], c.avg) << c.name;
    EXPECT_EQ(summary["total_trading_days"], c.days) << c.name;
    EXPECT_EQ(summary["max_day_count"], c.max) << c.name;
    EXPECT_EQ(summary["overtrading_days_count"], c.flagged.size()) << c.name;
    EXPECT_EQ(summary["threshold_used"], c.threshold) << c.name;
  }
}

TEST(Overtrading, MostOrdersFirst) {
  // The counts 2, 5, 3, 4 are in no order by date, so neither input order nor date order could
  // yield the expected 5, 4, 3, 2.
  json result = detect_overtrading(orders_on({{"2024-03-04", 2}, {"2024-03-05", 5}, {"2024-03-06", 3}, {"2024-03-07", 4}}), 0);
  std::vector<std::uint32_t> counts;
  for (const auto& d : result["overtrading_days"]) counts.push_back(d["trade_count"]);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{5, 4, 3, 2}));
  // Comparing the whole object also fails if a day gains or loses a field.
  EXPECT_EQ(result["overtrading_days"][0], json::parse(R"({"date":"2024-03-05","trade_count":5})"));
}

TEST(Patterns, EmptyInputShapes) {
  const Orders no_executed = {make_order({"BUY", 1, 10, "2024-03-04T10:00:00Z", "A", "pending"})};
  // An order that is only pending must give the same result as no orders, so the averages and
  // rates have to cope with zero days and zero losses.
  for (const Orders& orders : {Orders{}, no_executed}) {
    // The threshold is the largest 32-bit unsigned value and must come back unchanged, not as -1.
    EXPECT_EQ(detect_overtrading(orders, 4294967295u), json::parse(R"({"overtrading_days":[],"summary":{
      "avg_trades_per_day":"0.0","max_day_count":0,"overtrading_days_count":0,"threshold_used":4294967295,"total_trading_days":0}})"));
    EXPECT_EQ(detect_revenge_trades(orders), json::parse(R"({
      "methodology":"A revenge trade is flagged when any new order is placed within 30 minutes of closing a losing position.",
      "revenge_trades":[],"summary":{"revenge_rate":"0.0%","suspected_revenge_trades":0,"total_losing_trades":0}})"));
  }
}

TEST(RevengeTrades, OneToThirtyWholeMinutesAfterTheLoss) {
  struct Case {
    const char* order_time;
    // No value means that the order must not be flagged.
    std::optional<int> gap_minutes;
  } cases[] = {
      {"2024-03-04T10:00:59Z", std::nullopt},
      {"2024-03-04T10:00:59.999Z", std::nullopt},  // 59 whole seconds
      {"2024-03-04T10:01:00Z", 1},
      {"2024-03-04T10:01:59.999Z", 1},
      {"2024-03-04T10:30:59Z", 30},
      {"2024-03-04T10:30:59.999999999Z", 30},
      {"2024-03-04T10:31:00Z", std::nullopt},
      {"2024-03-04T05:10:00-05:00", 10},  // read as an instant
      {"2024-03-04T10:10:00", std::nullopt},  // no offset: no instant
      {"2024-03-04T09:59:00Z", std::nullopt},  // before the exit
  };
  for (const auto& c : cases) {
    // The order is for another symbol than the loss, so a match here shows that the symbol plays
    // no part. It has no price and leaves the number of losses at one.
    Orders orders = concat(losing_round_trip("2024-03-04T10:00:00Z"), {unpriced(c.order_time, "MSFT")});
    json result = detect_revenge_trades(orders);
    EXPECT_EQ(result["summary"]["total_losing_trades"], 1) << c.order_time;
    if (!c.gap_minutes) {
      EXPECT_TRUE(result["revenge_trades"].empty()) << c.order_time;
      EXPECT_EQ(result["summary"]["revenge_rate"], "0.0%") << c.order_time;
      continue;
    }
    ASSERT_EQ(result["revenge_trades"].size(), 1u) << c.order_time;
    EXPECT_EQ(result["revenge_trades"][0]["revenge_trade"]["gap_minutes"], *c.gap_minutes) << c.order_time;
    // The time is reported as the order wrote it, offset and fraction included, although the gap
    // was worked out from the instant.
    EXPECT_EQ(result["revenge_trades"][0]["revenge_trade"]["time"], c.order_time);
    EXPECT_EQ(result["summary"]["revenge_rate"], "100.0%");
  }
}

TEST(RevengeTrades, FindingRecordsBothSides) {
  // The exit at 23:50-05:00 is 04:50Z on the next day, so an order at 05:05:30Z comes 15.5 minutes
  // later and is reported as 15. The finding's date is still the one written in the exit time,
  // 2024-03-04.
  Orders orders = concat(losing_round_trip("2024-03-04T23:50:00-05:00", "TSLA"),
                       {make_order({"sell", 3, nullptr, "2024-03-05T05:05:30Z", "NVDA"})});
  EXPECT_EQ(detect_revenge_trades(orders)["revenge_trades"], json::parse(R"([{
    "date": "2024-03-04",
    "losing_trade": {"exit_time": "2024-03-04T23:50:00-05:00", "pnl": "-$5.00", "symbol": "TSLA"},
    "revenge_trade": {"action": "sell", "gap_minutes": 15, "symbol": "NVDA", "time": "2024-03-05T05:05:30Z"}}])"));
}

TEST(RevengeTrades, FirstCandidateByTimeText) {
  // 10:20Z written at -05:00 sorts before 10:10Z as text and wins.
  Orders orders = concat(losing_round_trip("2024-03-04T10:00:00Z"),
                       {unpriced("2024-03-04T10:10:00Z", "LATE"), unpriced("2024-03-04T05:20:00-05:00", "FIRST"),
                        unpriced("2024-03-04T10:05:00Z", "SAME"), unpriced("2024-03-04T10:05:00Z", "SAME2")});
  json result = detect_revenge_trades(orders);
  // Four orders fall within the window, but a loss yields at most one finding.
  ASSERT_EQ(result["revenge_trades"].size(), 1u);
  EXPECT_EQ(result["revenge_trades"][0]["revenge_trade"]["symbol"], "FIRST");
  EXPECT_EQ(result["revenge_trades"][0]["revenge_trade"]["gap_minutes"], 20);
}

TEST(RevengeTrades, WhichLossesCount) {
  struct Case {
    const char* name;
    Orders orders;
    // One exit time for each flagged loss, in the order reported. The same time appears twice when
    // one SELL closed two losing lots.
    std::vector<std::string> flagged_exits;
    // Counts closed lots, not orders: selling two shares bought in two lots gives two losses. The
    // rate divides flagged losses by this number, so 1 of 3 is "33.3%".
    std::uint64_t losing;
    const char* rate;
  } cases[] = {
      {"an exit without an offset counts as a loss but is never flagged",
       concat(losing_round_trip("2024-03-04T10:00:00"), {unpriced("2024-03-04T10:05:00Z")}), {}, 1, "0.0%"},
      {"wins and break-even trades are not losses",
       {buy(2, 10, "2024-03-04T09:00:00Z"), sell(1, 12, "2024-03-04T10:00:00Z"), sell(1, 10, "2024-03-04T10:01:00Z"),
        unpriced("2024-03-04T10:05:00Z")},
       {}, 0, "0.0%"},
      {"three losses, one flagged",
       concat(concat(losing_round_trip("2024-03-04T10:00:00Z"), losing_round_trip("2024-03-05T10:00:00Z", "MSFT")),
              concat(losing_round_trip("2024-03-06T10:00:00Z", "TSLA"), {unpriced("2024-03-05T10:02:00Z", "X")})),
       {"2024-03-05T10:00:00Z"}, 3, "33.3%"},
      {"one order after a SELL that closed two lots at a loss is listed twice",
       {buy(1, 10, "2024-03-04T09:00:00Z"), buy(1, 11, "2024-03-04T09:30:00Z"), sell(2, 5, "2024-03-04T10:00:00Z"),
        unpriced("2024-03-04T10:05:00Z")},
       {"2024-03-04T10:00:00Z", "2024-03-04T10:00:00Z"}, 2, "100.0%"},
      {"a later trade of the same symbol is a candidate too",
       {buy(2, 10, "2024-03-04T09:00:00Z"), sell(1, 5, "2024-03-04T10:00:00Z"), sell(1, 4, "2024-03-04T10:03:00Z")},
       {"2024-03-04T10:00:00Z"}, 2, "50.0%"},
  };
  for (const auto& c : cases) {
    // In the last case the 10:03 sale is a loss itself and also the order that flags the 10:00
    // loss. Nothing follows it, so one of two losses is flagged.
    json result = detect_revenge_trades(c.orders);
    std::vector<std::string> exits;
    for (const auto& f : result["revenge_trades"]) exits.push_back(f["losing_trade"]["exit_time"]);
    EXPECT_EQ(exits, c.flagged_exits) << c.name;
    EXPECT_EQ(result["summary"]["total_losing_trades"], c.losing) << c.name;
    EXPECT_EQ(result["summary"]["suspected_revenge_trades"], c.flagged_exits.size()) << c.name;
    EXPECT_EQ(result["summary"]["revenge_rate"], c.rate) << c.name;
  }
}

}  // namespace
