/*
 * Gives a test its own temporary home, protection key and low iteration count, plus a decryption
 * routine written straight on OpenSSL to check vault files against. Vaults built from one
 * VaultFolder's options share that home, key object and count, so a second one can open what the
 * first wrote. independent_decrypt needs the iteration count the file was written with, or the key
 * comes out different.
 */
#pragma once
// A data folder and a user key of the test's own, and a fast key derivation.
#include "platform/data_protection.hpp"
#include "support/subprocess.hpp"
#include "vault/store.hpp"

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>

namespace kelo::test {

inline constexpr unsigned kTestIterations = 1000;

struct VaultFolder {
  // Must stay ahead of home and protection, whose initializers read its path.
  TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::shared_ptr<DataProtection> protection =
      std::make_shared<DataProtection>(dir.path() / "config" / "kelo" / "data-protection.key");

  VaultFolder() { std::filesystem::create_directories(home); }

  VaultOptions options() const {
    VaultOptions o;
    o.home = home;
    o.iterations = kTestIterations;
    o.protection = protection;
    return o;
  }
  Vault vault() const { return Vault(options()); }
  std::filesystem::path file(const char* name) const { return home / name; }
  std::string bytes(const char* name) const { return read_file(file(name)); }
  bool has(const char* name) const { return std::filesystem::exists(file(name)); }
};

// Opens a vault file from its documented layout with nothing of ours:
// salt(32) | nonce(12) | ciphertext | tag(16), PBKDF2-HMAC-SHA256 key.
inline bool independent_decrypt(const std::string& file, const std::string& passphrase, unsigned iterations,
                                std::string& plain) {
  // 32 + 12 + 16 = 60 is the smallest file, one with empty ciphertext. Anything shorter would make
  // n negative; a 61-byte file gives n = 1.
  if (file.size() < 60) return false;
  unsigned char key[32];
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), b, 32, static_cast<int>(iterations),
                    EVP_sha256(), 32, key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = static_cast<int>(file.size()) - 44 - 16;
  plain.assign(static_cast<std::size_t>(n), '\0');
  int len = 0, fin = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, b + 32);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, b + 44, n);
  // The tag has to be set before the final call, which compares it. Until that returns 1, plain
  // holds unauthenticated bytes, so callers may use it only when the result is true.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(b + 44 + n));
  bool good = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return good;
}

}  // namespace kelo::test
