#pragma once
// The two process-wide flags: false at start, set once.
#include <atomic>

namespace kelo::flags {

inline std::atomic<bool>& backend_ready() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline std::atomic<bool>& vault_auto_unlock_failed() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace kelo::flags
