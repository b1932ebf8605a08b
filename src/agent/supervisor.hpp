#pragma once
// The hung-task supervisor: once a minute, tasks that have gone quiet for
// 15 minutes or run for half an hour are ended and reported finished with
// their timeout state. Ending one is what the stop command does (the gateway
// run aborted, lease, budget and verdict gone), and a queue task's row is
// failed, so the gateway can't act for a task reported over and no row is
// left "active".
#include "agent/runner.hpp"
#include "agent/run_completion.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelo::agent {

inline constexpr std::chrono::seconds kIdleLimit{900};
inline constexpr std::chrono::seconds kTotalLimit{1800};
inline constexpr std::chrono::seconds kSupervisorPeriod{60};

struct HungTask {
  std::string task_id;
  std::string reason;  // "TIMEOUT" or "HARD_TIMEOUT"
  bool operator==(const HungTask&) const = default;
};

// Idle past the idle limit is "TIMEOUT", else running past the total limit
// "HARD_TIMEOUT"; either limit exactly reached is not yet hung.
std::vector<HungTask> find_hung_tasks(const std::map<std::string, RunningTask>& running,
                                      Clock::Steady::time_point now);

struct SupervisorHandles {
  std::shared_ptr<RunnerCell> runner;
  // The database, queue runs, their texts and the front-end sink.
  QueueUpdateHandles queue;
  std::shared_ptr<Clock> clock;
  // Ends the loop at its next wake-up; none runs it for the process's life.
  std::shared_ptr<std::atomic<bool>> stop;
};

// One check: answers the tasks it ended.
Task<std::vector<HungTask>> check_hung_tasks(const SupervisorHandles& handles);

// The reason a task fails with when the gateway that ran it was restarted.
inline constexpr const char* kGatewayRestarted = "the agent engine stopped and was restarted";
// The reason a task fails with when the gateway that ran it is gone and its
// restart is still to come.
inline constexpr const char* kGatewayLost = "the agent engine stopped and is being restarted";

// The runs on the gateway now, taken before a restart.
std::vector<std::string> runs_on_gateway(const AgentRunner& runner);

// After a restart: the given runs went with the old gateway process and no
// end frame will come for them. Each one's task fails with
// `kGatewayRestarted` as the supervisor ends a hung task (lease, budget and
// verdict gone, one `task_finished`, its queue row failed), unless its end
// was reported already; the new gateway takes the next waiting run.
Task<void> end_runs_of_restarted_gateway(SupervisorHandles handles, std::vector<std::string> run_ids);

// The Executor's operator connection closed (its process died, or the
// socket broke): the run on the gateway ends now as a restarted gateway's
// does, its task failed with `kGatewayLost`, instead of at the
// watchdog's restart. The run keeps the gateway's slot until that restart
// (which lets the next waiting run go to the new gateway) or until its abort
// is stale.
Task<void> end_runs_of_lost_gateway(SupervisorHandles handles);

// A check at once, then one per period; ticks missed while a check waited
// for the runner are skipped, not made up.
Task<void> run_task_supervisor(SupervisorHandles handles);

}  // namespace kelo::agent
