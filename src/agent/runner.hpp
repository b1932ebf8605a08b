#pragma once
// The agent runner's memory and tables: the shared handles that planning and
// execution need, the recent conversation, and the per-task tables through
// which the task commands, the runtime relay and the hung-task supervisor
// find a task again. Every operation runs while the caller holds the
// runner's lock (`RunnerCell::mutex`).
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "models/task.hpp"
#include "safety/verdict.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelo {
class EventSink;
class VaultCell;
namespace openclaw {
class OpenClawClient;
}
namespace storage {
class Database;
}
namespace safety {
struct SentinelCell;
struct GuardianCell;
struct LeaseCell;
}  // namespace safety
namespace skills {
struct SkillRegistryCell;
}
}  // namespace kelo

namespace kelo::agent {

using json = nlohmann::json;

// One remembered turn; the time is wall-clock Unix seconds.
struct RememberedTurn {
  std::string role;
  std::string content;  // at most 2,000 characters
  double time = 0;
};

// A task waiting for a missing dependency, with what planning decided.
struct SuspendedTask {
  models::Task task;
  safety::PlannerResponse plan;
  std::vector<safety::PlanStep> steps;
  models::ActionBudget budget;
  std::vector<models::TaskDependency> missing;
};

struct RunningTask {
  Clock::Steady::time_point started;
  Clock::Steady::time_point last_activity;
};

struct RunnerHandles {
  std::shared_ptr<openclaw::OpenClawClient> executor;
  std::shared_ptr<storage::Database> database;
  std::shared_ptr<safety::SentinelCell> sentinel;
  std::shared_ptr<safety::GuardianCell> guardian;
  std::shared_ptr<safety::LeaseCell> leases;
  std::shared_ptr<skills::SkillRegistryCell> registry;
  std::shared_ptr<VaultCell> vault;
  std::shared_ptr<Clock> clock;
};

inline constexpr std::size_t kMaxTurns = 20;
inline constexpr std::size_t kTurnChars = 2000;
inline constexpr double kConversationIdleSecs = 1800;

class AgentRunner {
 public:
  explicit AgentRunner(RunnerHandles handles);

  const RunnerHandles& handles() const { return handles_; }

  // Where the runner's task events go; empty until start-up stores it, and
  // while empty every event is skipped.
  void set_app(std::shared_ptr<EventSink> app) { app_ = std::move(app); }
  const std::shared_ptr<EventSink>& app() const { return app_; }
  void emit(std::string_view event, const json& payload) const;

  // The gateway names a run by its own run id; the runner records which task
  // a run belongs to when the gateway acknowledges it. Unknown run ids are
  // their own task id.
  void record_run(const std::string& run_id, const std::string& task_id);
  std::string task_for_run(const std::string& run_id) const;
  // The run ids recorded for a task; empty when its runs go by its own id.
  std::vector<std::string> runs_of_task(const std::string& task_id) const;

  // Conversation memory.
  void remember_turn(const std::string& role, std::string_view content);
  std::string conversation_thread_id();
  const std::deque<RememberedTurn>& turns() const { return turns_; }
  void clear_conversation();

  // Per-task bookkeeping; a run id resolves to its task.
  void touch_task(const std::string& run_id);
  void forget_task(const std::string& run_id);
  Task<void> revoke_task_lease(std::string task_id);
  // {"user_profile": …} from the vault, or {} when there is none.
  Task<json> load_user_profile();

  // Native steps kept for after the gateway run, keyed by run id.
  std::optional<std::vector<safety::PlanStep>> take_pending_native_steps(const std::string& run_id);

  // The tasks waiting for a dependency that just became available are
  // re-checked and those with nothing missing continue; answers the ids of
  // the tasks resumed, in the order handled. The dependency gate (the
  // runner's suspension and execution steps) does the work; without one
  // nothing resumes.
  Task<std::vector<std::string>> resume_after_dependency(std::string dependency);
  using DependencyGate = std::function<Task<std::vector<std::string>>(AgentRunner&, std::string dependency)>;
  void set_dependency_gate(DependencyGate gate) { dependency_gate_ = std::move(gate); }

  // The relay watcher of a browser suspension: cleared, never stopped, by the
  // browser watcher after each wake-up.
  void clear_relay_watcher() { relay_watcher_.reset(); }
  void set_relay_watcher(std::shared_ptr<void> watcher) { relay_watcher_ = std::move(watcher); }
  bool has_relay_watcher() const { return relay_watcher_ != nullptr; }

  // The tables, open to the runner's own operations and to tests.
  std::map<std::string, models::Task> task_records;
  std::map<std::string, std::string> task_sessions;
  std::map<std::string, std::vector<safety::PlanStep>> task_plans;
  std::map<std::string, std::vector<safety::PlanStep>> pending_native_steps;
  std::map<std::string, SuspendedTask> suspended_tasks;
  std::map<std::string, RunningTask> running_tasks;

 private:
  double wall_secs() const;

  RunnerHandles handles_;
  std::shared_ptr<EventSink> app_;
  std::deque<RememberedTurn> turns_;
  std::optional<std::string> thread_id_;
  std::optional<double> last_activity_;
  std::unordered_map<std::string, std::string> run_tasks_;
  std::shared_ptr<void> relay_watcher_;
  DependencyGate dependency_gate_;
};

// The one runner behind its lock.
struct RunnerCell {
  explicit RunnerCell(RunnerHandles handles) : runner(std::move(handles)) {}
  AsyncMutex mutex;
  AgentRunner runner;
};

}  // namespace kelo::agent
