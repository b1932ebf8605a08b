#include "safety/safety_state.hpp"

#include "core/paths.hpp"

namespace kelo::safety {

std::shared_ptr<SafetyState> SafetyState::standard(asio::thread_pool& pool) {
  auto s = std::make_shared<SafetyState>();
  s->home = paths::app_home();
  s->protection = user_data_protection();
  s->pool = &pool;
  return s;
}

}  // namespace kelo::safety
