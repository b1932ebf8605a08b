/*
 * Wraps OpenSSL for random bytes, key derivation, authenticated encryption, hashing, comparison
 * and wiping. derive_key yields a key of the length seal and open require; seal appends the tag to
 * the ciphertext, and open splits it off and returns plaintext only once the tag has matched.
 * Those two report failure as a Result, while random_bytes and derive_key throw. The only state
 * shared between calls is the count of derivations.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <memory>
#include <stdexcept>

namespace kelo::crypto {

namespace crypto_detail {

// Lets CipherCtx free the context on each early return in seal and open.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// The string must already have its full size, since OpenSSL writes into its bytes without growing
// it.
unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace crypto_detail

using namespace crypto_detail;

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(u(out), static_cast<int>(n)) != 1) {
    // Without a random source no secret can be made safely.
    throw std::runtime_error("random source unavailable");
  }
  return out;
}

namespace {
// Relaxed ordering is enough for this counter, as no other data is published through it.
std::atomic<std::uint64_t> derivations{0};
}

std::uint64_t derivation_count() { return derivations.load(std::memory_order_relaxed); }

std::string derive_key(std::string_view passphrase, std::string_view salt, unsigned iterations) {
  // Counted before the work, so an attempt that throws is included.
  derivations.fetch_add(1, std::memory_order_relaxed);
  std::string key(kKeyLen, '\0');
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), u(salt), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(kKeyLen), u(key)) != 1) {
    throw std::runtime_error("key derivation failed");
  }
  return key;
}

// The caller must use a fresh nonce for each message under one key, because GCM's guarantees break
// when the pair repeats. The output holds neither nonce nor aad, and open needs both again.
Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                         std::string_view aad) {
  // EVP takes lengths as int, and the init call takes key and nonce as bare pointers, so sizes
  // have to be checked here.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX - 32) || key.size() != kKeyLen ||
      nonce.size() != kNonceLen) {
    return Error{"Encryption failed"};
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error{"Encryption failed"};
  std::string out(plaintext.size() + kTagLen, '\0');
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) != 1) return Error{"Encryption failed"};
  // A null output buffer marks the input as aad, which must go in before the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1) {
    return Error{"Encryption failed"};
  }
  if (EVP_EncryptUpdate(ctx.get(), u(out), &len, u(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return Error{"Encryption failed"};
  }
  if (EVP_EncryptFinal_ex(ctx.get(), u(out) + len, &fin) != 1) return Error{"Encryption failed"};
  // GCM adds no padding, so 5 bytes of plaintext give 5 of ciphertext, with the tag at offsets 5
  // to 20.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), u(out) + len + fin) != 1) {
    return Error{"Encryption failed"};
  }
  return out;
}

Result<std::string> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                         std::string_view aad) {
  // The tag length test also keeps the subtraction below from wrapping.
  if (sealed.size() < kTagLen || key.size() != kKeyLen || nonce.size() != kNonceLen ||
      sealed.size() > static_cast<std::size_t>(INT_MAX)) {
    return Error{"authentication failed"};
  }
  std::size_t n = sealed.size() - kTagLen;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error{"authentication failed"};
  std::string out(n, '\0');
  std::string tag(sealed.substr(n));
  int len = 0, fin = 0;
  // The tag must be set before the final call, which is where it is compared.
  bool good = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) == 1 &&
              (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) == 1) &&
              EVP_DecryptUpdate(ctx.get(), u(out), &len, u(sealed), static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), u(tag)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), u(out) + len, &fin) == 1;
  if (!good) {
    // Decryption has already written unverified plaintext here, so it is erased before the error
    // is returned.
    wipe(out);
    return Error{"authentication failed"};
  }
  return out;
}

// Gives the 32 raw digest bytes, not hex text.
std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), u(out), &len, EVP_sha256(), nullptr);
  return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so the lengths must agree first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& s) {
  // Unlike a plain memset, OPENSSL_cleanse is not optimised away. The string keeps its length.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace kelo::crypto
