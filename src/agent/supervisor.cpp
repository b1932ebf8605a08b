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

Task<std::vector<HungTask>> check_hung_tasks(const SupervisorHandles& h) {
  using namespace supervisor_detail;
  std::vector<HungTask> hung;
  std::vector<EndedRuns> ended;
  {
    auto guard = co_await h.runner->mutex.lock();
    AgentRunner& runner = h.runner->runner;
    // The relay touches activity under the runner's short lock alone.
    auto candidates = find_hung_tasks(runner.running_snapshot(), h.clock->steady_now());
    for (auto& t : candidates) {
      // Waiting for the gateway is no hang: its clocks start when its turn comes.
      if (runner.is_waiting(t.task_id)) continue;
      std::vector<std::string> runs = runner.runs_of_task(t.task_id);
      if (std::find(runs.begin(), runs.end(), t.task_id) == runs.end()) runs.push_back(t.task_id);
      // A run whose end frame the relay is handling right now ends there,
      // reported once.
      if (std::any_of(runs.begin(), runs.end(), [&](const auto& run) { return runner.run_end_claimed(run); })) continue;
      // Claimed before the runner's lock goes: the relay takes that lock
      // before it handles the end frame that the abort brings.
      for (const auto& run : runs) (void)runner.claim_run_end(run);
      logger()->warn("Task supervisor killing hung task task_id={}, state={}", t.task_id, t.reason);
      auto ended_runs = co_await end_task(runner, t.task_id);
      ended.push_back({t.reason, std::move(ended_runs)});
      emit_event(h.queue.app, "task_finished", json{{"task_id", t.task_id}, {"state", t.reason}});
      hung.push_back(std::move(t));
    }
  }
  // A stopped run the gateway never ended lets the next one go after a while.
  std::vector<FailedStart> failed;
  {
    auto guard = co_await h.runner->mutex.lock();
    failed = co_await h.runner->runner.release_stale_abort();
  }
  for (auto& f : failed) {
    co_await end_unstarted_run(std::move(f.run_id), std::move(f.task_id), std::move(f.error), h.queue);
  }
  // The queue rows after the runner's lock: run completion takes the queue's
  // and the database's locks of its own.
  for (const auto& t : hung) co_await finish_task_history(h.queue.database, t.task_id, RunOutcome::Failed, t.reason);
  for (auto& e : ended) {
    for (auto& run : e.runs) {
      std::optional<std::string> error = e.reason;
      co_await update_queue_after_run(run, RunOutcome::Failed, std::move(error), h.queue);
    }
  }
  co_return hung;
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
