#include "safety/firewall_log.hpp"

#include "core/logging.hpp"
#include "core/whatwg_url.hpp"
#include "storage/database.hpp"

#include <algorithm>

namespace kelo::safety {

namespace firewall_log_detail {

Task<void> write_decision(std::weak_ptr<storage::Database> database, FirewallDecision d) {
  auto db = database.lock();
  if (!db) co_return;
  storage::FirewallDecisionRow row{std::move(d.domain), d.allowed, std::move(d.reason), std::move(d.source),
                                  std::move(d.task_id)};
  auto st = co_await db->record_firewall_decision(std::move(row));
  if (!st) log::get("kelo_lib::safety::firewall")->warn("Firewall decision not logged: {}", st.error());
}

}  // namespace firewall_log_detail

FirewallDecisionSink record_decisions(std::weak_ptr<storage::Database> database, asio::any_io_executor ex) {
  return [database = std::move(database), ex = std::move(ex)](FirewallDecision d) {
    spawn_detached(ex, firewall_log_detail::write_decision(database, std::move(d)));
  };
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
