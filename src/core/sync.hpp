#pragma once
// Asynchronous locks for coroutines on the run time. They never block a
// thread: a waiter is suspended and resumed on its own executor. Waits can be
// cancelled through Asio's per-operation cancellation, and timed waits take
// their time from a Clock.
#include "core/clock.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kelo {

// A counting semaphore with FIFO waiters. `max_permits` caps what release()
// can store, so Semaphore(0, 1) keeps at most one pending signal.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits = 0, std::size_t max_permits = SIZE_MAX);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one permit, waiting as long as needed.
  Task<void> acquire();
  // Takes one permit or gives up at the deadline; true when a permit was taken.
  Task<bool> acquire_until(Clock& clock, Clock::Steady::time_point deadline);
  Task<bool> acquire_for(Clock& clock, Clock::Steady::duration d);
  bool try_acquire();
  void release(std::size_t n = 1);
  // Ends every wait in progress and stores nothing for later ones.
  void release_waiters();
  std::size_t available() const;
  std::size_t waiting() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Keeps one pending signal: notify() with nobody waiting is remembered once.
class Notifier {
 public:
  Notifier() : sem_(0, 1) {}
  void notify() { sem_.release(); }
  Task<void> wait() { return sem_.acquire(); }
  Task<bool> wait_for(Clock& clock, Clock::Steady::duration d) { return sem_.acquire_for(clock, d); }
  bool try_take() { return sem_.try_acquire(); }

 private:
  Semaphore sem_;
};

// Wakes only those waiting when it is given: a signal with nobody waiting is
// not kept, so a later wait never ends on an old one.
class EdgeSignal {
 public:
  void notify() { sem_.release_waiters(); }
  Task<void> wait() { return sem_.acquire(); }
  std::size_t waiting() const { return sem_.waiting(); }

 private:
  Semaphore sem_{0, 0};
};

// A latch that any thread opens, a thread of no run time too (one that
// reads a stream, say), and coroutines await within a bound. The opening
// thread touches a waiter's run time only while that waiter waits: a run
// time that ends with a waiter in its wait ends the wait with it, and an
// open after that touches nothing of it. Once open it stays open.
class ThreadLatch {
 public:
  ThreadLatch();
  void open();
  bool is_open() const;
  // Until it is open or `d` has passed: whether it is open.
  Task<bool> wait_for(std::chrono::steady_clock::duration d);
  // The waits in progress.
  std::size_t waiting() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(Semaphore* s) : s_(s) {}
    Guard(Guard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (s_) std::exchange(s_, nullptr)->release();
    }
    bool owns_lock() const { return s_ != nullptr; }

   private:
    Semaphore* s_ = nullptr;
  };

  AsyncMutex() : sem_(1, 1) {}
  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // Whether anyone holds the lock now.
  bool locked() const { return sem_.available() == 0; }
  // For a holder that lets the lock go for the length of a wait and takes it
  // back after: the guard it holds stays valid, and must not be released
  // between the two calls.
  void release_for_wait() { sem_.release(); }
  Task<void> retake_after_wait() { return sem_.acquire(); }

 private:
  Semaphore sem_;
};

// A read-write lock that prefers writers: once a writer waits, new readers
// queue behind it.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->read_unlock();
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };
  using WriteGuard = AsyncMutex::Guard;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::size_t readers() const;

 private:
  void read_unlock();

  Semaphore gate_{1, 1};
  Semaphore drained_{0, 1};
  mutable std::mutex m_;
  std::size_t readers_ = 0;
};

}  // namespace kelo
