/*
 * Exercises the queue executor's timed loop, its single claim cycle and its single dispatch
 * against a real task database, with scripted starts and a manual clock. ExecutorRig hands all
 * three the same bundle of handles, so a test can hold a lock, script an error or move the clock
 * and watch the effect. Results come back as row columns read over a second connection, run links
 * in QueueRuns, captured log lines and sink events. A dispatch spawned by a cycle may still be
 * under way when the cycle returns, so tests poll for its link. The clock may move only once the
 * expected timers are waiting.
 */
#include "agent/queue_executor.hpp"

#include "queue_rig.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

// A stand-in for the runner's start: after a set delay on the manual clock it
// answers a run id ("run-" and the instruction) or the error scripted for
// the instruction, recording what it was asked.
struct StandIn {
  std::shared_ptr<ManualClock> clock;
  // The state sits behind shared pointers because runner() copies the whole struct into its
  // callback: errors scripted and calls recorded after that copy are still seen on both sides.
  std::shared_ptr<AsyncMutex> lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::map<std::string, std::string>> errors = std::make_shared<std::map<std::string, std::string>>();
  // Held by value, unlike the rest, so it must be set before handles() or runner() is called; a
  // later change does not reach a runner already made.
  Clock::Steady::duration delay{0};

  queue::QueueRunner runner() const {
    auto self = *this;
    return {lock, [self](models::Task task, std::string) -> Task<Result<std::string>> {
              {
                // The inner scope lets the plain mutex go before the co_await below, as it must
                // not stay held while the coroutine is suspended.
                std::lock_guard lk(*self.m);
                self.asked->push_back(task.instruction);
              }
              // A zero delay registers no timer, so tests that count pending timers see the
              // executor's own pause and nothing from the start.
              if (self.delay > Clock::Steady::duration::zero()) co_await self.clock->sleep_for(self.delay);
              std::lock_guard lk(*self.m);
              auto it = self.errors->find(task.instruction);
              if (it != self.errors->end()) co_return Error{it->second};
              co_return "run-" + task.instruction;
            }};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(*m);
    return *asked;
  }
};

struct ExecutorRig : QueueRig {
  StandIn stand_in{clock};
  std::shared_ptr<QueueRuns> queue_runs = std::make_shared<QueueRuns>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  queue::ExecutorHandles handles() { return {sink, queue, stand_in.runner(), queue_runs, clock, stop}; }

  // Copies the link out under the QueueRuns lock, or gives nullopt while the run has none. The
  // lambda captures nothing and takes its inputs as parameters, which live in the coroutine's
  // frame and so outlast the temporary lambda.
  std::optional<QueueRun> link(const std::string& run) {
    return run_on([](std::shared_ptr<QueueRuns> q, std::string r) -> Task<std::optional<QueueRun>> {
      auto lock = co_await q->mutex.lock();
      auto it = q->runs.find(r);
      if (it == q->runs.end()) co_return std::nullopt;
      co_return it->second;
    }(queue_runs, run));
  }
  template <class T>
  T run_on(Task<T> t) {
    return rt.run(std::move(t));
  }
  // Activates the row as the claim does, then dispatches it to the end.
  void dispatch(const std::string& id) {
    // The row must be pending for this to hold. A failed ASSERT leaves just this helper, not the
    // test that called it.
    ASSERT_TRUE(*run(db->mark_task_active(id)));
    models::Task task = models::Task::make("do " + id);
    run(queue::dispatch_queue_task(id, std::move(task), false, handles()));
  }
  // Raises the flag first and then moves the clock past the loop's longest pause of 5s, so a
  // sleeping loop wakes and finds it set. This body runs before the base's members go, while clock
  // and runtime still exist.
  ~ExecutorRig() {
    stop->store(true);
    clock->advance(10s);
  }
};

TEST(QueueExecutor, FirstClaimAfterTwoSecondsThenFiveAfterEachCycleEnds) {
  ExecutorRig rig;
  rig.add_row("r1");
  auto loop = rig.start(queue::run_queue_executor(rig.handles()));
  // The loop's first sleep has to be registered before the clock moves, or the 2s would be counted
  // from a later moment.
  ASSERT_TRUE(rig.timers_settle(1));
  rig.clock->advance(1999ms);
  EXPECT_EQ(rig.col("r1", "status"), "pending");
  rig.clock->advance(1ms);
  ASSERT_TRUE(rig.sink->wait_for("task_queue_updated", 1));
  ASSERT_TRUE(rig.timers_settle(1));
  EXPECT_TRUE(eventually([&] { return rig.link("run-do r1").has_value(); }));
  EXPECT_EQ(rig.col("r1", "status"), "active");

  // A cycle held up (here by the queue's lock) delays the next claim: the
  // pause starts when the cycle's work ends.
  rig.add_row("r2");
  rig.clock->advance(4999ms);
  EXPECT_EQ(rig.col("r2", "status"), "pending");
  // Taken 1ms before the pause ends, so the next cycle wakes and then waits for this lock.
  auto held = rig.run(rig.queue->mutex.lock());
  rig.clock->advance(1ms);
  // No timer left means the loop has left its pause and is stuck in the cycle; the 20s that follow
  // cannot wake anything.
  ASSERT_TRUE(rig.timers_settle(0));
  rig.clock->advance(20s);
  EXPECT_EQ(rig.col("r2", "status"), "pending");
  held.unlock();
  ASSERT_TRUE(rig.sink->wait_for("task_queue_updated", 2));
  // The clock stands at 2000 + 5000 + 20000 = 27000ms when this new pause begins, so r3 is due at
  // 32000ms. Counted from the cycle's start at 7000ms, the next claim would long be overdue and
  // the check at 31999ms would fail.
  ASSERT_TRUE(rig.timers_settle(1));
  rig.add_row("r3");
  rig.clock->advance(4999ms);
  EXPECT_EQ(rig.col("r3", "status"), "pending");
  rig.clock->advance(1ms);
  ASSERT_TRUE(rig.sink->wait_for("task_queue_updated", 3));
  ASSERT_TRUE(rig.timers_settle(1));

  // Empty cycles claim nothing and say nothing.
  for (int i = 0; i < 3; ++i) {
    rig.clock->advance(5s);
    // Waits for the next pause to be registered, so that each advance ends exactly one pause.
    ASSERT_TRUE(rig.timers_settle(1));
  }
  EXPECT_EQ(rig.sink->count("task_queue_updated"), 3u);
  EXPECT_EQ(rig.stand_in.calls(), (std::vector<std::string>{"do r1", "do r2", "do r3"}));
  rig.stop->store(true);
  rig.clock->advance(5s);
  EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
}

TEST(QueueExecutor, TenByPriorityThenAgeThenTheRestAndNeverABlockedRow) {
  ExecutorRig rig;
  LogCapture log("kelo_lib::queue::executor");
  // The phone's row is the oldest, yet waits behind every ready row of priority 3.
  rig.add_row("phone", 0, 1, "mobile");
  // Ages run backwards: p3-9 is created at 91 and p3-0 at 100, so among equals p3-9 goes first.
  for (int i = 0; i < 10; ++i) rig.add_row("p3-" + std::to_string(i), 3, 100 - i);
  rig.add_row("p5", 5, 500);
  // The highest priority of all, but its blocking list names x, which has no row here, so it must
  // stay pending through all three cycles.
  rig.add_row("held", 9, 1, "llm", "[\"x\"]");

  // A cycle takes at most ten of the twelve ready rows: p5 and p3-9 down to p3-1. That leaves p3-0
  // and the phone's row for the next one.
  EXPECT_EQ(rig.run(queue::run_claim_cycle(rig.handles())), 10u);
  std::vector<std::string> spawned;
  for (const auto& l : log.trimmed_lines()) {
    // The prefix is 36 characters long, so what remains is the id and the mobile flag.
    if (l.starts_with("info Queue executor: spawning queue=")) spawned.push_back(l.substr(36));
  }
  std::vector<std::string> expected{"p5 mobile=false"};
  for (int i = 9; i >= 1; --i) expected.push_back("p3-" + std::to_string(i) + " mobile=false");
  EXPECT_EQ(spawned, expected);
  EXPECT_TRUE(log.contains("info Queue executor: 10 tasks ready"));
  // One event for the whole cycle, not one for each row.
  EXPECT_EQ(rig.sink->count("task_queue_updated"), 1u);

  EXPECT_EQ(rig.run(queue::run_claim_cycle(rig.handles())), 2u);
  EXPECT_EQ(rig.sink->count("task_queue_updated"), 2u);
  EXPECT_EQ(rig.run(queue::run_claim_cycle(rig.handles())), 0u);
  EXPECT_EQ(rig.sink->count("task_queue_updated"), 2u);
  EXPECT_EQ(rig.col("held", "status"), "pending");
  EXPECT_TRUE(eventually([&] { return rig.link("run-do phone").has_value(); }));
  EXPECT_TRUE(rig.link("run-do phone")->mobile);
  EXPECT_EQ(rig.stand_in.calls().size(), 12u);
}

// A row cancelled after the claim read it, before its activation: here the
// first row's activation cancels the second, as a job_cancel in between would.
TEST(QueueExecutor, RowCancelledBetweenClaimAndActivationIsNotStarted) {
  ExecutorRig rig;
  rig.add_row("a", 5);
  rig.add_row("b", 3);
  // Priority 5 puts a ahead of b, so the trigger fires while b is already claimed but not yet
  // activated.
  rig.exec(
      "CREATE TRIGGER cancel_b AFTER UPDATE OF status ON task_queue WHEN NEW.id = 'a' AND NEW.status = 'active' "
      "BEGIN UPDATE task_queue SET status = 'cancelled' WHERE id = 'b'; END");
  // The count is of rows claimed, so b is included although it never starts.
  EXPECT_EQ(rig.run(queue::run_claim_cycle(rig.handles())), 2u);
  EXPECT_TRUE(eventually([&] { return rig.link("run-do a").has_value(); }));
  EXPECT_EQ(rig.col("b", "status || '|' || (started_at IS NULL)"), "cancelled|1");
  EXPECT_EQ(rig.stand_in.calls(), (std::vector<std::string>{"do a"}));
}

TEST(QueueExecutor, OnlyTheExactMobileLaneSpeaksToTheFrontEnd) {
  ExecutorRig rig;
  for (const char* lane : {"mobile", "Mobile", "llm"}) rig.add_row(std::string("lane-") + lane, 3, 1000, lane);
  // The lane's spelling does not keep a row from being claimed; it decides the mobile flag alone.
  EXPECT_EQ(rig.run(queue::run_claim_cycle(rig.handles())), 3u);
  ASSERT_TRUE(eventually([&] { return rig.link("run-do lane-llm") && rig.link("run-do lane-Mobile") &&
                                      rig.link("run-do lane-mobile"); }));
  EXPECT_TRUE(rig.link("run-do lane-mobile")->mobile);
  EXPECT_FALSE(rig.link("run-do lane-Mobile")->mobile);
  EXPECT_FALSE(rig.link("run-do lane-llm")->mobile);
}

TEST(QueueExecutor, DispatchOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> error;  // none: the start succeeds
    int max_retries;
    int dispatches;
    const char* state;  // status|attempt|error
    std::vector<std::string> retry_lines;
  };
  // A failed start adds one to attempt, and the row goes back to pending while attempt is below
  // max_retries. With a limit of 3, attempts 1 and 2 requeue with the error cleared and attempt 3
  // fails for good, hence two retry lines. With a limit of 1 the first failure is final.
  const Case cases[] = {
      {"ok", std::nullopt, 1, 1, "active|0|NULL", {}},
      {"blocked", "Guardian blocked: unsafe", 1, 1, "failed|1|Guardian blocked: unsafe", {}},
      {"waits", "Task suspended: waiting for dependencies", 1, 1,
       "failed|1|Task suspended: waiting for dependencies", {}},
      {"thrice", "Failed to start task via OpenClaw: busy", 3, 1, "pending|1|NULL",
       {"info Queue executor: retrying thrice (attempt 1/3)"}},
      {"again", "Failed to start task via OpenClaw: busy", 3, 3, "failed|3|Failed to start task via OpenClaw: busy",
       {"info Queue executor: retrying again (attempt 1/3)", "info Queue executor: retrying again (attempt 2/3)"}},
  };
  for (const auto& c : cases) {
    ExecutorRig rig;
    LogCapture log("kelo_lib::queue::executor");
    rig.add_row(c.name, 3, 1000, "llm", "[]", c.max_retries);
    if (c.error) (*rig.stand_in.errors)[std::string("do ") + c.name] = *c.error;
    // Each round activates the row again, which works because the previous failure put it back to
    // pending.
    for (int i = 0; i < c.dispatches; ++i) rig.dispatch(c.name);
    EXPECT_EQ(rig.col(c.name, "status || '|' || attempt || '|' || COALESCE(error, 'NULL')"), c.state) << c.name;
    std::vector<std::string> retries;
    for (const auto& l : log.trimmed_lines()) {
      if (l.find("retrying") != std::string::npos) retries.push_back(l);
    }
    EXPECT_EQ(retries, c.retry_lines) << c.name;
    auto link = rig.link(std::string("run-do ") + c.name);
    // A link is made for a start that succeeded, never for a failed one.
    EXPECT_EQ(link.has_value(), !c.error) << c.name;
    if (link) {
      EXPECT_EQ(link->row_id, c.name);
    }
    if (c.error) {
      EXPECT_TRUE(log.contains("warning Queue executor: dispatch failed queue=" + std::string(c.name) + ": " + *c.error));
    } else {
      // "Completed" here speaks of the dispatch: the row itself is still active, as its run has
      // only begun.
      EXPECT_TRUE(log.contains("info Queue executor: completed queue=ok as task=run-do ok (mobile=false)"));
    }
  }
}

// Whoever waits for the runner's lock behind a dispatch finds its run on
// record: the end of a run that came right behind its start is not missed.
TEST(QueueExecutor, RunIsOnRecordBeforeTheRunnerLockGoes) {
  ExecutorRig rig;
  rig.stand_in.delay = 1s;
  rig.add_row("q");
  ASSERT_TRUE(*rig.run(rig.db->mark_task_active("q")));
  models::Task task = models::Task::make("do q");
  auto dispatched = rig.start(queue::dispatch_queue_task("q", std::move(task), false, rig.handles()));
  ASSERT_TRUE(rig.timers_settle(1));
  auto seen = std::make_shared<std::promise<bool>>();
  auto lock = rig.stand_in.lock;
  auto runs = rig.queue_runs;
  auto watcher = rig.start([](std::shared_ptr<AsyncMutex> l, std::shared_ptr<QueueRuns> q,
                              std::shared_ptr<std::promise<bool>> out) -> Task<void> {
    { auto g = co_await l->lock(); }
    // Asked for after the runner's lock has been taken and released again, so the link must
    // already be there by then.
    auto g = co_await q->mutex.lock();
    out->set_value(q->runs.contains("run-do q"));
  }(lock, runs, seen));
  rig.clock->advance(1s);
  EXPECT_EQ(dispatched.wait_for(10s), std::future_status::ready);
  auto f = seen->get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(rig.col("q", "status"), "active");
}

}  // namespace
}  // namespace kelo::test
