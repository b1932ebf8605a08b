/*
 * Keeps firewall decisions in the database in the order given, and picks the distinct hosts out of
 * a list of addresses. Each sink call queues one decision; the push that finds no writer at work
 * starts a coroutine that writes until the queue is empty. The sink owns the queue, but the queue
 * holds the database only weakly, so logging does not keep it open.
 */
#include "safety/firewall_log.hpp"

#include "core/logging.hpp"
#include "core/whatwg_url.hpp"
#include "storage/database.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

namespace kelo::safety {

namespace firewall_log_detail {

Task<void> write_decision(std::weak_ptr<storage::Database> database, FirewallDecision d) {
  // The strong pointer lives until the write is done, so the database cannot go away in the middle
  // of it.
  auto db = database.lock();
  if (!db) co_return;
  storage::FirewallDecisionRow row{std::move(d.domain), d.allowed, std::move(d.reason), std::move(d.source),
                                  std::move(d.task_id)};
  auto st = co_await db->record_firewall_decision(std::move(row));
  if (!st) log::get("kelo_lib::safety::firewall")->warn("Firewall decision not logged: {}", st.error());
}

// The decisions not yet written, and whether a writer is at them. One writer
// at most, so no later decision overtakes an earlier one on its way in.
struct DecisionQueue : std::enable_shared_from_this<DecisionQueue> {
  std::weak_ptr<storage::Database> database;
  asio::any_io_executor ex;
  std::mutex mutex;
  std::deque<FirewallDecision> waiting;
  bool writing = false;

  void push(FirewallDecision d) {
    {
      std::lock_guard lock(mutex);
      waiting.push_back(std::move(d));
      if (writing) return;
      writing = true;
    }
    spawn_detached(ex, drain(shared_from_this()));
  }

  static Task<void> drain(std::shared_ptr<DecisionQueue> self) {
    for (;;) {
      std::optional<FirewallDecision> next;
      {
        std::lock_guard lock(self->mutex);
        if (self->waiting.empty()) {
          // The flag falls under the same lock that saw the queue empty. Otherwise a push in
          // between would find a writer marked as busy, start none and leave its decision waiting.
          self->writing = false;
          co_return;
        }
        next = std::move(self->waiting.front());
        self->waiting.pop_front();
      }
      co_await write_decision(self->database, std::move(*next));
    }
  }
};

}  // namespace firewall_log_detail

FirewallDecisionSink record_decisions(std::weak_ptr<storage::Database> database, asio::any_io_executor ex) {
  auto queue = std::make_shared<firewall_log_detail::DecisionQueue>();
  queue->database = std::move(database);
  queue->ex = std::move(ex);
  return [queue](FirewallDecision d) { queue->push(std::move(d)); };
}

std::vector<std::string> hosts_of(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    auto u = whatwg::parse_url(a);
    if (!u || u->host.empty()) continue;
    if (std::find(out.begin(), out.end(), u->host) == out.end()) out.push_back(u->host);
  }
  return out;
}

}  // namespace kelo::safety
