#pragma once
// Workflows: stored chains of skill steps with a trigger (by hand, a cron
// schedule through the scheduler, or a webhook) and an on-error policy. A run
// takes the steps in order, each as a task of the agent runner, hands every
// step's output to the later ones by its key, asks the user before a step
// marked for approval, stops or skips on a failing step as set, and keeps
// its record (steps completed of steps total, the error). A run the process
// did not live to finish is ended as an error at the next start.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "storage/queue_task.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kelo {
class EventSink;
namespace storage {
class Database;
}
namespace queue {
struct TaskQueueCell;
}
namespace scheduler {
struct SchedulerCell;
}
namespace webhooks {
class WebhookService;
}
}  // namespace kelo

namespace kelo::workflows {

using nlohmann::json;

inline constexpr std::size_t kMaxSteps = 20;
inline constexpr std::size_t kRunsPerWorkflow = 50;
// The part of a step's output the later steps see.
inline constexpr std::size_t kOutputBytes = 4000;
// How often a step's task is looked at while it runs.
inline constexpr std::chrono::seconds kStepPoll{2};
// The scheduler job of a cron trigger carries this before the workflow's id
// in its skill field.
inline constexpr std::string_view kScheduleSkillPrefix = "workflow:";

struct StepOutcome {
  bool ok = false;
  std::string output;  // the task's result
  std::string error;
};

// One step's task: the instruction the agent gets, and what the lists show
// for it (the workflow's name and step, the user's own instruction).
struct StepTask {
  std::string instruction;
  std::string title;
  std::string own_instruction;
};

// Runs one step's task and waits for its end.
using StepRunner = std::function<Task<StepOutcome>(StepTask task)>;
// Shows the user a consent prompt ({"draft_id", "task_id", "action_type",
// "params"}) and waits for the answer: true only when approved.
using ConsentAsker = std::function<Task<bool>(json prompt)>;

struct WorkflowHandles {
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<scheduler::SchedulerCell> scheduler;
  std::shared_ptr<webhooks::WebhookService> webhooks;
  std::shared_ptr<EventSink> app;
  std::shared_ptr<Clock> clock;
  StepRunner run_step;
  ConsentAsker ask_consent;
};

// The step runner over the task queue: each step is a queued task that the
// queue executor hands to the agent runner; its row's end is its outcome.
StepRunner queue_step_runner(std::shared_ptr<queue::TaskQueueCell> queue, std::shared_ptr<Clock> clock);

class WorkflowService : public std::enable_shared_from_this<WorkflowService> {
 public:
  explicit WorkflowService(WorkflowHandles handles) : h_(std::move(handles)) {}
  WorkflowHandles& handles() { return h_; }

  // {"id", "status": "ok"} (and "hook_id" for a webhook trigger).
  Task<Result<json>> create(std::string name, json steps, json trigger, std::string on_error);
  Task<Result<json>> list();
  Task<Result<json>> remove(std::string id);
  Task<Result<json>> history(std::string id);
  // Starts a run in the background: {"status": "started", "run_id"}.
  Task<Result<json>> start(std::string id, json payload = nullptr);
  // The same, as a webhook or the scheduler asks: the run's id.
  Task<Result<std::string>> trigger(std::string id, json payload);

  // Ends every run a previous process left running as an error.
  Task<Status> recover_interrupted();

 private:
  Task<void> execute(std::string run_id, json workflow, json payload);

  WorkflowHandles h_;
  AsyncMutex running_mutex_;
  std::set<std::string> running_;
};

// The scheduler's claim: a due job whose skill field names a workflow starts a
// run of it instead of a queued task.
std::function<Task<bool>(const storage::DueJob& job)> schedule_claim(std::weak_ptr<WorkflowService> service);
// What the webhook service calls to start a hook's workflow.
std::function<Task<Result<std::string>>(std::string workflow_id, json payload)> webhook_starter(
    std::weak_ptr<WorkflowService> service);

}  // namespace kelo::workflows
