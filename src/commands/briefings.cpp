// The briefings the chat shows: what scheduled jobs' runs left while the
// user was away, read from the task database and marked read there.
#include "commands/registry.hpp"
#include "storage/database.hpp"

namespace kelo::commands {

namespace briefing_commands_detail {

Task<Result<json>> pending(storage::Database& db) {
  auto list = co_await db.pending_briefings();
  if (!list) co_return Error{list.error()};
  co_return json{{"briefings", std::move(*list)}};
}

Task<Result<json>> mark_read(storage::Database& db, std::vector<std::string> ids) {
  auto marked = co_await db.mark_briefings_read(std::move(ids));
  if (!marked) co_return Error{marked.error()};
  co_return json{{"status", "ok"}};
}

Task<Result<json>> mark_all_read(storage::Database& db) {
  auto marked = co_await db.mark_all_briefings_read();
  if (!marked) co_return Error{marked.error()};
  co_return json{{"status", "ok"}};
}

}  // namespace briefing_commands_detail

void register_briefing_commands(Dispatcher& d) {
  namespace bcd = briefing_commands_detail;
  d.add("get_pending_briefings", {"state"}, bcd::pending);
  d.add("mark_briefings_read", {"state", "ids"}, bcd::mark_read);
  d.add("mark_all_briefings_read", {"state"}, bcd::mark_all_read);
}

}  // namespace kelo::commands
