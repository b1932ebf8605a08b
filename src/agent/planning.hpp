#pragma once
#include "models/policy.hpp"
#include "models/task.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {
class Clock;
namespace safety {
class Sentinel;
}
}  // namespace kelo

namespace kelo::agent {

// The budget every planned task receives, started at the clock's wall time.
models::ActionBudget default_action_budget(const Clock& clock);

// Per-task limits of the tools the budget's table does not name, by what the
// policy says a tool does. The sentinel refuses a tool without a limit, so
// every tool a task may call needs one.
inline constexpr std::uint32_t kReadingToolLimit = 50;  // looks, or acts on this desktop
inline constexpr std::uint32_t kActingToolLimit = 10;   // sends, pays or trades

// Reading (consent class observe or draft) or acting outside (execute: the
// class of every tool the policy does not know, the bank, brokerage and
// provider tools among them), after the user's consent overrides.
std::uint32_t default_tool_limit(const models::PolicyConfig& policy, std::string_view tool);

// Gives each of `tools` the budget has no limit for its default limit;
// limits already there stay as they are.
void add_default_limits(models::ActionBudget& budget, const std::vector<std::string>& tools,
                        const models::PolicyConfig& policy);

// The task's budget in the sentinel, if it has one, with a limit for each of
// the lease's tools: a tool registered after planning built the budget (a
// provider's, connected while the task waited) is not refused for want of one.
void cover_lease_tools(safety::Sentinel& sentinel, const std::string& task_id, const std::set<std::string>& tools);

}  // namespace kelo::agent
