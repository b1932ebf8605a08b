// desktop_run_sequence: steps in order under one lock, pauses on the
// injected clock.
#include "agent/runner.hpp"
#include "commands/registry.hpp"
#include "desktop/desktop_rig.hpp"
#include "support/async.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(DesktopSequence, EmptyAndFailingSteps) {
  DesktopRig rig;
  rig.client.window(0, 0, 1920, 1080, 0x202020);
  struct Case {
    json steps;
    Answer answer;
  };
  // Failures come in two kinds. An unknown action or too few keys is recorded as that step's
  // result and the command still answers ok, while a missing or mistyped argument fails the whole
  // command. After "jump" the wait must not run: it would sit on the unmoved clock until call()
  // gave up, and its result is not in the expected list.
  const Case cases[] = {
      {json::array(), {true, {{"results", json::array()}}}},
      {json::array({{{"action", "hotkey"}, {"keys", {"ctrl", 7}}}}),
       {true, {{"results", {{{"error", "Hotkey requires 2+ keys"}, {"step", 0}}}}}}},
      {json::array({{{"action", "jump"}}, {{"action", "wait"}}}),
       {true, {{"results", {{{"error", "step 0: unknown action 'jump'"}, {"step", 0}}}}}}},
      {json::array({"type"}), {true, {{"results", {{{"error", "step 0: unknown action ''"}, {"step", 0}}}}}}},
      {json::array({5}), {true, {{"results", {{{"error", "step 0: unknown action ''"}, {"step", 0}}}}}}},
      {json::array({{{"action", "Click"}}}),
       {true, {{"results", {{{"error", "step 0: unknown action 'Click'"}, {"step", 0}}}}}}},
      {json::array({{{"action", "hotkey"}, {"keys", "ctrl"}}}), {false, "step 0: missing keys array"}},
      {json::array({{{"action", "click"}, {"x", 1.5}, {"y", 1}}}), {false, "step 0: missing x"}},
      {json::array({{{"action", "click"}, {"x", 1}}}), {false, "step 0: missing y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.call("desktop_run_sequence", {{"steps", c.steps}}), c.answer) << c.steps.dump();
  EXPECT_FALSE(rig.call("desktop_run_sequence", {{"steps", "click"}}).ok);
  // None of the cases, the refused text included, may have touched the display.
  EXPECT_TRUE(rig.client.events().empty());
}

TEST(DesktopSequence, MissingTextEndsTheCommandAfterEarlierStepsActed) {
  DesktopRig rig;
  rig.client.window(0, 0, 1920, 1080, 0x202020);
  // Arguments are checked when a step's turn comes, not ahead of the run. The click of step 0
  // therefore has already happened when step 1 fails, and the answer is the bare error without
  // that click's result.
  json steps = {{{"action", "click"}, {"x", 40}, {"y", 50}}, {{"action", "type"}}};
  EXPECT_EQ(rig.call("desktop_run_sequence", {{"steps", steps}}), (Answer{false, "step 1: missing text"}));
  auto ev = rig.client.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].x, 40);
}

TEST(DesktopSequence, ClickTakesTheLowThirtyTwoBits) {
  DesktopRig rig;
  rig.client.window(0, 0, 1920, 1080, 0x202020);
  // (1 << 32) + 100 keeps its low 32 bits, which are 100. The desktop_click command refuses such a
  // value instead.
  json steps = {{{"action", "click"}, {"x", (1LL << 32) + 100}, {"y", 7}, {"button", "middle"}}};
  EXPECT_EQ(rig.call("desktop_run_sequence", {{"steps", steps}}),
            (Answer{true, {{"results", {{{"ok", true}, {"step", 0}}}}}}));
  auto ev = rig.client.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].x, 100);
  EXPECT_EQ(ev[0].y, 7);
  EXPECT_EQ(ev[0].detail, 2u);
}

// Each pause waits on the clock for its time, 500 ms when `ms` is no
// non-negative integer; the status answers while the sequence holds the lock.
TEST(DesktopSequence, WaitsOnTheClockAndTheStatusAnswersMeanwhile) {
  DesktopRig rig;
  struct Case {
    json step;
    std::chrono::milliseconds pause;
  };
  // -5 is negative and 2.5 is no integer, so both pause for 500 ms like the step without `ms`.
  const Case cases[] = {{{{"action", "wait"}}, 500ms},
                        {{{"action", "wait"}, {"ms", -5}}, 500ms},
                        {{{"action", "wait"}, {"ms", 2.5}}, 500ms},
                        {{{"action", "wait"}, {"ms", 20}}, 20ms}};
  for (const auto& c : cases) {
    auto fut = rig.start("desktop_run_sequence", {{"steps", {c.step}}});
    // The timer must be set before the clock moves, or the pause would be counted from the later
    // time.
    ASSERT_TRUE(eventually([&] { return rig.clock->pending_timers() == 1; })) << c.step.dump();
    // If the status needed the lock, this call would run into its timeout, because the sequence
    // cannot go on before the clock is advanced.
    EXPECT_EQ(rig.call("desktop_automation_status"), (Answer{true, {{"available", true}, {"backend", "XTest+XGetImage"}}}));
    // Stops one millisecond short: 499 of 500, or 19 of 20. The next advance completes the pause
    // exactly.
    rig.clock->advance(c.pause - 1ms);
    EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout) << c.step.dump();
    rig.clock->advance(1ms);
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), (Answer{true, {{"results", {{{"ok", true}, {"step", 0}}}}}})) << c.step.dump();
  }
}

// A click waiting for the controller runs after the whole sequence.
TEST(DesktopSequence, HoldsTheLockAcrossItsPauses) {
  DesktopRig rig;
  rig.client.window(0, 0, 1920, 1080, 0x202020);
  json steps = {{{"action", "click"}, {"x", 1}, {"y", 1}}, {{"action", "wait"}}, {{"action", "click"}, {"x", 2}, {"y", 2}}};
  auto seq = rig.start("desktop_run_sequence", {{"steps", steps}});
  // A pending timer shows that the first click is done and the sequence is in its pause, holding
  // the lock, before the rival click is started.
  ASSERT_TRUE(eventually([&] { return rig.clock->pending_timers() == 1; }));
  auto click = rig.start("desktop_click", {{"x", 3}, {"y", 3}});
  EXPECT_EQ(click.wait_for(50ms), std::future_status::timeout);
  rig.clock->advance(500ms);
  ASSERT_EQ(seq.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(click.wait_for(10s), std::future_status::ready);
  auto ev = rig.client.events();
  // Three clicks of two events, down and up, so the presses stand at 0, 2 and 4. The rival click
  // at 3 comes last although it was started before the second step click.
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0].x, 1);
  EXPECT_EQ(ev[2].x, 2);
  EXPECT_EQ(ev[4].x, 3);
}

// The kill switch pulled while a sequence pauses between two clicks: the
// pause ends at once, the second click never reaches the display, and the
// step it stopped at says why; the clock is never advanced.
TEST(DesktopSequence, TheKillSwitchCutsASequenceOffInItsPause) {
  DesktopRig rig;
  rig.client.window(0, 0, 1920, 1080, 0x202020);
  // The kill switch works on this state, so it is managed and its commands are registered on the
  // rig's current registry and dispatcher. A later use() or fail_at() would replace both.
  auto runner = std::make_shared<agent::RunnerCell>(agent::RunnerHandles{});
  rig.states->manage<agent::RunnerCell>(runner);
  commands::register_task_commands(*rig.dispatcher);
  json steps = {{{"action", "click"}, {"x", 1}, {"y", 1}},
                {{"action", "wait"}, {"ms", 60000}},
                {{"action", "click"}, {"x", 2}, {"y", 2}}};
  auto seq = rig.start("desktop_run_sequence", {{"steps", steps}});
  ASSERT_TRUE(eventually([&] { return rig.clock->pending_timers() == 1; })) << "the sequence never paused";
  // Has to answer while the sequence still holds the controller's lock.
  EXPECT_EQ(rig.call("kill_switch"), (Answer{true, {{"status", "killed"}}}));
  ASSERT_EQ(seq.wait_for(10s), std::future_status::ready) << "the pause outlived the kill switch";
  // The error belongs to step 1, the wait. Step 2 has no entry because the sequence ended before
  // it.
  EXPECT_EQ(seq.get(), (Answer{true, {{"results", {{{"ok", true}, {"step", 0}},
                                                   {{"error", desktop::kSequenceHalted}, {"step", 1}}}}}}));
  auto ev = rig.client.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].x, 1);
  // The next sequence runs in full.
  EXPECT_EQ(rig.call("desktop_run_sequence", {{"steps", {{{"action", "click"}, {"x", 3}, {"y", 3}}}}}),
            (Answer{true, {{"results", {{{"ok", true}, {"step", 0}}}}}}));
  // Events pile up since the start: two from the first sequence and two from this one.
  EXPECT_EQ(rig.client.events().size(), 4u);
}

}  // namespace
}  // namespace kelo::test
