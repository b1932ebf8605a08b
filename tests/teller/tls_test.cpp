/*
 * Runs account listings over real TLS handshakes and judges them from both ends: the result the
 * client returns and what the server has recorded. Each test builds its own rig, picks a client
 * identity and a server certificate, makes an HTTP client from them and puts a TellerClient on
 * top. In the first test both sides match; the other two spoil one side each, so a refusal can be
 * traced to the certificate that was swapped.
 */
#include "bank_rig.hpp"
#include "core/http_client.hpp"
#include "teller/client.hpp"

namespace kelo::test {
namespace {

std::vector<FakeBankAccount> one_account() { return {account("acc_1", "1111", "Mutual Bank")}; }

// The identity imported into the vault is the one the bank sees.
TEST(TellerTls, TheStoredIdentityPassesTheBanksHandshake) {
  BankRig rig;
  rig.bank.add_login("tok_1", one_account());
  rig.store_client_identity();
  rig.store_logins({BankRig::login("e1", "tok_1", "Mutual Bank")});
  auto creds = rig.run(teller::load_teller_credentials(*rig.vault));
  ASSERT_TRUE(creds) << creds.error();
  auto http = teller::build_teller_http_client(*rig.env, creds->cert_pem, creds->key_pem);
  ASSERT_TRUE(http) << http.error();
  teller::TellerClient client(*http, rig.env->settings.api_base);
  auto accounts = rig.run(client.list_accounts("tok_1"));
  ASSERT_TRUE(accounts) << accounts.error();
  ASSERT_EQ(accounts->size(), 1u);
  auto seen = rig.bank.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].subject, test_pki().client.subject);
  // The access token travels as the user name and the password stays empty.
  EXPECT_EQ(seen[0].user, "tok_1");
  EXPECT_EQ(seen[0].password, "");
}

// Without the client's certificate, or with one of another CA, the handshake
// fails and the bank records nothing.
TEST(TellerTls, NoOrAForeignClientCertificateIsRefusedInTheHandshake) {
  BankRig rig;
  rig.bank.add_login("tok_1", one_account());
  const auto& pki = test_pki();
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  };
  for (const auto& c : {Case{"none", "", ""}, Case{"stranger", pki.stranger.cert_pem, pki.stranger.key_pem}}) {
    SCOPED_TRACE(c.name);
    http::ClientOptions o;
    o.client_cert_pem = c.cert;
    o.client_key_pem = c.key;
    // The client is told to trust the bank's CA, so the server's certificate cannot be what makes
    // these two cases fail.
    o.extra_ca_pem = TellerServer::ca_pem();
    o.connect_timeout = std::chrono::seconds(30);
    auto http = std::make_shared<http::HttpClient>(rig.rt.blocking_pool(), o);
    teller::TellerClient client(http, rig.env->settings.api_base);
    // The counter runs on across both cases, so each one compares with its own starting value.
    auto before = rig.bank.failed_handshakes();
    auto accounts = rig.run(client.list_accounts("tok_1"));
    EXPECT_FALSE(accounts);
    // The server can notice the broken handshake later than the client does, hence the polling.
    EXPECT_TRUE(eventually([&] { return rig.bank.failed_handshakes() > before; }));
  }
  EXPECT_TRUE(rig.bank.requests().empty());
}

// Verification stays on: a bank whose certificate another CA issued is refused.
TEST(TellerTls, ABankCertificateOfAnotherCaIsRefused) {
  BankRig rig;
  const auto& pki = test_pki();
  HttpServer impostor(TlsOptions{pki.other_server.cert_pem, pki.other_server.key_pem, ""});
  impostor.set_handler([](const RecordedRequest&) { return Reply::json(200, json::array()); });
  rig.env->settings.api_base = impostor.base_url();
  auto http = teller::build_teller_http_client(*rig.env, pki.client.cert_pem, pki.client.key_pem);
  ASSERT_TRUE(http);
  teller::TellerClient client(*http, rig.env->settings.api_base);
  auto accounts = rig.run(client.list_accounts("tok_1"));
  ASSERT_FALSE(accounts);
  EXPECT_EQ(impostor.request_count(), 0u);
  // The token is a credential, so the error text must not repeat it.
  EXPECT_EQ(accounts.error().find("tok_1"), std::string::npos);
}

}  // namespace
}  // namespace kelo::test
