#include "models/bank.hpp"

#include <gtest/gtest.h>

namespace m = kelo::models;
using nlohmann::json;

namespace {

TEST(BankRecords, AccountsFromTheReplyAndFromTheVault) {
  auto reply = json::parse(R"([
    {"id":"acc_1","name":"Checking","last_four":"1234","type":"depository","subtype":"checking","institution":{"name":"First Bank","id":"fb"}},
    {"id":"acc_2","institution":"Plain Text Bank","last_four":1234},
    {"id":"acc_3"},
    7
  ])");
  EXPECT_EQ(m::map_teller_accounts(reply),
            (std::vector<m::TellerAccount>{{"acc_1", "Checking", "1234", "depository", "checking", "First Bank"},
                                           {"acc_2", "", "", "", "", ""},
                                           {"acc_3", "", "", "", "", ""},
                                           {}}));
  // Stored with an enrollment the institution is plain text, so an object reads as empty.
  EXPECT_EQ(m::map_enrollment_accounts(reply),
            (std::vector<m::TellerAccount>{{"acc_1", "Checking", "1234", "depository", "checking", ""},
                                           {"acc_2", "", "", "", "", "Plain Text Bank"},
                                           {"acc_3", "", "", "", "", ""},
                                           {}}));
  EXPECT_TRUE(m::map_teller_accounts(json::object()).empty());
  EXPECT_TRUE(m::map_enrollment_accounts(json()).empty());
}

TEST(BankRecords, TransactionsKeepTheAmountText) {
  auto reply = json::parse(R"([
    {"id":"t1","amount":"-12.50","date":"2024-03-01","description":"KROGER","details":{"category":"groceries"},"status":"posted","account_id":"other"},
    {"id":"t2","amount":-12.5,"details":"groceries"},
    {"id":"t3","amount":""}
  ])");
  auto txs = m::map_teller_transactions(reply, "acc_1");
  EXPECT_EQ(txs, (std::vector<m::TellerTransaction>{{"t1", "-12.50", "2024-03-01", "KROGER", "groceries", "posted", "acc_1"},
                                                   {"t2", "0", "", "", "", "", "acc_1"},
                                                   {"t3", "", "", "", "", "", "acc_1"}}));
  EXPECT_EQ(m::map_transactions_json(txs).dump(),
            R"([{"account_id":"acc_1","amount":"-12.50","category":"groceries","date":"2024-03-01","description":"KROGER","id":"t1","status":"posted"},)"
            R"({"account_id":"acc_1","amount":"0","category":"","date":"","description":"","id":"t2","status":""},)"
            R"({"account_id":"acc_1","amount":"","category":"","date":"","description":"","id":"t3","status":""}])");
  EXPECT_TRUE(m::map_teller_transactions(json("x"), "acc_1").empty());
}

TEST(BankRecords, EnrollmentSummariesLeaveTheTokenOut) {
  std::vector<m::TellerEnrollment> enrollments = {
      {"enr_1", {0xde, 0xad, 0xbe, 0xef}, "First Bank", {{"acc_1", "Checking", "1234", "depository", "checking", "First Bank"}}},
      {"enr_2", {1, 2, 3}, "Empty Bank", {}}};
  EXPECT_EQ(m::map_enrollments_json(enrollments).dump(),
            R"([{"account_count":1,"accounts":[{"id":"acc_1","institution":"First Bank","last_four":"1234","name":"Checking","subtype":"checking","type":"depository"}],"enrollment_id":"enr_1","institution_name":"First Bank"},)"
            R"({"account_count":0,"accounts":[],"enrollment_id":"enr_2","institution_name":"Empty Bank"}])");
  EXPECT_EQ(m::map_enrollment_accounts_json({}).dump(), "[]");
}

TEST(BankRecords, CategoryTotals) {
  std::vector<m::CategoryTotal> totals = {
      {"Groceries", 0.125, 1}, {"Shopping", 0.375, 2}, {"Housing", 1234.5, 3}, {"Travel", -12.5, 1}};
  EXPECT_EQ(m::category_totals_json(totals, 2000).dump(),
            R"([{"amount":"$0.12","category":"Groceries","percentage":"0.0%","transaction_count":1},)"
            R"({"amount":"$0.38","category":"Shopping","percentage":"0.0%","transaction_count":2},)"
            R"({"amount":"$1234.50","category":"Housing","percentage":"61.7%","transaction_count":3},)"
            R"({"amount":"$-12.50","category":"Travel","percentage":"-0.6%","transaction_count":1}])");
  for (double grand : {0.0, -5.0}) {
    for (const auto& entry : m::category_totals_json(totals, grand)) EXPECT_EQ(entry["percentage"], "0.0%") << grand;
  }
  EXPECT_EQ(m::category_totals_json({}, 10).dump(), "[]");
}

TEST(BankRecords, RemoveById) {
  struct Case {
    const char* name;
    void (*remove)(json&, std::string_view);
    const char* list;
    const char* id;
    const char* left;
  } cases[] = {
      {"goals: every match goes, order stays", m::remove_goal_by_id,
       R"([{"id":"g1","n":1},{"id":"g2"},{"id":"g1","n":2},{"id":1},"g1",{"goal":"g1"}])", "g1",
       R"([{"id":"g2"},{"id":1},"g1",{"goal":"g1"}])"},
      {"goals: no match leaves the list", m::remove_goal_by_id, R"([{"id":"g1"}])", "g", R"([{"id":"g1"}])"},
      {"enrollments by their id member", m::remove_enrollment_by_id,
       R"([{"enrollment_id":"e1"},{"id":"e1"},{"enrollment_id":"E1"},{"enrollment_id":"e1","accounts":[]}])", "e1",
       R"([{"id":"e1"},{"enrollment_id":"E1"}])"},
      {"not a list", m::remove_enrollment_by_id, R"({"enrollment_id":"e1"})", "e1", R"({"enrollment_id":"e1"})"},
  };
  for (const auto& c : cases) {
    json list = json::parse(c.list);
    c.remove(list, c.id);
    EXPECT_EQ(list, json::parse(c.left)) << c.name;
  }
}

}  // namespace
