#pragma once
// The runtime relay: turns what the Executor gateway reports about its runs
// into task state and front-end events. Forwards assistant text and tool
// progress, keeps running tasks' activity fresh for the hung-task supervisor,
// keeps each run's latest text, and runs the end-of-run sequence once per run
// (native post-steps, usage, the runner's clean-up, `task_finished`, the
// queue row). Events name the task the front-end knows; the relay's own maps
// are keyed by the gateway's run id.
#include "core/channels.hpp"
#include "core/clock.hpp"
#include "queue/queue_runs.hpp"
#include "core/runtime.hpp"
#include "openclaw/frames.hpp"

#include <cstddef>
#include <memory>

namespace kelo {
class EventSink;
namespace agent {
struct RunnerCell;
}
namespace openclaw {
class OpenClawClient;
}
namespace queue {
struct TaskQueueCell;
}
namespace safety {
struct LeaseCell;
struct SentinelCell;
}  // namespace safety
namespace skills {
struct SkillRegistryCell;
}
namespace storage {
class Database;
}
}  // namespace kelo

namespace kelo {

struct EventRelayHandles {
  std::shared_ptr<EventSink> app;
  std::shared_ptr<agent::RunnerCell> runner;
  std::shared_ptr<skills::SkillRegistryCell> registry;
  std::shared_ptr<QueueRuns> queue_runs;
  std::shared_ptr<QueueRunTexts> queue_run_texts;
  std::shared_ptr<storage::Database> database;
  // The native post-steps pass the same checks as the gateway's tool calls.
  std::shared_ptr<safety::LeaseCell> leases;
  std::shared_ptr<safety::SentinelCell> sentinel;
  std::shared_ptr<Clock> clock;
  // The task queue, locked around a queue run's row update; may be null.
  std::shared_ptr<queue::TaskQueueCell> queue = nullptr;
};

// Activity touches per run are at least this far apart: a streaming run sends
// many frames.
inline constexpr std::chrono::milliseconds kTouchInterval{500};
// How many ended runs are remembered, so that the second end frame the
// gateway sends for every run (chat final and lifecycle end) changes nothing.
inline constexpr std::size_t kEndedRunsKept = 1024;

// Subscribes to the Executor operator client's events at once, so nothing
// sent after the call is missed, and starts the relay detached on `ex`. It
// runs until the client's event channel closes, which in practice is never.
void spawn_event_relay(asio::any_io_executor ex, std::shared_ptr<openclaw::OpenClawClient> executor,
                       EventRelayHandles handles);

// The relay's body on a given receiver; ends, without a log line, when the
// channel closes. `keep_alive` holds whatever owns the channel.
Task<void> run_event_relay(BroadcastReceiver<openclaw::EventFrame> events, EventRelayHandles handles,
                           std::shared_ptr<void> keep_alive = {});

}  // namespace kelo
