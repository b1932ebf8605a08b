#pragma once
// Sealing a bundle of service tokens under the remote-access passphrase, so
// that it can travel through the cloud service without the service reading
// it: PBKDF2-HMAC-SHA256 (600,000 iterations, a salt shared by every
// installation) and AES-256-GCM with a fresh 12-byte nonce per export.
#include "core/result.hpp"
#include "models/cloud.hpp"

#include <string>

namespace kelo::cloud {

inline constexpr unsigned kRelayKdfIterations = 600'000;
// The same in every installation, so a bundle opens wherever the passphrase is known.
inline constexpr std::string_view kRelaySalt = "kelo-relay-token-sync-v1";
static_assert(kRelaySalt.size() == 24);

// `synced_at` is the time of the export in Unix seconds.
Result<models::EncryptedTokenBundle> export_token_bundle(const models::TokenBundle& bundle,
                                                         const std::string& passphrase, double synced_at,
                                                         unsigned iterations = kRelayKdfIterations);
Result<models::TokenBundle> import_token_bundle(const models::EncryptedTokenBundle& bundle,
                                                const std::string& passphrase,
                                                unsigned iterations = kRelayKdfIterations);

}  // namespace kelo::cloud
