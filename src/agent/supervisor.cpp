#include "agent/supervisor.hpp"

#include "agent/task_control.hpp"
#include "core/logging.hpp"

#include <algorithm>

namespace kelo::agent {

namespace supervisor_detail {

auto logger() { return log::get("kelo_lib::agent::runner"); }

struct EndedRuns {
  std::string reason;
  std::vector<std::string> runs;
};

}  // namespace supervisor_detail

std::vector<HungTask> find_hung_tasks(const std::map<std::string, RunningTask>& running,
                                      Clock::Steady::time_point now) {
  std::vector<HungTask> out;
  for (const auto& [id, t] : running) {
    if (now - t.last_activity > kIdleLimit) {
      out.push_back({id, "TIMEOUT"});
    } else if (now - t.started > kTotalLimit) {
      out.push_back({id, "HARD_TIMEOUT"});
    }
  }
  return out;
}

namespace supervisor_detail {

// Under the runner's lock: claims the ends of every run of the task, or none
// when one of them was claimed already (the relay is handling that end frame
// right now, or the task was reported over before): whoever claimed first
// reports the end, once. Claimed before the runner's lock goes, since the
// relay takes that lock before it handles an end frame that comes later.
bool claim_task_end(AgentRunner& runner, const std::string& task_id) {
  std::vector<std::string> runs = runner.runs_of_task(task_id);
  if (std::find(runs.begin(), runs.end(), task_id) == runs.end()) runs.push_back(task_id);
  if (std::any_of(runs.begin(), runs.end(), [&](const auto& run) { return runner.run_end_claimed(run); })) return false;
  for (const auto& run : runs) (void)runner.claim_run_end(run);
  return true;
}

// A claimed task ended as a stop ends it, then reported with `finished`.
Task<EndedRuns> end_claimed_task(AgentRunner& runner, const SupervisorHandles& h, const std::string& task_id,
                                 std::string reason, const json& finished) {
  auto ended_runs = co_await end_task(runner, task_id);
  emit_event(h.queue.app, "task_finished", finished);
  co_return EndedRuns{std::move(reason), std::move(ended_runs)};
}

// After the runner's lock: run completion takes the queue's and the
// database's locks of its own.
Task<void> close_rows(const SupervisorHandles& h, const std::vector<std::pair<std::string, EndedRuns>>& ended) {
  for (const auto& [task_id, e] : ended) {
    co_await finish_task_history(h.queue.database, task_id, RunOutcome::Failed, e.reason);
  }
  for (const auto& [_, e] : ended) {
    for (const auto& run : e.runs) {
      std::optional<std::string> error = e.reason;
      co_await update_queue_after_run(run, RunOutcome::Failed, std::move(error), h.queue);
    }
  }
}

Task<void> end_failed_starts(const SupervisorHandles& h, std::vector<FailedStart> failed) {
  for (auto& f : failed) {
    co_await end_unstarted_run(std::move(f.run_id), std::move(f.task_id), std::move(f.error), h.queue);
  }
}

}  // namespace supervisor_detail

Task<std::vector<HungTask>> check_hung_tasks(const SupervisorHandles& h) {
  using namespace supervisor_detail;
  std::vector<HungTask> hung;
  std::vector<std::pair<std::string, EndedRuns>> ended;
  {
    auto guard = co_await h.runner->mutex.lock();
    AgentRunner& runner = h.runner->runner;
    // The relay touches activity under the runner's short lock alone.
    auto candidates = find_hung_tasks(runner.running_snapshot(), h.clock->steady_now());
    for (auto& t : candidates) {
      // Waiting for the gateway is no hang: its clocks start when its turn comes.
      if (runner.is_waiting(t.task_id)) continue;
      if (!claim_task_end(runner, t.task_id)) continue;
      logger()->warn("Task supervisor killing hung task task_id={}, state={}", t.task_id, t.reason);
      json finished{{"task_id", t.task_id}, {"state", t.reason}};
      ended.emplace_back(t.task_id, co_await end_claimed_task(runner, h, t.task_id, t.reason, finished));
      hung.push_back(std::move(t));
    }
  }
  // A stopped run the gateway never ended lets the next one go after a while.
  std::vector<FailedStart> failed;
  {
    auto guard = co_await h.runner->mutex.lock();
    failed = co_await h.runner->runner.release_stale_abort();
  }
  co_await end_failed_starts(h, std::move(failed));
  co_await close_rows(h, ended);
  co_return hung;
}

std::vector<std::string> runs_on_gateway(const AgentRunner& runner) {
  std::vector<std::string> out;
  if (auto run = runner.gateway_run()) out.push_back(run->run_id);
  return out;
}

Task<void> end_runs_of_restarted_gateway(SupervisorHandles h, std::vector<std::string> run_ids) {
  using namespace supervisor_detail;
  std::vector<std::pair<std::string, EndedRuns>> ended;
  std::vector<FailedStart> failed;
  {
    auto guard = co_await h.runner->mutex.lock();
    AgentRunner& runner = h.runner->runner;
    for (const auto& run : run_ids) {
      // A run stopped before (or never Kelo's) has no task left to report.
      if (auto task = runner.known_task_for_run(run); task && claim_task_end(runner, *task)) {
        logger()->warn("Task {} failed: its run {} was on the gateway that was restarted", *task, run);
        json finished{{"task_id", *task}, {"state", "FAILED"}, {"error", kGatewayRestarted}};
        ended.emplace_back(*task, co_await end_claimed_task(runner, h, *task, kGatewayRestarted, finished));
      }
      // No end frame comes from a gateway that is gone: the new one takes the
      // next waiting run now.
      auto f = co_await runner.gateway_run_ended(run);
      for (auto& one : f) failed.push_back(std::move(one));
    }
  }
  co_await end_failed_starts(h, std::move(failed));
  co_await close_rows(h, ended);
}

Task<void> end_runs_of_lost_gateway(SupervisorHandles h) {
  using namespace supervisor_detail;
  std::vector<std::pair<std::string, EndedRuns>> ended;
  {
    auto guard = co_await h.runner->mutex.lock();
    AgentRunner& runner = h.runner->runner;
    for (const auto& run : runs_on_gateway(runner)) {
      runner.mark_gateway_lost(run);
      auto task = runner.known_task_for_run(run);
      if (!task || !claim_task_end(runner, *task)) continue;
      logger()->warn("Task {} failed: the gateway that ran its run {} is gone", *task, run);
      json finished{{"task_id", *task}, {"state", "FAILED"}, {"error", kGatewayLost}};
      ended.emplace_back(*task, co_await end_claimed_task(runner, h, *task, kGatewayLost, finished));
    }
  }
  co_await close_rows(h, ended);
}

Task<void> run_task_supervisor(SupervisorHandles h) {
  auto next = h.clock->steady_now();
  for (;;) {
    co_await h.clock->sleep_until(next);
    if (h.stop && h.stop->load()) co_return;
    (void)co_await check_hung_tasks(h);
    // Skip the ticks that passed while the check waited.
    auto now = h.clock->steady_now();
    next += kSupervisorPeriod;
    if (next <= now) next += ((now - next) / kSupervisorPeriod + 1) * kSupervisorPeriod;
  }
}

}  // namespace kelo::agent
