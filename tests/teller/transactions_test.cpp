/*
 * Checks functions that work on transaction JSON and on plain numbers: which amounts count as
 * spending, which fields are read as text, how a list is ordered by date and how money is written.
 * The inputs are literals and no state is shared between tests, so they need neither a bank nor a
 * vault. Missing or mistyped fields are part of the contract: they lead to a defined result such
 * as no spending, empty text or a place at the end.
 */
#include "models/money_text.hpp"
#include "teller/analytics/transactions.hpp"

#include <gtest/gtest.h>

namespace t = kelo::teller;
using nlohmann::json;

namespace {

TEST(SpendingAmount, SignRulesPerAccountType) {
  // On a credit account a positive amount is spending, on other types a negative one, and the
  // value reported has no sign: "-42.50" on a depository account gives 42.5. The text must be
  // readable as a whole, so blanks, a currency sign, thousands separators or a doubled sign make
  // it no spending. So do amounts too large for a double, such as "1e400".
  struct Case {
    json amount;
    const char* account_type;
    bool spending;
    double value;
  } cases[] = {
      {"-42.50", "depository", true, 42.5},
      {"42.50", "depository", false, 0},
      {"42.50", "credit", true, 42.5},
      {"-42.50", "credit", false, 0},
      {"42.50", "Credit", false, 0},  // only the exact type marks a card
      {"-42.50", " credit", true, 42.5},
      {"-1e2", "depository", true, 100},
      {"+5", "credit", true, 5},
      {"-.5", "depository", true, 0.5},
      {"0", "credit", false, 0},
      {"-0", "depository", false, 0},
      {"nan", "depository", false, 0},
      {"-nan", "credit", false, 0},
      {"$12.00", "credit", false, 0},
      {" 12.00", "credit", false, 0},
      {"12.00 ", "credit", false, 0},
      {"1,200.00", "credit", false, 0},
      {"--5", "depository", false, 0},
      {"+-5", "depository", false, 0},
      {"", "credit", false, 0},
      {12.0, "credit", false, 0},  // a JSON number is no amount text
      {nullptr, "credit", false, 0},
      // Non-finite amounts are unreadable on both kinds of account.
      {"-inf", "depository", false, 0},
      {"-inf", "credit", false, 0},
      {"inf", "credit", false, 0},
      {"Infinity", "credit", false, 0},
      {"Infinity", "depository", false, 0},
      {"-Infinity", "depository", false, 0},
      {"nan", "credit", false, 0},
      {"1e400", "credit", false, 0},
      {"-1e400", "depository", false, 0},
  };
  for (const auto& c : cases) {
    json tx = {{"amount", c.amount}, {"account_type", c.account_type}};
    auto s = t::spending_amount(tx);
    EXPECT_EQ(s.is_spending, c.spending) << tx.dump();
    if (c.spending) {
      // Exact comparison works because the expected values, such as 42.5 and 0.5, have exact
      // binary forms. The amount is left unchecked when nothing was spent.
      EXPECT_EQ(s.amount, c.value) << tx.dump();
    }
  }
}

TEST(SpendingAmount, MissingFieldsAndNonObjects) {
  EXPECT_TRUE(t::spending_amount(json{{"amount", "-3"}}).is_spending);  // no type: an ordinary account
  EXPECT_FALSE(t::spending_amount(json{{"account_type", "credit"}}).is_spending);
  EXPECT_FALSE(t::spending_amount(json::array({"-3"})).is_spending);
  EXPECT_FALSE(t::spending_amount(json("-3")).is_spending);
  // A non-text account type reads as empty, so the sign rule of ordinary accounts applies.
  EXPECT_TRUE(t::spending_amount(json{{"amount", "-3"}, {"account_type", 1}}).is_spending);
}

TEST(TransactionText, ReadsTextMembersOnly) {
  json tx = {{"id", "t1"}, {"amount", 5}, {"date", "2024-01-02"}, {"status", "pending"}, {"account_last_four", "9876"},
             {"extra", "x"}, {"institution", nullptr}};
  auto text = t::read_transaction_text(tx);
  // Members that are numbers or null read as empty text, and unknown members are ignored.
  EXPECT_EQ(text.id, "t1");
  EXPECT_EQ(text.amount, "");
  EXPECT_EQ(text.date, "2024-01-02");
  EXPECT_EQ(text.account_last_four, "9876");
  EXPECT_EQ(text.institution, "");
  EXPECT_TRUE(text.pending());
  // The status is compared with its exact case.
  EXPECT_FALSE(t::read_transaction_text(json{{"status", "Pending"}}).pending());
  EXPECT_EQ(t::read_transaction_text(json::array()).id, "");
}

TEST(SortTransactionsByDate, NewestFirstStableUndatedLast) {
  // A and B share a date and must keep their input order. The numeric 20240401 would be the newest
  // if it were read as a date, but only text counts, so it joins the undated entry at the end,
  // again in input order.
  std::vector<json> list = {{{"n", "mar1"}, {"date", "2024-03-01"}}, {{"n", "A"}, {"date", "2024-03-15"}},
                            {{"n", "none"}},                          {{"n", "B"}, {"date", "2024-03-15"}},
                            {{"n", "feb28"}, {"date", "2024-02-28"}}, {{"n", "numeric"}, {"date", 20240401}}};
  t::sort_transactions_by_date(list);
  std::string order;
  for (const auto& o : list) order += o["n"].get<std::string>() + " ";
  EXPECT_EQ(order, "A B mar1 feb28 none numeric ");

  std::vector<json> empty;
  t::sort_transactions_by_date(empty);
  EXPECT_TRUE(empty.empty());
  std::vector<json> one = {{{"n", "only"}}};
  t::sort_transactions_by_date(one);
  EXPECT_EQ(one[0]["n"], "only");
}

TEST(BankMoneyText, SignBehindDollarAndTiesToEven) {
  // 0.125 and 0.375 are exact ties and go to the even digit, giving 0.12 and 0.38. 2.675 and 0.005
  // are no ties in binary: the first is stored slightly below and the second slightly above, so
  // they become 2.67 and 0.01. Negative zero loses its sign.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {-12.5, "$-12.50"}, {0.0, "$0.00"},      {-0.0, "$0.00"},     {0.125, "$0.12"},  {0.375, "$0.38"},
      {2.675, "$2.67"},   {1234.5, "$1234.50"}, {1e6, "$1000000.00"}, {0.005, "$0.01"},
  };
  for (const auto& c : cases) EXPECT_EQ(kelo::models::bank_money_text(c.value), c.text) << c.value;
  EXPECT_EQ(kelo::models::percent_text(37.5), "37.5%");
  // 0.25 is an exact tie at one decimal place, so it goes to the even digit 2.
  EXPECT_EQ(kelo::models::percent_text(0.25), "0.2%");
  EXPECT_EQ(kelo::models::percent_text(100), "100.0%");
}

}  // namespace
