#include "core/sync.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <list>
#include <optional>

namespace kelo {

using boost::system::error_code;

namespace {

// One suspended acquire. It completes exactly once, by queueing its handler
// on the handler's own executor.
struct WaitOp {
  virtual ~WaitOp() = default;
  virtual void complete(error_code ec) = 0;
  bool done = false;     // completed (or decided) already
  bool queued = false;   // currently in the waiter list
  bool aborted_early = false;  // cancelled before it was queued
  Clock* clock = nullptr;
  Clock::TimerId timer = 0;
};

template <class Handler>
struct WaitOpImpl final : WaitOp {
  explicit WaitOpImpl(Handler h)
      : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  // Queued as a continuation: when the completing thread is one of the
  // waiter's own context (the reader on its strand, a timer's handler), the
  // waiter waits on that thread's private queue and runs once the current
  // handler returns, without waking another thread of the pool for it. From
  // any other thread (the blocking pool, another context, a plain thread)
  // Asio queues it as a post would. Either way it runs on its executor.
  void complete(error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::defer(ex, [h = std::move(handler), ec, w = std::move(work)]() mutable { std::move(h)(ec); });
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace

struct Semaphore::Core {
  mutable std::mutex m;
  std::size_t permits;
  std::size_t max_permits;
  std::list<std::shared_ptr<WaitOp>> waiters;

  // Ends a queued op with `ec` if it is still pending. Caller holds `m`.
  void finish_locked(const std::shared_ptr<WaitOp>& op, error_code ec) {
    if (op->done) return;
    op->done = true;
    if (op->queued) {
      waiters.remove(op);
      op->queued = false;
    }
    if (op->timer != 0 && op->clock) op->clock->cancel(op->timer);
    op->complete(ec);
  }
};

namespace {

void finish(const std::weak_ptr<Semaphore::Core>& wcore, const std::weak_ptr<WaitOp>& wop, error_code ec) {
  auto core = wcore.lock();
  auto op = wop.lock();
  if (!core || !op) return;
  std::lock_guard lk(core->m);
  if (!op->queued && !op->done) {
    op->aborted_early = true;  // the initiation will see it
    return;
  }
  core->finish_locked(op, ec);
}

// Queues one wait, or completes it at once. Takes its inputs by value: once
// the handler is handed off, the coroutine may resume on another thread and
// destroy the initiation object that called us, so nothing of it is touched.
template <class Handler>
void start_wait(std::shared_ptr<Semaphore::Core> core, Clock* clock, Clock::Steady::time_point deadline,
                Handler handler) {
  {
    std::lock_guard lk(core->m);
    if (core->permits > 0 && core->waiters.empty()) {
      --core->permits;
      WaitOpImpl<Handler>(std::move(handler)).complete({});
      return;
    }
  }
  if (clock && deadline <= clock->steady_now()) {
    WaitOpImpl<Handler>(std::move(handler)).complete(asio::error::timed_out);
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto op = std::make_shared<WaitOpImpl<Handler>>(std::move(handler));
  std::weak_ptr<Semaphore::Core> wcore = core;
  std::weak_ptr<WaitOp> wop = op;
  // Assign the slot before anyone else can complete the op: once it is
  // visible, its completion may resume the coroutine on another thread.
  if (slot.is_connected()) {
    slot.assign([wcore, wop](asio::cancellation_type) { finish(wcore, wop, asio::error::operation_aborted); });
  }
  {
    std::lock_guard lk(core->m);
    if (op->aborted_early) {
      op->done = true;
      op->complete(asio::error::operation_aborted);
      return;
    }
    if (core->permits > 0 && core->waiters.empty()) {
      --core->permits;
      op->done = true;
      op->complete({});
      return;
    }
    op->queued = true;
    core->waiters.push_back(op);
  }
  if (clock) {
    auto id = clock->schedule(deadline, [wcore, wop] { finish(wcore, wop, asio::error::timed_out); });
    std::lock_guard lk(core->m);
    if (op->done) {
      clock->cancel(id);
    } else {
      op->clock = clock;
      op->timer = id;
    }
  }
}

// Waits for a permit; completes with success, timed_out or operation_aborted.
Task<error_code> acquire_op(std::shared_ptr<Semaphore::Core> core, Clock* clock, Clock::Steady::time_point deadline) {
  auto token = asio::as_tuple(asio::use_awaitable);
  // A stateless initiation: the inputs travel as arguments, moved onto the
  // initiating thread's stack, so the frame that holds the initiation may be
  // destroyed by the resumed coroutine while start_wait is still returning.
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [](auto handler, std::shared_ptr<Semaphore::Core> c, Clock* clk, Clock::Steady::time_point dl) {
        start_wait(std::move(c), clk, dl, std::move(handler));
      },
      token, std::move(core), clock, deadline);
  co_return ec;
}

}  // namespace

Semaphore::Semaphore(std::size_t permits, std::size_t max_permits)
    : core_(std::make_shared<Core>()) {
  core_->max_permits = max_permits;
  core_->permits = std::min(permits, max_permits);
}

Semaphore::~Semaphore() {
  std::lock_guard lk(core_->m);
  while (!core_->waiters.empty()) {
    auto op = core_->waiters.front();
    core_->finish_locked(op, asio::error::operation_aborted);
  }
}

Task<void> Semaphore::acquire() {
  auto ec = co_await acquire_op(core_, nullptr, {});
  if (ec) throw boost::system::system_error(ec);
}

Task<bool> Semaphore::acquire_until(Clock& clock, Clock::Steady::time_point deadline) {
  auto ec = co_await acquire_op(core_, &clock, deadline);
  if (ec == asio::error::timed_out) co_return false;
  if (ec) throw boost::system::system_error(ec);
  co_return true;
}

Task<bool> Semaphore::acquire_for(Clock& clock, Clock::Steady::duration d) {
  return acquire_until(clock, clock.steady_now() + d);
}

bool Semaphore::try_acquire() {
  std::lock_guard lk(core_->m);
  if (core_->permits == 0 || !core_->waiters.empty()) return false;
  --core_->permits;
  return true;
}

void Semaphore::release(std::size_t n) {
  std::lock_guard lk(core_->m);
  while (n > 0 && !core_->waiters.empty()) {
    auto op = core_->waiters.front();
    core_->finish_locked(op, {});
    --n;
  }
  if (n > 0) core_->permits = std::min(core_->max_permits, core_->permits + std::min(n, core_->max_permits));
}

void Semaphore::release_waiters() {
  std::lock_guard lk(core_->m);
  while (!core_->waiters.empty()) {
    auto op = core_->waiters.front();
    core_->finish_locked(op, {});
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(core_->m);
  return core_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lk(core_->m);
  return core_->waiters.size();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await sem_.acquire();
  co_return Guard(&sem_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!sem_.try_acquire()) return std::nullopt;
  return Guard(&sem_);
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await gate_.acquire();
  {
    std::lock_guard lk(m_);
    ++readers_;
  }
  gate_.release();
  co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await gate_.acquire();
  WriteGuard guard(&gate_);  // released if the wait below is cancelled
  for (;;) {
    {
      std::lock_guard lk(m_);
      if (readers_ == 0) break;
    }
    co_await drained_.acquire();
  }
  co_return guard;
}

void AsyncRwLock::read_unlock() {
  std::lock_guard lk(m_);
  if (--readers_ == 0) drained_.release();
}

// A wait is a timer set to its bound; the open cuts it short by cancelling
// the timer on the waiter's own executor. The timer's wait holds the
// waiter's frame, so a run time that ends with it pending destroys the frame,
// whose end takes the waiter off the list under the lock the open posts
// under: no post can follow it.
struct ThreadLatch::Core {
  struct Waiter {
    asio::any_io_executor ex;
    std::weak_ptr<asio::steady_timer> timer;
  };
  mutable std::mutex m;
  bool open = false;
  std::list<Waiter> waiters;
};

ThreadLatch::ThreadLatch() : core_(std::make_shared<Core>()) {}

void ThreadLatch::open() {
  std::lock_guard lk(core_->m);
  if (core_->open) return;
  core_->open = true;
  for (const auto& w : core_->waiters) {
    asio::post(w.ex, [timer = w.timer] {
      if (auto t = timer.lock()) t->cancel();
    });
  }
}

bool ThreadLatch::is_open() const {
  std::lock_guard lk(core_->m);
  return core_->open;
}

std::size_t ThreadLatch::waiting() const {
  std::lock_guard lk(core_->m);
  return core_->waiters.size();
}

Task<bool> ThreadLatch::wait_for(std::chrono::steady_clock::duration d) {
  auto core = core_;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  // Off the list when the frame ends, however it ends.
  struct Listed {
    Core& core;
    std::optional<std::list<Core::Waiter>::iterator> at;
    ~Listed() {
      if (!at) return;
      std::lock_guard lk(core.m);
      core.waiters.erase(*at);
    }
  } listed{*core, std::nullopt};
  // Listed and waiting in one step under the lock, so that an open either
  // comes before (and the wait ends at once) or finds the wait to cancel.
  auto start = [&](auto handler) {
    std::lock_guard lk(core->m);
    if (core->open) {
      timer->expires_after(std::chrono::steady_clock::duration::zero());
    } else {
      listed.at = core->waiters.insert(core->waiters.end(), Core::Waiter{ex, timer});
    }
    timer->async_wait(std::move(handler));
  };
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(error_code)>(start, token);
  std::lock_guard lk(core->m);
  co_return core->open;
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard lk(m_);
  return readers_;
}

}  // namespace kelo
