#pragma once
// The Orchestrator gateway's events: nothing acts on them, but a receiver
// must keep reading so the connection's buffer never holds stale frames, and
// the log shows what arrived.
#include "core/channels.hpp"
#include "core/runtime.hpp"
#include "openclaw/frames.hpp"

#include <memory>

namespace kelo::openclaw {
class OpenClawClient;
}

namespace kelo {

// Subscribes at once and drains detached on `ex` until the client's event
// channel closes; keeps the client alive meanwhile.
void drain_orchestrator_events(asio::any_io_executor ex, std::shared_ptr<openclaw::OpenClawClient> orchestrator);

// The drain's body on a given receiver; `keep_alive` holds the channel's owner.
Task<void> run_orchestrator_drain(BroadcastReceiver<openclaw::EventFrame> events,
                                  std::shared_ptr<void> keep_alive = {});

}  // namespace kelo
