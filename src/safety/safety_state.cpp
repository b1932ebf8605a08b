/*
 * Fills in the folders, key protection and pool; the credential writer, allowed domains and
 * firewall rules stay empty.
 */
#include "safety/safety_state.hpp"

#include "core/paths.hpp"

namespace kelo::safety {

std::shared_ptr<SafetyState> SafetyState::standard(asio::thread_pool& pool) {
  auto s = std::make_shared<SafetyState>();
  s->home = paths::app_home();
  s->protection = user_data_protection();
  // Borrowed, not owned: the pool must outlive its use through this state.
  s->pool = &pool;
  // Without a user home, the relative "." resolves against the working directory.
  s->user_home = paths::user_home(paths::process_env).value_or(std::filesystem::path("."));
  return s;
}

}  // namespace kelo::safety
