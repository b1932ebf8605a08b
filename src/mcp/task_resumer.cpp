/*
 * Wraps a runner cell in a TaskResumer, so that whoever connects a provider restarts its waiting
 * tasks through the agent's dependency gate.
 */
#include "mcp/task_resumer.hpp"

#include "agent/dependency_gate.hpp"

namespace kelo::mcp {

namespace task_resumer_detail {

class RunnerResumer final : public TaskResumer {
 public:
  explicit RunnerResumer(std::shared_ptr<agent::RunnerCell> runner) : runner_(std::move(runner)) {}

  Task<void> resume(std::string dependency, Announce announce) override {
    // With no runner the announcement is still made, with an empty list, so its receiver learns
    // that nothing restarted.
    if (!runner_) {
      announce({});
      co_return;
    }
    co_await agent::resume_and_announce(runner_, std::move(dependency), std::move(announce));
  }

 private:
  std::shared_ptr<agent::RunnerCell> runner_;
};

}  // namespace task_resumer_detail

std::shared_ptr<TaskResumer> runner_resumer(std::shared_ptr<agent::RunnerCell> runner) {
  return std::make_shared<task_resumer_detail::RunnerResumer>(std::move(runner));
}

}  // namespace kelo::mcp
