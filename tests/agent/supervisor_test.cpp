#include "agent/supervisor.hpp"

#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "task_rig.hpp"

#include <gtest/gtest.h>

namespace kelo::agent {
namespace {

using namespace std::chrono_literals;
using test::TaskRig;

TEST(FindHungTasks, IdleWinsAndEitherLimitExactlyIsNotHung) {
  const Clock::Steady::time_point now{std::chrono::hours(10)};
  struct Case {
    Clock::Steady::duration idle;
    Clock::Steady::duration running;
    const char* reason;  // null: not hung
  };
  const Case cases[] = {
      {900s, 900s, nullptr},
      {900s + 1ms, 900s + 1ms, "TIMEOUT"},
      {60s, 1800s, nullptr},
      {60s, 1800s + 1ms, "HARD_TIMEOUT"},
      {1000s, 2000s, "TIMEOUT"},
      {0s, 0s, nullptr},
  };
  for (const auto& c : cases) {
    std::map<std::string, RunningTask> table{{"t", RunningTask{now - c.running, now - c.idle}}};
    auto hung = find_hung_tasks(table, now);
    if (!c.reason) {
      EXPECT_TRUE(hung.empty()) << "idle " << c.idle.count() << " running " << c.running.count();
    } else {
      EXPECT_EQ(hung, (std::vector<HungTask>{{"t", c.reason}}));
    }
  }
}

struct SupervisorRig : TaskRig {
  SupervisorHandles handles() { return {runner, {db, queue_runs, queue_run_texts, sink}, clock, nullptr}; }
  std::vector<HungTask> check() { return run(check_hung_tasks(handles())); }
};

// A hung run is ended as a stop would end it: the gateway is told to abort,
// nothing of the task is left to act with, and its queue row fails.
TEST(Supervisor, HungQueueRunIsAbortedRevokedAndItsRowFailed) {
  SupervisorRig rig;
  test::LogCapture log("kelo_lib::agent::runner");
  rig.enqueue("q1");
  ASSERT_TRUE(rig.run(rig.db->mark_task_active("q1")));
  rig.add_queue_run("kelo-plan-t1", "q1", false);
  rig.hand_over("t1");
  rig.hand_over("t2");  // waits behind t1: no activity, and no hang
  rig.r().pending_native_steps["kelo-plan-t1"] = {test::plan_step(1, "filesystem.read", json::object())};

  rig.clock->advance(900s);
  EXPECT_TRUE(rig.check().empty());
  rig.clock->advance(1s);
  EXPECT_EQ(rig.check(), (std::vector<HungTask>{{"t1", "TIMEOUT"}}));

  EXPECT_EQ(rig.aborts(), json::array({{{"runId", "kelo-plan-t1"}, {"sessionKey", "kelo-task-t1"}}}));
  EXPECT_TRUE(rig.r().is_waiting("t2"));
  EXPECT_FALSE(rig.has_lease("t1"));
  EXPECT_FALSE(rig.has_budget("t1"));
  EXPECT_FALSE(rig.has_verdict("t1"));
  EXPECT_TRUE(rig.has_lease("t2"));
  EXPECT_FALSE(rig.r().running_tasks.contains("t1"));
  EXPECT_FALSE(rig.r().task_sessions.contains("t1"));
  EXPECT_TRUE(rig.r().pending_native_steps.empty());
  EXPECT_EQ(rig.sink->payloads("task_finished"), (std::vector<json>{{{"task_id", "t1"}, {"state", "TIMEOUT"}}}));
  EXPECT_EQ(rig.queue_col("q1", "status"), "failed");
  EXPECT_EQ(rig.queue_col("q1", "error"), "TIMEOUT");
  EXPECT_TRUE(rig.queue_runs->runs.empty());
  EXPECT_TRUE(log.contains("warning Task supervisor killing hung task task_id=t1, state=TIMEOUT"));

  // Reported once: the next check finds nothing of it. Its run never ended,
  // so that check lets the waiting task on, with its clocks started afresh.
  rig.clock->advance(60s);
  EXPECT_TRUE(rig.check().empty());
  EXPECT_EQ(rig.sink->payloads("task_finished").size(), 1u);
  EXPECT_EQ(rig.on_gateway(), "t2");
  EXPECT_EQ(rig.gateway_state()["chat_sends"].back()["sessionKey"], "kelo-task-t2");
  ASSERT_TRUE(rig.r().running_task("t2"));
  EXPECT_EQ(rig.r().running_task("t2")->started, rig.clock->steady_now());
}

TEST(Supervisor, ActiveTaskEndsHardPastTheTotalLimit) {
  SupervisorRig rig;
  rig.add_running("t1", "s");
  for (int i = 0; i < 6; ++i) {
    rig.clock->advance(300s);
    rig.r().touch_task("kelo-plan-t1");
  }
  EXPECT_TRUE(rig.check().empty());  // 1800 s exactly
  rig.clock->advance(1s);
  EXPECT_EQ(rig.check(), (std::vector<HungTask>{{"t1", "HARD_TIMEOUT"}}));
}

// The abort brings the gateway's own end frames for the run (chat "aborted",
// then the lifecycle end). The task was reported over with its timeout and
// stays reported once; its queue row keeps the supervisor's failure.
TEST(Supervisor, AbortedRunReportsItsEndOnce) {
  SupervisorRig rig;
  spawn_event_relay(rig.rt.rt.executor(), rig.client, rig.RoadRig::handles());
  rig.enqueue("q1");
  ASSERT_TRUE(rig.run(rig.db->mark_task_active("q1")));
  rig.add_queue_run("kelo-plan-t1", "q1", true);  // a mobile run speaks to the front-end
  rig.add_running("t1", "kelo-thread-a");
  auto event = [&](const char* name, json payload) {
    rig.fake.send({{"cmd", "event"}, {"event", name}, {"payload", std::move(payload)}});
  };
  // The run streams, so the relay knows its task.
  event("agent", {{"runId", "kelo-plan-t1"}, {"stream", "assistant"}, {"data", {{"delta", "working"}}}});
  ASSERT_TRUE(rig.sink->wait_for("agent_message", 1));

  rig.clock->advance(901s);
  ASSERT_EQ(rig.check(), (std::vector<HungTask>{{"t1", "TIMEOUT"}}));
  event("chat", {{"runId", "kelo-plan-t1"}, {"sessionKey", "kelo-thread-a"}, {"state", "aborted"}});
  event("agent", {{"runId", "kelo-plan-t1"}, {"stream", "lifecycle"}, {"data", {{"phase", "end"}}}});
  // Another task's end, sent last, shows the relay has handled the frames before it.
  rig.r().record_run("kelo-plan-t2", "t2");
  event("chat", {{"runId", "kelo-plan-t2"}, {"state", "final"}});
  ASSERT_TRUE(rig.sink->wait_for("task_finished", 2));
  EXPECT_EQ(rig.sink->payloads("task_finished"), (std::vector<json>{{{"task_id", "t1"}, {"state", "TIMEOUT"}},
                                                                     {{"task_id", "t2"}, {"state", "COMPLETED"}}}));
  EXPECT_EQ(rig.queue_col("q1", "status"), "failed");
  EXPECT_EQ(rig.queue_col("q1", "error"), "TIMEOUT");
}

// The gateway's process gone under a run: its task fails at once saying the
// engine is being restarted (not that it was), and a task handed over before
// the restart waits for the restart and says so, not for the ended task;
// the restart then lets it go to the new gateway.
TEST(GatewayRestartEnd, ALostGatewayFailsItsRunAndTheNextWaitsForTheRestart) {
  SupervisorRig rig;
  rig.r().set_app(rig.sink);
  rig.hand_over("t1");
  const auto carried = runs_on_gateway(rig.r());
  rig.run(end_runs_of_lost_gateway(rig.handles()));
  EXPECT_EQ(rig.sink->payloads("task_finished"),
            (std::vector<json>{{{"task_id", "t1"}, {"state", "FAILED"}, {"error", kGatewayLost}}}));
  rig.hand_over("t2");
  EXPECT_EQ(rig.on_gateway(), "t1");
  EXPECT_EQ(rig.sink->payloads("task_waiting"),
            (std::vector<json>{{{"message", kWaitingForRestart}, {"task_id", "t2"}}}));
  rig.run(end_runs_of_restarted_gateway(rig.handles(), carried));
  EXPECT_EQ(rig.on_gateway(), "t2");
  EXPECT_EQ(rig.sink->payloads("task_finished").size(), 1u);
}

// The run on a gateway that was restarted never gets an end frame: its task
// fails with the restart's reason, once, with nothing left to act for it, its
// queue row fails, and the run waiting behind it goes to the new gateway.
TEST(GatewayRestartEnd, TheCarriedRunFailsOnceAndTheNextOneStarts) {
  SupervisorRig rig;
  rig.enqueue("q1");
  ASSERT_TRUE(rig.run(rig.db->mark_task_active("q1")));
  rig.add_queue_run("kelo-plan-t1", "q1", true);
  rig.hand_over("t1");
  rig.hand_over("t2");  // waits behind t1
  auto carried = runs_on_gateway(rig.r());
  ASSERT_EQ(carried, std::vector<std::string>{"kelo-plan-t1"});

  rig.run(end_runs_of_restarted_gateway(rig.handles(), carried));
  EXPECT_EQ(rig.sink->payloads("task_finished"),
            (std::vector<json>{{{"task_id", "t1"}, {"state", "FAILED"}, {"error", kGatewayRestarted}}}));
  EXPECT_FALSE(rig.has_lease("t1"));
  EXPECT_FALSE(rig.has_budget("t1"));
  EXPECT_FALSE(rig.r().running_tasks.contains("t1"));
  EXPECT_EQ(rig.queue_col("q1", "status"), "failed");
  EXPECT_EQ(rig.queue_col("q1", "error"), kGatewayRestarted);
  EXPECT_EQ(rig.on_gateway(), "t2");
  EXPECT_EQ(rig.gateway_state()["chat_sends"].back()["sessionKey"], "kelo-task-t2");
  EXPECT_TRUE(rig.has_lease("t2"));

  // The same run given again (an overlapping restart) reports nothing more,
  // and the new gateway's run stays.
  rig.run(end_runs_of_restarted_gateway(rig.handles(), carried));
  EXPECT_EQ(rig.sink->payloads("task_finished").size(), 1u);
  EXPECT_EQ(rig.on_gateway(), "t2");
}

// A run whose end the relay claimed first is the relay's to report.
TEST(GatewayRestartEnd, ARunEndingInTheRelayIsLeftToIt) {
  SupervisorRig rig;
  rig.hand_over("t1");
  ASSERT_TRUE(rig.r().claim_run_end("kelo-plan-t1"));
  rig.run(end_runs_of_restarted_gateway(rig.handles(), runs_on_gateway(rig.r())));
  EXPECT_TRUE(rig.sink->payloads("task_finished").empty());
  EXPECT_TRUE(rig.has_lease("t1"));
}

// A run whose end frame the relay is already handling is left to the relay:
// the supervisor reports nothing for it.
TEST(Supervisor, RunEndingInTheRelayIsNotReportedAgain) {
  SupervisorRig rig;
  rig.add_running("t1", "s1");
  ASSERT_TRUE(rig.r().claim_run_end("kelo-plan-t1"));
  rig.clock->advance(901s);
  EXPECT_TRUE(rig.check().empty());
  EXPECT_TRUE(rig.sink->payloads("task_finished").empty());
  EXPECT_TRUE(rig.aborts().empty());
}

// Tasks that stop or kill ended leave nothing for the supervisor: no late
// TIMEOUT for a task the user already saw end, and no slot taken.
TEST(Supervisor, StoppedAndKilledTasksAreNotReportedLater) {
  SupervisorRig rig;
  rig.add_running("t1", "s1");
  rig.add_running("t2", "s2");
  rig.add_suspended("t3");
  rig.run(end_task(rig.r(), "t1"));
  rig.run(end_all_tasks(rig.r()));
  EXPECT_TRUE(rig.r().running_tasks.empty());
  rig.clock->advance(901s);
  EXPECT_TRUE(rig.check().empty());
  EXPECT_TRUE(rig.sink->payloads("task_finished").empty());
}

// The loop checks at once and then every minute on the manual clock; a task
// idle for exactly 900 s at one tick is reported at the next.
TEST(Supervisor, LoopChecksEveryMinute) {
  test::RoadRig rig;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  SupervisorHandles h{rig.runner, {rig.db, rig.queue_runs, rig.queue_run_texts, rig.sink}, rig.clock, stop};
  auto now = rig.clock->steady_now();
  rig.runner->runner.running_tasks["t1"] = RunningTask{now, now};
  auto done = rig.start(run_task_supervisor(h));
  ASSERT_TRUE(test::eventually([&] { return rig.clock->pending_timers() == 1; }));
  for (int tick = 1; tick <= 15; ++tick) {
    rig.clock->advance(60s);
    ASSERT_TRUE(test::eventually([&] { return rig.clock->pending_timers() == 1; })) << tick;
  }
  EXPECT_TRUE(rig.sink->payloads("task_finished").empty());
  rig.clock->advance(60s);
  ASSERT_TRUE(rig.sink->wait_for("task_finished", 1));
  EXPECT_EQ(rig.sink->payloads("task_finished"), (std::vector<json>{{{"task_id", "t1"}, {"state", "TIMEOUT"}}}));
  stop->store(true);
  ASSERT_TRUE(test::eventually([&] { return rig.clock->pending_timers() == 1; }));
  rig.clock->advance(60s);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kelo::agent
