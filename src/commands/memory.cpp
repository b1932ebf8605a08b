// The profile commands over user_profile.json. The file's lock is held around
// each read and each write, so a read never meets a half-done save and two
// saves never interleave; the disk work runs on the blocking pool.
#include "agent/profile_file.hpp"
#include "commands/registry.hpp"
#include "llm/settings_file.hpp"
#include "safety/safety_state.hpp"

namespace kelo::commands {

namespace memory_commands_detail {

using safety::SafetyState;

Task<Result<json>> get_user_profile(std::shared_ptr<SafetyState> st) {
  auto guard = co_await llm::settings_file_lock(agent::user_profile_path(st->home)).lock();
  const auto& home = st->home;
  auto profile = co_await run_blocking(*st->pool, [&home] { return agent::load_user_profile_file(home); });
  co_return profile ? profile->to_json() : json();
}

// The argument is converted before the lock; a profile that doesn't convert
// leaves the file as it is.
Task<Result<json>> save_user_profile(std::shared_ptr<SafetyState> st, json value) {
  auto read = models::UserProfile::read_json(value);
  if (!read) co_return Error{read.error()};
  models::UserProfile profile = std::move(*read);
  auto guard = co_await llm::settings_file_lock(agent::user_profile_path(st->home)).lock();
  const auto& home = st->home;
  auto saved = co_await run_blocking(*st->pool, [&home, &profile] { return agent::save_user_profile_file(home, profile); });
  if (!saved) co_return Error{saved.error()};
  co_return json{{"status", "ok"}};
}

}  // namespace memory_commands_detail

void register_memory_commands(Dispatcher& d) {
  namespace mcd = memory_commands_detail;
  d.add("get_user_profile", {"state"}, mcd::get_user_profile);
  d.add("save_user_profile", {"state", "profile"}, mcd::save_user_profile);
}

}  // namespace kelo::commands
