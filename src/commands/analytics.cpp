// The usage analytics: read-only reports over the task queue, the scheduled
// jobs and the recorded token usage, for a period measured on the queue
// rows' creation times.
#include "commands/registry.hpp"
#include "storage/database.hpp"

#include <algorithm>

namespace kelo::commands {

namespace analytics_commands_detail {

// The start of the period in Unix seconds: exact, case-sensitive names;
// anything else, absent included, is the last seven days.
double analytics_cutoff(const std::optional<std::string>& period, double now) {
  now = std::max(now, 0.0);
  const std::string p = period.value_or("7d");
  if (p == "30d") return now - 2592000.0;
  if (p == "90d") return now - 7776000.0;
  if (p == "all") return 0.0;
  return now - 604800.0;
}

double cutoff_for(const storage::Database& db, const std::optional<std::string>& period) {
  return analytics_cutoff(period, db.clock()->unix_secs());
}

Task<Result<json>> analytics_task_stats(storage::Database& db) { co_return co_await db.task_status_counts(); }

Task<Result<json>> analytics_summary(storage::Database& db, std::optional<std::string> period) {
  co_return co_await db.analytics_summary(cutoff_for(db, period));
}

Task<Result<json>> analytics_by_date(storage::Database& db, std::optional<std::string> period) {
  auto days = co_await db.analytics_by_date(cutoff_for(db, period));
  if (!days) co_return Error{days.error()};
  co_return json{{"days", std::move(*days)}};
}

// A job none of whose rows has both times averages 0.0, not null.
Task<Result<json>> analytics_by_skill(storage::Database& db, std::optional<std::string> period) {
  auto skills = co_await db.analytics_by_skill(cutoff_for(db, period));
  if (!skills) co_return Error{skills.error()};
  for (auto& row : *skills) {
    auto& avg = row["avg_duration_seconds"];
    if (avg.is_null()) avg = 0.0;
  }
  co_return json{{"skills", std::move(*skills)}};
}

Task<Result<json>> analytics_token_usage(storage::Database& db, std::optional<std::string> period) {
  co_return co_await db.token_usage_totals(cutoff_for(db, period));
}

}  // namespace analytics_commands_detail

void register_analytics_commands(Dispatcher& d) {
  namespace acd = analytics_commands_detail;
  d.add("analytics_task_stats", {"state"}, acd::analytics_task_stats);
  d.add("analytics_summary", {"state", "period"}, acd::analytics_summary);
  d.add("analytics_by_date", {"state", "period"}, acd::analytics_by_date);
  d.add("analytics_by_skill", {"state", "period"}, acd::analytics_by_skill);
  d.add("analytics_token_usage", {"state", "period"}, acd::analytics_token_usage);
}

}  // namespace kelo::commands
