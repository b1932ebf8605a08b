// What a task cost, as the real gateway counts it: the loopback model reports
// its tokens in every answer, the gateway keeps them in the task's session
// transcript, and Kelo reads them from there when the run ends.
#include "llm/startup_keys.hpp"
#include "real_task_rig.hpp"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::RealTaskRig;

// The model's counts of each answer (tests/fakes/model_server.cpp).
constexpr std::int64_t kInput = 10, kOutput = 5, kTotal = 15;

TEST(RealGatewayUsage, ATasksTokensAndCostAreTheModelsCounts) {
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  rig.model.reply_text(test::judge_plan());
  rig.model.set_default_text("Counted.");
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  const std::string task_id = rig.run_task("Count my tokens");
  ASSERT_FALSE(task_id.empty());
  auto& events = rig.backend->events();
  // The end frame carries no counts (a first event says zero); the gateway's
  // own count of the session follows.
  ASSERT_TRUE(events.wait_for("token_usage", 2, 120s)) << json(events.payloads("token_usage")).dump();
  const auto answers = static_cast<std::int64_t>(rig.agent_requests().size());
  ASSERT_GT(answers, 0);

  const json usage = events.payloads("token_usage").back();
  const json& task = usage["task_usage"];
  EXPECT_EQ(usage["task_id"], task_id);
  EXPECT_EQ(task["prompt_tokens"], kInput * answers) << usage;
  EXPECT_EQ(task["completion_tokens"], kOutput * answers) << usage;
  EXPECT_EQ(task["total_tokens"], kTotal * answers) << usage;
  EXPECT_EQ(task["model"], "m1") << usage;
  const double cost = llm::estimate_task_cost(task.value("provider", ""), "m1", kInput * answers, kOutput * answers);
  EXPECT_DOUBLE_EQ(task["cost_usd"].get<double>(), cost);
  EXPECT_EQ(usage["session_usage"]["total_tokens"], kTotal * answers);

  auto stats = rig.call("get_token_usage", json::object());
  ASSERT_TRUE(stats.ok) << stats;
  EXPECT_EQ(stats.value["session"]["total_tokens"], kTotal * answers) << stats.value;
  EXPECT_EQ(stats.value["session"]["task_count"], 1) << stats.value;
  EXPECT_DOUBLE_EQ(stats.value["session"]["cost_usd"].get<double>(), cost);

  // The task is in the history, and the analytics count it with its tokens.
  auto history = rig.call("get_task_history", json::object());
  ASSERT_TRUE(history.ok) << history;
  ASSERT_EQ(history.value.size(), 1u) << history.value;
  EXPECT_EQ(history.value[0]["id"], task_id);
  EXPECT_EQ(history.value[0]["status"], "completed");
  auto summary = rig.call("analytics_summary", json::object());
  ASSERT_TRUE(summary.ok) << summary;
  EXPECT_EQ(summary.value["completed_tasks"], 1) << summary.value;
  EXPECT_EQ(summary.value["total_tokens"], kTotal * answers) << summary.value;
}

}  // namespace
}  // namespace kelo
