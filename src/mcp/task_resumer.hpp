#pragma once
// Restarting the tasks that were suspended for want of a provider, once the
// provider is connected. The agent runner does it (agent/runner_resumer.hpp);
// tests put a stand-in here.
#include "core/runtime.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace kelo::mcp
