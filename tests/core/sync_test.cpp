#include "core/channels.hpp"
#include "core/clock.hpp"
#include "core/sync.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

using namespace kelo;
using namespace std::chrono_literals;

namespace {

// Coroutines spawned below are plain functions: a capturing lambda would die
// before its coroutine ends.
Task<void> mutex_worker(AsyncMutex& m, int& counter, int& inside, int& max_inside, Semaphore& done) {
  for (int i = 0; i < 100; ++i) {
    auto g = co_await m.lock();
    max_inside = std::max(max_inside, ++inside);
    ++counter;
    co_await asio::post(asio::use_awaitable);  // give others a chance to barge in
    --inside;
  }
  done.release();
}

void raise_max(std::atomic<int>& max, int now) {
  int prev = max.load();
  while (now > prev && !max.compare_exchange_weak(prev, now)) {
  }
}

// Many tasks on many threads increment a plain counter under the mutex.
TEST(AsyncMutex, SerialisesConcurrentTasksAcrossThreads) {
  int counter = 0;
  int inside = 0;
  int max_inside = 0;
  auto result = test::run_on_pool([&]() -> Task<int> {
    AsyncMutex m;
    Semaphore done(0);
    auto ex = co_await asio::this_coro::executor;
    constexpr int kTasks = 64;
    for (int t = 0; t < kTasks; ++t) spawn_detached(ex, mutex_worker(m, counter, inside, max_inside, done));
    for (int t = 0; t < kTasks; ++t) co_await done.acquire();
    co_return counter;
  }());
  EXPECT_EQ(result, 6400);
  EXPECT_EQ(max_inside, 1);
}

Task<void> permit_worker(Semaphore& sem, std::atomic<int>& inside, std::atomic<int>& max_inside, Semaphore& done) {
  co_await sem.acquire();
  raise_max(max_inside, ++inside);
  co_await asio::post(asio::use_awaitable);
  --inside;
  sem.release();
  done.release();
}

TEST(Semaphore, BoundsConcurrencyToItsPermits) {
  std::atomic<int> inside{0}, max_inside{0};
  test::run_on_pool([&]() -> Task<void> {
    Semaphore sem(3);
    Semaphore done(0);
    auto ex = co_await asio::this_coro::executor;
    for (int t = 0; t < 20; ++t) spawn_detached(ex, permit_worker(sem, inside, max_inside, done));
    for (int t = 0; t < 20; ++t) co_await done.acquire();
  }());
  EXPECT_LE(max_inside.load(), 3);
  EXPECT_GE(max_inside.load(), 1);
}

TEST(Notifier, KeepsExactlyOnePendingSignal) {
  Notifier n;
  n.notify();
  n.notify();
  n.notify();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take()) << "three notifications with nobody waiting leave one";
}

TEST(Notifier, WakesAWaiterOnAnotherThread) {
  bool woke = test::run_on_pool([]() -> Task<bool> {
    Notifier n;
    std::thread t([&] {
      std::this_thread::sleep_for(10ms);
      n.notify();
    });
    co_await n.wait();
    t.join();
    co_return true;
  }());
  EXPECT_TRUE(woke);
}

Task<void> latch_waiter(ThreadLatch& latch, std::atomic<int>& opened, Semaphore& done) {
  if (co_await latch.wait_for(10min)) ++opened;
  done.release();
}

Task<void> latch_wait_long(ThreadLatch& latch) { co_await latch.wait_for(10min); }

// A thread of no run time opens the latch for the waits in progress, on the
// pool's threads and on a strand; a wait after the open ends at once.
TEST(ThreadLatch, APlainThreadOpensItForEveryWaiter) {
  constexpr int kWaiters = 8;
  std::atomic<int> opened{0};
  test::run_on_pool([&]() -> Task<void> {
    ThreadLatch latch;
    Semaphore done(0);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kWaiters; ++i) {
      asio::any_io_executor on = i % 2 ? asio::any_io_executor(asio::make_strand(ex)) : ex;
      spawn_detached(on, latch_waiter(latch, opened, done));
    }
    std::thread opener([&] {
      while (latch.waiting() < kWaiters) std::this_thread::yield();
      latch.open();
    });
    for (int i = 0; i < kWaiters; ++i) co_await done.acquire();
    opener.join();
    EXPECT_TRUE(co_await latch.wait_for(10min));
    EXPECT_EQ(latch.waiting(), 0u);
  }());
  EXPECT_EQ(opened.load(), kWaiters);
}

TEST(ThreadLatch, AWaitEndsAtItsBoundWhileItIsShut) {
  ThreadLatch latch;
  bool open = test::run_on_pool([&]() -> Task<bool> { co_return co_await latch.wait_for(1ms); }());
  EXPECT_FALSE(open);
  EXPECT_FALSE(latch.is_open());
  EXPECT_EQ(latch.waiting(), 0u);
}

// A run time that stops, or ends, with a wait in progress: the open that
// comes after touches nothing of it (the sanitizers would tell), and its end
// took the wait off the latch.
TEST(ThreadLatch, AnOpenAfterTheWaitersRunTimeStoppedOrEndedReachesNothingOfIt) {
  for (bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended" : "stopped");
    ThreadLatch latch;
    {
      Runtime rt(2, 1);
      rt.spawn(latch_wait_long(latch));
      ASSERT_TRUE(test::eventually([&] { return latch.waiting() == 1; }));
      rt.stop();
      if (!ended) std::thread([&] { latch.open(); }).join();
    }
    EXPECT_EQ(latch.waiting(), 0u);
    if (ended) std::thread([&] { latch.open(); }).join();
    EXPECT_TRUE(latch.is_open());
  }
}

TEST(Semaphore, TimedAcquireRunsOnTheManualClock) {
  asio::io_context io;
  ManualClock clock;
  Semaphore sem(0);
  std::optional<bool> got;
  asio::co_spawn(io, [&]() -> Task<void> { got = co_await sem.acquire_for(clock, 900s); }, asio::detached);
  ASSERT_TRUE(test::poll_until(io, [&] { return clock.pending_timers() == 1; }));
  clock.advance(899s);
  io.restart();
  io.poll();
  EXPECT_FALSE(got.has_value()) << "not due yet";
  clock.advance(1s);
  ASSERT_TRUE(test::poll_until(io, [&] { return got.has_value(); }));
  EXPECT_FALSE(*got) << "the deadline passed without a permit";
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(clock.pending_timers(), 0u);

  // A permit before the deadline wins and leaves no timer behind.
  got.reset();
  asio::co_spawn(io, [&]() -> Task<void> { got = co_await sem.acquire_for(clock, 5s); }, asio::detached);
  ASSERT_TRUE(test::poll_until(io, [&] { return sem.waiting() == 1; }));
  sem.release();
  ASSERT_TRUE(test::poll_until(io, [&] { return got.has_value(); }));
  EXPECT_TRUE(*got);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(Timer, CancelEndsAPendingWaitAndLaterWaits) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Timer timer(clock);
  std::optional<bool> first, second;
  asio::co_spawn(io, [&]() -> Task<void> { first = co_await timer.wait_for(30s); }, asio::detached);
  ASSERT_TRUE(test::poll_until(io, [&] { return clock->pending_timers() == 1; }));
  timer.cancel();
  ASSERT_TRUE(test::poll_until(io, [&] { return first.has_value(); }));
  EXPECT_FALSE(*first);
  asio::co_spawn(io, [&]() -> Task<void> { second = co_await timer.wait_for(30s); }, asio::detached);
  ASSERT_TRUE(test::poll_until(io, [&] { return second.has_value(); }));
  EXPECT_FALSE(*second) << "a cancelled timer stays cancelled";
}

TEST(Timer, FiresAtItsDeadline) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Timer timer(clock);
  std::optional<bool> fired;
  asio::co_spawn(io, [&]() -> Task<void> { fired = co_await timer.wait_for(500ms); }, asio::detached);
  ASSERT_TRUE(test::poll_until(io, [&] { return clock->pending_timers() == 1; }));
  clock->advance(500ms);
  ASSERT_TRUE(test::poll_until(io, [&] { return fired.has_value(); }));
  EXPECT_TRUE(*fired);
}

TEST(SystemClock, SleepsForRealTime) {
  auto elapsed = test::run_on_pool([]() -> Task<std::chrono::steady_clock::duration> {
    auto clock = make_system_clock(co_await asio::this_coro::executor);
    auto start = clock->steady_now();
    co_await clock->sleep_for(20ms);
    co_return clock->steady_now() - start;
  }());
  EXPECT_GE(elapsed, 20ms);
}

// The real clock keeps one wait armed at its earliest deadline. Each case
// schedules timers at offsets from now (a negative offset is cancelled right
// after it is scheduled) and expects the survivors to fire in deadline
// order, however they were scheduled.
TEST(SystemClock, FiresEveryLiveTimerInDeadlineOrder) {
  struct Case {
    const char* name;
    std::vector<int> offsets_ms;  // negative: cancelled at once
    std::vector<int> fired_ms;
  };
  const std::vector<Case> cases = {
      // An earlier deadline than the armed one must not wait for the later.
      {"earlier after later", {3'600'000, 10}, {10}},
      // The wait armed for a cancelled timer comes due with nothing to do and
      // must arm itself again for the one behind it.
      {"cancelled first", {-10, 40}, {40}},
      {"out of order", {30, 10, -20, 20}, {10, 20, 30}},
      {"already due", {0, -5, 5}, {0, 5}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto clock = make_system_clock(io.get_executor());
    std::mutex m;
    std::vector<int> fired;
    std::vector<Clock::TimerId> long_ones;
    auto start = clock->steady_now();
    for (int off : c.offsets_ms) {
      int at = off < 0 ? -off : off;
      auto id = clock->schedule(start + std::chrono::milliseconds(at), [&, at] {
        std::lock_guard lk(m);
        fired.push_back(at);
      });
      if (off < 0) clock->cancel(id);
      if (off >= 3'600'000) long_ones.push_back(id);
    }
    bool all = test::eventually([&] {
      std::lock_guard lk(m);
      return fired.size() >= c.fired_ms.size();
    });
    for (auto id : long_ones) clock->cancel(id);
    work.reset();
    clock.reset();  // lets go of a wait armed for nothing
    runner.join();  // the runner ends: no wait is left on the executor
    EXPECT_TRUE(all) << c.name;
    EXPECT_EQ(fired, c.fired_ms) << c.name;
  }
}

// A timer still scheduled fires even when its clock has been dropped.
TEST(SystemClock, FiresATimerOfADroppedClock) {
  asio::io_context io;
  bool fired = false;
  {
    auto clock = make_system_clock(io.get_executor());
    clock->schedule(clock->steady_now() + 5ms, [&] { fired = true; });
  }
  io.run();
  EXPECT_TRUE(fired);
}

TEST(OneShot, DeliversOnceAndReportsADroppedSender) {
  auto [value, dropped] = test::run_on_pool([]() -> Task<std::pair<std::optional<int>, std::optional<int>>> {
    auto [tx, rx] = make_oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      tx.send(42);
    });
    auto v = co_await rx.recv();
    t.join();
    auto [tx2, rx2] = make_oneshot<int>();
    { auto gone = std::move(tx2); }
    auto d = co_await rx2.recv();
    co_return std::make_pair(v, d);
  }());
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(dropped.has_value());
}

TEST(OneShot, TimedReceiveTellsTimeoutFromClosed) {
  asio::io_context io;
  ManualClock clock;
  auto channel = make_oneshot<std::string>();
  bool timed_out = false;
  bool done = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto v = co_await channel.second.recv_for(clock, 30s, &timed_out);
    EXPECT_FALSE(v.has_value());
    done = true;
  }, asio::detached);
  ASSERT_TRUE(test::poll_until(io, [&] { return clock.pending_timers() == 1; }));
  clock.advance(30s);
  ASSERT_TRUE(test::poll_until(io, [&] { return done; }));
  EXPECT_TRUE(timed_out);
  // The sender going away ends a wait as "closed", not as a timeout.
  auto closing = make_oneshot<std::string>();
  done = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto v = co_await closing.second.recv_for(clock, 30s, &timed_out);
    EXPECT_FALSE(v.has_value());
    done = true;
  }, asio::detached);
  ASSERT_TRUE(test::poll_until(io, [&] { return clock.pending_timers() == 1; }));
  { auto gone = std::move(closing.first); }
  ASSERT_TRUE(test::poll_until(io, [&] { return done; }));
  EXPECT_FALSE(timed_out);
}

TEST(Broadcast, LaggingSubscriberLearnsHowManyItLost) {
  asio::io_context io;
  Broadcast<int> channel(256);
  auto fast = channel.subscribe();
  auto slow = channel.subscribe();
  std::vector<int> fast_seen;
  for (int i = 0; i < 300; ++i) {
    channel.send(i);
    auto item = fast.poll();
    ASSERT_TRUE(item && item->kind == BroadcastItem<int>::Kind::Value);
    fast_seen.push_back(*item->value);
  }
  EXPECT_EQ(fast_seen.size(), 300u);

  auto first = slow.poll();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, BroadcastItem<int>::Kind::Lagged);
  EXPECT_EQ(first->lagged, 44u);
  auto next = slow.poll();
  ASSERT_TRUE(next && next->value);
  EXPECT_EQ(*next->value, 44) << "after the lag report the oldest kept frame follows";
}

Task<void> sum_until_closed(BroadcastReceiver<int>& rx, long& sum, Semaphore& finished) {
  for (;;) {
    auto item = co_await rx.recv();
    if (item.kind == BroadcastItem<int>::Kind::Closed) break;
    if (item.value) sum += *item.value;
  }
  finished.release();
}

TEST(Broadcast, FansOutToWaitingSubscribersOnOtherThreadsAndCloses) {
  constexpr int kSubs = 4, kFrames = 1000;
  auto totals = test::run_on_pool([]() -> Task<std::vector<long>> {
    Broadcast<int> channel(2048);
    std::vector<BroadcastReceiver<int>> rxs;
    for (int i = 0; i < kSubs; ++i) rxs.push_back(channel.subscribe());
    std::vector<long> sums(kSubs, 0);
    Semaphore finished(0);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kSubs; ++i) spawn_detached(ex, sum_until_closed(rxs[i], sums[i], finished));
    std::thread producer([&] {
      for (int f = 1; f <= kFrames; ++f) channel.send(f);
      channel.close();
    });
    for (int i = 0; i < kSubs; ++i) co_await finished.acquire();
    producer.join();
    co_return sums;
  }());
  for (long s : totals) EXPECT_EQ(s, 500500);
}

struct RwProbe {
  AsyncRwLock lock;
  std::atomic<bool> writing{false};
  std::atomic<int> readers_inside{0}, max_readers{0}, overlap{0};
  Semaphore done{0};
};

Task<void> rw_worker(RwProbe& p, int t) {
  for (int i = 0; i < 50; ++i) {
    if ((t + i) % 5 == 0) {
      auto g = co_await p.lock.write();
      if (p.writing.exchange(true) || p.readers_inside.load() != 0) ++p.overlap;
      co_await asio::post(asio::use_awaitable);
      p.writing = false;
    } else {
      auto g = co_await p.lock.read();
      if (p.writing.load()) ++p.overlap;
      raise_max(p.max_readers, ++p.readers_inside);
      co_await asio::post(asio::use_awaitable);
      --p.readers_inside;
    }
  }
  p.done.release();
}

TEST(AsyncRwLock, ReadersShareAndWritersExclude) {
  RwProbe probe;
  test::run_on_pool([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kTasks = 40;
    for (int t = 0; t < kTasks; ++t) spawn_detached(ex, rw_worker(probe, t));
    for (int t = 0; t < kTasks; ++t) co_await probe.done.acquire();
  }());
  EXPECT_EQ(probe.overlap.load(), 0);
  EXPECT_GE(probe.max_readers.load(), 1);
}

// A waiter resumes on its own executor whoever ends its wait: a plain
// thread, the blocking pool, another io_context, the run time it waits on
// (another strand, its own strand, its plain executor), or the clock's
// deadline fired from a plain thread or from the run time. Released from its
// own run time, it runs after the releasing handler, never inside it. One
// worker makes that order certain.
struct WakeCase {
  const char* from;
  bool by_deadline;
  bool on_run_time;  // the wake runs on the waiter's own run time
  std::function<void(Runtime&, const asio::strand<asio::any_io_executor>&, std::function<void()>)> run;
};

TEST(Semaphore, WaiterResumesOnItsOwnExecutorWhereverItsWaitEnds) {
  using Strand = asio::strand<asio::any_io_executor>;
  const std::vector<WakeCase> cases = {
      {"a plain thread", false, false, [](Runtime&, const Strand&, std::function<void()> wake) { std::thread(wake).join(); }},
      {"the blocking pool", false, false,
       [](Runtime& rt, const Strand&, std::function<void()> wake) { asio::post(rt.blocking_pool(), wake); }},
      {"another io_context", false, false,
       [](Runtime&, const Strand&, std::function<void()> wake) {
         asio::io_context other;
         asio::post(other, wake);
         other.run();
       }},
      {"the run time's executor", false, true,
       [](Runtime& rt, const Strand&, std::function<void()> wake) { asio::post(rt.executor(), wake); }},
      {"another strand of the run time", false, true,
       [](Runtime& rt, const Strand&, std::function<void()> wake) { asio::post(asio::make_strand(rt.executor()), wake); }},
      {"the waiter's own strand", false, true,
       [](Runtime&, const Strand& own, std::function<void()> wake) { asio::post(own, wake); }},
      {"the clock from a plain thread", true, false,
       [](Runtime&, const Strand&, std::function<void()> wake) { std::thread(wake).join(); }},
      {"the clock on the run time", true, true,
       [](Runtime& rt, const Strand&, std::function<void()> wake) { asio::post(rt.executor(), wake); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    ManualClock clock;
    Semaphore sem(0);
    std::atomic<bool> inside_wake{false};
    Runtime rt(1, 1);  // goes first, with every thread that may still touch the above
    Strand strand = asio::make_strand(rt.executor());
    struct Outcome {
      bool acquired = false;
      bool on_own_strand = false;
      bool inside_wake = false;
    };
    auto waiter = [](Semaphore& sem, ManualClock& clock, Strand strand,
                     std::atomic<bool>& inside_wake) -> Task<Outcome> {
      Outcome o;
      o.acquired = co_await sem.acquire_for(clock, std::chrono::hours(1));
      o.on_own_strand = strand.running_in_this_thread();
      o.inside_wake = inside_wake.load();
      co_return o;
    };
    auto done = asio::co_spawn(strand, waiter(sem, clock, strand, inside_wake), asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return sem.waiting() == 1 && clock.pending_timers() == 1; }));
    c.run(rt, strand, [&, by_deadline = c.by_deadline, on_run_time = c.on_run_time] {
      if (on_run_time) inside_wake = true;
      if (by_deadline) {
        clock.advance(std::chrono::hours(2));
      } else {
        sem.release();
      }
      inside_wake = false;
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto o = done.get();
    EXPECT_EQ(o.acquired, !c.by_deadline);
    EXPECT_TRUE(o.on_own_strand);
    EXPECT_FALSE(o.inside_wake) << "resumed inside the handler that woke it";
  }
}

// A wait cancelled through Asio's cancellation gives up its place: the permit
// that follows goes to the next waiter, not to the cancelled one.
TEST(Semaphore, CancelledWaitLosesNoPermit) {
  asio::io_context io;
  Semaphore sem(0);
  asio::cancellation_signal cancel;
  bool cancelled = false, second = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    try {
      co_await sem.acquire();
    } catch (const boost::system::system_error& e) {
      cancelled = e.code() == asio::error::operation_aborted;
    }
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await sem.acquire();
    second = true;
  }, asio::detached);
  ASSERT_TRUE(test::poll_until(io, [&] { return sem.waiting() == 2; }));
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(test::poll_until(io, [&] { return cancelled; }));
  sem.release();
  ASSERT_TRUE(test::poll_until(io, [&] { return second; }));
  EXPECT_EQ(sem.available(), 0u);
}

}  // namespace
