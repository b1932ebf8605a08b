#pragma once
// The process-wide start-up flags: false at start, set once; and the failure
// that stopped start-up, kept for a page that loads after it was announced.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo::flags {

inline std::atomic<bool>& backend_ready() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline std::atomic<bool>& vault_auto_unlock_failed() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Why start-up left the vault locked: the passphrase file it could not use
// and the vault's text.
struct VaultUnlockFailure {
  std::string file;
  std::string reason;
  // The vault's own file is damaged (not a wrong passphrase): it is kept
  // as it is, and no reset is offered for it.
  bool damaged = false;
};
// Start-up is warming the gateway's compile cache (its first start after an
// install), which the start-up overlay says.
inline std::atomic<bool>& gateway_warming() {
  static std::atomic<bool> flag{false};
  return flag;
}

struct StartupFailure {
  std::string phase;
  std::string reason;
};

class StartupFailureRecord {
 public:
  void set(StartupFailure f) {
    std::lock_guard lk(m_);
    value_ = std::move(f);
  }
  void clear() {
    std::lock_guard lk(m_);
    value_.reset();
  }
  std::optional<StartupFailure> get() const {
    std::lock_guard lk(m_);
    return value_;
  }

 private:
  mutable std::mutex m_;
  std::optional<StartupFailure> value_;
};

inline StartupFailureRecord& startup_failure() {
  static StartupFailureRecord record;
  return record;
}

inline std::mutex& vault_unlock_failure_mutex() {
  static std::mutex m;
  return m;
}
inline std::optional<VaultUnlockFailure>& vault_unlock_failure_slot() {
  static std::optional<VaultUnlockFailure> slot;
  return slot;
}
// Sets the vault-auto-unlock-failed flag with its reason.
inline void set_vault_unlock_failure(VaultUnlockFailure f) {
  {
    std::lock_guard lk(vault_unlock_failure_mutex());
    vault_unlock_failure_slot() = std::move(f);
  }
  vault_auto_unlock_failed().store(true);
}
inline void clear_vault_unlock_failure() {
  {
    std::lock_guard lk(vault_unlock_failure_mutex());
    vault_unlock_failure_slot().reset();
  }
  vault_auto_unlock_failed().store(false);
}
inline std::optional<VaultUnlockFailure> vault_unlock_failure() {
  std::lock_guard lk(vault_unlock_failure_mutex());
  return vault_unlock_failure_slot();
}


// What start-up found wrong but went on from (a damaged file kept and
// replaced, a data folder open to other accounts): each line names the file,
// for the log and the window's notice alike.
inline std::mutex& startup_warnings_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string>& startup_warnings_slot() {
  static std::vector<std::string> slot;
  return slot;
}
inline void add_startup_warning(std::string text) {
  std::lock_guard lk(startup_warnings_mutex());
  startup_warnings_slot().push_back(std::move(text));
}
inline std::vector<std::string> startup_warnings() {
  std::lock_guard lk(startup_warnings_mutex());
  return startup_warnings_slot();
}
inline void clear_startup_warnings() {
  std::lock_guard lk(startup_warnings_mutex());
  startup_warnings_slot().clear();
}

}  // namespace kelo::flags
