/*
 * Reads a gateway client's event frames in a detached coroutine and does no more than log them,
 * until the channel closes.
 */
#include "agent/orchestrator_drain.hpp"

#include "core/logging.hpp"
#include "openclaw/client.hpp"

namespace kelo {

Task<void> run_orchestrator_drain(BroadcastReceiver<openclaw::EventFrame> events, std::shared_ptr<void> keep_alive) {
  using K = BroadcastItem<openclaw::EventFrame>::Kind;
  auto log = log::get("kelo_lib::orchestrator");
  for (;;) {
    auto item = co_await events.recv();
    if (item.kind == K::Closed) break;
    // Lost frames need no recovery, since the loop carries nothing over from one frame to the
    // next.
    if (item.kind == K::Lagged) {
      log->warn("[orchestrator] drain lagged by {} message(s) — continuing", item.lagged);
      continue;
    }
    const auto& name = item.value->event;
    if (name == "tick" || name == "connect.challenge") continue;
    log->debug("[orchestrator] event: {}", name);
  }
  keep_alive.reset();
}

void drain_orchestrator_events(asio::any_io_executor ex, std::shared_ptr<openclaw::OpenClawClient> orchestrator) {
  // Has to come before the spawn, whose arguments move the client pointer away.
  auto events = orchestrator->subscribe();
  spawn_detached(ex, run_orchestrator_drain(std::move(events), std::move(orchestrator)));
}

}  // namespace kelo
