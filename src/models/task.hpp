/*
 * Describes tasks as plain records whose JSON form is declared beside the data. Each enumeration
 * has an EnumText table with its texts, and each record has a fields() list that pairs JSON names
 * with members, which the codec functions work from. A Task owns its budget and, when set, its
 * skill configuration, and the configuration refers to the two override enumerations.
 * TaskDependency stands apart and is converted as a list.
 */
#pragma once
// One agent task while it runs, its state, budget and unmet dependencies, and
// the two enumerations of the safety overrides.
#include "core/result.hpp"
#include "models/fields.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::models {

// Declares the states only; which changes between them are allowed is not enforced by this type.
enum class TaskState {
  Pending, PermissionReview, Running, Paused, WaitingForInput, WaitingForDependency, Completed, Failed, Cancelled,
};
template <>
struct EnumText<TaskState> {
  // The texts stand in enumerator order, so WaitingForDependency, value 5, matches the sixth text.
  // Inserting or moving a state means making the same change here, and the array size must follow.
  static constexpr std::array<std::string_view, 9> names{
      "PENDING", "PERMISSION_REVIEW", "RUNNING", "PAUSED", "WAITING_FOR_INPUT", "WAITING_FOR_DEPENDENCY",
      "COMPLETED", "FAILED", "CANCELLED"};
};

enum class DependencyType { Mcp, Skill, Browser };
template <>
struct EnumText<DependencyType> {
  static constexpr std::array<std::string_view, 3> names{"mcp", "skill", "browser"};
};

enum class ConsentMode { Observe, Draft, Execute };
template <>
struct EnumText<ConsentMode> {
  static constexpr std::array<std::string_view, 3> names{"observe", "draft", "execute"};
};

// The order must stay in step with the texts below, from Pass as 0 to Block as 3.
enum class PiiAction { Pass, Mask, Redact, Block };
template <>
struct EnumText<PiiAction> {
  static constexpr std::array<std::string_view, 4> names{"pass", "mask", "redact", "block"};
};

// From JSON text: the variant text, or {"variant": null}.
Result<ConsentMode> consent_mode_from_text(std::string_view text);
Result<PiiAction> pii_action_from_text(std::string_view text);

struct SkillConfig {
  std::string skill_name;
  // Two levels of text keys with free-form JSON at the leaves, so the type does not check the
  // innermost values.
  std::map<std::string, std::map<std::string, nlohmann::json>> permissions;
  std::map<std::string, ConsentMode> consent_overrides;
  std::map<std::string, PiiAction> pii_overrides;

  static constexpr std::string_view json_name = "SkillConfig";
  // A member added to the struct needs an entry here as well to get a JSON name.
  static constexpr auto fields() {
    return std::tuple{req("skill_name", &SkillConfig::skill_name), req("permissions", &SkillConfig::permissions),
                      req("consent_overrides", &SkillConfig::consent_overrides),
                      req("pii_overrides", &SkillConfig::pii_overrides)};
  }
  bool operator==(const SkillConfig&) const = default;
};

struct ActionBudget {
  std::map<std::string, std::uint32_t> limits;
  // In seconds, so the default is 30 minutes, counted in the same unit as started_at.
  std::uint64_t max_duration_seconds = 1800;
  std::uint32_t max_total_actions = 500;
  // Unix seconds. It stays 0, the epoch, in a budget that is default-constructed instead of made
  // with make(), so elapsed time worked out from it would be huge.
  double started_at = 0;
  std::map<std::string, std::uint32_t> counts;
  std::uint32_t total = 0;

  // The default budget, started now.
  static ActionBudget make();

  static constexpr std::string_view json_name = "ActionBudget";
  static constexpr auto fields() {
    return std::tuple{req("limits", &ActionBudget::limits), req("max_duration_seconds", &ActionBudget::max_duration_seconds),
                      req("max_total_actions", &ActionBudget::max_total_actions), req("started_at", &ActionBudget::started_at),
                      req("counts", &ActionBudget::counts), req("total", &ActionBudget::total)};
  }
  bool operator==(const ActionBudget&) const = default;
};

struct Task {
  std::string id;
  std::string instruction;
  // Task::make leaves this empty and config unset; both are filled in later, if at all.
  std::string skill_name;
  TaskState state = TaskState::Pending;
  std::optional<SkillConfig> config;
  ActionBudget budget;
  double created_at = 0;
  // Unix seconds like created_at; unset in a new task, which keeps "not completed" apart from a
  // time of 0.
  std::optional<double> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> result_summary;
  std::optional<nlohmann::json> usage_summary;

  // A fresh id, the instruction, state PENDING, the default budget, created now.
  static Task make(std::string instruction);
  nlohmann::json to_json() const;

  static constexpr std::string_view json_name = "Task";
  // Here opt marks exactly the std::optional members and req the others; keep to that when adding
  // one.
  static constexpr auto fields() {
    return std::tuple{req("id", &Task::id), req("instruction", &Task::instruction), req("skill_name", &Task::skill_name),
                      req("state", &Task::state), opt("config", &Task::config), req("budget", &Task::budget),
                      req("created_at", &Task::created_at), opt("completed_at", &Task::completed_at),
                      opt("error", &Task::error), opt("result_summary", &Task::result_summary),
                      opt("usage_summary", &Task::usage_summary)};
  }
};

struct TaskDependency {
  std::string tool;
  // The first enumerator serves as the initial value, so a default-constructed dependency never
  // holds an indeterminate type.
  DependencyType dependency_type = DependencyType::Mcp;
  std::optional<std::string> provider_id;
  std::optional<std::string> display_name;
  std::string resolution;

  static constexpr std::string_view json_name = "TaskDependency";
  static constexpr auto fields() {
    return std::tuple{req("tool", &TaskDependency::tool), req("dependency_type", &TaskDependency::dependency_type),
                      opt("provider_id", &TaskDependency::provider_id), opt("display_name", &TaskDependency::display_name),
                      req("resolution", &TaskDependency::resolution)};
  }
  bool operator==(const TaskDependency&) const = default;
};

// These take one argument and return the value, unlike nlohmann's two-argument to_json hook. They
// must be called by name; assigning a TaskState straight to a json does not go through them.
nlohmann::json to_json(const std::vector<TaskDependency>& dependencies);
nlohmann::json to_json(TaskState state);
nlohmann::json to_json(DependencyType type);
nlohmann::json to_json(ConsentMode mode);
nlohmann::json to_json(PiiAction action);

}  // namespace kelo::models
