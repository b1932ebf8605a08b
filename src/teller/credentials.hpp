#pragma once
// The bank credentials in the vault section `teller`: the client certificate
// (Base64 of its PEM), the private key and every access token (Base64 of the
// blob protected for the current user), and the linked logins. The plain key
// and tokens live only in memory during one operation and are overwritten
// when they go.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "models/bank.hpp"
#include "teller/settings.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {
class Vault;
class VaultCell;
namespace http {
class HttpClient;
}
}  // namespace kelo

namespace kelo::teller {

using models::TellerAccount;
using models::TellerEnrollment;

struct TellerCredentials {
  std::string cert_pem;
  std::string key_pem;
  std::vector<TellerEnrollment> enrollments;

  TellerCredentials() = default;
  TellerCredentials(TellerCredentials&&) noexcept = default;
  TellerCredentials& operator=(TellerCredentials&&) noexcept = default;
  ~TellerCredentials();
};

// Overwrites a secret's bytes in place.
void wipe(std::string& secret);

// Takes the vault's lock for the whole read.
Task<Result<TellerCredentials>> load_teller_credentials(VaultCell& vault);
// The caller holds the vault's lock.
Result<std::vector<TellerEnrollment>> load_teller_enrollments(const Vault& vault);
Result<std::string> decrypt_enrollment_token(std::span<const std::uint8_t> encrypted);
// The token of the first login whose stored accounts hold the id, else of the
// first login.
Result<std::string> token_for_account(std::span<const TellerEnrollment> enrollments, std::string_view account_id);
Result<std::string> token_for_account_text(std::span<const TellerEnrollment> enrollments,
                                           std::string_view account_id);

// The client presenting the certificate and key; the pair is checked first
// (the chain, the key, and that they belong together).
Result<std::shared_ptr<http::HttpClient>> build_teller_http_client(const TellerEnv& env, std::string_view cert_pem,
                                                                   std::string_view key_pem);

// The stored texts, decoded: strict standard Base64, then UTF-8.
Result<std::string> decode_stored_text(std::string_view base64_text);
// The key's stored form: Base64 of its protected bytes.
Result<std::string> protect_to_stored(std::string_view plain);

// Where a text stops being UTF-8, as a message; nothing for a valid text.
std::optional<std::string> utf8_error(std::string_view bytes);
std::string base64_error();

Error invalid_cert_pem_error(std::string_view utf8);
Error invalid_key_pem_error(std::string_view utf8);
Error invalid_token_bytes_error(std::string_view utf8);
Error mtls_identity_error(std::string_view inner);
Error mtls_client_error(std::string_view inner);

}  // namespace kelo::teller
