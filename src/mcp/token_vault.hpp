#pragma once
// Provider connections kept in the credential vault under
// `mcp.connections.<providerId>`, and one refresh lock per provider so two
// refreshes of one provider never overlap.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "models/connection.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

class VaultCell;

// Refuses an id that would name a path inside another provider's record.
Status check_provider_id(const std::string& id);

class TokenVault {
 public:
  explicit TokenVault(std::shared_ptr<VaultCell> vault);

  Task<Result<std::optional<models::UserConnection>>> get_connection(std::string provider_id);
  Task<Status> save_connection(models::UserConnection connection);
  // Every readable record in provider-id order; malformed ones are left out.
  Task<Result<std::vector<models::UserConnection>>> list_connections();
  Task<Status> delete_connection(std::string provider_id);

  // Once per vault (the first start after the upgrade that added it): every
  // stored connection without the MCP address its credential is for gets
  // the one it was made for (its `resource`), else `address_of` its
  // provider's address now (none for a local server). How many were filled.
  Task<Result<int>> fill_connection_addresses(
      std::function<std::optional<std::string>(const std::string& provider_id)> address_of);

  // The provider's lock, made on first use and kept.
  Task<std::shared_ptr<AsyncMutex>> refresh_lock(std::string provider_id);

 private:
  std::shared_ptr<VaultCell> vault_;
  AsyncMutex refresh_locks_mutex_;
  std::map<std::string, std::shared_ptr<AsyncMutex>> refresh_locks_;
};

std::shared_ptr<TokenVault> new_token_vault(std::shared_ptr<VaultCell> vault);

}  // namespace kelo
