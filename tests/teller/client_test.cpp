#include "bank_rig.hpp"
#include "support/log_capture.hpp"
#include "teller/client.hpp"

namespace kelo::test {
namespace {

struct ClientRig : BankRig {
  ClientRig() {
    store_client_identity();
    auto creds = run(teller::load_teller_credentials(*vault));
    auto http = teller::build_teller_http_client(*env, creds->cert_pem, creds->key_pem);
    client.emplace(*http, env->settings.api_base);
  }
  std::optional<teller::TellerClient> client;
};

TEST(TellerClient, AnAccountIdStaysOnePathSegmentAndCountZeroIsSent) {
  ClientRig rig;
  rig.bank.add_login("tok", {account("a/b?c", "1", "Bank")});
  auto txs = rig.run(rig.client->list_transactions("tok", "a/b?c", 0));
  ASSERT_TRUE(txs) << txs.error();
  auto balance = rig.run(rig.client->get_balances("tok", "a/b?c"));
  ASSERT_TRUE(balance) << balance.error();
  auto seen = rig.bank.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/accounts/a%2Fb%3Fc/transactions");
  EXPECT_EQ(seen[0].query, "count=0");
  EXPECT_EQ(seen[1].path, "/accounts/a%2Fb%3Fc/balances");
  EXPECT_EQ(seen[1].query, "");
}

TEST(TellerClient, RepliesOutsideSuccessAndUndecodableBodiesFailWithTheirTexts) {
  ClientRig rig;
  rig.bank.add_login("tok", {account("acc", "1", "Bank")});
  Reply empty;
  empty.status = 204;
  rig.bank.script("/accounts/acc/transactions", empty);
  auto txs = rig.run(rig.client->list_transactions("tok", "acc", 10));
  ASSERT_FALSE(txs);
  EXPECT_EQ(txs.error().rfind("error decoding response body", 0), 0u) << txs.error();

  rig.bank.script("/accounts/acc/balances", Reply::text(500, ""));
  EXPECT_EQ(rig.run(rig.client->get_balances("tok", "acc")).error(), "Teller API error (500 Internal Server Error): ");
  rig.bank.script("/accounts/acc/details", Reply::text(404, "not found"));
  EXPECT_EQ(rig.run(rig.client->get_account_details("tok", "acc")).error(), "Teller API error (404 Not Found): not found");
  rig.bank.script("/accounts", Reply::text(200, "<html>"));
  EXPECT_EQ(rig.run(rig.client->list_accounts("tok")).error().rfind("error decoding response body", 0), 0u);
}

TEST(TellerClient, BalancesAndTransactionsTakeTheirDefaults) {
  ClientRig rig;
  auto a = account("acc", "1", "Bank",
                   {json{{"id", "t1"}, {"amount", nullptr}, {"date", "2024-05-01"}}, TellerServer::transaction("t2", "2024-05-02", "-3.50")});
  a.balances = json{{"ledger", "5.00"}, {"currency", "EUR"}};
  rig.bank.add_login("tok", {a});
  auto b = rig.run(rig.client->get_balances("tok", "acc"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (models::TellerBalance{"acc", "0", "5.00", "USD"}));
  auto txs = rig.run(rig.client->list_transactions("tok", "acc", 250));
  ASSERT_TRUE(txs);
  ASSERT_EQ(txs->size(), 2u);
  EXPECT_EQ((*txs)[0].amount, "0");
  EXPECT_EQ((*txs)[0].category, "");
  EXPECT_EQ((*txs)[1].category, "dining");
  EXPECT_EQ((*txs)[1].account_id, "acc");
}

TEST(FetchAllTransactions, OneLoginsRefusalKeepsTheOthersDataWithOneWarning) {
  ClientRig rig;
  rig.bank.add_login("tok_b", {account("b1", "2222", "Second Bank",
                                       {TellerServer::transaction("x1", "2024-05-02", "-1.00"),
                                        TellerServer::transaction("x2", "2024-05-03", "-2.00")}),
                               account("b2", "3333", "Second Bank",
                                       {TellerServer::transaction("y1", "2024-05-02", "-3.00"),
                                        TellerServer::transaction("y2", "", "-4.00")})});
  rig.store_logins({BankRig::login("e1", "revoked", "First Bank"), BankRig::login("e2", "tok_b", "Second Bank")});
  LogCapture log("kelo_lib::teller");
  auto items = rig.run(teller::fetch_all_transactions(*rig.vault, *rig.env, std::nullopt, 250));
  ASSERT_TRUE(items) << items.error();
  std::vector<std::string> ids;
  for (const auto& i : *items) ids.push_back(i["id"]);
  // Newest first; equal dates in the order gathered; an empty date last.
  EXPECT_EQ(ids, (std::vector<std::string>{"x2", "x1", "y1", "y2"}));
  EXPECT_EQ((*items)[0]["account_last_four"], "2222");
  EXPECT_EQ((*items)[0]["institution"], "Second Bank");
  EXPECT_EQ((*items)[0].size(), 11u);
  int warnings = 0;
  for (const auto& l : log.lines()) {
    if (l.find("warning") == 0) {
      ++warnings;
      EXPECT_NE(l.find("list_accounts error for First Bank: Teller API error (401 Unauthorized)"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(warnings, 1);
  // The filter keeps exact matches only; no match is an empty list.
  auto only = rig.run(teller::fetch_all_transactions(*rig.vault, *rig.env, std::string("3333"), 1));
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0]["id"], "y1");
  auto none = rig.run(teller::fetch_all_transactions(*rig.vault, *rig.env, std::string("333"), 10));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(FetchAllTransactions, AnUndecryptableTokenFailsTheWholeCall) {
  ClientRig rig;
  rig.bank.add_login("tok_a", {account("a1", "1111", "First", {TellerServer::transaction("t", "2024-01-01", "1")})});
  TempDir stranger_home;
  DataProtection stranger_user(stranger_home.path() / "other.key");
  json foreign = BankRig::login("e2", "x", "Second");
  foreign["access_token_encrypted"] = base64::encode(*stranger_user.protect("tok_b"));
  rig.store_logins({BankRig::login("e1", "tok_a", "First"), foreign});
  auto items = rig.run(teller::fetch_all_transactions(*rig.vault, *rig.env, std::nullopt, 10));
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), "The data was protected for another user or key");
}

}  // namespace
}  // namespace kelo::test
