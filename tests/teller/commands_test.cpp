/*
 * Calls the Teller commands by name through a CommandRig and checks the answer together with what
 * is left in the vault and the tool registry. The credential tests follow a client bundle from zip
 * to stored section: the id is trimmed, the certificate kept as Base64, the key protected first
 * and the tools registered; clearing undoes this. The account tests need stored logins whose
 * tokens the fake bank also knows, because balances and transactions are fetched live. The
 * enrollment tests work on the stored list alone.
 */
#include "command_rig.hpp"
#include "teller/tools.hpp"

#include <cmath>

namespace kelo::test {
namespace {

TEST(TellerCredentialCommands, SaveStoresTheSectionOnceAndPreviewsTheId) {
  CommandRig rig;
  EXPECT_EQ(rig.call("teller_has_credentials"), answered({{"configured", false}, {"app_id_preview", nullptr}}));
  // A blank id fails before the bundle is looked at, even a missing one.
  EXPECT_EQ(rig.call("teller_save_credentials", {{"zip_path", "/no/such.zip"}, {"app_id", " \t "}}),
            refused("Application ID is required"));
  // With a usable id the command gets as far as opening the zip, so the same missing path now
  // gives the system's own error text.
  EXPECT_EQ(rig.call("teller_save_credentials", {{"zip_path", "/no/such.zip"}, {"app_id", "abc"}}),
            refused("Cannot open zip file: No such file or directory"));
  // The bundle opens and holds a certificate but no key. The check after it shows that nothing was
  // written for the half that was found.
  EXPECT_EQ(rig.call("teller_save_credentials",
                     {{"zip_path", rig.bundle({{"cert.pem", "x"}})}, {"app_id", "abc"}}),
            refused("key.pem not found in zip. Expected key.pem or private_key.pem."));
  EXPECT_FALSE(rig.get("teller").has_value());

  // The login is stored before the credentials, so the later saves have something they could
  // overwrite by mistake.
  rig.store_logins({BankRig::login("e1", "tok", "Bank")});
  // The spaces around the id are trimmed before storing: " app_12345 " is read back as
  // "app_12345".
  EXPECT_EQ(rig.call("teller_save_credentials", {{"zip_path", rig.client_bundle()}, {"app_id", " app_12345 "}}),
            answered({{"status", "ok"}}));
  EXPECT_EQ(*rig.get("teller.app_id"), "app_12345");
  EXPECT_EQ(rig.skills->registry.size(), 10u);
  // Loading through the production reader proves the round trip: the key is unprotected again and
  // both texts match the bundle's exactly.
  auto creds = rig.run(teller::load_teller_credentials(*rig.vault));
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->cert_pem, test_pki().client.cert_pem);
  EXPECT_EQ(creds->key_pem, test_pki().client.key_pem);
  // The key is stored protected, never as its text.
  EXPECT_EQ(base64::decode(rig.get("teller.key_pem")->get<std::string>())->size() > 0, true);
  // Searching the whole section, not just the key's field, also catches a readable copy stored
  // under some other name.
  EXPECT_EQ(rig.get("teller")->dump().find("PRIVATE KEY"), std::string::npos);
  // Saving again keeps the linked logins.
  EXPECT_EQ(rig.call("teller_save_credentials", {{"zip_path", rig.client_bundle()}, {"app_id", "abcd"}}),
            answered({{"status", "ok"}}));
  EXPECT_EQ(rig.get("teller.enrollments")->size(), 1u);

  // The length is counted in bytes. "abcd" has four and is hidden entirely, "abcde" has five and
  // shows its first four. In the last id the two-byte letter fills bytes four and five, so a cut
  // after four would split it; the preview backs up to "abc". An empty id still counts as
  // configured.
  const std::vector<std::pair<json, json>> previews = {
      {"abcd", "****"}, {"abcde", "abcd****"}, {"", "****"}, {"abc\xC3\xA9", "abc****"}};
  for (const auto& [id, preview] : previews) {
    rig.set("teller.app_id", id);
    EXPECT_EQ(rig.call("teller_has_credentials"), answered({{"configured", true}, {"app_id_preview", preview}}));
  }
  // An id that is not a string counts as not configured, unlike the empty string above.
  rig.set("teller.app_id", 7);
  EXPECT_EQ(rig.call("teller_has_credentials"), answered({{"configured", false}, {"app_id_preview", nullptr}}));
}

// A write that fails leaves the stored section as it was: never a new
// certificate beside an old key.
TEST(TellerCredentialCommands, AFailedWriteLeavesTheStoredSectionWhole) {
  // First a complete section from one identity is stored, then a save with another identity is
  // made to fail. Using two different pairs lets the end of the test tell old values from new
  // ones.
  CommandRig rig;
  const auto& pki = test_pki();
  ASSERT_EQ(rig.call("teller_save_credentials",
                     {{"zip_path", rig.bundle({{"cert.pem", pki.stranger.cert_pem}, {"key.pem", pki.stranger.key_pem}})},
                      {"app_id", "old_app"}}),
            answered({{"status", "ok"}}));
  // The vault file can no longer be replaced.
  auto file = rig.vault->vault().vault_path();
  auto kept = file.string() + ".kept";
  std::filesystem::rename(file, kept);
  // A directory with a child now stands at the vault's path, so a file can be neither written nor
  // renamed onto it.
  std::filesystem::create_directories(file / "blocker");
  auto failed = rig.call("teller_save_credentials", {{"zip_path", rig.client_bundle()}, {"app_id", "new_app"}});
  EXPECT_FALSE(failed.ok) << failed;
  // The directory has to go before the original file can be moved back to its path.
  std::filesystem::remove_all(file);
  std::filesystem::rename(kept, file);
  // A second Vault reads the file from disk, so the checks see what was persisted and not what the
  // first one still holds in memory.
  Vault reopened = rig.folder.vault();
  ASSERT_TRUE(reopened.unlock("test-passphrase"));
  auto section = reopened.get("teller");
  // Two layers are checked: the read itself may fail, and a successful read may find no section.
  ASSERT_TRUE(section && section->has_value());
  EXPECT_EQ((**section)["app_id"], "old_app");
  EXPECT_EQ(base64::decode((**section)["cert_pem"].get<std::string>()).value(),
            std::vector<std::uint8_t>(pki.stranger.cert_pem.begin(), pki.stranger.cert_pem.end()));
  // The stored form is undone from the outside in: Base64 first, then the user's protection. The
  // lambda runs at once and turns the decoded bytes into the string that dpapi_unprotect is given.
  auto key = dpapi_unprotect([&] {
    auto b = *base64::decode((**section)["key_pem"].get<std::string>());
    return std::string(b.begin(), b.end());
  }());
  EXPECT_EQ(*key, pki.stranger.key_pem);
}

TEST(TellerCredentialCommands, ClearingRemovesTheSectionAndFourTools) {
  CommandRig rig;
  // This value lies outside the teller section and must survive the clearing.
  rig.set("financial.goals", json::array({{{"id", "g"}}}));
  ASSERT_TRUE(rig.call("teller_save_credentials", {{"zip_path", rig.client_bundle()}, {"app_id", "app"}}).ok);
  EXPECT_EQ(rig.call("teller_clear_credentials"), answered({{"status", "cleared"}}));
  EXPECT_FALSE(rig.get("teller").has_value());
  EXPECT_TRUE(rig.get("financial.goals").has_value());
  auto names = rig.skills->registry.tool_names();
  // Ten tools were registered and the four that are looked up below are gone, which leaves six.
  EXPECT_EQ(names.size(), 6u);
  for (auto gone : {"teller.list_accounts", "teller.get_balance", "teller.get_transactions", "teller.get_account_details"}) {
    EXPECT_FALSE(rig.skills->registry.has_tool(gone)) << gone;
  }
  // Clearing when nothing is stored gives the same answer, so a repeated call is no error.
  EXPECT_EQ(rig.call("teller_clear_credentials"), answered({{"status", "cleared"}}));
  ASSERT_TRUE(rig.call("teller_save_credentials", {{"zip_path", rig.client_bundle()}, {"app_id", "app"}}).ok);
  EXPECT_EQ(rig.skills->registry.size(), 10u);
  // Locking comes last because both commands need an open vault, even for the plain question
  // whether credentials exist.
  rig.vault->vault().lock();
  EXPECT_EQ(rig.call("teller_clear_credentials"), refused("Vault is locked"));
  EXPECT_EQ(rig.call("teller_has_credentials"), refused("Vault is locked"));
}

TEST(TellerAccountCommands, LiveDataAndTheBridgesCountRules) {
  CommandRig rig;
  rig.store_client_identity();
  std::vector<json> txs;
  // 300 transactions exceed the cap of 250, so a capped reply can be told from one that simply ran
  // out of data.
  for (int i = 0; i < 300; ++i) txs.push_back(TellerServer::transaction("t" + std::to_string(i), "2024-01-01", "-1"));
  rig.bank.add_login("tok_b", {account("b1", "2222", "Second", txs)});
  // The bank knows only "tok_b". The first login's token is refused, yet the call succeeds with
  // the second login's account instead of failing as a whole.
  rig.store_logins({BankRig::login("e1", "revoked", "First"),
                    BankRig::login("e2", "tok_b", "Second", json::array({{{"id", "b1"}}}))});
  auto accounts = rig.call("teller_get_accounts");
  ASSERT_TRUE(accounts.ok) << accounts;
  ASSERT_EQ(accounts.value["accounts"].size(), 1u);
  EXPECT_EQ(accounts.value["accounts"][0]["enrollment_id"], "e2");
  EXPECT_EQ(accounts.value["accounts"][0].size(), 7u);

  // A discarded json value stands for leaving the argument out, which differs from passing null.
  // On failure the error text is returned, so a comparison with a number fails and prints the
  // reason.
  auto count_of = [&](json count) {
    json args = {{"account_id", "b1"}};
    if (!count.is_discarded()) args["count"] = count;
    auto a = rig.call("teller_get_transactions", args);
    return a.ok ? json(a.value["transactions"].size()) : a.value;
  };
  EXPECT_EQ(count_of(json(json::value_t::discarded)), 50);
  EXPECT_EQ(count_of(nullptr), 50);
  EXPECT_EQ(count_of(0), 0);
  EXPECT_EQ(count_of(251), 250);
  // 4294967295 is the largest unsigned 32-bit value and is cut down to 250. One more, in the list
  // below, no longer fits and is refused.
  EXPECT_EQ(count_of(4294967295ull), 250);
  for (json bad : {json(-1), json(2.5), json("50"), json(4294967296ull)}) {
    auto a = rig.call("teller_get_transactions", {{"account_id", "b1"}, {"count", bad}});
    EXPECT_FALSE(a.ok) << bad;
    // The error must name the argument; its exact wording is left open.
    EXPECT_NE(a.value.get<std::string>().find("count"), std::string::npos) << a;
  }
  EXPECT_FALSE(rig.call("teller_get_balance", {{"account_id", 5}}).ok);
  EXPECT_EQ(rig.call("teller_get_balance", {{"account_id", "b1"}}),
            answered({{"balance", {{"account_id", "b1"}, {"available", "100.00"}, {"currency", "USD"}, {"ledger", "110.00"}}}}));
  // An id no login lists goes with the first login's token.
  EXPECT_EQ(rig.call("teller_get_balance", {{"account_id", "zzz"}}).value.get<std::string>().rfind("Teller API error (401 Unauthorized): ", 0), 0u);
  // With no logins there is no token to fall back on, so a balance is refused, while listing
  // accounts succeeds with an empty list.
  rig.store_logins({});
  EXPECT_EQ(rig.call("teller_get_balance", {{"account_id", "q"}}), refused("No enrollment found for account_id: q"));
  EXPECT_EQ(rig.call("teller_get_accounts"), answered({{"accounts", json::array()}}));
}

TEST(TellerEnrollmentCommands, ListingAndRemovingLogins) {
  CommandRig rig;
  EXPECT_EQ(rig.call("teller_list_enrollments"), answered({{"enrollments", json::array()}}));
  EXPECT_EQ(rig.call("teller_remove_enrollment", {{"enrollment_id", "x"}}), answered({{"status", "removed"}}));
  // A stored value that is not a list is treated as holding no logins: the removal reports success
  // and leaves the text untouched.
  rig.set("teller.enrollments", "text");
  EXPECT_EQ(rig.call("teller_remove_enrollment", {{"enrollment_id", "x"}}), answered({{"status", "removed"}}));
  EXPECT_EQ(*rig.get("teller.enrollments"), "text");
  // "e1" is stored twice on purpose, with another login between the two.
  rig.store_logins({BankRig::login("e1", "t1", "First", json::array({{{"id", "a"}, {"name", "Chk"}}})),
                    BankRig::login("e2", "t2", "Second"), BankRig::login("e1", "t3", "Again")});
  auto listed = rig.call("teller_list_enrollments");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value["enrollments"].size(), 3u);
  EXPECT_EQ(listed.value["enrollments"][0]["account_count"], 1);
  EXPECT_EQ(listed.value.dump().find("access_token"), std::string::npos);
  // Ids are compared with case. Once a real list exists, an id missing from it is an error, unlike
  // the removals above.
  EXPECT_EQ(rig.call("teller_remove_enrollment", {{"enrollment_id", "E1"}}), refused("Enrollment 'E1' not found"));
  // One call removes both entries with this id, so three logins become one.
  EXPECT_EQ(rig.call("teller_remove_enrollment", {{"enrollment_id", "e1"}}), answered({{"status", "removed"}}));
  ASSERT_EQ(rig.get("teller.enrollments")->size(), 1u);
  EXPECT_EQ((*rig.get("teller.enrollments"))[0]["enrollment_id"], "e2");
}

}  // namespace
}  // namespace kelo::test
