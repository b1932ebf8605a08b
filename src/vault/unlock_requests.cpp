/*
 * Answers and clears the open unlock requests in one sweep, picks out by name prefix the tools
 * that depend on the vault, and builds the JSON that asks for its passphrase.
 */
#include "vault/unlock_requests.hpp"

namespace kelo {

void VaultUnlockRequests::answer_all(UnlockAnswer answer) {
  // The result of each send is dropped, so one that fails does not keep the remaining tasks from
  // their answer.
  for (auto& [task, pending] : by_task) (void)pending.reply.send(answer);
  by_task.clear();
}

bool tool_needs_vault(std::string_view tool) {
  for (std::string_view prefix : {"vault.", "teller.", "snaptrade."}) {
    if (tool.starts_with(prefix)) return true;
  }
  return false;
}

nlohmann::json passphrase_request_payload(const std::string& task_id, const std::string& tool,
                                          std::optional<std::string> error) {
  nlohmann::json e = error ? nlohmann::json(std::move(*error)) : nlohmann::json();
  return {{"error", std::move(e)},
          {"extensions", kPassphraseExtensions},
          {"needs", "vault"},
          {"task_id", task_id},
          {"timeout_secs", kPassphraseTimeout.count()},
          {"tool", tool}};
}

}  // namespace kelo
