#pragma once
// A shell without a window: runs the setup hook and waits until told to exit.
// Events are logged; tests call invoke() directly.
#include "platform/shell.hpp"

#include <condition_variable>
#include <mutex>

namespace kelo {

class HeadlessShell final : public Shell {
 public:
  int run() override;
  void exit(int code) override;
  void show_and_focus(std::string_view) override {}
  void emit(std::string_view event, const nlohmann::json& payload) override;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool exiting_ = false;
  int code_ = 0;
};

}  // namespace kelo
