// The user's answer to a consent prompt of the tool-call dispatcher.
#include "commands/registry.hpp"
#include "core/tool_dispatch.hpp"

namespace kelo::commands {

namespace consent_commands_detail {

Task<Result<json>> consent_response(CommandContext& ctx) {
  auto waiters = ctx.state<ConsentWaiters>("state");
  if (!waiters) co_return Error{waiters.error()};
  auto draft_id = ctx.arg<std::string>("draft_id");
  if (!draft_id) co_return Error{draft_id.error()};
  auto approved = ctx.arg<bool>("approved");
  if (!approved) co_return Error{approved.error()};
  auto edits = ctx.opt_arg<json>("edits");
  if (!edits) co_return Error{edits.error()};
  co_await answer_consent(**waiters, std::move(*draft_id), *approved, edits->value_or(json()));
  co_return json();
}

}  // namespace consent_commands_detail

void register_consent_commands(Dispatcher& d) { d.add("consent_response", consent_commands_detail::consent_response); }

}  // namespace kelo::commands
