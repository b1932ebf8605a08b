#pragma once
// Webhooks: stored hooks that run a skill with an instruction filled from an
// outside delivery, their counters and delivery history, and the road of one
// delivery from the relay to the task queue. A hook's signing secret lives in
// the vault and never leaves it. Every delivery is refused unless its hook
// exists and is enabled, its payload is within bounds, its signature holds
// (for a hook with a secret) and the guardian calls it SAFE; refusals are
// counted and kept in the history like the deliveries that ran.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "webhooks/delivery.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelo {
class EventSink;
class VaultCell;
namespace storage {
class Database;
}
namespace safety {
struct GuardianCell;
}
namespace queue {
struct TaskQueueCell;
}
}  // namespace kelo

namespace kelo::webhooks {

// The history kept per hook, newest first.
inline constexpr std::size_t kHistoryPerHook = 100;
// The vault section that holds the secrets, by hook id.
inline constexpr std::string_view kSecretSection = "webhook_secrets";

struct WebhookHandles {
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<VaultCell> vault;
  std::shared_ptr<safety::GuardianCell> judge;
  std::shared_ptr<queue::TaskQueueCell> queue;
  std::shared_ptr<EventSink> app;
  std::shared_ptr<Clock> clock;
  // Runs a workflow that a hook triggers, with the delivery's payload; the
  // answer is the run's id or why it did not start.
  std::function<Task<Result<std::string>>(std::string workflow_id, json payload)> run_workflow;
};

struct NewWebhook {
  std::string name;
  std::string skill_id;
  std::string instruction_template;
  std::optional<std::string> secret;
  // A hook that starts a workflow instead of a skill.
  std::optional<std::string> workflow_id;
};

class WebhookService {
 public:
  explicit WebhookService(WebhookHandles handles) : h_(std::move(handles)) {}
  const WebhookHandles& handles() const { return h_; }
  WebhookHandles& handles() { return h_; }

  // {"hook_id", "status": "ok"}
  Task<Result<json>> create(NewWebhook hook);
  // {"webhooks": [...]}: each without its secret, with `signed` telling
  // whether one is set.
  Task<Result<json>> list();
  Task<Result<json>> set_enabled(std::string hook_id, bool enabled);
  // Removes the hook, its history and its secret.
  Task<Result<json>> remove(std::string hook_id);
  Task<Result<json>> history(std::string hook_id);

  // One delivery frame from the relay; the answer tells the service what
  // became of it ({"status": "executed" | "blocked" | "refused", ...}).
  Task<json> receive(json frame);

  // The counter of deliveries refused before any hook was found (unknown
  // hook, unreadable frame).
  Task<Result<std::int64_t>> unmatched_refusals();

 private:
  WebhookHandles h_;
};

// What the relay calls for each delivery frame.
std::function<Task<json>(json)> relay_handler(std::shared_ptr<WebhookService> service);

}  // namespace kelo::webhooks
