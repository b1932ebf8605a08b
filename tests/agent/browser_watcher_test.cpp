/*
 * Runs the browser watcher coroutine on a real runtime, with a recording sink as its app, and
 * checks what one signal on the process-wide notifier makes it do. Each test seeds the runner
 * through with_runner, starts the watcher and signals browser_relay_notify(), then polls, because
 * the watcher works on the runtime's executor and not on the test thread. The notifier outlives
 * every rig, so a rig drains it when built and cancels its watcher when destroyed. A test must
 * therefore build its rig before it signals, or the signal is lost.
 */
#include "agent/browser_watcher.hpp"

#include "agent/runner.hpp"
#include "fakes/test_runtime.hpp"
#include "platform/event_sink.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"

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

using test::eventually;
using test::RecordingSink;

// The dependency type stays Browser even for "gmail", so only provider_id tells the tasks apart;
// the gate below reads it from missing.front(), which needs this one entry.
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
    // A signal left over from an earlier test would wake this rig's watcher before the test has
    // signalled.
    while (browser_relay_notify().try_take()) {
    }
  }
  ~WatcherRig() {
    // A cancellation_signal is not thread-safe, so the emit is posted to the executor the watcher
    // was spawned on. The wait that follows needs start() to have run, since a default-made future
    // has no state to wait on.
    asio::post(rt.rt.executor(), [this] { stop.emit(asio::cancellation_type::terminal); });
    done.wait_for(10s);
  }

  void start() {
    done = asio::co_spawn(rt.rt.executor(), resume_browser_tasks(app, runner),
                          asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  }

  template <class F>
  auto with_runner(F f) {
    // The lambda captures nothing and takes the cell and the function by value, so both live in
    // the coroutine frame across the wait for the lock.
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
  std::shared_ptr<RecordingSink> app = std::make_shared<RecordingSink>();
  std::shared_ptr<agent::RunnerCell> runner;
  asio::cancellation_signal stop;
  std::future<void> done;
};

const char* kNotifyLine = "info [browser-watcher] Notify received — resuming browser tasks";

TEST(BrowserWatcher, SignalWithNothingWaitingClearsTheWatcherOnly) {
  test::LogCapture logs("kelo_lib::core::browser_watcher");
  WatcherRig rig;
  rig.with_runner([](agent::AgentRunner& r) {
    // The test only asks whether a watcher is set, so a pointer to an int will do as the handle.
    r.set_relay_watcher(std::make_shared<int>(1));
    return 0;
  });
  rig.start();
  browser_relay_notify().notify();
  ASSERT_TRUE(eventually([&] { return rig.watcher_cleared(); }));
  EXPECT_TRUE(logs.contains(kNotifyLine));
  EXPECT_TRUE(rig.app->events().empty());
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
  // A second wake-up would come without any event to poll for, so the test gives it time to reach
  // the log before counting.
  std::this_thread::sleep_for(50ms);
  int notified = 0;
  for (const auto& l : logs.lines()) notified += l.rfind(kNotifyLine, 0) == 0;
  EXPECT_EQ(notified, 1);
}

// Each resumed task is announced, in the order the runner answers them,
// and the runner stays locked for the whole resume step.
TEST(BrowserWatcher, ResumedTasksAreAnnouncedInOrder) {
  WatcherRig rig;
  struct Seen {
    std::mutex m;
    std::vector<std::string> dependencies;
    bool locked_throughout = true;
    std::vector<std::string> deps() {
      std::lock_guard lk(m);
      return dependencies;
    }
  };
  auto seen = std::make_shared<Seen>();
  // The gate is stored in the runner, which the cell owns. A shared_ptr captured here would make a
  // cycle and keep the cell alive for good.
  std::weak_ptr<agent::RunnerCell> cell = rig.runner;
  rig.with_runner([seen, cell](agent::AgentRunner& r) {
    r.suspended_tasks["task-a"] = waiting_for("task-a", "browser-relay");
    r.suspended_tasks["task-b"] = waiting_for("task-b", "browser-relay");
    r.suspended_tasks["task-c"] = waiting_for("task-c", "gmail");
    r.set_dependency_gate([seen, cell](agent::AgentRunner& runner, std::string dep) -> Task<std::vector<std::string>> {
      {
        std::lock_guard lk(seen->m);
        seen->dependencies.push_back(dep);
        // try_lock can succeed only if the watcher called the gate without holding the runner's
        // mutex.
        if (cell.lock()->mutex.try_lock()) seen->locked_throughout = false;
      }
      std::vector<std::string> resumed;
      for (auto it = runner.suspended_tasks.begin(); it != runner.suspended_tasks.end();) {
        if (it->second.missing.front().provider_id == dep) {
          resumed.insert(resumed.begin(), it->first);  // the runner's own order, not the table's
          it = runner.suspended_tasks.erase(it);
        } else {
          ++it;
        }
      }
      co_return resumed;
    });
    return 0;
  });
  rig.start();
  browser_relay_notify().notify();
  ASSERT_TRUE(eventually([&] { return rig.app->events().size() == 2; }));
  auto events = rig.app->events();
  // The gate meets task-a, then task-b, and inserts each at the front, so it returns task-b,
  // task-a. A watcher that sorted the ids would fail here.
  EXPECT_EQ(events[0], (RecordingSink::Event{"task_dependency_resolved",
                                              {{"task_id", "task-b"}, {"resolved_by", "browser-relay"}}}));
  EXPECT_EQ(events[1], (RecordingSink::Event{"task_dependency_resolved",
                                              {{"task_id", "task-a"}, {"resolved_by", "browser-relay"}}}));
  EXPECT_EQ(seen->deps(), std::vector<std::string>{"browser-relay"});
  EXPECT_TRUE(seen->locked_throughout);
  EXPECT_EQ(rig.with_runner([](agent::AgentRunner& r) { return r.suspended_tasks.count("task-c"); }), 1u);

  // The next signal finds nobody waiting for the browser.
  browser_relay_notify().notify();
  ASSERT_TRUE(eventually([&] { return seen->deps().size() == 2; }));
  // The gate records its call before the watcher sees the result, so an unwanted event could still
  // be on its way.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.app->events().size(), 2u);
}

}  // namespace browser_watcher_test
}  // namespace kelo
