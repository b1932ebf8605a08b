#pragma once
// The credential vault: one JSON object kept encrypted in vault.json, read and
// written by dotted field paths while unlocked. Not thread-safe on its own:
// every user holds the mutex of the VaultCell that owns it.
#include "core/result.hpp"
#include "core/sync.hpp"
#include "vault/lists.hpp"

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

class DataProtection;

inline constexpr unsigned kVaultKdfIterations = 600'000;
// The passphrase vaults of earlier versions were made with; used only to
// migrate them and as the last resort of a recovery unlock.
inline constexpr std::string_view kDefaultLegacyPassphrase = "qivu";

struct VaultOptions {
  std::filesystem::path home;  // the data folder
  unsigned iterations = kVaultKdfIterations;
  std::shared_ptr<DataProtection> protection;  // null: the current user's
  std::string legacy_passphrase = std::string(kDefaultLegacyPassphrase);
};

class Vault {
 public:
  // A locked vault for the data folder; never fails.
  explicit Vault(VaultOptions options);
  ~Vault();
  Vault(Vault&&) noexcept;
  Vault& operator=(Vault&&) noexcept;

  Status create(std::string_view passphrase);
  Status unlock(std::string_view passphrase);
  void lock();
  Status save();

  Result<std::optional<nlohmann::json>> get(std::string_view field_path) const;
  Status set(std::string_view field_path, nlohmann::json value);
  Status remove(std::string_view field_path);

  // A first start's vault counts as made and unlocked while its making is
  // still to do (see finish_making).
  bool is_unlocked() const { return !key_.empty() || making_; }
  bool initialized() const { return initialized_ || making_; }
  // Empty while locked.
  const VaultEntries& entries() const { return entries_; }

  // Passphrases and recovery codes.
  Status change_passphrase(std::string_view new_passphrase);
  Status reset();
  Result<std::vector<std::string>> generate_recovery_codes();
  Status unlock_with_recovery_code(std::string_view code);

  // The stored machine passphrase.
  std::string generate_passphrase() const;
  Result<std::string> read_machine_passphrase() const;
  Status store_machine_passphrase(std::string_view passphrase) const;
  struct MachinePassphrase {
    std::string passphrase;
    bool needs_migration = false;
  };
  Result<MachinePassphrase> machine_passphrase(bool vault_file_exists) const;
  const std::string& legacy_passphrase() const { return opts_.legacy_passphrase; }

  const std::filesystem::path& vault_path() const { return vault_path_; }
  const std::filesystem::path& key_path() const { return key_path_; }
  // The salt and a check value of the key last saved with, so that an unlock
  // tells a wrong passphrase from a damaged vault file.
  std::filesystem::path key_check_path() const;
  std::filesystem::path passphrase_path() const;
  std::filesystem::path pending_passphrase_path() const;
  std::filesystem::path recovery_codes_path() const;
  // The derived key kept (sealed like the passphrase) for the stored
  // passphrase, so that a start need not derive it again.
  std::filesystem::path key_cache_path() const;

  // Start-up only: unlocks (or on a first start makes) the vault with the
  // stored passphrase, with the key kept for it when there is one; settles a
  // passphrase change that a crash cut short, by unlocking with the stored
  // passphrase or else the pending one.
  Status unlock_with_stored(std::string_view stored);

  // A first start (no vault file, no stored passphrase) leaves the vault
  // empty and unlocked with its making still to do: nothing is stored in it
  // yet, so reads answer at once and only an operation that needs the key or
  // the files waits for the key's derivation. finish_making makes it as the
  // start did before: the machine passphrase generated and stored, the key
  // derived, then `.vault_key`, vault.json, the key check and the kept key
  // written. Every such operation calls it first; start-up calls it once
  // ready. On failure the vault stays empty, unlocked and still to be made.
  bool making_pending() const { return making_; }
  Status finish_making();

 private:
  friend Result<Vault> open_vault_at_startup(VaultOptions options);

  Status unlock_with(std::string_view passphrase, bool use_cache);
  Status open_with_key(std::string_view sealed_file, std::string_view key, std::string salt);
  Status open_with_passphrase(std::string_view sealed_file, std::string_view passphrase, const std::string& salt,
                              bool use_cache);
  std::optional<std::string> kept_salt() const;
  void rewrite_damaged_salt_file(const std::string& salt) const;
  std::optional<std::string> cached_key(std::string_view passphrase, std::string_view salt) const;
  void write_cached_key(std::string_view passphrase) const;
  Status write_salt(std::string_view salt) const;
  void write_key_check(std::string_view key, std::string_view salt) const;
  Status save_with(std::string_view key, std::string_view salt);
  Result<std::string> protect(std::string_view bytes) const;
  Result<std::string> unprotect(std::string_view blob) const;
  Result<std::string> read_pending_passphrase() const;
  Status write_recovery_codes(const std::vector<std::string>& codes) const;
  void forget();

  VaultOptions opts_;
  std::filesystem::path vault_path_;
  std::filesystem::path key_path_;
  std::string key_;   // empty while locked
  std::string salt_;  // the salt key_ was derived with
  VaultEntries entries_;
  bool initialized_ = false;
  bool making_ = false;
};

// Builds the vault and unlocks it with the machine passphrase, migrating a
// vault of an earlier version. A vault the stored passphrase does not open is
// left locked with the process flag vault-auto-unlock-failed set. On a first
// start it derives nothing and writes nothing: the vault comes back with its
// making still to do (Vault::finish_making).
Result<Vault> open_vault_at_startup(VaultOptions options);

// The one shared vault: the object behind its asynchronous mutex, with a
// thread of its own for the slow work (key derivation, file writes) so that
// no run-time thread blocks.
class VaultCell {
 public:
  explicit VaultCell(Vault vault);
  ~VaultCell();
  AsyncMutex mutex;
  Vault& vault() { return vault_; }
  boost::asio::thread_pool& worker() { return worker_; }
  // Waits until the work handed to the vault's thread (a first start's
  // making among it) has ended; nothing runs on that thread afterwards. Once
  // the run time has stopped but still exists: each piece of work ends by
  // posting its answer to it.
  void finish_work() { worker_.join(); }

 private:
  Vault vault_;
  boost::asio::thread_pool worker_{1};
};

}  // namespace kelo
