#pragma once
// Native steps of a plan that run on this machine after the gateway's part of
// the run (typically mailing the findings with `gmail.send`). Each step is a
// guarded tool call like the gateway's (`guarded_tool_call`): the task's
// lease, the sentinel, the user's consent and the vault's passphrase.
#include "queue/queue_runs.hpp"
#include "core/runtime.hpp"
#include "agent/tool_dispatch.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace kelo {
namespace agent {
struct RunnerCell;
}
namespace safety {
struct LeaseCell;
struct SentinelCell;
}  // namespace safety
namespace skills {
struct SkillRegistryCell;
}
}  // namespace kelo

namespace kelo {

using json = nlohmann::json;

struct StepGuards {
  std::shared_ptr<safety::LeaseCell> leases;
  std::shared_ptr<safety::SentinelCell> sentinel;
};

struct GuardedStepResult {
  enum class Kind {
    Done,     // the tool ran; `value` is its result
    Failed,   // not registered, or the tool answered an error; `message`
    Blocked,  // the lease, the sentinel, the user or the locked vault said no; `message`
  };
  Kind kind = Kind::Blocked;
  json value;
  std::string message;
};

// One planned step as a guarded call, its outcome sorted for the step's log.
Task<GuardedStepResult> run_guarded_step(ToolCallGuards guards, std::string task_id, std::string tool, json args);

struct NativeStepHandles {
  std::shared_ptr<agent::RunnerCell> runner;
  std::shared_ptr<skills::SkillRegistryCell> registry;
  std::shared_ptr<QueueRunTexts> queue_run_texts;
  StepGuards guards;
};

// Takes the run's kept steps and runs them in plan order; a failed or blocked
// step never stops the next one. `run_id` keys the kept steps and texts;
// `task_id` is checked against the lease and sentinel and shown in the log.
// The steps take the runner's tool-call guards (with the user's prompts) when
// it has them, and then run in a task of their own, since a prompt may wait
// for minutes; else these handles' lease and sentinel alone, before this
// returns.
Task<void> run_native_steps(std::string run_id, std::string task_id, NativeStepHandles handles);

}  // namespace kelo
