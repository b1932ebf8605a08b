#pragma once
// A shell without a window that records what the window would do, in order:
// "focus:<label>" and "emit:<event>", with the events' payloads.
#include "platform/shell.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

class RecordingShell final : public Shell {
 public:
  int run() override {
    run_setup();
    return 0;
  }
  void exit(int) override {}
  void show_and_focus(std::string_view label) override { record("focus:" + std::string(label), nullptr); }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    record("emit:" + std::string(event), payload);
  }
  void deliver(std::vector<std::string> args) { on_second_instance(std::move(args), "/"); }

  std::vector<std::string> steps() const {
    std::lock_guard lk(m_);
    return steps_;
  }
  std::vector<nlohmann::json> payloads() const {
    std::lock_guard lk(m_);
    return payloads_;
  }
  // Waits until `n` steps have been recorded.
  bool wait_steps(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return steps_.size() >= n; });
  }

 private:
  void record(std::string step, nlohmann::json payload) {
    {
      std::lock_guard lk(m_);
      steps_.push_back(std::move(step));
      if (!payload.is_null()) payloads_.push_back(std::move(payload));
    }
    cv_.notify_all();
  }
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> steps_;
  std::vector<nlohmann::json> payloads_;
};

}  // namespace kelo::test
