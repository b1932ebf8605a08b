#include "openclaw/watchdog.hpp"

#include "fakes/test_runtime.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <thread>

namespace kelo::openclaw {
namespace {

using nlohmann::json;

using test::RecordingSink;

// What the sink got since the last look, an event a line: "name payload".
std::vector<std::string> watchdog_lines(RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.take()) out.push_back(e.name + " " + e.payload.dump());
  return out;
}

struct ScriptedRestarter : llm::GatewayRestarter {
  std::mutex m;
  std::deque<bool> results;
  std::atomic<int> calls{0};
  // What the application's routine does after a successful restart.
  std::function<void()> on_success;
  Task<bool> restart_openclaw_internal() override {
    ++calls;
    bool r = true;
    {
      std::lock_guard lk(m);
      if (!results.empty()) {
        r = results.front();
        results.pop_front();
      }
    }
    if (r && on_success) on_success();
    co_return r;
  }
};

// Check outcomes, one letter per tick: P passes, F fails, S never answers.
struct ScriptedCheck {
  std::mutex m;
  std::string script;
  std::atomic<std::size_t> calls{0};
  std::shared_ptr<Notifier> never = std::make_shared<Notifier>();
  static Task<Status> stall(std::shared_ptr<Notifier> n) {
    co_await n->wait();
    n->notify();  // passes the wake-up on to the next stalled check
    co_return ok();
  }
  static Task<Status> answer(bool pass) {
    if (pass) co_return ok();
    co_return Error{"not connected"};
  }
  Task<Status> operator()() {
    std::size_t i = calls++;
    char c = 'P';
    {
      std::lock_guard lk(m);
      if (i < script.size()) c = script[i];
    }
    if (c == 'S') return stall(never);
    return answer(c == 'P');
  }
};

struct WatchdogRig {
  test::TestRuntime rt;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ScriptedRestarter> restarter = std::make_shared<ScriptedRestarter>();
  std::shared_ptr<ScriptedCheck> check = std::make_shared<ScriptedCheck>();
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EdgeSignal> notifier = std::make_shared<EdgeSignal>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  // What the Executor's launch gives when its process ends unasked.
  std::shared_ptr<Notifier> process_ended = std::make_shared<Notifier>();
  WatchdogSettings settings;

  static Task<void> run_and_mark(WatchdogHandles h, std::shared_ptr<std::atomic<bool>> ended) {
    co_await run_gateway_watchdog(std::move(h));
    ended->store(true);
  }
  // Ends the task so nothing of it outlives the test.
  ~WatchdogRig() {
    if (check->calls == 0) return;
    stop->store(true);
    for (int i = 0; i < 200 && !ended->load(); ++i) {
      notifier->notify();
      check->never->notify();
      clock->advance(std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void start(std::string script) {
    check->script = std::move(script);
    WatchdogHandles h;
    h.clock = clock;
    auto c = check;
    h.check = [c]() { return (*c)(); };
    h.restarter = restarter;
    h.restart_in_progress = flag;
    h.restart_notifier = notifier;
    h.events = sink;
    h.process_ended = process_ended;
    h.stop = stop;
    h.settings = settings;
    spawn_detached(rt.rt.executor(), run_and_mark(h, ended));
    settle(1);
  }
  // Waits until the watchdog has made `n` checks and finished what followed.
  void settle(std::size_t n) {
    for (int i = 0; i < 2000 && check->calls < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Runs ticks until `n` checks have been made in all.
  void run_ticks(std::size_t n) {
    while (check->calls < n) {
      std::size_t before = check->calls;
      clock->advance(std::chrono::seconds(10));
      settle(before + 1);
    }
  }
};

struct WatchdogFixture : ::testing::Test, WatchdogRig {};

TEST_F(WatchdogFixture, FailuresThenSuccessSendOneRecovered) {
  start("FFPP");
  run_ticks(4);
  EXPECT_EQ(watchdog_lines(*sink), (std::vector<std::string>{R"(openclaw_health {"status":"recovered"})"}));
  EXPECT_EQ(restarter->calls, 0);
}

TEST_F(WatchdogFixture, ThirdFailureRestarts) {
  test::LogCapture log("kelo_lib::openclaw::watchdog");
  start("FFFP");
  run_ticks(4);
  EXPECT_EQ(watchdog_lines(*sink),
            (std::vector<std::string>{R"(openclaw_health {"restarting":true,"status":"dead"})",
                                      R"(openclaw_health {"status":"recovered"})", R"(openclaw_restart {"ok":true})"}));
  EXPECT_EQ(restarter->calls, 1);
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(log.contains("OpenClaw appears dead — auto-restarting (budget 1/3)"));
}

TEST(WatchdogBudget, TheLogNamesTheConfiguredBudget) {
  WatchdogRig rig;
  test::LogCapture log("kelo_lib::openclaw::watchdog");
  rig.settings.restarts_per_window = 5;
  rig.start("FFFP");
  rig.run_ticks(4);
  EXPECT_TRUE(log.contains("OpenClaw appears dead — auto-restarting (budget 1/5)"));
}

TEST_F(WatchdogFixture, StalledCheckCountsAsFailed) {
  start("SSS");
  for (int i = 0; i < 3; ++i) {
    clock->advance(std::chrono::seconds(3));  // the check's limit passes
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (i < 2) {
      clock->advance(std::chrono::seconds(7));
      settle(static_cast<std::size_t>(i) + 2);
    }
  }
  EXPECT_EQ(restarter->calls, 1);
}

TEST_F(WatchdogFixture, SkipWhileFlagSetUsesBudgetAndResetsCount) {
  flag->store(true);
  start("FFFFF");
  run_ticks(3);
  EXPECT_TRUE(watchdog_lines(*sink).empty());
  EXPECT_EQ(restarter->calls, 0);
  flag->store(false);
  run_ticks(5);  // two more failures: not yet dead again
  EXPECT_EQ(restarter->calls, 0);
  check->script += "F";
  run_ticks(6);
  EXPECT_EQ(restarter->calls, 1);
}

TEST_F(WatchdogFixture, FailedRestartRetriesOnNextFailure) {
  restarter->results = {false, true};
  start("FFFFP");
  run_ticks(5);
  EXPECT_EQ(restarter->calls, 2);
  auto seen = watchdog_lines(*sink);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1], R"(openclaw_health {"error":"restart_openclaw_internal returned false","status":"restart_failed"})");
}

TEST_F(WatchdogFixture, BudgetWindowEdges) {
  // Dead decisions 20 s, 100 s and 200 s after the start use the budget; the
  // fourth either falls in the same window (300 s: exactly 300 is not more) or
  // opens a new one (310 s).
  struct Case {
    std::size_t last_dead_tick;
    int restarts;
    bool crash_loop;
  };
  for (const Case c : {Case{30, 3, true}, Case{31, 4, false}}) {
    WatchdogRig f;
    f.restarter->results = {false, false, false, false};
    std::string script(c.last_dead_tick + 1, 'P');
    for (std::size_t t : {0u, 1u, 2u, 8u, 9u, 10u, 18u, 19u, 20u}) script[t] = 'F';
    for (std::size_t t = c.last_dead_tick - 2; t <= c.last_dead_tick; ++t) script[t] = 'F';
    f.start(script);
    f.run_ticks(script.size());
    EXPECT_EQ(f.restarter->calls, c.restarts) << c.last_dead_tick;
    auto seen = watchdog_lines(*f.sink);
    bool looped = std::find(seen.begin(), seen.end(), R"(openclaw_health {"status":"crash_loop"})") != seen.end();
    EXPECT_EQ(looped, c.crash_loop) << c.last_dead_tick;
  }
}

TEST_F(WatchdogFixture, CrashLoopWaitsForTheNotifier) {
  restarter->results = {false, false, false};
  start("FFFFFFPP");
  run_ticks(6);
  EXPECT_EQ(restarter->calls, 3);
  auto seen = watchdog_lines(*sink);
  EXPECT_EQ(seen.back(), R"(openclaw_health {"status":"crash_loop"})");
  // No checks while it waits.
  for (int i = 0; i < 3; ++i) clock->advance(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(check->calls, 6u);
  // The signal ends the wait; the tick that fell due meanwhile comes at once.
  notifier->notify();
  settle(7);
  EXPECT_EQ(check->calls, 7u);
  clock->advance(std::chrono::seconds(10));
  settle(8);
  EXPECT_EQ(check->calls, 8u);
}

// The routine wakes the watchdog after every successful restart, its own
// among them, while nobody waits: none of those wake-ups may end a later
// crash-loop wait.
TEST_F(WatchdogFixture, SuccessfulRestartsBeforeTheCrashLoopDoNotEndIt) {
  restarter->on_success = [n = notifier] { n->notify(); };
  restarter->results = {true, true, false};
  start("FFFFFFFFFFP");
  // Restarts at checks 3, 6 and 9; at check 10 the budget is spent.
  run_ticks(10);
  EXPECT_EQ(restarter->calls, 3);
  auto seen = watchdog_lines(*sink);
  EXPECT_EQ(seen.back(), R"(openclaw_health {"status":"crash_loop"})");
  for (int i = 0; i < 3; ++i) clock->advance(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(check->calls, 10u);  // still parked
  EXPECT_EQ(restarter->calls, 3);
}

// A restart made elsewhere (the user's) while the watchdog is parked wakes it:
// a later crash is noticed and restarted again.
TEST_F(WatchdogFixture, ARestartElsewhereEndsTheCrashLoopAndALaterCrashIsRestarted) {
  restarter->results = {false, false, false};
  start("FFFFFFPFFF");
  run_ticks(6);
  ASSERT_EQ(watchdog_lines(*sink).back(), R"(openclaw_health {"status":"crash_loop"})");
  ASSERT_TRUE(test::eventually([&] { return notifier->waiting() == 1; }));
  notifier->notify();
  settle(7);
  run_ticks(10);
  EXPECT_EQ(restarter->calls, 4);
  EXPECT_EQ(watchdog_lines(*sink),
            (std::vector<std::string>{R"(openclaw_health {"restarting":true,"status":"dead"})",
                                      R"(openclaw_health {"status":"recovered"})", R"(openclaw_restart {"ok":true})"}));
}

// A process that ends at once after every start: each end restarts without
// a check and without the clock moving, within the same budget as the
// checks' restarts, then the crash loop holds it.
TEST_F(WatchdogFixture, ProcessEndsRestartAtOnceWithinTheBudget) {
  start("P");
  for (int end = 1; end <= 4; ++end) {
    process_ended->notify();
    const int want = std::min(end, 3);
    ASSERT_TRUE(test::eventually([&] { return restarter->calls == want; })) << end;
  }
  ASSERT_TRUE(test::eventually([&] { return notifier->waiting() == 1; }));
  EXPECT_EQ(restarter->calls, 3);
  EXPECT_EQ(check->calls, 1u);
  auto seen = watchdog_lines(*sink);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), R"(openclaw_health {"restarting":true,"status":"dead"})"), 3);
  EXPECT_EQ(seen.back(), R"(openclaw_health {"status":"crash_loop"})");
}

}  // namespace
}  // namespace kelo::openclaw
