/*
 * Checks that a token bundle sealed with a passphrase opens to an equal bundle, and that each
 * stage of opening reports its own error. Export and import are run against each other, then a
 * good bundle is damaged one field at a time. Plaintext that export would not produce is sealed by
 * a helper here, so the parsing behind decryption can be tested as well.
 */
#include "cloud/relay_crypto.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using cloud::export_token_bundle;
using cloud::import_token_bundle;
using models::EncryptedTokenBundle;
using models::TokenBundle;
using models::TokenEntry;

// Sealing and opening must be given the same value, since it goes into the key derivation with the
// passphrase.
constexpr unsigned kFast = 1000;

// One entry has every field set and the other only its name, so both present and absent values
// make the round trip. The fractions .5 and .25 are exact in binary, which suits the equality
// check.
TokenBundle sample() {
  TokenBundle b;
  b.tokens.push_back(TokenEntry{"gmail", "at", "rt", 3600, 1700000000.5});
  b.tokens.push_back(TokenEntry{"plaid", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  b.exported_at = 1700000001.25;
  return b;
}

// Bad base64 gives an empty string, which then fails the caller's size check.
std::string decoded(const std::string& b64) {
  auto bytes = base64::decode(b64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Seals any plaintext the way export does, to reach the reader's own errors.
EncryptedTokenBundle seal_text(const std::string& plain, const std::string& pass) {
  auto key = crypto::derive_key(pass, cloud::kRelaySalt, kFast);
  auto nonce = crypto::random_bytes(12);
  return {base64::encode(*crypto::seal(key, nonce, plain)), base64::encode(nonce), 0, 1};
}

TEST(RelayCrypto, RoundTripsWithFreshNoncesAndTagSizedOverhead) {
  auto b = sample();
  auto a1 = export_token_bundle(b, "pass phrase", 5.5, kFast);
  auto a2 = export_token_bundle(b, "pass phrase", 5.5, kFast);
  ASSERT_TRUE(a1);
  ASSERT_TRUE(a2);
  EXPECT_NE(a1->nonce, a2->nonce);
  EXPECT_NE(a1->ciphertext, a2->ciphertext);
  // The 12 nonce bytes make 16 base64 characters, with no padding.
  EXPECT_EQ(a1->nonce.size(), 16u);
  EXPECT_EQ(a1->version, 1u);
  EXPECT_EQ(a1->synced_at, 5.5);
  // The sealed data is the bundle's text plus a 16 byte authentication tag.
  EXPECT_EQ(decoded(a1->ciphertext).size(), b.to_text().size() + 16);
  for (const auto* e : {&*a1, &*a2}) {
    auto back = import_token_bundle(*e, "pass phrase", kFast);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, b);
  }
  TokenBundle empty;
  auto e = export_token_bundle(empty, "", 0, kFast);
  ASSERT_TRUE(e);
  EXPECT_EQ(*import_token_bundle(*e, "", kFast), empty);
}

TEST(RelayCrypto, ImportErrorsInCheckOrder) {
  auto good = *export_token_bundle(sample(), "pw", 1, kFast);
  const std::string kDecrypt = "Decryption failed — wrong passphrase or corrupted data";
  // Each call damages a fresh copy of the good bundle, so cases cannot affect each other, and
  // returns the error text or ok.
  auto with = [&](auto change) {
    auto e = good;
    change(e);
    auto r = import_token_bundle(e, "pw", kFast);
    return r ? std::string("ok") : r.error();
  };
  // Every field broken at once: the ciphertext is looked at first.
  EXPECT_TRUE(with([](auto& e) {
                e.ciphertext.pop_back();
                e.nonce = "!";
              }).rfind("Invalid ciphertext base64: ", 0) == 0);
  // Four characters are a valid length, so it is the alphabet that is rejected.
  EXPECT_TRUE(with([](auto& e) { e.nonce = "!!!!"; }).rfind("Invalid nonce base64: ", 0) == 0);
  EXPECT_EQ(with([](auto& e) { e.nonce = base64::encode(std::string(16, 'n')); }),
            "Invalid nonce length: expected 12, got 16");
  // Picks a letter that differs from the current one. The text is still valid base64, but the
  // decoded bytes change and authentication fails.
  EXPECT_EQ(with([](auto& e) { e.ciphertext[0] = e.ciphertext[0] == 'A' ? 'B' : 'A'; }), kDecrypt);
  {
    auto r = import_token_bundle(good, "other", kFast);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kDecrypt);
  }
  // Import does not reject another version number.
  EXPECT_EQ(with([](auto& e) { e.version = 2; }), "ok");
  // Padding removed: a length that is not a whole number of quanta.
  EXPECT_TRUE(with([](auto& e) {
                while (!e.ciphertext.empty() && e.ciphertext.back() == '=') e.ciphertext.pop_back();
                // Reached when there was no padding to strip: the length is still a multiple of
                // four, so one character is dropped to break it.
                if (e.ciphertext.size() % 4 == 0) e.ciphertext.pop_back();
              }).rfind("Invalid ciphertext base64: ", 0) == 0);
}

// Both texts decrypt properly, so the outcome depends on parsing alone: service is required, while
// the other entry fields may be left out and read as empty.
TEST(RelayCrypto, PlaintextIsReadAsATokenBundle) {
  auto missing = import_token_bundle(seal_text(R"({"tokens":[{"access_token":"a"}],"exported_at":1.0})", "pw"), "pw",
                                     kFast);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field"), std::string::npos) << missing.error();
  auto only_service = import_token_bundle(seal_text(R"({"tokens":[{"service":"s"}],"exported_at":1.0})", "pw"), "pw",
                                          kFast);
  ASSERT_TRUE(only_service) << only_service.error();
  ASSERT_EQ(only_service->tokens.size(), 1u);
  EXPECT_EQ(only_service->tokens[0], (TokenEntry{"s", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace kelo::test
