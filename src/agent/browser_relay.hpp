#pragma once
// The runner's side of the browser relay: whether the extension is
// connected, and the watcher that a browser suspension starts, which wakes
// the browser-task resumer once the extension connects.
#include "core/clock.hpp"
#include "openclaw/browser_relay.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace kelo::agent {

inline constexpr std::chrono::seconds kRelayWatchPeriod{5};

// False while the relay is disabled (no request is made), on any failure,
// and for any body but an object whose "connected" is the boolean true.
Task<bool> relay_extension_connected(const openclaw::BrowserRelaySettings& settings, asio::thread_pool* pool);

// One watcher's handle: stopping it ends the watcher at once.
class RelayWatcher {
 public:
  explicit RelayWatcher(std::shared_ptr<Clock> clock) : timer_(std::move(clock)) {}
  void stop() { timer_.cancel(); }
  bool stopped() const { return timer_.cancelled(); }
  // Set when the watcher's loop has returned, whichever way.
  bool ended() const { return ended_.load(); }
  Timer& timer() { return timer_; }

 private:
  friend Task<void> browser_relay_watcher(std::shared_ptr<RelayWatcher>, openclaw::BrowserRelaySettings,
                                          asio::thread_pool*);
  Timer timer_;
  std::atomic<bool> ended_{false};
};

// Probes every 5 s, the first time 5 s after it starts, until the extension
// is connected; then signals the process-wide browser-relay notifier once.
Task<void> browser_relay_watcher(std::shared_ptr<RelayWatcher> self, openclaw::BrowserRelaySettings settings,
                                 asio::thread_pool* pool);

}  // namespace kelo::agent
