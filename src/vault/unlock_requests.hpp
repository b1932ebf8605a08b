#pragma once
// Tasks waiting for the user to unlock the vault: a tool call that needs the
// vault while it is locked asks for its passphrase (`passphrase_required`)
// and waits; `passphrase_response`, or any unlock of the vault, answers it.
// The passphrase itself never passes through here.
#include "core/channels.hpp"
#include "core/recent_set.hpp"
#include "core/sync.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// How long a task waits for the passphrase, and how many times the user may
// ask for that time once more.
inline constexpr std::chrono::seconds kPassphraseTimeout{120};
inline constexpr int kPassphraseExtensions = 2;

enum class UnlockAnswer { Unlocked, Cancelled };

struct VaultUnlockRequests {
  struct Pending {
    std::uint64_t id = 0;
    std::string tool;
    OneShotSender<UnlockAnswer> reply;
    // The more time the user asked for: one more kPassphraseTimeout each.
    int extended = 0;
  };
  AsyncMutex mutex;
  // One open request per task; a newer one replaces it.
  std::map<std::string, Pending> by_task;
  std::uint64_t next_id = 1;
  // The tasks whose requests their stop closed (the newest ones): a request
  // of theirs entered after the stop is answered cancelled at once, unshown.
  RecentSet closed_tasks{1024};

  // Answers every open request; the caller holds the mutex.
  void answer_all(UnlockAnswer answer);
};

// Whether a tool reads the vault when it runs: its own read, and the bank's
// and the broker's tools, whose credentials are kept there.
bool tool_needs_vault(std::string_view tool);

// The payload of `passphrase_required`: the task, the tool that needs the
// vault, why it asks again (null the first time), the wait and how many
// times it can be extended.
nlohmann::json passphrase_request_payload(const std::string& task_id, const std::string& tool,
                                          std::optional<std::string> error);

}  // namespace kelo
