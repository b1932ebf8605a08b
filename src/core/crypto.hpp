#pragma once
// The cryptographic primitives Kelo seals data with (the vault, the data
// protection key, the relay), over OpenSSL's EVP layer.
// Bytes travel as std::string.
#include "core/base64.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::crypto {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kSaltLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

// Bytes from the operating system's random source (through OpenSSL's DRBG).
std::string random_bytes(std::size_t n);

// PBKDF2-HMAC-SHA256 giving a 32-byte key.
std::string derive_key(std::string_view passphrase, std::string_view salt, unsigned iterations);
// How many keys this process has derived (each one is slow on purpose).
std::uint64_t derivation_count();

// AES-256-GCM: ciphertext followed by the 16-byte tag. Fails only when the
// plaintext is beyond what the cipher takes.
Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                         std::string_view aad = {});
// Fails (no text of its own) on any authentication failure.
Result<std::string> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                         std::string_view aad = {});

std::string sha256(std::string_view data);

// Base64 with the URL-safe alphabet and without padding.
inline std::string base64url(std::string_view bytes) { return base64::encode_url(bytes); }

// Compares in time independent of where the first difference is.
bool equal_secret(std::string_view a, std::string_view b);

// Overwrites a string's bytes before it is freed.
void wipe(std::string& s);

}  // namespace kelo::crypto
