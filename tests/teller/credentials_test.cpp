/*
 * Checks how stored credentials become usable ones: loading the section, choosing a login's token
 * and building the client identity. The tests write raw values into the vault, well formed or
 * broken, and compare the resulting error text. Certificate and key are strict, and the first bad
 * step ends the load. Logins are lenient: a damaged entry becomes an empty one, and a bad token
 * matters only once it is asked for.
 */
#include "bank_rig.hpp"
#include "core/http_client.hpp"

namespace kelo::test {
namespace {

using teller::TellerCredentials;

struct LoadCase {
  const char* name;
  std::function<void(BankRig&)> arrange;
  std::string error;  // empty: loads; a trailing "*" matches a prefix
};

// A pattern such as "Invalid cert PEM: *" loses its star and must match the start of the text, so
// the decoder's own wording after it may vary. Other texts must be equal. The emptiness test comes
// first because back() needs at least one character.
bool matches(const std::string& got, const std::string& want) {
  if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
  return got == want;
}

// The first failing step decides the text, in the order of the stored form.
TEST(TellerCredentials, LoadFailsWithTheFirstBrokenStepInOrder) {
  const auto& pki = test_pki();
  TempDir stranger_home;
  // Another key file plays the part of another user: data protected with it is well formed but
  // cannot be opened with the rig's own key.
  DataProtection stranger_user(stranger_home.path() / "other-user.key");
  auto foreign = base64::encode(*stranger_user.protect(pki.client.key_pem));
  const std::vector<LoadCase> cases = {
      {"nothing stored", [](BankRig&) {}, "Teller certificate not configured"},
      {"certificate only", [&](BankRig& r) { r.set("teller.cert_pem", base64::encode(pki.client.cert_pem)); },
       "Teller key not configured"},
      {"key only", [&](BankRig& r) { r.set("teller.key_pem", BankRig::protected_b64(pki.client.key_pem)); },
       "Teller certificate not configured"},
      {"certificate a number", [](BankRig& r) { r.set("teller.cert_pem", 42); }, "Teller certificate not configured"},
      {"certificate an object", [](BankRig& r) { r.set("teller.cert_pem", json::object()); },
       "Teller certificate not configured"},
      {"certificate without padding", [](BankRig& r) { r.set("teller.cert_pem", "YWI"); }, teller::base64_error()},
      {"certificate with URL-safe characters", [](BankRig& r) { r.set("teller.cert_pem", "ab-_"); },
       teller::base64_error()},
      {"certificate not UTF-8", [](BankRig& r) { r.set("teller.cert_pem", base64::encode(std::string("\xff\xfe", 2))); },
       "Invalid cert PEM: *"},
      {"key not Base64",
       [&](BankRig& r) {
         // The certificate is valid here and in the later key cases, because it is checked first
         // and would otherwise hide the key's error.
         r.set("teller.cert_pem", base64::encode(pki.client.cert_pem));
         r.set("teller.key_pem", "not base64!");
       },
       teller::base64_error()},
      {"key protected for another user",
       [&](BankRig& r) {
         r.set("teller.cert_pem", base64::encode(pki.client.cert_pem));
         r.set("teller.key_pem", foreign);
       },
       "The data was protected for another user or key"},
      {"key not UTF-8",
       [&](BankRig& r) {
         r.set("teller.cert_pem", base64::encode(pki.client.cert_pem));
         // The byte c3 opens a two-byte UTF-8 sequence, but 28 cannot continue it. The value is
         // properly protected, so Base64 and unprotecting succeed and only the text check fails.
         r.set("teller.key_pem", BankRig::protected_b64(std::string("\xc3\x28", 2)));
       },
       "Invalid key PEM: *"},
      {"vault locked",
       [](BankRig& r) {
         // The identity is stored before locking, since writing needs an open vault. The lock is
         // then the only reason left to fail.
         r.store_client_identity();
         r.vault->vault().lock();
       },
       "Vault is locked"},
      {"enrollments an object",
       [](BankRig& r) {
         r.store_client_identity();
         // An object where a list belongs is read as no logins at all, so this case loads.
         r.set("teller.enrollments", json::object());
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new rig, so no value from an earlier one can satisfy or disturb it.
    BankRig rig;
    c.arrange(rig);
    auto loaded = rig.run(teller::load_teller_credentials(*rig.vault));
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->cert_pem, pki.client.cert_pem);
      EXPECT_EQ(loaded->key_pem, pki.client.key_pem);
      EXPECT_TRUE(loaded->enrollments.empty());
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(matches(loaded.error(), c.error)) << loaded.error();
    }
  }
}

TEST(TellerCredentials, EnrollmentsAreReadLeniently) {
  BankRig rig;
  rig.store_client_identity();
  // One good entry, one that is no object, and one whose fields all have the wrong type or form.
  rig.store_logins({BankRig::login("e1", "tok1", "First", json::array({{{"id", "a1"}, {"institution", "First"}}})),
                    json("not an object"),
                    json{{"enrollment_id", 7}, {"access_token_encrypted", "%%%"}, {"accounts", "none"}}});
  auto loaded = rig.run(teller::load_teller_credentials(*rig.vault));
  ASSERT_TRUE(loaded) << loaded.error();
  // Damaged entries are kept as empty logins and not dropped, so positions still match the stored
  // list.
  ASSERT_EQ(loaded->enrollments.size(), 3u);
  EXPECT_EQ(loaded->enrollments[0].enrollment_id, "e1");
  EXPECT_EQ(loaded->enrollments[0].accounts.at(0).id, "a1");
  EXPECT_EQ(loaded->enrollments[1], models::TellerEnrollment{});
  // The number, the undecodable token and the text in place of a list each fall back to the
  // field's default, which makes the entry equal to a fresh one.
  EXPECT_EQ(loaded->enrollments[2], models::TellerEnrollment{});
  // A token that never decoded surfaces only when it is used.
  EXPECT_FALSE(teller::decrypt_enrollment_token(loaded->enrollments[2].access_token_encrypted));
}

TEST(TellerCredentials, TokenForAccountPicksTheFirstLoginHoldingTheAccountElseTheFirstLogin) {
  // Builds a login as it looks after loading, with the token as protected bytes. Only the
  // account's id is filled in, because the choice depends on nothing else.
  auto enrollment = [](const std::string& token, std::vector<std::string> ids) {
    models::TellerEnrollment e;
    auto blob = dpapi_protect(token);
    e.access_token_encrypted.assign(blob->begin(), blob->end());
    for (auto& id : ids) e.accounts.push_back(models::TellerAccount{id, "", "", "", "", ""});
    return e;
  };
  // "shared" is in both logins to test the order, and "ACC_1" differs from "acc_1" only in case to
  // test exact comparison.
  std::vector<models::TellerEnrollment> logins = {enrollment("tok_a", {"acc_1", "shared"}),
                                                  enrollment("tok_b", {"acc_2", "shared", "ACC_1"})};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"acc_1", "tok_a"}, {"acc_2", "tok_b"}, {"shared", "tok_a"}, {"ACC_1", "tok_b"},
      {"Acc_2", "tok_a"},  // case matters: no match, the first login
      {"unknown", "tok_a"}};
  for (const auto& [id, token] : cases) {
    auto got = teller::token_for_account(logins, id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(*got, token) << id;
  }
  // With no logins there is no first one to fall back to, so the error names the account that was
  // asked for.
  EXPECT_EQ(teller::token_for_account({}, "acc_9").error(), "No enrollment found for account_id: acc_9");

  // The chosen login's token decides; no other is tried.
  TempDir stranger_home;
  DataProtection stranger_user(stranger_home.path() / "other.key");
  auto foreign = *stranger_user.protect("tok_x");
  // The first login's token is swapped for one this user cannot open. "acc_1" then fails, although
  // the second login still has a working token.
  logins[0].access_token_encrypted.assign(foreign.begin(), foreign.end());
  EXPECT_EQ(teller::token_for_account(logins, "acc_1").error(), "The data was protected for another user or key");
  // The second login is chosen directly, so the unreadable token of the first is never touched.
  EXPECT_TRUE(teller::token_for_account(logins, "acc_2"));
  // The byte ff occurs in no valid UTF-8 text. Unprotecting works, and it is
  // token_for_account_text that reports the bytes as unusable.
  auto not_text = dpapi_protect(std::string("\xff", 1));
  logins[1].access_token_encrypted.assign(not_text->begin(), not_text->end());
  EXPECT_EQ(teller::token_for_account_text(logins, "acc_2").error().rfind("Invalid token bytes: ", 0), 0u);
}

TEST(TellerCredentials, TheClientIdentityIsCheckedBeforeAnyRequest) {
  BankRig rig;
  const auto& pki = test_pki();
  // Only builds the client and sends nothing, so a failure comes from the certificate and key
  // themselves.
  auto built = [&](const std::string& cert, const std::string& key) {
    return teller::build_teller_http_client(*rig.env, cert, key);
  };
  // Blank lines and spaces around either text are accepted, as a hand-edited file may have them.
  EXPECT_TRUE(built("\n\n  " + pki.client.cert_pem + "\n\n", "\r\n" + pki.client.key_pem + "  \n"));
  // In the first pair both halves are valid on their own and only fail together, so the check must
  // compare them and not just parse each.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> broken = {
      {"mismatched key", {pki.client.cert_pem, pki.stranger.key_pem}},
      {"no certificate", {"", pki.client.key_pem}},
      {"key in the certificate's place", {pki.client.key_pem, pki.client.key_pem}},
      {"no key", {pki.client.cert_pem, ""}},
      {"garbage", {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", pki.client.key_pem}},
  };
  for (const auto& [name, pair] : broken) {
    auto r = built(pair.first, pair.second);
    ASSERT_FALSE(r) << name;
    // Only the prefix is fixed, because the reason after it depends on which part was rejected.
    EXPECT_EQ(r.error().rfind("Failed to build mTLS identity: ", 0), 0u) << name << ": " << r.error();
    // The key's text never reaches an error.
    EXPECT_EQ(r.error().find("PRIVATE KEY"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace kelo::test
