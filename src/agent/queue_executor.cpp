#include "agent/queue_executor.hpp"

#include "agent/runner.hpp"
#include "core/logging.hpp"
#include "agent/run_completion.hpp"
#include "queue/task_queue.hpp"
#include "storage/database.hpp"

#include <algorithm>
#include <array>

namespace kelo::queue {

namespace queue_executor_detail {

auto logger() { return log::get("kelo_lib::queue::executor"); }

bool stopped(const ExecutorHandles& h) { return h.stop && h.stop->load(); }

}  // namespace queue_executor_detail

QueueRunner agent_queue_runner(std::shared_ptr<agent::RunnerCell> runner) {
  // The lock is the runner's own; the alias keeps the runner alive with it.
  std::shared_ptr<AsyncMutex> lock(runner, &runner->mutex);
  auto start = [runner](models::Task task, std::string row_id) -> Task<Result<std::string>> {
    // The history shows the row, not the task, waiting for the gateway.
    runner->runner.set_history_row(task.id, std::move(row_id));
    // Queue, schedule and phone tasks take no part in the chat's conversation.
    co_return co_await runner->runner.plan_and_run(std::move(task), agent::AgentRunner::Origin::Background);
  };
  return QueueRunner{std::move(lock), std::move(start)};
}

Task<std::vector<std::string>> cancel_queued_work(TaskQueueCell& queue, std::shared_ptr<EventSink> app) {
  auto log = queue_executor_detail::logger();
  Result<std::vector<std::string>> cancelled = std::vector<std::string>{};
  {
    auto lock = co_await queue.mutex.lock();
    ++queue.kills;
    cancelled = co_await queue.queue.database()->cancel_pending_tasks(kKilledQueueRow);
  }
  if (!cancelled) {
    log->error("Kill switch: the pending queue rows could not be cancelled: {}", cancelled.error());
    co_return std::vector<std::string>{};
  }
  log->info("Kill switch: {} pending queue row(s) cancelled", cancelled->size());
  emit_event(app, "task_queue_updated", json::object());
  co_return std::move(*cancelled);
}

Task<void> dispatch_queue_task(std::string row_id, models::Task task, bool mobile, ExecutorHandles h,
                               std::optional<std::uint64_t> kills_at_claim) {
  auto log = queue_executor_detail::logger();
  std::optional<std::string> failure;
  {
    auto runner_lock = co_await h.runner.lock->lock();
    if (kills_at_claim) {
      // Under the runner's lock: a kill switch after this check finds the
      // task among those starting and ends it there.
      bool killed = false;
      {
        auto lock = co_await h.queue->mutex.lock();
        killed = h.queue->kills != *kills_at_claim;
        if (killed) {
          auto db = h.queue->queue.database();
          (void)co_await db->finish_started_task(row_id, "cancelled", std::string(kKilledQueueRow));
          (void)co_await db->record_audit(row_id, "Cancelled", kKilledQueueRow);
        }
      }
      if (killed) {
        log->info("Queue executor: queue={} not started: the kill switch was pulled after its claim", row_id);
        emit_event(h.app, "task_queue_updated", json::object());
        co_return;
      }
    }
    // The start lets the runner's lock go while it waits, and its run may
    // end before the start answers: the row is on record under both ids its
    // run can have before the run is handed over, and the unused one goes.
    const std::array<std::string, 2> ids{agent::planned_run_id(task.id), agent::legacy_run_id(task.id)};
    {
      auto lock = co_await h.queue_runs->mutex.lock();
      for (const auto& id : ids) h.queue_runs->runs[id] = QueueRun{row_id, mobile};
    }
    std::string row = row_id;
    auto started = co_await h.runner.plan_and_run(std::move(task), std::move(row));
    {
      auto lock = co_await h.queue_runs->mutex.lock();
      // The started run's entry is the relay's from now: it may have ended
      // and taken its entry already.
      for (const auto& id : ids) {
        if (!started || id != *started) h.queue_runs->runs.erase(id);
      }
      if (started && std::find(ids.begin(), ids.end(), *started) == ids.end()) {
        h.queue_runs->runs[*started] = QueueRun{row_id, mobile};
      }
    }
    if (started) {
      log->info("Queue executor: completed queue={} as task={} (mobile={})", row_id, *started, mobile);
    } else {
      failure = started.error();
    }
  }
  if (!failure) co_return;
  if (*failure == agent::kTaskStopped) {
    // Stopped (by its Stop or the kill switch) before its run: the row ends
    // cancelled and is never tried again.
    log->info("Queue executor: queue={} was stopped before its run", row_id);
    {
      auto queue_lock = co_await h.queue->mutex.lock();
      auto db = h.queue->queue.database();
      // Ended by the kill switch pulled while it started: the row says so.
      const bool killed = kills_at_claim && h.queue->kills != *kills_at_claim;
      std::optional<std::string> reason;
      if (killed) reason = kKilledStartingQueueRow;
      (void)co_await db->finish_started_task(row_id, "cancelled", reason);
      if (killed) (void)co_await db->record_audit(row_id, "Cancelled", kKilledStartingQueueRow);
    }
    emit_event(h.app, "task_queue_updated", json::object());
    co_return;
  }

  log->warn("Queue executor: dispatch failed queue={}: {}", row_id, *failure);
  auto queue_lock = co_await h.queue->mutex.lock();
  TaskQueue& queue = h.queue->queue;
  (void)co_await queue.fail_queue_task(row_id, *failure);
  auto row = co_await queue.database()->get_task(row_id);
  if (!row || !*row) co_return;
  const storage::QueueTask& t = **row;
  if (t.attempt < t.max_retries) {
    log->info("Queue executor: retrying {} (attempt {}/{})", row_id, t.attempt, t.max_retries);
    (void)co_await queue.requeue_queue_task(row_id);
  }
}

Task<std::size_t> run_claim_cycle(const ExecutorHandles& h) {
  auto log = queue_executor_detail::logger();
  Result<std::vector<storage::QueueTask>> claimed = std::vector<storage::QueueTask>{};
  {
    auto lock = co_await h.queue->mutex.lock();
    claimed = co_await h.queue->queue.database()->claim_ready_tasks();
  }
  if (!claimed) {
    log->warn("Queue executor dequeue error: {}", claimed.error());
    co_return 0;
  }
  if (claimed->empty()) co_return 0;
  log->info("Queue executor: {} tasks ready", claimed->size());

  auto ex = co_await asio::this_coro::executor;
  for (auto& row : *claimed) {
    Result<bool> taken = false;
    std::uint64_t kills = 0;
    {
      auto lock = co_await h.queue->mutex.lock();
      taken = co_await h.queue->queue.database()->mark_task_active(row.id);
      kills = h.queue->kills;
    }
    if (!taken) {
      log->warn("Queue executor: failed to set active {}: {}", row.id, taken.error());
      continue;
    }
    // Cancelled (or otherwise moved on) since the claim: not ours to start.
    if (!*taken) continue;
    models::Task task = models::Task::make(std::move(row.instruction));
    task.created_at = h.clock->unix_secs();
    const bool mobile = row.resource_lane == "mobile";
    log->info("Queue executor: spawning queue={} mobile={}", row.id, mobile);
    spawn_detached(ex, dispatch_queue_task(std::move(row.id), std::move(task), mobile, h, kills));
  }
  emit_event(h.app, "task_queue_updated", json::object());
  co_return claimed->size();
}

Task<void> run_queue_executor(ExecutorHandles h) {
  queue_executor_detail::logger()->info("Queue executor started — polling every 5s");
  co_await h.clock->sleep_for(kFirstClaimDelay);
  for (;;) {
    if (queue_executor_detail::stopped(h)) co_return;
    (void)co_await run_claim_cycle(h);
    co_await h.clock->sleep_for(kClaimPause);
  }
}

}  // namespace kelo::queue
