#pragma once
#include "models/task.hpp"

namespace kelo {
class Clock;
}

namespace kelo::agent {

// The budget every planned task receives, started at the clock's wall time.
models::ActionBudget default_action_budget(const Clock& clock);

}  // namespace kelo::agent
