#include "agent/task_control.hpp"

#include "agent/execution.hpp"

#include "support/log_capture.hpp"
#include "task_rig.hpp"

#include <gtest/gtest.h>

namespace kelo::agent {
namespace {

using namespace std::chrono_literals;
using test::TaskRig;

std::vector<std::pair<std::string, std::string>> turns_of(const AgentRunner& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : r.turns()) out.emplace_back(t.role, t.content);
  return out;
}

TEST(SeedConversation, LastEightOfTheHistoryOnAnEmptyMemoryOnly) {
  TaskRig rig;
  json twelve = json::array();
  for (int i = 1; i <= 12; ++i) twelve.push_back({{"role", i % 2 ? "user" : "assistant"}, {"content", std::to_string(i)}});
  seed_conversation(rig.r(), twelve);
  ASSERT_EQ(rig.r().turns().size(), 8u);
  EXPECT_EQ(rig.r().turns().front().content, "5");
  EXPECT_EQ(rig.r().turns().back().content, "12");

  // A memory that holds anything ignores the history.
  seed_conversation(rig.r(), json::array({{{"role", "user"}, {"content", "more"}}}));
  EXPECT_EQ(rig.r().turns().size(), 8u);

  // Odd elements: a role that is no text is "user"; no text content skips
  // the element, which still counts among the last eight.
  rig.r().clear_conversation();
  json odd = json::array({{{"role", "user"}, {"content", "dropped: ninth from the end"}},
                          {{"role", 5}, {"content", "hi"}},
                          {{"content", "no role"}},
                          {{"role", "system"}, {"content", "sys"}},
                          {{"role", "user"}, {"content", ""}},
                          {{"role", "user"}, {"content", 7}},
                          {{"role", "user"}},
                          "not an object",
                          {{"role", "assistant"}, {"content", "last"}}});
  seed_conversation(rig.r(), odd);
  EXPECT_EQ(turns_of(rig.r()), (std::vector<std::pair<std::string, std::string>>{
                                   {"user", "hi"}, {"user", "no role"}, {"system", "sys"}, {"assistant", "last"}}));
}

// One run is on the gateway at a time: stopping it aborts its session and
// keeps the gateway taken until the run's end frame; stopping a waiting task
// aborts nothing and drops its run.
TEST(EndTask, StopsOneTaskAndLeavesTheRest) {
  TaskRig rig;
  rig.watch_dropped();
  rig.hand_over("t1");
  rig.hand_over("t2");
  rig.hand_over("t3");
  EXPECT_EQ(rig.gateway_state()["chat_sends"].size(), 1u);
  rig.r().pending_native_steps["kelo-plan-t1"] = {test::plan_step(1, "filesystem.read", json::object())};
  auto runs = rig.run(end_task(rig.r(), "t1"));
  EXPECT_EQ(runs, (std::vector<std::string>{"kelo-plan-t1", "t1"}));
  EXPECT_EQ(rig.aborts(), json::array({{{"runId", "kelo-plan-t1"}, {"sessionKey", "kelo-task-t1"}}}));
  EXPECT_FALSE(rig.has_lease("t1"));
  EXPECT_FALSE(rig.has_budget("t1"));
  EXPECT_FALSE(rig.has_verdict("t1"));
  EXPECT_FALSE(rig.r().task_records.contains("t1"));
  EXPECT_FALSE(rig.r().task_sessions.contains("t1"));
  EXPECT_FALSE(rig.r().task_plans.contains("t1"));
  EXPECT_FALSE(rig.r().running_tasks.contains("t1"));
  EXPECT_TRUE(rig.r().pending_native_steps.empty());
  // The stopped run still holds the gateway: a late call of its agent meets
  // its revoked lease, never t2's.
  EXPECT_EQ(rig.r().task_of_tool_call(""), "t1");
  EXPECT_TRUE(rig.r().is_waiting("t2"));
  EXPECT_TRUE(rig.has_lease("t2") && rig.has_budget("t2") && rig.r().running_tasks.contains("t2"));

  // A waiting task: nothing to abort, its run dropped.
  (void)rig.run(end_task(rig.r(), "t2"));
  EXPECT_EQ(rig.aborts().size(), 1u);
  EXPECT_EQ(rig.dropped, std::vector<std::string>{"kelo-plan-t2"});
  EXPECT_FALSE(rig.r().is_waiting("t2"));

  // The aborted run's end lets the next waiting task on.
  EXPECT_TRUE(rig.end_run("kelo-plan-t1").empty());
  EXPECT_EQ(rig.on_gateway(), "t3");
  EXPECT_EQ(rig.gateway_state()["chat_sends"].back()["sessionKey"], "kelo-task-t3");

  // Unknown: nothing sent, nothing changed.
  (void)rig.run(end_task(rig.r(), "never"));
  EXPECT_EQ(rig.aborts().size(), 1u);
  EXPECT_EQ(rig.r().running_tasks.size(), 1u);
}

// The gateway can abort a run only once its agent has begun: a stop before
// that sends nothing, the run's first event answers the abort to send (once,
// however many events follow), and the stopped run stays the gateway's,
// the next waiting behind it, until it has ended there.
TEST(EndTask, AStopBeforeTheRunHasBegunAbortsItAtItsFirstEvent) {
  TaskRig rig;
  for (const char* id : {"t1", "t2"}) {
    rig.fake.send({{"cmd", "chat"}, {"mode", "open"}});
    rig.add_running(id, agent::task_session_key(id));
    json params{{"idempotencyKey", std::string("kelo-plan-") + id},
                {"message", "do"},
                {"sessionKey", agent::task_session_key(id)}};
    ASSERT_TRUE(rig.run(rig.r().hand_off(id, agent::task_session_key(id), std::move(params))));
  }
  (void)rig.run(end_task(rig.r(), "t1"));
  EXPECT_EQ(rig.aborts(), json::array());
  EXPECT_EQ(rig.on_gateway(), "t1");
  EXPECT_TRUE(rig.r().is_waiting("t2"));
  EXPECT_FALSE(rig.r().note_run_started("kelo-plan-t2")) << "a run not on the gateway has not begun there";

  auto now = rig.r().note_run_started("kelo-plan-t1");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->run_id, "kelo-plan-t1");
  EXPECT_FALSE(rig.r().note_run_started("kelo-plan-t1"));
  EXPECT_TRUE(rig.run(agent::abort_stopped_run(rig.client, *now)));
  EXPECT_EQ(rig.aborts(), json::array({{{"runId", "kelo-plan-t1"}, {"sessionKey", "kelo-task-t1"}}}));
  EXPECT_EQ(rig.on_gateway(), "t1");
  EXPECT_TRUE(rig.end_run("kelo-plan-t1").empty());
  EXPECT_EQ(rig.on_gateway(), "t2");
}

// Waiting for the gateway, a task typed in the chat goes ahead of background
// runs (queue, schedule, phone), each kind in its own order, and every wait
// is announced; the chat's Stop of its waiting task leaves the background run
// on the gateway and those waiting as they were.
TEST(EndTask, ChatTasksWaitAheadOfBackgroundRunsAndAStopOfOneLeavesThemGoing) {
  TaskRig rig;
  rig.r().set_app(rig.sink);
  rig.hand_over("job1");  // a scheduled run, on the gateway
  rig.hand_over("job2");
  for (const char* chat : {"chat1", "chat2"}) rig.r().mark_chat_task(chat);
  rig.hand_over("chat1");
  rig.hand_over("chat2");
  rig.hand_over("job3");
  std::vector<std::string> waits;
  for (const auto& p : rig.sink->payloads("task_waiting")) waits.push_back(p["task_id"]);
  EXPECT_EQ(waits, (std::vector<std::string>{"job2", "chat1", "chat2", "job3"}));

  (void)rig.run(end_task(rig.r(), "chat1"));
  EXPECT_EQ(rig.aborts(), json::array());
  EXPECT_EQ(rig.on_gateway(), "job1");
  EXPECT_TRUE(rig.r().running_tasks.contains("job1") && rig.has_lease("job1"));

  std::vector<std::string> order;
  for (const char* ended : {"job1", "chat2", "job2"}) {
    EXPECT_TRUE(rig.end_run(std::string("kelo-plan-") + ended).empty());
    order.push_back(rig.on_gateway());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"chat2", "job2", "job3"}));
}

// A stop and the kill switch hold the runner's lock for their table changes
// only: while the gateway has not answered their abort, the lock is free for
// every other task command, the stopped task already counts for nothing and
// its late calls meet no lease; its run still holds the gateway.
TEST(EndTask, TheAbortsAnswerIsAwaitedWithoutTheRunnersLock) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "kill switch" : "stop");
    TaskRig rig;
    rig.hand_over("t1");
    rig.hand_over("t2");
    ASSERT_EQ(rig.fake.send({{"cmd", "abort"}, {"mode", "held"}}), (json{{"ok", true}}));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto stop = [](std::shared_ptr<RunnerCell> cell, bool all, std::shared_ptr<std::atomic<bool>> ended) -> Task<void> {
      auto guard = co_await cell->mutex.lock();
      if (all) {
        (void)co_await end_all_tasks(cell->runner);
      } else {
        (void)co_await end_task(cell->runner, "t1");
      }
      *ended = true;
    };
    auto stopping = rig.start(stop(rig.runner, all, ended));
    ASSERT_TRUE(test::eventually([&] { return rig.fake.control().state()["aborts"].size() == 1; }))
        << "no abort was sent";

    // The lock is free while the abort waits for its answer.
    auto listed = [](std::shared_ptr<RunnerCell> cell) -> Task<json> {
      auto guard = co_await cell->mutex.lock();
      co_return active_tasks_json(cell->runner);
    };
    const json tasks = rig.run(listed(rig.runner));
    EXPECT_FALSE(*ended);
    EXPECT_EQ(tasks.size(), all ? 0u : 1u) << tasks;
    EXPECT_FALSE(rig.has_lease("t1"));
    EXPECT_FALSE(rig.r().running_snapshot().contains("t1"));
    EXPECT_EQ(rig.on_gateway(), "t1");
    EXPECT_EQ(rig.r().is_waiting("t2"), !all);

    rig.fake.send({{"cmd", "abort"}, {"mode", "answer"}});
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(*ended);
  }
}

// A stopped run the gateway never ends lets the next one go only once the
// drain time has passed.
TEST(EndTask, AStoppedRunWithoutAnEndIsLetGoAfterTheDrainTime) {
  TaskRig rig;
  rig.hand_over("t1");
  rig.hand_over("t2");
  rig.fake.send({{"cmd", "chat"}, {"mode", "silent"}});  // the abort is answered, no frames follow
  (void)rig.run(end_task(rig.r(), "t1"));
  EXPECT_TRUE(rig.run(rig.r().release_stale_abort()).empty());
  EXPECT_EQ(rig.on_gateway(), "t1");
  rig.clock->advance(agent::kAbortDrainSecs);
  rig.fake.send({{"cmd", "chat"}, {"mode", "open"}});
  EXPECT_TRUE(rig.run(rig.r().release_stale_abort()).empty());
  EXPECT_EQ(rig.on_gateway(), "t2");
}

// A stopped suspended task must not resume later without a budget.
TEST(EndTask, SuspendedTaskIsDroppedWithItsBudget) {
  TaskRig rig;
  rig.add_suspended("t3");
  (void)rig.run(end_task(rig.r(), "t3"));
  EXPECT_TRUE(rig.r().suspended_tasks.empty());
  EXPECT_TRUE(rig.r().running_tasks.empty());
  EXPECT_FALSE(rig.has_budget("t3"));
  EXPECT_TRUE(rig.aborts().empty());
}

TEST(EndAllTasks, AbortsEverySessionAndEmptiesTheTables) {
  TaskRig rig;
  rig.watch_dropped();
  rig.hand_over("t1");
  rig.hand_over("t2");
  rig.hand_over("t3");
  rig.add_running("t4");  // planned, not yet handed over
  rig.add_suspended("t5");
  rig.r().pending_native_steps["kelo-plan-t1"] = {test::plan_step(1, "filesystem.read", json::object())};
  auto ended = rig.run(end_all_tasks(rig.r()));
  EXPECT_EQ(ended, (std::vector<std::string>{"t1", "t2", "t3"}));
  // The run on the gateway is aborted; the waiting ones never reach it.
  EXPECT_EQ(rig.aborts(), json::array({{{"runId", "kelo-plan-t1"}, {"sessionKey", "kelo-task-t1"}}}));
  EXPECT_EQ(rig.dropped, (std::vector<std::string>{"kelo-plan-t2", "kelo-plan-t3"}));
  for (const char* id : {"t1", "t2", "t3"}) {
    EXPECT_FALSE(rig.has_lease(id)) << id;
    EXPECT_FALSE(rig.has_budget(id)) << id;
    EXPECT_TRUE(rig.has_verdict(id)) << id;  // verdicts stay
  }
  EXPECT_TRUE(rig.r().task_sessions.empty());
  EXPECT_TRUE(rig.r().task_records.empty());
  EXPECT_TRUE(rig.r().task_plans.empty());
  EXPECT_TRUE(rig.r().pending_native_steps.empty());
  EXPECT_TRUE(rig.r().suspended_tasks.empty());
  // Only the task that never reached the gateway still runs.
  EXPECT_EQ(rig.r().running_tasks.size(), 1u);
  EXPECT_TRUE(rig.r().running_tasks.contains("t4"));

  // A run stopped before and not yet ended is still the gateway's: the kill
  // switch reaches it too, though no task is listed any more.
  EXPECT_EQ(rig.on_gateway(), "t1");
  (void)rig.run(end_all_tasks(rig.r()));
  EXPECT_EQ(rig.aborts().size(), 2u);
  EXPECT_EQ(rig.aborts()[1], (json{{"runId", "kelo-plan-t1"}, {"sessionKey", "kelo-task-t1"}}));
}

// A follow-up is a run of the task's own session, after the run on the gateway.
TEST(ContinueTask, SendsIntoTheTaskSessionOrFails) {
  TaskRig rig;
  test::LogCapture log("kelo_lib::agent::runner");
  rig.hand_over("t1");
  auto sent = rig.run(continue_task(rig.r(), "t1", ""));
  ASSERT_TRUE(sent) << sent.error();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rig.clock->wall_now().time_since_epoch()).count();
  const std::string key = "kelo-cont-t1-" + std::to_string(ms);
  // Not into the busy session: the gateway would fold it into a later turn.
  EXPECT_EQ(rig.gateway_state()["chat_sends"].size(), 1u);
  EXPECT_TRUE(rig.end_run("kelo-plan-t1").empty());
  EXPECT_EQ(rig.gateway_state()["chat_sends"].back(),
            (json{{"sessionKey", "kelo-task-t1"}, {"message", ""}, {"idempotencyKey", key}}));
  EXPECT_TRUE(log.contains("info Task t1 continue handed over as run " + key));
  EXPECT_EQ(rig.r().task_for_run(key), "t1");
  EXPECT_EQ(rig.r().task_of_tool_call(""), "t1");
  // Nothing else moves: no turn.
  EXPECT_TRUE(rig.r().turns().empty());

  auto unknown = rig.run(continue_task(rig.r(), "t9", "x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "No active session for task t9");
  EXPECT_EQ(rig.gateway_state()["chat_sends"].size(), 2u);

  rig.hand_over("t2");
  EXPECT_TRUE(rig.end_run(key).empty());
  EXPECT_TRUE(rig.end_run("kelo-plan-t2").empty());
  EXPECT_EQ(rig.on_gateway(), "");
  rig.fake.send({{"cmd", "close"}});
  ASSERT_TRUE(test::eventually([&] { return !rig.client->is_connected(); }));
  rig.r().task_sessions["t2"] = agent::task_session_key("t2");
  auto failed = rig.run(continue_task(rig.r(), "t2", "x"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to continue task: ")) << failed.error();
  EXPECT_TRUE(log.contains("error Task t2 continue FAILED: "));
  EXPECT_EQ(rig.on_gateway(), "");
}

TEST(SuspendedTasks, ListedAndCancelledOnce) {
  TaskRig rig;
  test::LogCapture log("kelo_lib::agent::runner");
  models::TaskDependency dep;
  dep.tool = "gmail.search";
  dep.provider_id = "gmail";
  dep.resolution = "Connect gmail to use gmail.search";
  rig.add_suspended("t1", {dep});
  EXPECT_EQ(suspended_tasks_json(rig.r()),
            json::array({{{"task_id", "t1"},
                          {"instruction", "later t1"},
                          {"missing", json::array({{{"tool", "gmail.search"},
                                                    {"dependency_type", "mcp"},
                                                    {"provider_id", "gmail"},
                                                    {"display_name", nullptr},
                                                    {"resolution", "Connect gmail to use gmail.search"}}})}}}));
  EXPECT_TRUE(rig.run(cancel_suspended_task(rig.r(), "t1")));
  EXPECT_FALSE(rig.has_budget("t1"));
  EXPECT_TRUE(log.contains("info [dep-gate] task=t1 suspended plan cancelled"));
  EXPECT_FALSE(rig.run(cancel_suspended_task(rig.r(), "t1")));
  EXPECT_EQ(suspended_tasks_json(rig.r()), json::array());

  // A running task is not suspended: its budget stays.
  rig.add_running("t2", "s");
  EXPECT_FALSE(rig.run(cancel_suspended_task(rig.r(), "t2")));
  EXPECT_TRUE(rig.has_budget("t2"));
}

}  // namespace
}  // namespace kelo::agent
