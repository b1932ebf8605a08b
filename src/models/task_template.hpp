#pragma once
// One task of a recurring group, as the group commands receive it and as the
// `tasks_json` column stores it.
#include "core/result.hpp"
#include "models/fields.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::models {

struct TaskTemplate {
  std::string ref;
  std::string instruction;
  std::int32_t priority = 3;
  std::vector<std::string> blocked_by;
  std::optional<std::string> resource_lane;

  static constexpr std::string_view json_name = "TaskTemplate";
  static constexpr auto fields() {
    return std::tuple{req("ref", &TaskTemplate::ref), req("instruction", &TaskTemplate::instruction),
                      def("priority", &TaskTemplate::priority), def("blocked_by", &TaskTemplate::blocked_by),
                      def("resource_lane", &TaskTemplate::resource_lane)};
  }
  static Result<TaskTemplate> read_json(const nlohmann::json& value);
  nlohmann::json to_json() const;
  bool operator==(const TaskTemplate&) const = default;
};

// The stored list: one JSON array of templates (member or positional form).
Result<std::vector<TaskTemplate>> templates_from_text(std::string_view text);
// Compact, members in declaration order.
std::string templates_to_text(const std::vector<TaskTemplate>& templates);

}  // namespace kelo::models
