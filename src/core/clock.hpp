#pragma once
// Time for everything that waits: one interface, a real implementation and a
// manual one that tests advance by hand, so a 900 s window runs in microseconds.
#include "core/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kelo {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;
  virtual Steady::time_point steady_now() const = 0;
  virtual Wall::time_point wall_now() const = 0;

  // Calls `fire` once, at or after `deadline`, unless cancelled first. `fire`
  // must be quick; it may run on any thread, and inline when the deadline has
  // already passed.
  virtual TimerId schedule(Steady::time_point deadline, std::function<void()> fire) = 0;
  // Cancels a scheduled call; unknown or already fired ids are ignored.
  virtual void cancel(TimerId id) = 0;

  // Suspends the caller until the deadline. Cancellable through Asio's
  // per-operation cancellation (throws operation_aborted).
  Task<void> sleep_until(Steady::time_point deadline);
  Task<void> sleep_for(Steady::duration d);

  // Wall time as fractional Unix seconds.
  double unix_secs() const;
};

// The real clocks. Timers fire on `ex`.
std::shared_ptr<Clock> make_system_clock(asio::any_io_executor ex);

// A clock that only moves when the test says so.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Wall::time_point wall_start = Wall::time_point(std::chrono::seconds(1'767'225'600)));

  Steady::time_point steady_now() const override;
  Wall::time_point wall_now() const override;
  TimerId schedule(Steady::time_point deadline, std::function<void()> fire) override;
  void cancel(TimerId id) override;

  // Moves both clocks forward and fires every timer that has come due, in
  // deadline order.
  void advance(Steady::duration d);
  // Sets the wall clock alone (the steady clock never jumps).
  void set_wall(Wall::time_point t);
  std::size_t pending_timers() const;

 private:
  mutable std::mutex m_;
  Steady::time_point steady_;
  Wall::time_point wall_;
  TimerId next_id_ = 0;
  std::multimap<Steady::time_point, std::pair<TimerId, std::function<void()>>> timers_;
};

// A timer whose wait can be cancelled from another task: wait_for answers true
// when the time ran out and false when cancel() was called (before or during).
class Timer {
 public:
  explicit Timer(std::shared_ptr<Clock> clock);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  Task<bool> wait_for(Clock::Steady::duration d);
  Task<bool> wait_until(Clock::Steady::time_point deadline);
  void cancel();
  bool cancelled() const;

 private:
  std::shared_ptr<Clock> clock_;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelo
