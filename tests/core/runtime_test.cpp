#include "core/as_continuation.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace kelo;
using boost::system::error_code;

namespace {

TEST(Runtime, DefaultWorkersFollowTheAllowedCores) {
  struct Case {
    unsigned cores;
    unsigned workers;
  };
  const Case cases[] = {{0, 2}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {15, 4}, {256, 4}};
  for (const auto& c : cases) EXPECT_EQ(Runtime::default_workers(c.cores), c.workers) << c.cores << " cores";
}

// The count is the affinity mask's, not the machine's: a thread confined to
// one or two of its cores sees one or two, however many the machine has.
TEST(Runtime, AllowedCoresCountTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE && usable.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) usable.push_back(cpu);
  }
  for (std::size_t n = 1; n <= usable.size(); ++n) {
    unsigned seen = 0;
    std::thread confined([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(usable[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = Runtime::allowed_cores();
    });
    confined.join();
    EXPECT_EQ(seen, n) << "confined to " << n << " core(s)";
  }
}

// A handler wrapped as a continuation is still the handler it wraps: it gets
// the operation's result on the executor it is bound to, and a cancellation
// through its slot ends the operation.
TEST(AsContinuation, KeepsTheWrappedHandlersResultExecutorAndCancellation) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto strand = asio::make_strand(io.get_executor());

  auto handler = ContinuationHandler<asio::executor_binder<void (*)(), decltype(strand)>>{
      asio::bind_executor(strand, +[] {})};
  using asio::asio_handler_is_continuation;
  EXPECT_TRUE(asio_handler_is_continuation(&handler));
  EXPECT_TRUE(asio::get_associated_executor(handler) == strand);

  // A write the socket takes whole completes at once.
  const std::string text = "frame";
  std::size_t written = 0;
  bool on_strand = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto token = AsContinuation{asio::bind_executor(strand, asio::use_awaitable)};
        written = co_await asio::async_write(a, asio::buffer(text), std::move(token));
        on_strand = strand.running_in_this_thread();
      },
      asio::detached);
  io.run();
  io.restart();
  EXPECT_EQ(written, text.size());
  EXPECT_TRUE(on_strand) << "resumed on the strand its handler is bound to";

  // A read with nothing to read waits until it is cancelled.
  std::array<char, 16> buf{};
  std::size_t got = b.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf.data(), got), text);
  asio::cancellation_signal cancel;
  std::optional<error_code> read_ec;
  a.async_read_some(asio::buffer(buf),
                    AsContinuation{asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec, std::size_t) {
                      read_ec = ec;
                    })});
  io.poll();
  EXPECT_FALSE(read_ec.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(read_ec.has_value());
  EXPECT_EQ(*read_ec, asio::error::operation_aborted);
}

// One pool per name, kept by the io_context; the blocking pool a run time's
// executor names is that run time's own.
TEST(SidePools, OnePoolPerNameAndTheRunTimesBlockingPool) {
  Runtime rt(1, 1);
  auto ex = rt.executor();
  EXPECT_EQ(&side_pool(ex, "a", 2), &side_pool(ex, "a", 2));
  EXPECT_NE(&side_pool(ex, "a", 1), &side_pool(ex, "b", 1));
  EXPECT_EQ(&blocking_pool_of(ex), &rt.blocking_pool());
  Runtime other(1, 1);
  EXPECT_NE(&side_pool(other.executor(), "a", 1), &side_pool(ex, "a", 1));
}

// A job on `pool` that says when it began, runs until let go, and says
// whether the task that handed it over went on after it.
Task<void> held_job(asio::thread_pool& pool, std::promise<void>* entered, std::shared_future<void> let_go,
                    std::shared_ptr<std::atomic<bool>> finished, std::shared_ptr<std::atomic<bool>> resumed) {
  auto work = [entered, let_go, finished] {
    entered->set_value();
    let_go.wait();
    finished->store(true);
  };
  co_await run_blocking(pool, std::move(work));
  resumed->store(true);
}

// A job the run time's stop finds still running on a side pool: the stop
// waits for it, so it never resumes on a run time that is gone, and what it
// would resume is dropped unrun with the run time; work handed to a side
// pool after the stop never runs. The job is let go once the stop has
// returned (which it must not do first) or after a moment.
TEST(SidePools, TheRunTimesStopWaitsForTheirRunningJob) {
  auto rt = std::make_unique<Runtime>(1, 1);
  std::promise<void> entered;
  std::promise<void> release;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  rt->spawn(held_job(side_pool(rt->executor(), "held", 1), &entered, release.get_future().share(), finished, resumed));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  std::atomic<bool> stopped{false};
  bool finished_at_stop = false;
  std::thread stopper([&] {
    rt->stop();
    finished_at_stop = finished->load();
    stopped.store(true);
  });
  for (int i = 0; i < 50 && !stopped.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished_at_stop) << "the stop returned while the job still ran";

  auto late = std::make_shared<std::atomic<int>>(0);
  asio::post(side_pool(rt->executor(), "held", 1), [late] { ++*late; });
  asio::post(side_pool(rt->executor(), "made after the stop", 1), [late] { ++*late; });
  rt.reset();
  EXPECT_FALSE(resumed->load());
  EXPECT_EQ(late->load(), 0);
}

// An io_context that no run time drives keeps its side pools too: it waits
// for their running job as it shuts down, before its own queue goes.
TEST(SidePools, AnIoContextOfNoRunTimeWaitsForThemAsItGoes) {
  auto io = std::make_unique<asio::io_context>();
  auto& pool = side_pool(io->get_executor(), "bare", 1);
  EXPECT_EQ(&blocking_pool_of(io->get_executor()), &blocking_pool_of(io->get_executor()));
  EXPECT_NE(&blocking_pool_of(io->get_executor()), &pool);
  std::promise<void> entered;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  asio::post(pool, [&entered, finished] {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished->store(true);
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  io.reset();
  EXPECT_TRUE(finished->load());
}

// A job on a pool that is not the run time's own (a vault's thread, which
// outlives it here as in the rigs), handed over from a strand: the run time's
// end waits for it to hand its task back, so the job never reaches a strand
// whose run time is gone, and the task it hands back is dropped unrun with
// the run time. The job is let go once the end says it waits for it (or,
// where it would not wait, once the run time is gone).
TEST(SidePools, TheRunTimesEndWaitsForItsJobOnAnotherPool) {
  test::LogCapture log("kelo_lib::runtime");
  asio::thread_pool other(1);
  auto rt = std::make_unique<Runtime>(1, 1);
  std::promise<void> entered;
  std::promise<void> release;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(asio::make_strand(rt->executor()),
                 held_job(other, &entered, release.get_future().share(), finished, resumed), asio::detached);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  std::atomic<bool> gone{false};
  bool finished_when_gone = false;
  std::thread ender([&] {
    rt.reset();
    finished_when_gone = finished->load();
    gone.store(true);
  });
  const bool waited = test::eventually(
      [&] { return gone.load() || log.contains("The stop waits for 1 job(s) on other pools to hand their tasks back"); });
  release.set_value();
  ender.join();
  other.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(finished_when_gone) << "the run time went while its job still ran";
  EXPECT_FALSE(resumed->load());
}

// The branches of an operator group on a run time of two threads: they never
// run at the same moment, and a branch waiting on the other still lets it go
// on. Each branch, while it runs, holds its thread a moment for the other to
// come in beside it, which on the plain executor it does at once.
TEST(OnOneStrand, TheBranchesTakeTurnsAndStillWaitSideBySide) {
  using namespace asio::experimental::awaitable_operators;
  struct Turns {
    std::atomic<int> inside{0};
    std::atomic<bool> met{false};
    Notifier handed;
    void run_a_while() {
      if (++inside == 2) met = true;
      for (int i = 0; i < 300 && !met; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --inside;
    }
  };
  auto turns = std::make_shared<Turns>();
  // Each branch first lets its executor go, as one that waits on anything
  // does, so the two are queued together.
  auto waiting = [](std::shared_ptr<Turns> t) -> Task<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    t->run_a_while();
    co_await t->handed.wait();
    t->run_a_while();
    co_return 1;
  };
  auto handing = [](std::shared_ptr<Turns> t) -> Task<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    t->run_a_while();
    t->handed.notify();
    co_return 2;
  };
  Runtime rt(2, 1);
  std::promise<std::tuple<int, int>> ended;
  auto group = [](Task<int> a, Task<int> b, std::promise<std::tuple<int, int>>* out) -> Task<void> {
    out->set_value(co_await on_one_strand(std::move(a) && std::move(b)));
  };
  rt.spawn(group(waiting(turns), handing(turns), &ended));
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(done.get(), std::make_tuple(1, 2));
  EXPECT_FALSE(turns->met) << "two branches ran at once";
}

}  // namespace
