/*
 * Adapts a shared runner to the task-resumer interface: a resume request for a dependency is
 * passed to resume_and_announce together with the caller's callback.
 */
#include "agent/runner_resumer.hpp"

#include "agent/dependency_gate.hpp"

namespace kelo::agent {

namespace runner_resumer_detail {

class RunnerResumer final : public mcp::TaskResumer {
 public:
  explicit RunnerResumer(std::shared_ptr<RunnerCell> runner) : runner_(std::move(runner)) {}

  Task<void> resume(std::string dependency, Announce announce) override {
    // With no runner the callback is still called, with an empty value, before the coroutine ends.
    if (!runner_) {
      announce({});
      co_return;
    }
    co_await resume_and_announce(runner_, std::move(dependency), std::move(announce));
  }

 private:
  std::shared_ptr<RunnerCell> runner_;
};

}  // namespace runner_resumer_detail

std::shared_ptr<mcp::TaskResumer> runner_resumer(std::shared_ptr<RunnerCell> runner) {
  return std::make_shared<runner_resumer_detail::RunnerResumer>(std::move(runner));
}

}  // namespace kelo::agent
