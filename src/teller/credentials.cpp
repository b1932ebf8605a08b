/*
 * Turns what the vault stores for the bank connection into usable credentials and an HTTP client
 * for mutual TLS. The certificate is stored as Base64 text, while the private key and the login
 * tokens are also encrypted by the platform's data protection beneath the Base64. Loading opens
 * the certificate and key at once but leaves the tokens encrypted, each to be decrypted when a
 * request needs it. Before a client is built, OpenSSL confirms that certificate and key belong
 * together, so a mismatch shows up here and not during a handshake.
 */
#include "teller/credentials.hpp"

#include "core/base64.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "platform/data_protection.hpp"
#include "vault/store.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kelo::teller {

namespace credentials_detail {

using json = nlohmann::json;

// Expects an object; read_enrollment makes sure of that first. A missing member and one that is no
// string both read as empty.
std::string text_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Never fails: an unreadable part is left at its default, so one damaged entry does not cost the
// user the other logins. A token that is not valid Base64 leaves the encrypted bytes empty, and an
// item that is no object yields an empty enrollment.
TellerEnrollment read_enrollment(const json& item) {
  TellerEnrollment e;
  if (!item.is_object()) return e;
  e.enrollment_id = text_member(item, "enrollment_id");
  e.institution_name = text_member(item, "institution_name");
  if (auto it = item.find("access_token_encrypted"); it != item.end() && it->is_string()) {
    if (auto bytes = base64::decode(it->get_ref<const std::string&>())) e.access_token_encrypted = std::move(*bytes);
  }
  if (auto it = item.find("accounts"); it != item.end()) e.accounts = models::map_enrollment_accounts(*it);
  return e;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The last OpenSSL error as text, the queue cleared.
std::string openssl_error(std::string_view fallback) {
  // Has to be read before the queue is cleared below. Code 0 means that OpenSSL recorded nothing,
  // and the fallback is used.
  unsigned long code = ERR_peek_last_error();
  std::string out;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out = buf;
  } else {
    out = std::string(fallback);
  }
  ERR_clear_error();
  return out;
}

// These deleters let unique_ptr release the OpenSSL objects on each of the early returns in
// check_identity.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Checks that the texts hold a certificate chain and a private key that
// belongs to its first certificate.
Status check_identity(std::string_view cert_pem, std::string_view key_pem) {
  // The queue belongs to the thread and may hold errors of earlier calls; one left over would be
  // mistaken below for a fault in the chain.
  ERR_clear_error();
  // The BIO reads the caller's memory without copying it, so the view must outlive it. The length
  // is passed along, so no terminating zero is needed.
  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  if (!cert_bio) return Error{openssl_error("out of memory")};
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return Error{openssl_error("no certificate found") + " (no PEM certificate)"};
  // The rest of the chain must read as certificates too.
  while (std::unique_ptr<X509, X509Free> next{PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)}) {
  }
  // The loop stops both at the end of the text and at a broken certificate, and only the error
  // tells them apart. At the end the PEM reader reports that it found no start line, which is the
  // normal finish; another error, such as damaged Base64 in the third certificate after two good
  // ones, rejects the chain.
  unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return Error{openssl_error("bad certificate chain")};
  }
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!key_bio) return Error{openssl_error("out of memory")};
  // An empty passphrase: an encrypted key fails instead of prompting.
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) return Error{openssl_error("no private key found") + " (no PEM private key)"};
  // Compares the key with the first certificate only, so the client's own certificate has to stand
  // before the intermediates.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error{"the private key does not belong to the certificate"};
  }
  return {};
}

}  // namespace credentials_detail

namespace cd = credentials_detail;

// Only the key is wiped: the tokens in the enrollments are still encrypted, and the certificate is
// public by nature.
TellerCredentials::~TellerCredentials() { wipe(key_pem); }

// clear() alone would leave the bytes in the buffer, and a plain memset could be optimized away;
// OPENSSL_cleanse is made not to be. Copies held elsewhere are not reached.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::string base64_error() { return "Invalid Base64 text"; }

// Returns nothing for valid text, the empty one included. The decoder yields U+FFFD for a bad
// sequence, so that character needs a second look: the bytes 61 FF pass index 0 and give "invalid
// utf-8 sequence from index 1", while EF BF BD is accepted as the character itself.
std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t at = pos;
    char32_t c = text::decode_utf8(bytes, pos);
    if (c == U'\uFFFD') {
      // A real U+FFFD in the text is three valid bytes.
      if (!(pos - at == 3 && static_cast<unsigned char>(bytes[at]) == 0xEF)) {
        return fmt::format("invalid utf-8 sequence from index {}", at);
      }
    }
  }
  return std::nullopt;
}

// These wrappers take the message of utf8_error and say which value was bad, as in "Invalid cert
// PEM: invalid utf-8 sequence from index 5".
Error invalid_cert_pem_error(std::string_view utf8) { return Error{fmt::format("Invalid cert PEM: {}", utf8)}; }
Error invalid_key_pem_error(std::string_view utf8) { return Error{fmt::format("Invalid key PEM: {}", utf8)}; }
Error invalid_token_bytes_error(std::string_view utf8) {
  return Error{fmt::format("Invalid token bytes: {}", utf8)};
}
Error mtls_identity_error(std::string_view inner) {
  return Error{fmt::format("Failed to build mTLS identity: {}", inner)};
}
Error mtls_client_error(std::string_view inner) { return Error{fmt::format("Failed to build mTLS client: {}", inner)}; }

// Undoes Base64 only, so it suits values stored without encryption, such as the certificate; the
// key would come out as its protected blob.
Result<std::string> decode_stored_text(std::string_view base64_text) {
  auto bytes = base64::decode(base64_text);
  if (!bytes) return Error{base64_error()};
  std::string text = cd::as_text(*bytes);
  if (auto bad = utf8_error(text)) return Error{*bad};
  return text;
}

// Encrypts first and encodes second, because the blob is binary and a JSON string must be text.
// Reading back takes the reverse order, as load_teller_credentials does for the key.
Result<std::string> protect_to_stored(std::string_view plain) {
  auto blob = dpapi_protect(plain);
  if (!blob) return Error{blob.error()};
  return base64::encode(*blob);
}

// Takes no lock: load_teller_credentials calls it with the cell's mutex already held. An absent
// value or one that is no array counts as no logins, and only a failing vault read is an error.
Result<std::vector<TellerEnrollment>> load_teller_enrollments(const Vault& vault) {
  auto stored = vault.get("teller.enrollments");
  if (!stored) return Error{stored.error()};
  std::vector<TellerEnrollment> out;
  if (!stored->has_value() || !(*stored)->is_array()) return out;
  for (const auto& item : **stored) out.push_back(cd::read_enrollment(item));
  return out;
}

Task<Result<TellerCredentials>> load_teller_credentials(VaultCell& cell) {
  // Held until the function returns, so that certificate, key and enrollments all come from the
  // same state of the vault.
  auto guard = co_await cell.mutex.lock();
  const Vault& vault = cell.vault();
  TellerCredentials creds;

  auto cert = vault.get("teller.cert_pem");
  if (!cert) co_return Error{cert.error()};
  // The type check also guards the get_ref below, which throws when the value is not a string.
  if (!cert->has_value() || !(*cert)->is_string()) co_return Error{"Teller certificate not configured"};
  auto cert_bytes = base64::decode((*cert)->get_ref<const std::string&>());
  if (!cert_bytes) co_return Error{base64_error()};
  creds.cert_pem = cd::as_text(*cert_bytes);
  if (auto bad = utf8_error(creds.cert_pem)) co_return invalid_cert_pem_error(*bad);

  auto key = vault.get("teller.key_pem");
  if (!key) co_return Error{key.error()};
  if (!key->has_value() || !(*key)->is_string()) co_return Error{"Teller key not configured"};
  auto key_blob = base64::decode((*key)->get_ref<const std::string&>());
  if (!key_blob) co_return Error{base64_error()};
  auto plain = dpapi_unprotect(cd::as_text(*key_blob));
  if (!plain) co_return Error{plain.error()};
  // Moved into creds before the UTF-8 check, so that the destructor wipes the key on the error
  // returns that follow too.
  creds.key_pem = std::move(*plain);
  if (auto bad = utf8_error(creds.key_pem)) co_return invalid_key_pem_error(*bad);

  auto enrollments = load_teller_enrollments(vault);
  if (!enrollments) co_return Error{enrollments.error()};
  creds.enrollments = std::move(*enrollments);
  co_return creds;
}

// The caller owns the decrypted token and has to wipe it. On invalid UTF-8 it is wiped here, since
// a plain string has no destructor that would do so.
Result<std::string> decrypt_enrollment_token(std::span<const std::uint8_t> encrypted) {
  auto plain = dpapi_unprotect(std::string_view(reinterpret_cast<const char*>(encrypted.data()), encrypted.size()));
  if (!plain) return Error{plain.error()};
  if (auto bad = utf8_error(*plain)) {
    wipe(*plain);
    return invalid_token_bytes_error(*bad);
  }
  return plain;
}

Result<std::string> token_for_account(std::span<const TellerEnrollment> enrollments, std::string_view account_id) {
  // Must come first, as front() on an empty span is undefined. It is also the only case that
  // reports the account as not found.
  if (enrollments.empty()) return Error{fmt::format("No enrollment found for account_id: {}", account_id)};
  // The first login stands in when none lists the account. With login A holding a1 and login B
  // holding b1 and b2, "b2" picks B and "x9" picks A; if two logins list the same account, the
  // earlier one wins.
  const TellerEnrollment* chosen = &enrollments.front();
  for (const auto& e : enrollments) {
    bool holds = false;
    for (const auto& a : e.accounts) {
      if (a.id == account_id) {
        holds = true;
        break;
      }
    }
    if (holds) {
      chosen = &e;
      break;
    }
  }
  return decrypt_enrollment_token(chosen->access_token_encrypted);
}

Result<std::string> token_for_account_text(std::span<const TellerEnrollment> enrollments,
                                           std::string_view account_id) {
  return token_for_account(enrollments, account_id);
}

Result<std::shared_ptr<http::HttpClient>> build_teller_http_client(const TellerEnv& env, std::string_view cert_pem,
                                                                   std::string_view key_pem) {
  // Views into the caller's text; the options below take their own copies, so the client does not
  // depend on the arguments afterwards.
  std::string_view cert = text::trim(cert_pem);
  std::string_view key = text::trim(key_pem);
  if (auto checked = cd::check_identity(cert, key); !checked) return mtls_identity_error(checked.error());
  // The pool is dereferenced when the client is made, so its absence has to become an error before
  // that.
  if (!env.blocking) return mtls_client_error("no worker pool");
  http::ClientOptions o;
  o.client_cert_pem = std::string(cert);
  o.client_key_pem = std::string(key);
  o.extra_ca_pem = env.settings.extra_ca_pem;
  o.connect_timeout = env.settings.connect_timeout;
  o.stall_timeout = env.settings.stall_timeout;
  o.gate = env.gate;
  return std::make_shared<http::HttpClient>(*env.blocking, std::move(o));
}

}  // namespace kelo::teller
