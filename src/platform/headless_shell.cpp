#include "platform/headless_shell.hpp"

#include "core/logging.hpp"

#include <nlohmann/json.hpp>

namespace kelo {

int HeadlessShell::run() {
  run_setup();
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return exiting_; });
  return code_;
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lk(m_);
    if (exiting_) return;
    exiting_ = true;
    code_ = code;
  }
  cv_.notify_all();
}

void HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) {
  // Payloads may carry tokens (a sign-in link): only the name is logged.
  log::get("kelo_lib::shell")->debug("event {}", event);
}

}  // namespace kelo
