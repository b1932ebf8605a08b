#pragma once
// Provider tokens carried between the user's installations through the cloud
// relay: read from and merged into the vault's `credentials` entry (each
// under the vault's lock), and the sealed bundle uploaded or downloaded on
// the locked session. The sealing is relay_crypto's.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "models/cloud.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelo {
class VaultCell;
}

namespace kelo::cloud {

struct CloudState;

// Whether a service name can stand in a dotted vault path as one segment.
bool usable_service_name(std::string_view name);

// Every service of `credentials` with a text access token, with the members
// that have their proper type; `exported_at` is `now`. The vault's error
// (for a locked vault "Vault is locked") otherwise.
Task<Result<models::TokenBundle>> collect_vault_tokens(VaultCell& vault, double now);

// Writes each entry newer than the local copy (by `connected_at`, a tie
// keeping the local one), member by member; the number of services written,
// or the vault's error (services written before it stay written).
Task<Result<std::size_t>> merge_vault_tokens(VaultCell& vault, const models::TokenBundle& bundle);

// POST "/relay/tokens/sync" on the locked session.
Task<Status> upload_token_bundle(CloudState& s, const models::EncryptedTokenBundle& bundle);
// GET "/relay/tokens/fetch" on the locked session: the bundle, or nothing
// when the cloud holds none.
Task<Result<std::optional<models::EncryptedTokenBundle>>> download_token_bundle(CloudState& s);

}  // namespace kelo::cloud
