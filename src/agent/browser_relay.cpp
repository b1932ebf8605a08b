/*
 * Polls the relay until its extension is connected, then raises the signal that
 * `resume_browser_tasks` waits on.
 */
#include "agent/browser_relay.hpp"

#include "agent/browser_watcher.hpp"
#include "core/logging.hpp"

namespace kelo::agent {

Task<bool> relay_extension_connected(const openclaw::BrowserRelaySettings& settings, asio::thread_pool* pool) {
  if (openclaw::browser_relay_disabled().load()) co_return false;
  if (settings.through_guard && !settings.through_guard()) co_return false;
  asio::thread_pool* probing = pool;
  if (!probing) probing = &openclaw::relay_probe_pool(co_await asio::this_coro::executor);
  co_return co_await openclaw::relay_reports_connected(*probing, settings);
}

Task<void> browser_relay_watcher(std::shared_ptr<RelayWatcher> self, openclaw::BrowserRelaySettings settings,
                                 asio::thread_pool* pool) {
  auto log = log::get("kelo_lib::agent::runner");
  // Sets `ended_` on every way out, a throwing probe included; as a local it is destroyed before
  // the parameter `self`, so its reference stays good.
  struct MarkEnded {
    RelayWatcher& w;
    ~MarkEnded() { w.ended_.store(true); }
  } mark{*self};
  for (;;) {
    if (!co_await self->timer().wait_for(kRelayWatchPeriod)) co_return;
    if (self->stopped()) co_return;
    if (co_await relay_extension_connected(settings, pool)) break;
  }
  // The stop may have come while the last probe was under way; without this check a stopped
  // watcher would still wake the tasks.
  if (self->stopped()) co_return;
  log->info("[browser-watcher] Browser relay connected!");
  browser_relay_notify().notify();
}

}  // namespace kelo::agent
