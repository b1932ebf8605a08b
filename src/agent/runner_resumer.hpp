#pragma once
// The agent runner's side of resuming suspended tasks once their provider is
// connected.
#include "mcp/task_resumer.hpp"

#include <memory>

namespace kelo::agent {

struct RunnerCell;

// The agent runner's resumption, under the runner's lock; null: nothing waits.
std::shared_ptr<mcp::TaskResumer> runner_resumer(std::shared_ptr<RunnerCell> runner);

}  // namespace kelo::agent
