#pragma once
// Native steps of a plan that run on this machine after the gateway's part of
// the run (typically mailing the findings with `gmail.send`), and the guarded
// single tool call they share with the runner's steps before the run: every
// such call passes the task's lease and the sentinel, as gateway calls do.
#include "core/queue_runs.hpp"
#include "core/runtime.hpp"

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

namespace kelo::core {

using json = nlohmann::json;

struct StepGuards {
  std::shared_ptr<safety::LeaseCell> leases;
  std::shared_ptr<safety::SentinelCell> sentinel;
};

struct GuardedStepOptions {
  // Steps run before the gateway's part were paid for by the plan's own
  // budget; they pass the sentinel without spending it.
  bool consume_budget = true;
};

struct GuardedStepResult {
  enum class Kind {
    Done,     // the tool ran; `value` is its result
    Failed,   // not registered, or the tool answered an error; `message`
    Blocked,  // the lease or the sentinel said no (consent included); `message`
  };
  Kind kind = Kind::Blocked;
  json value;
  std::string message;
};

// Checks in the dispatcher's order: the task's lease, that the tool is
// registered, the sentinel's verdict; a call held for consent is not run. The
// tool gets the sentinel's (redacted) arguments and runs outside the
// registry's lock. Missing guards block: a call is never let through unchecked.
Task<GuardedStepResult> run_guarded_step(StepGuards guards, std::shared_ptr<skills::SkillRegistryCell> registry,
                                         std::string task_id, std::string tool, json args,
                                         GuardedStepOptions options = {});

struct NativeStepHandles {
  std::shared_ptr<agent::RunnerCell> runner;
  std::shared_ptr<skills::SkillRegistryCell> registry;
  std::shared_ptr<QueueRunTexts> queue_run_texts;
  StepGuards guards;
};

// Takes the run's kept steps and runs them in plan order; a failed or blocked
// step never stops the next one. `run_id` keys the kept steps and texts;
// `task_id` is checked against the lease and sentinel and shown in the log.
Task<void> run_native_steps(std::string run_id, std::string task_id, NativeStepHandles handles);

}  // namespace kelo::core
