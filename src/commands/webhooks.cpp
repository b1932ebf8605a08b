// The webhook commands: hooks created, listed, paused, deleted and their
// delivery history, over the webhook service.
#include "commands/registry.hpp"
#include "webhooks/webhooks.hpp"

namespace kelo::commands {

namespace webhook_commands_detail {

using webhooks::WebhookService;

// The strings are taken by value because a coroutine keeps its parameters in its own frame, where
// they last across the suspension; the service is only referenced and must outlive the task. A
// template left out becomes an empty string, but the secret stays optional, so no secret and an
// empty one still differ when they reach the service.
Task<Result<json>> webhook_create(WebhookService& service, std::string name, std::string skill_id,
                                  std::optional<std::string> instruction_template, std::optional<std::string> secret) {
  // Named first: a braced temporary inside the co_await is destroyed twice by g++ 12.
  webhooks::NewWebhook hook{std::move(name), std::move(skill_id), std::move(instruction_template).value_or(""),
                            std::move(secret), std::nullopt};
  co_return co_await service.create(std::move(hook));
}

Task<Result<json>> webhook_list(WebhookService& service) { co_return co_await service.list(); }

// Only the enabled flag can be changed through this command; the hook's other fields are not
// passed on.
Task<Result<json>> webhook_update(WebhookService& service, std::string hook_id, bool enabled) {
  co_return co_await service.set_enabled(std::move(hook_id), enabled);
}

Task<Result<json>> webhook_delete(WebhookService& service, std::string hook_id) {
  co_return co_await service.remove(std::move(hook_id));
}

Task<Result<json>> webhook_history(WebhookService& service, std::string hook_id) {
  co_return co_await service.history(std::move(hook_id));
}

}  // namespace webhook_commands_detail

// Each name list follows the handler's parameter order, with "state" for the service.
void register_webhook_commands(Dispatcher& d) {
  namespace wd = webhook_commands_detail;
  d.add("webhook_create", {"state", "name", "skill_id", "instruction_template", "secret"}, wd::webhook_create);
  d.add("webhook_list", {"state"}, wd::webhook_list);
  d.add("webhook_update", {"state", "hook_id", "enabled"}, wd::webhook_update);
  d.add("webhook_delete", {"state", "hook_id"}, wd::webhook_delete);
  d.add("webhook_history", {"state", "hook_id"}, wd::webhook_history);
}

}  // namespace kelo::commands
