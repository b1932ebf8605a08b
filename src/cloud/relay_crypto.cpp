/*
 * Turns a token bundle into base64 text sealed under a passphrase, and back. Both directions
 * derive the key again from the passphrase, the shared salt and the iteration count, so import
 * succeeds only with the values export used.
 */
#include "cloud/relay_crypto.hpp"

#include "core/base64.hpp"
#include "core/crypto.hpp"

#include <fmt/format.h>

namespace kelo::cloud {

namespace relay_crypto_detail {

// Wipes the derived key however the call ends.
struct KeyHolder {
  std::string key;
  ~KeyHolder() { crypto::wipe(key); }
};

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace relay_crypto_detail

Result<models::EncryptedTokenBundle> export_token_bundle(const models::TokenBundle& bundle,
                                                         const std::string& passphrase, double synced_at,
                                                         unsigned iterations) {
  relay_crypto_detail::KeyHolder k{crypto::derive_key(passphrase, kRelaySalt, iterations)};
  // The fixed salt gives one passphrase the same key every time, and GCM must not see a nonce
  // twice under one key, so each export draws a new one.
  std::string nonce = crypto::random_bytes(crypto::kNonceLen);
  auto sealed = crypto::seal(k.key, nonce, bundle.to_text());
  if (!sealed) return Error{"Encryption failed: " + sealed.error()};
  models::EncryptedTokenBundle out;
  out.ciphertext = base64::encode(*sealed);
  out.nonce = base64::encode(nonce);
  // A time before 1970 is stored as 0: -5 becomes 0.
  out.synced_at = synced_at < 0 ? 0 : synced_at;
  out.version = 1;
  return out;
}

Result<models::TokenBundle> import_token_bundle(const models::EncryptedTokenBundle& bundle,
                                                const std::string& passphrase, unsigned iterations) {
  relay_crypto_detail::KeyHolder k{crypto::derive_key(passphrase, kRelaySalt, iterations)};
  auto ciphertext = base64::decode(bundle.ciphertext);
  if (!ciphertext) return Error{"Invalid ciphertext base64: invalid standard Base64 text"};
  auto nonce = base64::decode(bundle.nonce);
  if (!nonce) return Error{"Invalid nonce base64: invalid standard Base64 text"};
  // Checked before opening, so a nonce of the wrong size gets its own message instead of the
  // passphrase one.
  if (nonce->size() != crypto::kNonceLen) {
    return Error{fmt::format("Invalid nonce length: expected 12, got {}", nonce->size())};
  }
  auto plain = crypto::open(k.key, relay_crypto_detail::as_text(*nonce), relay_crypto_detail::as_text(*ciphertext));
  // GCM's tag check fails alike for a wrong key and for altered bytes, so the message names both.
  if (!plain) return Error{"Decryption failed — wrong passphrase or corrupted data"};
  return models::TokenBundle::from_text(*plain);
}

}  // namespace kelo::cloud
