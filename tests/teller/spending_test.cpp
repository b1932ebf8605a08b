/*
 * Checks the totals, category rows and date range that spending_by_category draws from a list of
 * transactions. Most tests share one household list and change only the date bounds, so the same
 * entries move in and out of the figures. The others pass empty, malformed or non-finite input and
 * expect a complete result with readable zeros.
 */
#include "teller/analytics/spending.hpp"

#include "bank_fixtures.hpp"

#include <gtest/gtest.h>

namespace t = kelo::teller;
using kelo::teller::testing::Tx;
using nlohmann::json;

namespace {

// One month of a household: the March window counts a..h only.
std::vector<json> household() {
  // The entries sit on both sides of the rules. On the card, c is spending although positive, and
  // d is a payment that is neither income nor spending. The two transfers g and h leave the totals
  // alone. Three-decimal amounts show where rounding happens.
  return kelo::teller::testing::to_json({
      Tx{.id = "a", .amount = "60.00", .date = "2024-03-01", .description = "ACME PAYROLL"},
      Tx{.id = "b", .amount = "40.00", .date = "2024-03-20", .description = "AMAZON REFUND"},  // refund: income
      Tx{.id = "c", .amount = "45.00", .date = "2024-03-10", .description = "AMAZON.COM*2K3", .account_id = "card",
         .account_type = "credit"},
      Tx{.id = "d", .amount = "-45.00", .date = "2024-03-25", .description = "PAYMENT THANK YOU", .account_id = "card",
         .account_type = "credit"},
      Tx{.id = "e", .amount = "-39.375", .date = "2024-03-12", .description = "TARGET 0042"},
      Tx{.id = "f", .amount = "-28.125", .date = "2024-03-05", .description = "KROGER #12"},
      Tx{.id = "g", .amount = "-300.00", .date = "2024-03-15", .description = "TRANSFER TO SAVINGS"},
      Tx{.id = "h", .amount = "300.00", .date = "2024-03-15", .description = "TRANSFER FROM CHECKING",
         .account_id = "savings"},
      Tx{.id = "i", .amount = "-500.00", .date = "2024-03-31", .description = "KROGER #12", .status = "pending"},
      Tx{.id = "j", .amount = "-2.995", .date = "2024-03-31T10:00", .description = "TARGET 0042"},
      Tx{.id = "k", .amount = "-10.001", .date = "2024-02-29", .description = "NETFLIX.COM"},
      Tx{.id = "l", .amount = "-10.004", .date = "2024-04-01", .description = "SALON 7"},
      Tx{.id = "m", .amount = "-5.00", .date = "", .description = "MYSTERY"},
  });
}

// Dates are compared as text, so the time in j puts it after the bound "2024-03-31"; i is pending
// and m has no date. Shopping is 45 + 39.375 = 84.375 and Groceries 28.125, together 112.50, hence
// 75 % and 25 %. The range ends on 25 March because the card payment d counts towards the dates
// found.
TEST(SpendingByCategory, MarchWindowGolden) {
  auto result = t::spending_by_category(household(), "2024-03-01", "2024-03-31");
  EXPECT_EQ(result.dump(),
            R"({"completeness_note":"Data limited to the most recent 250 transactions per account. High-volume accounts may be missing older transactions within the requested date range. Treat totals as approximate if the date range spans more than 1-2 months.",)"
            R"("date_range":{"from":"2024-03-01","to":"2024-03-25"},"net":"$-12.50",)"
            R"("spending_by_category":[{"amount":"$84.38","category":"Shopping","percentage":"75.0%","transaction_count":2},)"
            R"({"amount":"$28.12","category":"Groceries","percentage":"25.0%","transaction_count":1}],)"
            R"("total_income":"$100.00","total_spending":"$112.50"})");
}

// Shopping gains j: 84.375 + 2.995 = 87.37. The undated m now counts as Other, but its empty date
// does not become the start of the range.
TEST(SpendingByCategory, WithoutBoundsEqualCentsKeepTableOrder) {
  auto result = t::spending_by_category(household());
  EXPECT_TRUE(result["completeness_note"].is_null());
  EXPECT_EQ(result["date_range"], (json{{"from", "2024-02-29"}, {"to", "2024-04-01"}}));
  EXPECT_EQ(result["total_spending"], "$140.50");
  EXPECT_EQ(result["total_income"], "$100.00");
  EXPECT_EQ(result["net"], "$-40.50");
  std::string rows;
  for (const auto& e : result["spending_by_category"]) {
    rows += e["category"].get<std::string>() + " " + e["amount"].get<std::string>() + " " +
            e["percentage"].get<std::string>() + " " + std::to_string(e["transaction_count"].get<int>()) + "; ";
  }
  // 10.001 and 10.004 both read $10.00 and compare equal: display order decides.
  EXPECT_EQ(rows,
            "Shopping $87.37 62.2% 3; Groceries $28.12 20.0% 1; Entertainment $10.00 7.1% 1; "
            "Personal Care $10.00 7.1% 1; Other $5.00 3.6% 1; ");
}

// A bound that is present but empty is still a bound, so the note appears. As text, any date is
// greater than "", and only the undated m of 5.00 is left.
TEST(SpendingByCategory, EmptyBoundSkipsEveryDatedTransaction) {
  auto result = t::spending_by_category(household(), std::nullopt, "");
  EXPECT_EQ(result["completeness_note"], t::kCompletenessNote);
  EXPECT_EQ(result["date_range"], (json{{"from", ""}, {"to", ""}}));
  EXPECT_EQ(result["spending_by_category"],
            json::parse(R"([{"amount":"$5.00","category":"Other","percentage":"100.0%","transaction_count":1}])"));
  EXPECT_EQ(result["net"], "$-5.00");
  // A non-empty start skips the undated one too.
  EXPECT_EQ(t::spending_by_category(household(), "2024-04-01")["total_spending"], "$10.00");
}

TEST(SpendingByCategory, EmptyAndUnusableInput) {
  const char* empty =
      R"({"completeness_note":null,"date_range":{"from":"","to":""},"net":"$0.00","spending_by_category":[],"total_income":"$0.00","total_spending":"$0.00"})";
  EXPECT_EQ(t::spending_by_category({}).dump(), empty);
  // Not objects, and amounts that do not read: nothing is spent or earned.
  std::vector<json> junk = {json(5), json::array(), json("x"), json{{"amount", "-inf"}}, json{{"amount", "inf"}},
                            json{{"amount", "nan"}}};
  // Unusable elements are passed over one by one without an exception, and the result equals that
  // of an empty list.
  EXPECT_EQ(t::spending_by_category(junk).dump(), empty);
  // An unreadable amount still counts towards the dates found.
  std::vector<json> dated = {json{{"amount", "-Infinity"}, {"date", "2024-05-01"}}};
  EXPECT_EQ(t::spending_by_category(dated)["date_range"], (json{{"from", "2024-05-01"}, {"to", "2024-05-01"}}));
  EXPECT_EQ(t::spending_by_category(dated)["total_spending"], "$0.00");
}

// Infinite amounts of either sign, on a bank or a card account, must stay out of the sums; one of
// them would make the percentage infinity divided by infinity. Only the 20.00 at KROGER counts, so
// it is 100 % of the spending. The range still starts on 2 January, the date of an unreadable
// amount.
TEST(SpendingByCategory, NonFiniteIncomeLeavesTheTotalsReadable) {
  std::vector<json> txs = kelo::teller::testing::to_json({
      Tx{.amount = "inf", .date = "2024-01-02", .description = "ACME PAYROLL"},
      Tx{.amount = "-inf", .date = "2024-01-03", .description = "KROGER"},
      Tx{.amount = "Infinity", .date = "2024-01-04", .description = "TARGET", .account_type = "credit"},
      Tx{.amount = "-20", .date = "2024-01-05", .description = "KROGER"},
  });
  auto result = t::spending_by_category(txs);
  EXPECT_EQ(result["total_income"], "$0.00");
  EXPECT_EQ(result["total_spending"], "$20.00");
  EXPECT_EQ(result["net"], "$-20.00");
  EXPECT_EQ(result["spending_by_category"][0]["percentage"], "100.0%");
  EXPECT_EQ(result["date_range"]["from"], "2024-01-02");
}

}  // namespace
