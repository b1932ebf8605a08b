/*
 * Converts task templates to and from JSON through the shared codec, a single template as a JSON
 * value and a whole list as text.
 */
#include "models/task_template.hpp"

#include "models/codec.hpp"

namespace kelo::models {

Result<TaskTemplate> TaskTemplate::read_json(const nlohmann::json& value) { return read_value<TaskTemplate>(value); }
nlohmann::json TaskTemplate::to_json() const { return to_value(*this); }

Result<std::vector<TaskTemplate>> templates_from_text(std::string_view text) {
  return read_text<std::vector<TaskTemplate>>(text);
}

std::string templates_to_text(const std::vector<TaskTemplate>& templates) { return to_text(templates); }

}  // namespace kelo::models
