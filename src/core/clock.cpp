#include "core/clock.hpp"

#include "core/sync.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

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

class SystemClock final : public Clock {
 public:
  explicit SystemClock(asio::any_io_executor ex) : core_(std::make_shared<Core>(std::move(ex))) {}

  // A clock nobody holds has nothing left to cancel: a wait still armed for
  // timers that are all gone is let go, so it holds no work on the executor.
  ~SystemClock() override {
    std::lock_guard lk(core_->m);
    if (core_->timers.empty()) core_->disarm_locked();
  }

  Steady::time_point steady_now() const override { return Steady::now(); }
  Wall::time_point wall_now() const override { return Wall::now(); }

  // The timers are kept under a thread lock behind one Asio wait, armed at
  // the earliest deadline: a schedule later than the armed one and every
  // cancel touch nothing but the lock, so a time limit set and dropped once
  // per gateway request costs no trip through the scheduler and no re-arming
  // of the kernel's timer. A wait that comes due finds what is due by now
  // and arms itself again for the next one.
  TimerId schedule(Steady::time_point deadline, std::function<void()> fire) override {
    TimerId id = ++core_->next_id;
    std::lock_guard lk(core_->m);
    core_->timers.emplace(Key{deadline, id}, std::move(fire));
    core_->deadlines.emplace(id, deadline);
    if (!core_->is_armed || deadline < core_->armed_at) Core::arm_locked(core_, deadline);
    return id;
  }

  void cancel(TimerId id) override {
    std::lock_guard lk(core_->m);
    auto it = core_->deadlines.find(id);
    if (it == core_->deadlines.end()) return;
    core_->timers.erase(Key{it->second, id});
    core_->deadlines.erase(it);
  }

 private:
  using Key = std::pair<Steady::time_point, TimerId>;

  struct Core {
    explicit Core(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    std::atomic<TimerId> next_id{0};
    std::mutex m;
    std::map<Key, std::function<void()>> timers;
    std::unordered_map<TimerId, Steady::time_point> deadlines;
    // The wait in flight, held by its own handler; `generation` tells a wait
    // replaced by an earlier one from the current one.
    std::weak_ptr<asio::steady_timer> armed;
    bool is_armed = false;
    Steady::time_point armed_at{};
    std::uint64_t generation = 0;

    void disarm_locked() {
      if (auto t = armed.lock()) t->cancel();
      armed.reset();
      is_armed = false;
      ++generation;
    }

    // Caller holds `m`.
    static void arm_locked(const std::shared_ptr<Core>& core, Steady::time_point deadline) {
      core->disarm_locked();
      auto timer = std::make_shared<asio::steady_timer>(core->ex, deadline);
      core->armed = timer;
      core->is_armed = true;
      core->armed_at = deadline;
      timer->async_wait([core, timer, gen = core->generation](boost::system::error_code ec) {
        if (ec) return;  // replaced, or the clock let it go
        std::vector<std::function<void()>> due;
        {
          std::lock_guard lk(core->m);
          if (gen != core->generation) return;
          core->armed.reset();
          core->is_armed = false;
          auto now = Steady::now();
          auto it = core->timers.begin();
          for (; it != core->timers.end() && it->first.first <= now; ++it) {
            core->deadlines.erase(it->first.second);
            due.push_back(std::move(it->second));
          }
          core->timers.erase(core->timers.begin(), it);
          if (!core->timers.empty()) arm_locked(core, core->timers.begin()->first.first);
        }
        // Fired without the lock: a callback may schedule or cancel.
        for (auto& f : due) f();
      });
    }
  };

  std::shared_ptr<Core> core_;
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
