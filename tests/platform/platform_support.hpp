#pragma once
// Shared by the window-side tests: where the sources lie (read from the
// build's cache, so it holds however the build folder was placed) and a shell
// that records what the window would do.
#include "platform/shell.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

inline std::filesystem::path source_dir() {
  std::ifstream cache(std::filesystem::path(KELO_TEST_BIN_DIR).parent_path() / "CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return {};
}

inline std::filesystem::path platform_fixture() { return source_dir() / "tests" / "platform" / "fixture_dist"; }

// The window's side effects, in order: "focus:<label>" and "emit:<event>".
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

 private:
  void record(std::string step, nlohmann::json payload) {
    std::lock_guard lk(m_);
    steps_.push_back(std::move(step));
    if (!payload.is_null()) payloads_.push_back(std::move(payload));
  }
  mutable std::mutex m_;
  std::vector<std::string> steps_;
  std::vector<nlohmann::json> payloads_;
};

}  // namespace kelo::test
