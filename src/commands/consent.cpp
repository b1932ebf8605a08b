// The user's answer to a consent prompt of the tool-call dispatcher.
#include "commands/registry.hpp"
#include "agent/tool_dispatch.hpp"

namespace kelo::commands {

namespace consent_commands_detail {

Task<Result<json>> consent_response(ConsentWaiters& waiters, std::string draft_id, bool approved,
                                    std::optional<json> edits) {
  // Absent edits are passed on as JSON null, so answer_consent gets a value either way.
  co_await answer_consent(waiters, std::move(draft_id), approved, std::move(edits).value_or(json()));
  // The reply is null for approval and refusal alike.
  co_return json();
}

Task<Result<json>> consent_extend(ConsentWaiters& waiters, std::string draft_id) {
  // Unlike consent_response, this hands the result or error of extend_consent itself back to the
  // caller.
  co_return co_await extend_consent(waiters, std::move(draft_id));
}

}  // namespace consent_commands_detail

void register_consent_commands(Dispatcher& d) {
  d.add("consent_response", {"state", "draft_id", "approved", "edits"}, consent_commands_detail::consent_response);
  d.add("consent_extend", {"state", "draft_id"}, consent_commands_detail::consent_extend);
}

}  // namespace kelo::commands
