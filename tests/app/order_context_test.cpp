// What the order confirmation says of the task asking for it, read from the
// sentinel's record of the task as the composed program wires it.
#include "app/app_state.hpp"
#include "core/clock.hpp"
#include "fakes/test_runtime.hpp"
#include "safety/sentinel.hpp"
#include "snaptrade/client.hpp"

#include <gtest/gtest.h>

namespace kelo {
namespace {

safety::PlanStep step(const char* tool, const char* description) {
  safety::PlanStep s;
  s.tool = tool;
  s.description = description;
  return s;
}

TEST(OrderTaskContext, TheTasksWordsAndItsOrderStepRedactedAsConsentDraftsAre) {
  test::TestRuntime rt;
  auto sentinel = std::make_shared<safety::SentinelCell>(safety::Sentinel(std::make_shared<ManualClock>()));
  sentinel->sentinel.set_task_intent(
      "t1", {"Buy 2 AAPL with my card 4111 1111 1111 1111 and confirm it",
             {step("snaptrade.place_order", "Ask for the order"),
              step("snaptrade.execute_pending_order", "Place the order for card 4111 1111 1111 1111")}});
  sentinel->sentinel.set_task_intent("t2", {"Show my positions", {step("snaptrade.get_positions", "List them")}});
  auto context = order_task_context(sentinel);

  auto t1 = rt.run(context("t1"));
  EXPECT_NE(t1.instruction.find("Buy 2 AAPL with my card"), std::string::npos) << t1.instruction;
  EXPECT_EQ(t1.instruction.find("4111 1111 1111 1111"), std::string::npos) << t1.instruction;
  EXPECT_NE(t1.step.find("Place the order for card"), std::string::npos) << t1.step;
  EXPECT_EQ(t1.step.find("4111 1111 1111 1111"), std::string::npos) << t1.step;

  // A task without an order step: its words, no step; an unknown task: nothing.
  auto t2 = rt.run(context("t2"));
  EXPECT_EQ(t2.instruction, "Show my positions");
  EXPECT_EQ(t2.step, "");
  auto unknown = rt.run(context("t3"));
  EXPECT_EQ(unknown.instruction, "");
  EXPECT_EQ(unknown.step, "");
}

}  // namespace
}  // namespace kelo
