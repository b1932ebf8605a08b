#pragma once
// Restarting the tasks that were suspended for want of a provider, once the
// provider is connected. The agent runner does it; tests put a stand-in here.
#include "core/runtime.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelo::agent {
struct RunnerCell;
}

namespace kelo::mcp {

class TaskResumer {
 public:
  using Announce = std::function<void(const std::vector<std::string>& resumed)>;
  virtual ~TaskResumer() = default;
  // Resumes every task waiting for `dependency` and hands the ids of those
  // that restarted to `announce`, while the runner is still held, so two
  // resumptions never interleave their announcements.
  virtual Task<void> resume(std::string dependency, Announce announce) = 0;
};

// The agent runner's resumption, under the runner's lock; null: nothing waits.
std::shared_ptr<TaskResumer> runner_resumer(std::shared_ptr<agent::RunnerCell> runner);

}  // namespace kelo::mcp
