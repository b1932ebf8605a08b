#pragma once
#include "models/policy.hpp"
#include "models/task.hpp"
#include "safety/sentinel.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {
class Clock;
}  // namespace kelo

namespace kelo::agent {

// The budget every planned task receives, started at the clock's wall time.
models::ActionBudget default_action_budget(const Clock& clock);

// Per-task limits of the tools the budget's table does not name: a tool
// known to only read gets the reading one, every other one (sends, pays,
// trades, writes, or is unknown) the small one.
using safety::kActingToolLimit;
using safety::kReadingToolLimit;

// The limit of a tool the table does not name, by what the sentinel knows
// it to be (whatever its consent class).
std::uint32_t default_tool_limit(const safety::Sentinel& sentinel, std::string_view tool);

// Gives each of `tools` the budget has no limit for its default limit;
// limits already there stay as they are.
void add_default_limits(models::ActionBudget& budget, const std::vector<std::string>& tools,
                        const safety::Sentinel& sentinel);

// The task's budget in the sentinel, if it has one, with a limit for each of
// the lease's tools, filled when the lease is issued: a tool registered
// after planning (a provider's, connected while the task waited) is not
// refused for want of one.
void cover_lease_tools(safety::Sentinel& sentinel, const std::string& task_id, const std::set<std::string>& tools);

}  // namespace kelo::agent
