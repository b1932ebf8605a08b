/*
 * Exercises the state an AgentRunner keeps between calls: the remembered conversation, the thread
 * id and the tables that tie runs to tasks. The fixture shares its manual clock, vault and lease
 * table with the runner, so a test can move time, open the vault or issue a lease and then see how
 * the runner responds. A run id leads to its task once record_run has linked the two.
 */
#include "agent/runner.hpp"
#include "platform/data_protection.hpp"
#include "safety/lease.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "vault/store.hpp"

#include <gtest/gtest.h>

namespace kelo::agent {
namespace {

struct RunnerFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::TempDir dir;
  std::shared_ptr<VaultCell> vault;
  // Built from clock, so it has to be declared after it: members are initialised in order of
  // declaration.
  std::shared_ptr<safety::LeaseCell> leases = std::make_shared<safety::LeaseCell>(clock);
  std::unique_ptr<AgentRunner> runner;

  void SetUp() override {
    VaultOptions o;
    o.home = dir.path();
    o.iterations = 1000;
    o.protection = std::make_shared<DataProtection>(dir.path() / "key");
    // The vault has not been created yet and so starts out locked; a test that needs data in it
    // calls create first.
    vault = std::make_shared<VaultCell>(Vault(o));
    RunnerHandles h;
    h.clock = clock;
    h.vault = vault;
    h.leases = leases;
    runner = std::make_unique<AgentRunner>(h);
  }
};

TEST_F(RunnerFixture, ConversationKeepsTwentyTurnsCutByCharacters) {
  for (int i = 1; i <= 21; ++i) runner->remember_turn("user", "turn " + std::to_string(i));
  ASSERT_EQ(runner->turns().size(), 20u);
  EXPECT_EQ(runner->turns().front().content, "turn 2");
  EXPECT_EQ(runner->turns().back().content, "turn 21");

  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "\xC3\xA9";  // é, two bytes each
  runner->remember_turn("assistant", long_text);
  // 2500 two-byte characters are cut to 2000 characters, which is 4000 bytes. A cut at 2000 bytes
  // would keep just 1000 of them.
  EXPECT_EQ(runner->turns().back().content, long_text.substr(0, 4000));
  EXPECT_EQ(runner->turns().back().role, "assistant");
}

// Turns go back to the models later: they are kept redacted, and a number
// the cut would halve is masked before the cut, so no half of it stays.
TEST_F(RunnerFixture, RememberedTurnsAreRedactedBeforeTheCut) {
  runner->remember_turn("user", "pay with 4111 1111 1111 1111, ssn 123-45-6789, key sk-abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(runner->turns().back().content, "pay with ****-****-****-1111, ssn ***-**-6789, key [REDACTED]");
  // The card number starts after 1991 characters, so the cut at 2000 falls inside it. Cut first,
  // "4111 1111" would remain; masked first, the nine characters left are "****-****".
  runner->remember_turn("assistant", std::string(1990, 'a') + " 4111 1111 1111 1111");
  const std::string& cut = runner->turns().back().content;
  EXPECT_EQ(cut.size(), 2000u);
  EXPECT_EQ(cut.find("4111"), std::string::npos) << cut.substr(1980);
}

TEST_F(RunnerFixture, IdleConversationAndThreadExpireApart) {
  runner->remember_turn("user", "a");
  std::string thread = runner->conversation_thread_id();
  EXPECT_TRUE(thread.starts_with("kelo-thread-"));
  EXPECT_EQ(thread.size(), 12u + 36u);
  clock->advance(std::chrono::seconds(1800));
  runner->remember_turn("user", "b");  // exactly 1800 s: kept
  EXPECT_EQ(runner->turns().size(), 2u);
  // The thread id expires at exactly 1800 s, while turns of that age are kept, and the turn
  // remembered just before does not extend it.
  EXPECT_NE(runner->conversation_thread_id(), thread);  // 1800 s since it was handed out
  std::string second = runner->conversation_thread_id();
  // The half second matters: counted in whole seconds this gap would be 1800 and the old turns
  // would stay.
  clock->advance(std::chrono::milliseconds(1800500));
  runner->remember_turn("user", "c");  // 1800.5 s after the newest turn: fresh memory
  ASSERT_EQ(runner->turns().size(), 1u);
  EXPECT_EQ(runner->turns().front().content, "c");
  EXPECT_NE(runner->conversation_thread_id(), second);
}

TEST_F(RunnerFixture, RunIdsResolveToTheirTask) {
  auto t0 = clock->steady_now();
  runner->running_tasks["t1"] = RunningTask{t0, t0};
  runner->task_sessions["t1"] = "s";
  // Native steps are filed under the run id, the two tables above under the task id, so
  // forget_task has to clear by both.
  runner->pending_native_steps["kelo-plan-t1"] = {safety::PlanStep{}};
  runner->record_run("kelo-plan-t1", "t1");
  runner->remember_turn("user", "kept");

  clock->advance(std::chrono::seconds(5));
  runner->touch_task("kelo-plan-t1");
  EXPECT_EQ(runner->running_tasks["t1"].last_activity, t0 + std::chrono::seconds(5));
  EXPECT_EQ(runner->running_tasks["t1"].started, t0);
  // Must not add an entry either, since running_tasks is expected to be empty once t1 is
  // forgotten.
  runner->touch_task("unknown");  // nothing to touch

  EXPECT_EQ(runner->task_for_run("kelo-plan-t1"), "t1");
  EXPECT_EQ(runner->task_for_run("other"), "other");
  runner->forget_task("kelo-plan-t1");
  EXPECT_TRUE(runner->running_tasks.empty());
  EXPECT_TRUE(runner->task_sessions.empty());
  EXPECT_TRUE(runner->pending_native_steps.empty());
  EXPECT_EQ(runner->task_for_run("kelo-plan-t1"), "kelo-plan-t1");
  EXPECT_EQ(runner->turns().size(), 1u);
}

// A call that names a run or task resolves by it; the gateway's own invoke
// requests name neither and belong to the run on the gateway — with none
// there, to no task, however many tasks plan or wait.
TEST_F(RunnerFixture, ToolCallsBelongToTheirTask) {
  auto t0 = clock->steady_now();
  EXPECT_EQ(runner->task_of_tool_call(""), "");
  runner->running_tasks["t1"] = RunningTask{t0, t0};
  // A running entry and a recorded run do not put t1 on the gateway, so a call that names nothing
  // still gets no task.
  runner->record_run("kelo-plan-t1", "t1");
  EXPECT_EQ(runner->task_of_tool_call(""), "");
  EXPECT_EQ(runner->task_of_tool_call("kelo-plan-t1"), "t1");
  EXPECT_EQ(runner->task_of_tool_call("t7"), "t7");  // a named task stays itself
}

TEST_F(RunnerFixture, UserProfileFromTheVault) {
  test::LogCapture log("kelo_lib::agent");
  // A locked vault and one without a profile both give an empty object instead of an error; the
  // level of the log line tells them apart.
  EXPECT_EQ(test::run_on_pool(runner->load_user_profile()), json::object());
  EXPECT_TRUE(log.contains("warning [plan] vault read failed: Vault is locked, using empty prefs"));

  ASSERT_TRUE(vault->vault().create("pass"));
  EXPECT_EQ(test::run_on_pool(runner->load_user_profile()), json::object());
  EXPECT_TRUE(log.contains("debug [plan] no user_profile in vault, using empty prefs"));

  ASSERT_TRUE(vault->vault().set("user_profile", json{{"name", "A"}}));
  EXPECT_EQ(test::run_on_pool(runner->load_user_profile()), (json{{"user_profile", {{"name", "A"}}}}));
}

TEST_F(RunnerFixture, LeaseRevokedAndResumptionThroughTheGate) {
  {
    leases->leases.issue_lease("t1", {"gmail.send"}, {}, 60);
  }
  test::run_on_pool(runner->revoke_task_lease("t1"));
  EXPECT_EQ(leases->leases.lease_count(), 0u);

  EXPECT_TRUE(test::run_on_pool(runner->resume_after_dependency("browser-relay")).empty());
  // The name is taken by value, so it lives in the coroutine's own frame and stays valid if the
  // body runs later.
  runner->set_dependency_gate([](AgentRunner&, std::string dep) -> Task<std::vector<std::string>> {
    co_return std::vector<std::string>{dep + ":a", dep + ":b"};
  });
  EXPECT_EQ(test::run_on_pool(runner->resume_after_dependency("browser-relay")),
            (std::vector<std::string>{"browser-relay:a", "browser-relay:b"}));
}

}  // namespace
}  // namespace kelo::agent
