#include "../agent/plan_rig.hpp"
#include "agent/supervisor.hpp"
#include "agent/task_control.hpp"
#include "commands/registry.hpp"
#include "support/command_answer.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>


namespace kelo::test::start_task_tests {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using Outcome = CommandAnswer;

// start_task as the front-end calls it, over the planning rig's runner.
struct StartRig : PlanRig {
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{rt.rt.executor(), states};

  explicit StartRig(bool judged = true) : PlanRig(judged) {
    commands::register_all(d);
    states->manage<agent::RunnerCell>(runner);
  }

  Outcome call(const std::string& name, json args) { return call_command(d, name, std::move(args)); }
  Outcome start(const std::string& instruction, json extra = json::object()) {
    extra["instruction"] = instruction;
    return call("start_task", std::move(extra));
  }

  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (const auto& t : runner->runner.turns()) out.push_back(t.content);
    return out;
  }
};

TEST(StartTask, TwoRunningAndOneSuspendedRefuseAFourth) {
  StartRig rig(false);  // unplanned tasks go straight to the gateway
  auto first = rig.start("one");
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["status"], "started");
  EXPECT_EQ(first.value["task_id"].get<std::string>().size(), 12u);
  ASSERT_TRUE(rig.start("two").ok);
  {
    auto now = rig.clock->steady_now();
    agent::SuspendedTask s;
    s.task = models::Task::make("three");
    rig.r().suspended_tasks[s.task.id] = s;
    rig.r().running_tasks[s.task.id] = agent::RunningTask{now, now};
  }
  const auto turns_before = rig.contents();
  auto refused = rig.start("four", {{"chat_history", json::array({{{"role", "user"}, {"content", "hi"}}})}});
  EXPECT_EQ(refused, (Outcome{false, agent::kTooManyTasks}));
  EXPECT_EQ(rig.contents(), turns_before);
  EXPECT_EQ(rig.r().running_tasks.size(), 3u);
}

TEST(StartTask, HistorySeedsAnEmptyMemoryBeforeTheInstruction) {
  StartRig rig(false);
  json history = json::array();
  for (int i = 1; i <= 12; ++i) history.push_back({{"role", "assistant"}, {"content", "m" + std::to_string(i)}});
  history[5] = {{"role", 5}, {"content", "hi"}};  // seventh from the end
  history[6] = {{"role", "user"}, {"content", ""}};
  auto started = rig.start("now this", {{"chat_history", history}, {"skill_id", "ignored"}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(rig.contents(), (std::vector<std::string>{"m5", "hi", "m8", "m9", "m10", "m11", "m12", "now this"}));
  EXPECT_EQ(rig.r().turns()[1].role, "user");
  EXPECT_FALSE(rig.start("x", {{"chat_history", "not a list"}}).ok);
  EXPECT_FALSE(rig.call("start_task", json::object()).ok);
}

TEST(StartTask, SuspendedAnswersWaitingAndABlockFails) {
  StartRig rig;
  rig.relay(true);
  rig.model.reply_text(planner_reply("allow", json::array({{{"tool", "gmail.search"}}})));
  auto waiting = rig.start("find my mail");
  ASSERT_TRUE(waiting.ok) << waiting.value;
  EXPECT_EQ(waiting.value["status"], "waiting_for_dependency");
  EXPECT_TRUE(rig.r().suspended_tasks.contains(waiting.value["task_id"]));

  rig.model.reply_text(planner_reply("block", json::array()));
  auto blocked = rig.start("delete everything");
  ASSERT_FALSE(blocked.ok);
  EXPECT_TRUE(blocked.value.get<std::string>().starts_with("Guardian blocked: ")) << blocked.value;
}

// Tasks whose start ended in a block, or that the user stopped, free their
// slot at once and are not reported as timed out later.
TEST(StartTask, BlockedAndStoppedTasksLeaveNoSlotTaken) {
  StartRig rig;
  rig.relay(true);
  for (int i = 0; i < 3; ++i) rig.model.reply_text(planner_reply("block", json::array()));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rig.start("blocked " + std::to_string(i)).ok);
  rig.model.reply_text(planner_reply("allow", json::array({{{"tool", "browser.navigate"}}})));
  auto started = rig.start("read the news");
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(rig.call("stop_task", {{"task_id", started.value["task_id"]}}), (Outcome{true, {{"status", "stopped"}}}));
  EXPECT_TRUE(rig.r().running_snapshot().empty());

  rig.clock->advance(901s);
  agent::SupervisorHandles h{rig.runner, {rig.db, std::make_shared<QueueRuns>(), std::make_shared<QueueRunTexts>(), rig.sink},
                             rig.clock, nullptr};
  EXPECT_TRUE(rig.rt.run(agent::check_hung_tasks(h)).empty());
  EXPECT_TRUE(rig.sink->payloads("task_finished").empty());
}

// Neither the instruction's e-mail address and card number nor the user's
// profile reach any log line of a task's start.
TEST(StartTask, NoLogLineShowsPersonalData) {
  StartRig rig;
  rig.relay(true);
  ASSERT_TRUE(rig.vault->vault().create("pass"));
  ASSERT_TRUE(rig.vault->vault().set("user_profile", json{{"name", "Profilename Zyx"}, {"phone", "+351 912 345 678"}}));
  std::vector<std::unique_ptr<LogCapture>> logs;
  for (const char* target : {"kelo_lib::agent", "kelo_lib::agent::runner", "kelo_lib::safety::guardian",
                             "kelo_lib::safety::lease", "kelo_lib::safety::sentinel", "kelo_lib::openclaw::client",
                             "kelo_lib::commands"}) {
    logs.push_back(std::make_unique<LogCapture>(target));
  }
  const std::string email = "ana.silva@example.com";
  const std::string card = "4111 1111 1111 1111";
  rig.model.reply_text(planner_reply(
      "allow", json::array({{{"tool", "browser.navigate"}, {"args", {{"note", "mail " + email + " card " + card}}}}}),
      {{"reasoning", "pay with " + card + " and tell " + email}}));
  auto started = rig.start("pay with card " + card + " and mail the receipt to " + email);
  ASSERT_TRUE(started.ok) << started.value;
  std::size_t lines = 0;
  for (const auto& log : logs) {
    for (const auto& line : log->lines()) {
      ++lines;
      EXPECT_EQ(line.find(email), std::string::npos) << line;
      EXPECT_EQ(line.find(card), std::string::npos) << line;
      EXPECT_EQ(line.find("4111111111111111"), std::string::npos) << line;
      EXPECT_EQ(line.find("Profilename"), std::string::npos) << line;
      EXPECT_EQ(line.find("912 345 678"), std::string::npos) << line;
    }
  }
  EXPECT_GT(lines, 0u);
}

}  // namespace
}  // namespace kelo::test::start_task_tests
