#pragma once
// One-shot and broadcast channels for coroutines, built on Semaphore.
#include "core/sync.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kelo {

// ---- one-shot ------------------------------------------------------------

namespace detail {
template <class T>
struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool closed = false;  // sent, or the sender is gone
  Notifier ready;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers the value; false when it was sent already or the sender is empty.
  bool send(T value) {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->m);
      if (s_->closed) return false;
      s_->value.emplace(std::move(value));
      s_->closed = true;
    }
    s_->ready.notify();
    s_.reset();
    return true;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      s_->closed = true;
    }
    s_->ready.notify();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  // The value, or nothing when the sender went away without sending.
  Task<std::optional<T>> recv() {
    for (;;) {
      if (auto v = take()) co_return std::move(*v);
      if (is_closed()) co_return std::nullopt;
      co_await s_->ready.wait();
    }
  }

  // As recv(), giving up at the time limit; `timed_out` tells the two kinds of
  // nothing apart.
  Task<std::optional<T>> recv_for(Clock& clock, Clock::Steady::duration d, bool* timed_out = nullptr) {
    auto deadline = clock.steady_now() + d;
    if (timed_out) *timed_out = false;
    for (;;) {
      if (auto v = take()) co_return std::move(*v);
      if (is_closed()) co_return std::nullopt;
      if (!co_await s_->ready.wait_for(clock, deadline - clock.steady_now())) {
        if (auto v = take()) co_return std::move(*v);
        if (timed_out) *timed_out = !is_closed();
        co_return std::nullopt;
      }
    }
  }

 private:
  std::optional<T> take() {
    std::lock_guard lk(s_->m);
    if (!s_->value) return std::nullopt;
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }
  bool is_closed() {
    std::lock_guard lk(s_->m);
    return s_->closed && !s_->value;
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---- broadcast -----------------------------------------------------------

// What a subscriber receives: a value, the count of values it lost because it
// fell more than `capacity` behind, or the end of the channel.
template <class T>
struct BroadcastItem {
  enum class Kind { Value, Lagged, Closed } kind = Kind::Closed;
  std::optional<T> value;
  std::uint64_t lagged = 0;
};

template <class T>
class Broadcast;

namespace detail {
template <class T>
struct BroadcastSub {
  Notifier wake;
  std::uint64_t next = 0;
};
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex m;
  std::size_t capacity;
  std::deque<T> buffer;
  std::uint64_t first_seq = 0;  // sequence number of buffer.front()
  bool closed = false;
  std::vector<std::weak_ptr<BroadcastSub<T>>> subs;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::shared_ptr<detail::BroadcastSub<T>> sub)
      : s_(std::move(s)), sub_(std::move(sub)) {}

  Task<BroadcastItem<T>> recv() {
    for (;;) {
      if (auto item = poll()) co_return std::move(*item);
      co_await sub_->wake.wait();
    }
  }

  // Returns at once: an item, or nothing when none is waiting.
  std::optional<BroadcastItem<T>> poll() {
    std::lock_guard lk(s_->m);
    using K = typename BroadcastItem<T>::Kind;
    if (sub_->next < s_->first_seq) {
      BroadcastItem<T> item{K::Lagged, std::nullopt, s_->first_seq - sub_->next};
      sub_->next = s_->first_seq;
      return item;
    }
    if (sub_->next < s_->first_seq + s_->buffer.size()) {
      BroadcastItem<T> item{K::Value, s_->buffer[sub_->next - s_->first_seq], 0};
      ++sub_->next;
      return item;
    }
    if (s_->closed) return BroadcastItem<T>{K::Closed, std::nullopt, 0};
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::shared_ptr<detail::BroadcastSub<T>> sub_;
};

// Fans every sent value out to all subscribers; keeps the newest `capacity`
// values for subscribers that are behind.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() {
    auto sub = std::make_shared<detail::BroadcastSub<T>>();
    std::lock_guard lk(s_->m);
    sub->next = s_->first_seq + s_->buffer.size();
    s_->subs.push_back(sub);
    return BroadcastReceiver<T>(s_, sub);
  }

  // Returns the number of live subscribers the value went to.
  std::size_t send(T value) {
    std::lock_guard lk(s_->m);
    s_->buffer.push_back(std::move(value));
    if (s_->buffer.size() > s_->capacity) {
      s_->buffer.pop_front();
      ++s_->first_seq;
    }
    return wake_all_locked();
  }

  // Receivers drain what is buffered and then see Closed.
  void close() {
    std::lock_guard lk(s_->m);
    s_->closed = true;
    wake_all_locked();
  }

  std::size_t subscriber_count() {
    std::lock_guard lk(s_->m);
    std::erase_if(s_->subs, [](auto& w) { return w.expired(); });
    return s_->subs.size();
  }

 private:
  std::size_t wake_all_locked() {
    std::size_t n = 0;
    std::erase_if(s_->subs, [&](auto& w) {
      auto sub = w.lock();
      if (!sub) return true;
      sub->wake.notify();
      ++n;
      return false;
    });
    return n;
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

// ---- bounded queue -------------------------------------------------------

// A first-in first-out queue for one consumer that never drops what it took:
// a full queue refuses the push and the producer decides what to do instead.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the queue is full or closed; the value is then left untouched.
  bool try_push(T& value) {
    {
      std::lock_guard lk(m_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify();
    return true;
  }

  // The oldest value, or nothing once the queue is closed and drained.
  Task<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (!items_.empty()) {
          std::optional<T> v(std::move(items_.front()));
          items_.pop_front();
          co_return v;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await ready_.wait();
    }
  }

  // Values already queued are still received.
  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    ready_.notify();
  }

  std::size_t size() const {
    std::lock_guard lk(m_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex m_;
  std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  Notifier ready_;
};

}  // namespace kelo
