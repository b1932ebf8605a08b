#pragma once
// The asynchronous run time: one io_context driven by a small pool of worker
// threads, plus a separate pool for blocking work (SQLite, curl, key
// derivation, large file I/O) so that nothing blocks a run-time thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelo {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // workers == 0 picks default_workers(allowed_cores()).
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);

  // The worker count for a process that may run on `cores` cores: one per
  // core, at most four. On one core a second worker of the same io_context
  // only adds context switches: nothing blocks a run-time thread, so one
  // worker never waits on another. Unknown (0): two.
  static unsigned default_workers(unsigned cores);
  // The cores this process may run on, from its affinity mask (as nproc
  // counts them), which a pinned or confined process has fewer of than the
  // machine. Without a mask, the machine's count (0 when unknown).
  static unsigned allowed_cores();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  asio::io_context& io_context() { return io_; }

  // Starts a task nobody waits for; an exception escaping it is logged.
  void spawn(Task<void> task);

  // Stops the worker threads after the queued work, then the blocking pool
  // and the side pools (see `side_pool`), each joined; idempotent.
  void stop();

 private:
  asio::io_context io_;
  asio::thread_pool blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// Threads of their own beside the blocking pool, for work that must not wait
// behind blocking work: one pool per name, made on first use and kept by the
// io_context that `ex` runs on. A run time's stop stops and joins them after
// its workers, with its blocking pool; an io_context of no run time does so
// when it shuts down. Either way no job outlives what it resumes on, and
// work handed to a pool after the stop never runs.
asio::thread_pool& side_pool(const asio::any_io_executor& ex, std::string_view name, unsigned threads);

// The blocking pool of the run time whose io_context `ex` runs on; for an
// io_context of no run time, a side pool of one thread.
asio::thread_pool& blocking_pool_of(const asio::any_io_executor& ex);

namespace runtime_detail {

// A job a coroutine of the io_context that `home` runs on hands to a pool
// that is not that io_context's own (a vault's thread, say): counted from the
// hand-over until the job has handed the coroutine back, so that the run
// time's stop waits for it and no thread of that pool touches the io_context
// or its strands after it is gone. Not counted on the io_context's own pools,
// which its stop joins. Not copyable; `hand_back` ends the count.
class Away;
void away_ended(Away* away);

class AwayJob {
 public:
  AwayJob(const asio::any_io_executor& home, asio::thread_pool& pool);
  ~AwayJob() { away_ended(release()); }
  AwayJob(const AwayJob&) = delete;
  AwayJob& operator=(const AwayJob&) = delete;
  // Takes the count out of the job, to be ended with away_ended.
  Away* release() { return std::exchange(away_, nullptr); }

 private:
  Away* away_ = nullptr;
};

// Posts `handler` (a coroutine's continuation) to `home`, then ends `job`'s
// count: after the post, not before, so that a stop waiting for the count
// finds the continuation queued on a context that still exists. The count is
// taken out first: once posted, the coroutine (and the job in its frame) may
// already be running on, or gone.
template <class Handler>
void hand_back_to(const asio::any_io_executor& home, AwayJob& job, Handler handler) {
  Away* away = job.release();
  asio::post(asio::bind_executor(home, std::move(handler)));
  away_ended(away);
}

// Awaited on the pool's thread: resumes the coroutine on `home` and ends the
// job's count once it is queued there.
inline auto back_home(const asio::any_io_executor& home, AwayJob& job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&home, &job](auto handler) { hand_back_to(home, job, std::move(handler)); }, asio::use_awaitable);
}

}  // namespace runtime_detail

// Spawns a detached task on `ex`, logging an exception that escapes it.
void spawn_detached(asio::any_io_executor ex, Task<void> task);

// Awaits an operator group (`a && b`, `a || b`) with all of its branches on
// one strand of the caller's executor, and resumes the caller there. The
// group's own bookkeeping (the branches' cancellation slots, the handler that
// forwards a cancellation to them) is not safe against two branches running
// on two threads at once, and the run time's executor has several; on a
// strand the branches take turns. A branch that waits still lets the others
// go on, so the branches still wait side by side.
template <class T>
Task<T> on_one_strand(Task<T> group) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(group), asio::use_awaitable);
  } else {
    // What a spawn hands back must be default-constructible; a group's tuple
    // of results often is not.
    auto held = [](Task<T> g) -> Task<std::optional<T>> { co_return co_await std::move(g); };
    auto ended = co_await asio::co_spawn(strand, held(std::move(group)), asio::use_awaitable);
    co_return std::move(*ended);
  }
}

// Runs `fn` on the blocking pool and resumes the caller on its own executor.
//
// g++ 12 destroys a lambda written inside a co_await expression twice, so a
// lambda that captures anything with a destructor (strings, shared_ptr, json)
// by value must be bound to a named variable first:
//   auto work = [s = std::move(text)] { ... };
//   co_await run_blocking(pool, std::move(work));
// Captures by reference or of plain pointers and numbers are safe inline.
//
// On a pool that is not the run time's own, the job holds the run time's stop
// until it has handed the caller back (see runtime_detail::AwayJob).
template <class F>
auto run_blocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto home = co_await asio::this_coro::executor;
  runtime_detail::AwayJob job(home, pool);
  co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await runtime_detail::back_home(home, job);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> value;
    try {
      value.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
    co_await runtime_detail::back_home(home, job);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }
}

}  // namespace kelo
