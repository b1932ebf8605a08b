/*
 * Exercises the comparison functions for JSON records, charge pairs and skill suggestions,
 * together with the money-text parser. Most cases sit in one table: order_of parses a record list,
 * sorts it stably with the row's comparator and joins the `n` labels, so a whole ordering is
 * checked as one short string. Because the sort is stable, records that compare equivalent must
 * come out in input order, which is how ties are pinned. The remaining tests call the comparators
 * and the parser without that table.
 */
#include "models/sort_orders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace m = kelo::models;
using nlohmann::json;

namespace {

using JsonOrder = std::function<m::Ordering(const json&, const json&)>;

// Stable-sorts the records and lists their `n` members.
std::string order_of(const JsonOrder& order, const char* records) {
  json list = json::parse(records);
  std::vector<json> v(list.begin(), list.end());
  // The comparators return a three-way ordering, while std::stable_sort needs a yes-or-no "comes
  // before"; testing for less than zero makes equivalent records false both ways, which leaves
  // them in input order.
  std::stable_sort(v.begin(), v.end(), [&](const json& a, const json& b) { return order(a, b) < 0; });
  std::string out;
  for (const auto& r : v) out += r["n"].get<std::string>();
  return out;
}

TEST(SortOrders, KeysDirectionsAndTies) {
  // In the spending row e is 30 (`$3e1`), b is 12.5, and a and c count as 0, a for its comma and c
  // because it is a number and not text; d is -1, which gives `ebacd` with a before c as in the
  // input.
  struct Case {
    const char* name;
    JsonOrder order;
    const char* records;
    const char* expected;
  } cases[] = {
      {"newest transaction first, undated last, ties in input order", m::compare_transactions_by_date,
       R"([{"n":"a","date":"2024-01-05"},{"n":"b"},{"n":"c","date":"2024-03-01"},{"n":"d","date":"2024-01-05"},{"n":"e","date":5}])",
       "cadbe"},
      {"dates compare as text", m::compare_flagged_by_date, R"([{"n":"a","date":"2024-1-5"},{"n":"b","date":"2024-01-05"}])", "ab"},
      {"largest spending first; unparsable amounts count as 0", m::compare_categories_by_amount,
       R"([{"n":"a","amount":"$1,200.00"},{"n":"b","amount":"$$12.5"},{"n":"c","amount":30},{"n":"d","amount":"-1"},{"n":"e","amount":"$3e1"}])",
       "ebacd"},
      {"a minus before the dollar sign is 0 for dollar amounts", m::compare_recurring_by_annual_cost,
       R"([{"n":"a","annual_cost":"-$50"},{"n":"b","annual_cost":"-5"},{"n":"c","annual_cost":"$10"}])", "cab"},
      {"oldest order first, untimed first", m::compare_orders_oldest_first,
       R"([{"n":"a","time_executed":"2024-02-01T00:00:00Z"},{"n":"b"},{"n":"c","time_executed":"2024-01-01T00:00:00Z"}])", "bca"},
      {"newest order first", m::compare_orders_newest_first,
       R"([{"n":"a","time_executed":"2024-02-01"},{"n":"b"},{"n":"c","time_executed":"2024-03-01"}])", "cab"},
      {"best result first, signed money text", m::compare_symbols_by_total_pnl,
       R"([{"n":"a","total_pnl":"-$12.50"},{"n":"b","total_pnl":" $3.00 "},{"n":"c"},{"n":"d","total_pnl":"$1,000"}])", "bcda"},
      {"counts must be non-negative integers", m::compare_days_by_trade_count,
       R"([{"n":"a","trade_count":3.0},{"n":"b","trade_count":2},{"n":"c","trade_count":-1},{"n":"d","trade_count":7}])", "dbac"},
      {"failures first, then provider id by bytes", m::compare_by_status_then_provider,
       R"([{"n":"a","status":"pass","provider_id":"x"},{"n":"b","status":"FAIL","provider_id":"a"},{"n":"c","status":"fail","provider_id":"ab"},{"n":"d","status":"fail","provider_id":"a"},{"n":"e","status":"skip"}])",
       "dcea" "b"},
      {"expired tokens first, unknown health last", m::compare_by_health_then_provider,
       R"([{"n":"a","health":"healthy"},{"n":"b","health":"Healthy"},{"n":"c","health":"token_expired","provider_id":"z"},{"n":"d","health":"not_ready"},{"n":"e"},{"n":"f","health":"token_expired","provider_id":"y"}])",
       "fcdabe"},
  };
  for (const auto& c : cases) EXPECT_EQ(order_of(c.order, c.records), c.expected) << c.name;
}

TEST(SortOrders, NanComparesEqual) {
  // The text `nan` must reach the comparison as not-a-number: read as 0 it would rank below $5 and
  // the result would not be equivalent.
  json a = {{"n", "a"}, {"amount", "nan"}}, b = {{"n", "b"}, {"amount", "$5"}};
  EXPECT_EQ(m::compare_categories_by_amount(a, b), m::Ordering::equivalent);
}

TEST(SortOrders, OccurrencesAndSuggestions) {
  // The second member tells apart the two charges sharing 2024-01-01; 2 must stay ahead of 3.
  std::vector<std::pair<std::string, double>> charges{{"2024-03-01", 1}, {"2024-01-01", 2}, {"2024-01-01", 3}};
  std::stable_sort(charges.begin(), charges.end(), [](const auto& a, const auto& b) { return m::compare_occurrences_by_date(a, b) < 0; });
  EXPECT_EQ(charges[0].second, 2);
  EXPECT_EQ(charges[1].second, 3);
  std::vector<m::SkillSuggestion> s{{"pdf", "P"}, {"git", "G"}, {"Zoom", "Z"}};
  std::stable_sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return m::compare_suggestions_by_slug(a, b) < 0; });
  // Slugs compare by character code, where upper-case Z comes before lower-case g.
  EXPECT_EQ(s[0].slug, "Zoom");
  EXPECT_EQ(s[1].slug, "git");
}

TEST(SortOrders, MoneyText) {
  // Here a minus may stand before the dollar sign, unlike for the annual costs above, where `-$50`
  // counts as 0.
  EXPECT_EQ(m::parse_money_text("-$12.50"), -12.5);
  EXPECT_EQ(m::parse_money_text("$1,200.00"), 0.0);
  EXPECT_EQ(m::parse_money_text("  $$7 "), 7.0);
  EXPECT_EQ(m::parse_money_text(std::nullopt), 0.0);
  EXPECT_EQ(m::parse_money_text("-abc"), 0.0);
}

}  // namespace
