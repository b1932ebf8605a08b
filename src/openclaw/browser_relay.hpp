#pragma once
// The Executor's browser relay as the rest of the program sees it: the
// process-wide switch that disables it, and its extension status endpoint.
#include "core/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelo::openclaw {

// True while the browser relay is disabled. Off at every start and kept in
// memory only; `browser_relay_set_disabled` is its one writer, and the
// runner's extension check counts the extension as absent while it is on.
inline std::atomic<bool>& browser_relay_disabled() {
  static std::atomic<bool> flag{false};
  return flag;
}

// The relay's status endpoint on the Executor's port plus 3.
std::string relay_status_url(std::uint16_t executor_port);

// Where the status is asked; tests point it at a loopback fake.
struct BrowserRelaySettings {
  std::string status_url = relay_status_url(18789);
  // Bound on the whole request, from connecting to the end of the body.
  std::chrono::milliseconds limit{500};
  // When set, the extension counts as connected only once this says the
  // browser it runs in reaches the relay through Kelo's browser guard: an
  // extension in a browser that bypasses the guard would browse unguarded.
  std::function<bool()> through_guard;
};

// True only for a JSON object whose "connected" is the boolean true.
bool relay_body_says_connected(std::string_view body);

// True only when the relay answers a JSON body whose "connected" is the
// boolean true, whatever the status code. Any failure counts as not connected.
Task<bool> relay_reports_connected(asio::thread_pool& pool, const BrowserRelaySettings& settings);

// Where the status is asked when the caller names no pool: a thread of its
// own beside the run time's blocking pool, so that a short, bounded probe
// never queues behind blocking work. The run time keeps it and stops it with
// its own.
asio::thread_pool& relay_probe_pool(const asio::any_io_executor& ex);

}  // namespace kelo::openclaw
