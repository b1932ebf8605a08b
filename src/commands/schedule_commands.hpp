#pragma once
// The schedule switch, shared by the schedule and job commands: both answer
// {enabled, status: "toggled"} after the scheduler's toggle.
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace kelo::scheduler {
struct SchedulerCell;
}

namespace kelo::commands {

Task<Result<nlohmann::json>> toggle_schedule(scheduler::SchedulerCell& cell, std::string id, bool enabled);

}  // namespace kelo::commands
