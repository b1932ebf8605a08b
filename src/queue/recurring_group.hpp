#pragma once
// A recurring group as the task queue lists it: its stored templates parsed.
#include "models/task_template.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelo::queue {

struct RecurringGroup {
  std::string id;
  std::string name;
  std::vector<models::TaskTemplate> tasks;  // in stored order
  std::optional<std::string> schedule_id;
};

}  // namespace kelo::queue
