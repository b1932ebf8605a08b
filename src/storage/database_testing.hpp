#pragma once
// For tests only: the kept queue totals as the next all-time report finds them.
namespace SQLite {
class Database;
}

namespace kelo::storage::testing {

// Folds the queue writes logged since the last all-time report (or start)
// into the kept totals, as such a report does first. On the database's own
// connection (Database::with_connection).
void fold_queue_totals(SQLite::Database& c);

}  // namespace kelo::storage::testing
