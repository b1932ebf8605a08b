#include "core/browser_watcher.hpp"

#include "agent/runner.hpp"
#include "fakes/test_runtime.hpp"
#include "platform/event_sink.hpp"
#include "safety/log_capture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kelo {
namespace browser_watcher_test {

using nlohmann::json;
using namespace std::chrono_literals;

struct EventLog : EventSink {
  std::mutex m;
  std::vector<std::pair<std::string, json>> seen;
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lk(m);
    seen.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, json>> all() {
    std::lock_guard lk(m);
    return seen;
  }
};

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

agent::SuspendedTask waiting_for(const std::string& id, const std::string& provider) {
  agent::SuspendedTask t;
  t.task.id = id;
  models::TaskDependency dep;
  dep.tool = "browser.navigate";
  dep.dependency_type = models::DependencyType::Browser;
  dep.provider_id = provider;
  t.missing.push_back(dep);
  return t;
}

// The watcher on its own run time, stopped at the end so that no wait of it
// stays behind on the process-wide notifier.
class WatcherRig {
 public:
  WatcherRig() : runner(std::make_shared<agent::RunnerCell>(agent::RunnerHandles{})) {
    while (browser_relay_notify().try_take()) {
    }
  }
  ~WatcherRig() {
    asio::post(rt.rt.executor(), [this] { stop.emit(asio::cancellation_type::terminal); });
    done.wait_for(10s);
  }

  void start() {
    done = asio::co_spawn(rt.rt.executor(), resume_browser_tasks(app, runner),
                          asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  }

  template <class F>
  auto with_runner(F f) {
    auto body = [](std::shared_ptr<agent::RunnerCell> cell, F fn) -> Task<decltype(fn(cell->runner))> {
      auto g = co_await cell->mutex.lock();
      co_return fn(cell->runner);
    };
    return rt.run(body(runner, std::move(f)));
  }

  bool watcher_cleared() {
    return with_runner([](agent::AgentRunner& r) { return !r.has_relay_watcher(); });
  }

  test::TestRuntime rt;
  std::shared_ptr<EventLog> app = std::make_shared<EventLog>();
  std::shared_ptr<agent::RunnerCell> runner;
  asio::cancellation_signal stop;
  std::future<void> done;
};

const char* kNotifyLine = "info [browser-watcher] Notify received — resuming browser tasks";

TEST(BrowserWatcher, SignalWithNothingWaitingClearsTheWatcherOnly) {
  test::LogCapture logs("kelo_lib::core::browser_watcher");
  WatcherRig rig;
  rig.with_runner([](agent::AgentRunner& r) {
    r.set_relay_watcher(std::make_shared<int>(1));
    return 0;
  });
  rig.start();
  browser_relay_notify().notify();
  ASSERT_TRUE(eventually([&] { return rig.watcher_cleared(); }));
  EXPECT_TRUE(logs.contains(kNotifyLine));
  EXPECT_TRUE(rig.app->all().empty());
}

TEST(BrowserWatcher, SignalBeforeTheFirstWaitIsKept) {
  test::LogCapture logs("kelo_lib::core::browser_watcher");
  WatcherRig rig;
  rig.with_runner([](agent::AgentRunner& r) {
    r.set_relay_watcher(std::make_shared<int>(1));
    return 0;
  });
  browser_relay_notify().notify();
  browser_relay_notify().notify();  // several signals count as one
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.watcher_cleared(); }));
  std::this_thread::sleep_for(50ms);
  int notified = 0;
  for (const auto& l : logs.lines()) notified += l.rfind(kNotifyLine, 0) == 0;
  EXPECT_EQ(notified, 1);
}

// Each resumed task is announced, in the order the runner resumed them; a
// task waiting for something else stays suspended and unannounced.
TEST(BrowserWatcher, ResumedTasksAreAnnouncedInOrder) {
  WatcherRig rig;
  auto order = std::make_shared<std::vector<std::string>>();
  rig.with_runner([order](agent::AgentRunner& r) {
    r.suspended_tasks["task-a"] = waiting_for("task-a", "browser-relay");
    r.suspended_tasks["task-b"] = waiting_for("task-b", "browser-relay");
    r.suspended_tasks["task-c"] = waiting_for("task-c", "gmail");
    r.set_resume_step([order](agent::AgentRunner&, agent::SuspendedTask t) -> Task<Result<std::string>> {
      order->push_back(t.task.id);
      co_return "run-" + t.task.id;
    });
    return 0;
  });
  rig.start();
  browser_relay_notify().notify();
  ASSERT_TRUE(eventually([&] { return rig.app->all().size() == 2; }));
  auto events = rig.app->all();
  ASSERT_EQ(order->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].first, "task_dependency_resolved");
    EXPECT_EQ(events[i].second, json({{"task_id", (*order)[i]}, {"resolved_by", "browser-relay"}}));
  }
  EXPECT_EQ(rig.with_runner([](agent::AgentRunner& r) { return r.suspended_tasks.count("task-c"); }), 1u);

  // The next signal finds nobody waiting for the browser.
  browser_relay_notify().notify();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.app->all().size(), 2u);
}

}  // namespace browser_watcher_test
}  // namespace kelo
