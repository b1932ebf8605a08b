/*
 * Stores each provider's connection as a JSON record under "mcp.connections." plus its id in the
 * credential vault. Every access to the vault holds the vault cell's mutex for the whole
 * operation, and writes run on the vault's worker while the coroutine waits. The refresh locks are
 * separate: they order whole refreshes of one provider, and reading or saving a connection doesn't
 * take them.
 */
#include "mcp/token_vault.hpp"

#include "vault/store.hpp"

namespace kelo {

// A dot would address a deeper member of another provider's record.
Status check_provider_id(const std::string& id) {
  // With the id "a.b" the path would be "mcp.connections.a.b", member "b" inside the record of
  // "a".
  if (id.find('.') != std::string::npos) return Error{"Provider id must not contain \".\": " + id};
  return ok();
}

namespace token_vault_detail {

std::string connection_path(const std::string& id) { return "mcp.connections." + id; }

// Set once the connections stored by earlier versions know their address.
constexpr const char* kAddressesFilled = "mcp.connectionAddressesFilled";

}  // namespace token_vault_detail

namespace tvd = token_vault_detail;

TokenVault::TokenVault(std::shared_ptr<VaultCell> vault) : vault_(std::move(vault)) {}

std::shared_ptr<TokenVault> new_token_vault(std::shared_ptr<VaultCell> vault) {
  return std::make_shared<TokenVault>(std::move(vault));
}

Task<Result<std::optional<models::UserConnection>>> TokenVault::get_connection(std::string provider_id) {
  if (auto s = check_provider_id(provider_id); !s) co_return Error{s.error()};
  auto guard = co_await vault_->mutex.lock();
  auto value = vault_->vault().get(tvd::connection_path(provider_id));
  if (!value) co_return Error{value.error()};
  // Nothing stored is an empty optional, not an error; a record that can't be read is an error.
  if (!value->has_value()) co_return std::optional<models::UserConnection>();
  auto record = models::UserConnection::from_json(**value);
  if (!record) co_return Error{record.error()};
  co_return std::optional<models::UserConnection>(std::move(*record));
}

Task<Status> TokenVault::save_connection(models::UserConnection connection) {
  if (auto s = check_provider_id(connection.provider_id); !s) co_return s;
  auto guard = co_await vault_->mutex.lock();
  Vault& v = vault_->vault();
  auto path = tvd::connection_path(connection.provider_id);
  auto value = connection.to_json();
  // The lambda borrows locals by reference. They live in this coroutine's frame, which waits for
  // the worker, and the guard stays held until the write is done.
  co_return co_await run_blocking(vault_->worker(), [&v, &path, &value] { return v.set(path, std::move(value)); });
}

Task<Result<std::vector<models::UserConnection>>> TokenVault::list_connections() {
  auto guard = co_await vault_->mutex.lock();
  auto all = vault_->vault().get("mcp.connections");
  if (!all) co_return Error{all.error()};
  std::vector<models::UserConnection> out;
  if (!all->has_value() || !(*all)->is_object()) co_return out;
  // Object members iterate in ascending byte order of their names.
  for (const auto& [id, value] : (*all)->items()) {
    auto record = models::UserConnection::from_json(value);
    // An unreadable record is passed over here, unlike in get_connection, so that it doesn't hide
    // the other connections.
    if (record) out.push_back(std::move(*record));
  }
  co_return out;
}

Task<Status> TokenVault::delete_connection(std::string provider_id) {
  if (auto s = check_provider_id(provider_id); !s) co_return s;
  auto guard = co_await vault_->mutex.lock();
  Vault& v = vault_->vault();
  auto path = tvd::connection_path(provider_id);
  co_return co_await run_blocking(vault_->worker(), [&v, &path] { return v.remove(path); });
}

Task<Result<int>> TokenVault::fill_connection_addresses(
    std::function<std::optional<std::string>(const std::string& provider_id)> address_of) {
  auto guard = co_await vault_->mutex.lock();
  Vault& v = vault_->vault();
  auto done = v.get(tvd::kAddressesFilled);
  if (!done) co_return Error{done.error()};
  // The mark's presence alone counts, so later starts stop here.
  if (done->has_value()) co_return 0;
  auto all = v.get("mcp.connections");
  if (!all) co_return Error{all.error()};
  // No connection stored, none of an earlier version to fill: nothing is
  // written (a first start makes no vault before it is ready), and every
  // connection made from now on carries its address.
  if (!all->has_value() || !(*all)->is_object() || (*all)->empty()) co_return 0;
  std::vector<std::pair<std::string, nlohmann::json>> filled;
  if (all->has_value() && (*all)->is_object()) {
    for (const auto& [id, value] : (*all)->items()) {
      auto record = models::UserConnection::from_json(value);
      // Records that can't be read are left untouched, and an address already known is never
      // replaced.
      if (!record || record->mcp_url) continue;
      // The recorded resource goes first, as it dates from the sign-in; the lookup knows only the
      // provider's present address.
      record->mcp_url = record->resource ? record->resource : address_of(id);
      if (record->mcp_url) filled.emplace_back(tvd::connection_path(id), record->to_json());
    }
  }
  Status written = co_await run_blocking(vault_->worker(), [&v, &filled] {
    for (auto& [path, value] : filled) {
      if (Status s = v.set(path, std::move(value)); !s) return s;
    }
    // The mark is written last. If a record fails to save, the mark stays unset and the next run
    // tries again, skipping those already filled.
    return v.set(tvd::kAddressesFilled, true);
  });
  if (!written) co_return Error{written.error()};
  // Counts only the connections that got an address; those for which none was found are not
  // included, yet the mark covers them too.
  co_return static_cast<int>(filled.size());
}

// Gives every caller with the same id the same mutex, made on first request. The map's own mutex
// is held only for the lookup, so waiting for one provider's refresh doesn't hold up the others.
Task<std::shared_ptr<AsyncMutex>> TokenVault::refresh_lock(std::string provider_id) {
  auto guard = co_await refresh_locks_mutex_.lock();
  auto& slot = refresh_locks_[provider_id];
  if (!slot) slot = std::make_shared<AsyncMutex>();
  co_return slot;
}

}  // namespace kelo
