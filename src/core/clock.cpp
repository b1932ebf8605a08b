#include "core/clock.hpp"

#include "core/sync.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <unordered_map>
#include <mutex>

namespace kelo {

Task<void> Clock::sleep_until(Steady::time_point deadline) {
  Semaphore never;  // nobody releases it: only the deadline ends the wait
  co_await never.acquire_until(*this, deadline);
}

Task<void> Clock::sleep_for(Steady::duration d) { return sleep_until(steady_now() + d); }

double Clock::unix_secs() const {
  return std::chrono::duration<double>(wall_now().time_since_epoch()).count();
}

namespace {

class SystemClock final : public Clock, public std::enable_shared_from_this<SystemClock> {
 public:
  explicit SystemClock(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  Steady::time_point steady_now() const override { return Steady::now(); }
  Wall::time_point wall_now() const override { return Wall::now(); }

  // The timers are kept under a thread lock rather than on a strand: a
  // schedule and its cancel then cost no trip through the scheduler each,
  // which every awaited gateway request would pay twice.
  TimerId schedule(Steady::time_point deadline, std::function<void()> fire) override {
    TimerId id = ++next_id_;
    auto timer = std::make_shared<asio::steady_timer>(ex_, deadline);
    std::lock_guard lk(m_);
    timers_[id] = timer;
    // The handler holds its timer until it has run, however the map changed.
    timer->async_wait([self = shared_from_this(), id, timer, fire = std::move(fire)](boost::system::error_code ec) {
      {
        std::lock_guard lk(self->m_);
        self->timers_.erase(id);
      }
      if (!ec) fire();
    });
    return id;
  }

  void cancel(TimerId id) override {
    std::lock_guard lk(m_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->cancel();
    timers_.erase(it);
  }

 private:
  asio::any_io_executor ex_;
  std::atomic<TimerId> next_id_{0};
  std::mutex m_;
  std::unordered_map<TimerId, std::shared_ptr<asio::steady_timer>> timers_;
};

}  // namespace

std::shared_ptr<Clock> make_system_clock(asio::any_io_executor ex) {
  return std::make_shared<SystemClock>(std::move(ex));
}

ManualClock::ManualClock(Wall::time_point wall_start)
    : steady_(Steady::time_point(std::chrono::hours(1000))), wall_(wall_start) {}

Clock::Steady::time_point ManualClock::steady_now() const {
  std::lock_guard lk(m_);
  return steady_;
}

Clock::Wall::time_point ManualClock::wall_now() const {
  std::lock_guard lk(m_);
  return wall_;
}

Clock::TimerId ManualClock::schedule(Steady::time_point deadline, std::function<void()> fire) {
  std::unique_lock lk(m_);
  TimerId id = ++next_id_;
  if (deadline <= steady_) {
    lk.unlock();
    fire();
    return id;
  }
  timers_.emplace(deadline, std::make_pair(id, std::move(fire)));
  return id;
}

void ManualClock::cancel(TimerId id) {
  std::lock_guard lk(m_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

void ManualClock::advance(Steady::duration d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lk(m_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<Wall::duration>(d);
    auto end = timers_.upper_bound(steady_);
    for (auto it = timers_.begin(); it != end; ++it) due.push_back(std::move(it->second.second));
    timers_.erase(timers_.begin(), end);
  }
  // Fired without the lock: a callback may schedule or cancel.
  for (auto& f : due) f();
}

void ManualClock::set_wall(Wall::time_point t) {
  std::lock_guard lk(m_);
  wall_ = t;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lk(m_);
  return timers_.size();
}

struct Timer::State {
  Semaphore wake{0, 1};
  std::atomic<bool> cancelled{false};
};

Timer::Timer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)), state_(std::make_unique<State>()) {}
Timer::~Timer() = default;

Task<bool> Timer::wait_until(Clock::Steady::time_point deadline) {
  if (state_->cancelled.load()) co_return false;
  bool woken = co_await state_->wake.acquire_until(*clock_, deadline);
  if (woken) {
    state_->wake.release();  // later waits see the cancellation too
    co_return false;
  }
  co_return !state_->cancelled.load();
}

Task<bool> Timer::wait_for(Clock::Steady::duration d) { return wait_until(clock_->steady_now() + d); }

void Timer::cancel() {
  state_->cancelled.store(true);
  state_->wake.release();
}

bool Timer::cancelled() const { return state_->cancelled.load(); }

}  // namespace kelo
