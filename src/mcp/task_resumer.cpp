#include "mcp/task_resumer.hpp"

#include "agent/runner.hpp"

namespace kelo::mcp {

namespace task_resumer_detail {

class RunnerResumer final : public TaskResumer {
 public:
  explicit RunnerResumer(std::shared_ptr<agent::RunnerCell> runner) : runner_(std::move(runner)) {}

  Task<void> resume(std::string dependency, Announce announce) override {
    if (!runner_) {
      announce({});
      co_return;
    }
    auto guard = co_await runner_->mutex.lock();
    auto resumed = co_await runner_->runner.resume_after_dependency(std::move(dependency));
    announce(resumed);
  }

 private:
  std::shared_ptr<agent::RunnerCell> runner_;
};

}  // namespace task_resumer_detail

std::shared_ptr<TaskResumer> runner_resumer(std::shared_ptr<agent::RunnerCell> runner) {
  return std::make_shared<task_resumer_detail::RunnerResumer>(std::move(runner));
}

}  // namespace kelo::mcp
