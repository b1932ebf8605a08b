#pragma once
// The firewall's decisions kept in the task database, and the domains Kelo
// itself must reach, which the settings page shows as always allowed.
#include "core/runtime.hpp"
#include "safety/firewall_gate.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kelo::storage {
class Database;
}

namespace kelo::safety {

// Writes each decision into `database`'s log, without waiting for it: the
// gate runs on a request's thread. The writes go one after another from `ex`
// (the statements on the database's blocking pool), in the order the
// decisions were given, so the log's order is theirs. Nothing is written
// once the database is gone.
FirewallDecisionSink record_decisions(std::weak_ptr<storage::Database> database, asio::any_io_executor ex);

// The hosts of `addresses` (base addresses of the services Kelo calls for
// itself), each once, in the order given; addresses without a host are
// skipped.
std::vector<std::string> hosts_of(const std::vector<std::string>& addresses);

}  // namespace kelo::safety
