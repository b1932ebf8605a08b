/*
 * Tests the delayed gateway restart that follows a settings change, and the refresh of the
 * gateways' key profiles. A change starts an 800 ms wait, a further change replaces the wait or
 * the running restart, and a busy gateway postpones it. The fixture controls both ends: the manual
 * clock decides when a wait is over and the held restarter decides when a restart finishes. Work
 * runs on other threads, so the tests poll for a state before they move the clock on.
 */
#include "llm/gateway_restart.hpp"
#include "support/async.hpp"
#include "support/recording_sink.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

namespace kelo::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::RecordingSink;

// A restart that waits until the test lets it finish.
struct HeldRestarter : llm::GatewayRestarter {
  Task<bool> restart_openclaw_internal() override {
    started.fetch_add(1);
    co_await release.wait();
    // Read after the wait, so a test can choose the outcome while the restart is already under
    // way, as long as it does so before notify().
    co_return result;
  }
  std::atomic<int> started{0};
  Notifier release;
  bool result = true;
};

class ConfigRestartTest : public ::testing::Test {
 protected:
  // schedule() hands its work to the restart strand and returns; give the
  // strand a moment so the replacement has happened before the test goes on.
  void schedule() {
    restart.schedule();
    std::this_thread::sleep_for(30ms);
  }
  // Advances the clock once the pending wait is in place.
  void advance(std::chrono::milliseconds d) {
    // Without this the clock could move before the wait is registered, and the wait would then run
    // its full length from the later time. A failed assertion returns from this helper, not from
    // the calling test.
    ASSERT_TRUE(eventually([&] { return clock->pending_timers() > 0; }));
    clock->advance(d);
  }

  Runtime rt{2, 1};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<HeldRestarter> restarter = std::make_shared<HeldRestarter>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Declared last, so it is destroyed first, while the runtime, clock, restarter and sink it was
  // built with still exist.
  ConfigRestart restart{rt.executor(), clock, restarter, sink};
};

TEST_F(ConfigRestartTest, ABurstOfChangesGivesOneRestart) {
  schedule();
  advance(300ms);
  schedule();
  // Exactly one timer shows that the second change replaced the first wait instead of adding
  // another.
  ASSERT_TRUE(eventually([&] { return clock->pending_timers() == 1; }));
  // The first wait had 500 ms left after the 300 ms above. Passing 799 ms without a restart proves
  // that the second change began a full 800 ms of its own; the last millisecond then sets it off.
  clock->advance(799ms);
  // Real time for a restart that came too early to show itself before the count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(restarter->started.load(), 0);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return restarter->started.load() == 1; }));
  EXPECT_TRUE(restart.in_progress()->load());
  restarter->release.notify();
  ASSERT_TRUE(eventually([&] { return sink->events().size() == 1; }));
  EXPECT_EQ(sink->events()[0], (RecordingSink::Event{"openclaw_restart", {{"ok", true}}}));
  EXPECT_FALSE(restart.in_progress()->load());
}

TEST_F(ConfigRestartTest, AChangeDuringARestartAbandonsItAndOnlyTheNewOneAnnounces) {
  schedule();
  advance(800ms);
  ASSERT_TRUE(eventually([&] { return restarter->started.load() == 1; }));
  schedule();  // cancels the running restart at its wait
  advance(800ms);
  ASSERT_TRUE(eventually([&] { return restarter->started.load() == 2; }));
  EXPECT_TRUE(restart.in_progress()->load());
  EXPECT_TRUE(sink->events().empty());
  // Set before the release, so the announced event can be told from one with the default result.
  restarter->result = false;
  restarter->release.notify();
  ASSERT_TRUE(eventually([&] { return sink->events().size() == 1; }));
  EXPECT_EQ(sink->events()[0].payload, json({{"ok", false}}));
  // Should the abandoned restart still be inside the routine, letting it
  // finish announces nothing more.
  restarter->release.notify();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sink->events().size(), 1u);
  EXPECT_FALSE(restart.in_progress()->load());
}

TEST_F(ConfigRestartTest, ARestartWaitsWhileARunIsOnTheGateway) {
  std::atomic<bool> busy{true};
  restart.set_busy_probe([&busy] { return busy.load(); });
  schedule();
  advance(800ms);
  // Due, but a run is on the gateway: it waits and says so, once.
  ASSERT_TRUE(eventually([&] { return sink->events().size() == 1; }));
  EXPECT_EQ(sink->events()[0], (RecordingSink::Event{"openclaw_restart_waiting", {{"reason", "a task is running"}}}));
  advance(1000ms);
  // A new timer means the gateway was looked at again after 1000 ms and was still busy. Waiting
  // does not count as a restart in progress.
  ASSERT_TRUE(eventually([&] { return clock->pending_timers() > 0; }));
  EXPECT_EQ(restarter->started.load(), 0);
  EXPECT_FALSE(restart.in_progress()->load());
  // The run ended: the next look restarts.
  busy = false;
  advance(1000ms);
  ASSERT_TRUE(eventually([&] { return restarter->started.load() == 1; }));
  restarter->release.notify();
  ASSERT_TRUE(eventually([&] { return sink->events().size() == 2; }));
  // Being the second event, this also shows that the repeated look announced no second wait.
  EXPECT_EQ(sink->events()[1].name, "openclaw_restart");
}

TEST(AuthProfiles, RefreshWritesBothInstancesWithTheLastTiersKey) {
  test::TempDir home;
  std::vector<std::pair<std::map<std::string, std::string>, std::filesystem::path>> calls;
  // Records the call and then fails, to show that both folders are tried regardless.
  AuthProfileWriter writer = [&](const std::map<std::string, std::string>& keys, const std::filesystem::path& dir) {
    calls.emplace_back(keys, dir);
    return Status(Error{"disk full"});
  };
  json doc = {{"power", {{"provider", "openai"}, {"api_key", "sk-power"}}},
              {"vision", {{"provider", "openai"}, {"api_key", "sk-vision"}}}};
  refresh_auth_profiles(doc, home.path(), writer);
  ASSERT_EQ(calls.size(), 2u);  // a failure for one folder does not stop the other
  EXPECT_EQ(calls[0].second, home.path() / ".openclaw");
  EXPECT_EQ(calls[1].second, home.path() / ".openclaw-orchestrator");
  EXPECT_EQ(calls[0].first, (std::map<std::string, std::string>{{"openai", "sk-vision"}}));
  // The writer creates nothing, so these folders come from the refresh itself. They will hold
  // keys, so the owner alone may enter them; the mask leaves out the file type bits.
  for (const auto& p : {home.path() / ".openclaw", home.path() / ".openclaw/agents/main/agent"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST(AuthProfiles, RefreshFromAnUnreadableDocumentWritesNothing) {
  test::TempDir home;
  DataProtection dp(home.path() / "k" / "dp.key");
  std::ofstream(home.path() / "llm_config.json") << "{broken";
  int calls = 0;
  refresh_auth_profiles_from_config(home.path(), dp, home.path(), [&](const auto&, const auto&) {
    ++calls;
    return ok();
  });
  // An unreadable document must not be taken for one without keys: the writer is not called even
  // with an empty map.
  EXPECT_EQ(calls, 0);
  std::ofstream(home.path() / "llm_config.json", std::ios::trunc) << R"({"simple":{"provider":"groq","api_key":"k"}})";
  refresh_auth_profiles_from_config(home.path(), dp, home.path(), [&](const auto& keys, const auto&) {
    EXPECT_EQ(keys.at("groq"), "k");
    ++calls;
    return ok();
  });
  // One call for each of the two gateway folders.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kelo::llm
