/*
 * Creates fresh tasks and budgets and hands all JSON conversion to the codec. Task::make fills the
 * budget through ActionBudget::make, so a new task's budget is already running when the task is
 * returned.
 */
#include "models/task.hpp"

#include "models/codec.hpp"
#include "models/ids.hpp"
#include "models/time.hpp"

namespace kelo::models {

Result<ConsentMode> consent_mode_from_text(std::string_view text) { return read_text<ConsentMode>(text); }
Result<PiiAction> pii_action_from_text(std::string_view text) { return read_text<PiiAction>(text); }

ActionBudget ActionBudget::make() {
  ActionBudget b;
  b.started_at = now_secs();
  return b;
}

Task Task::make(std::string instruction) {
  Task t;
  t.id = new_record_id();
  t.instruction = std::move(instruction);
  t.budget = ActionBudget::make();
  // A second clock reading, taken after the one in ActionBudget::make, so created_at need not
  // equal budget.started_at exactly.
  t.created_at = now_secs();
  return t;
}

nlohmann::json Task::to_json() const { return to_value(*this); }

nlohmann::json to_json(const std::vector<TaskDependency>& dependencies) { return to_value(dependencies); }
nlohmann::json to_json(TaskState state) { return to_value(state); }
nlohmann::json to_json(DependencyType type) { return to_value(type); }
nlohmann::json to_json(ConsentMode mode) { return to_value(mode); }
nlohmann::json to_json(PiiAction action) { return to_value(action); }

}  // namespace kelo::models
