/*
 * Describes who the agent works for and which models it may call. Every struct pairs JSON names
 * with members in fields(), which the codec functions behind read_json, from_text and to_json are
 * given through the type. The profile travels as parsed JSON in both directions, whereas the model
 * settings are read from text and have no writer here.
 */
#pragma once
// The user's profile for the agent, and the model settings of llm_config.json.
#include "core/result.hpp"
#include "models/fields.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::models {

// Both ends are kept as plain text, so the struct sets no format and no order between them.
struct WorkHours {
  std::string start;
  std::string end;

  static constexpr std::string_view json_name = "WorkHours";
  static constexpr auto fields() { return std::tuple{req("start", &WorkHours::start), req("end", &WorkHours::end)}; }
  static Result<WorkHours> read_json(const nlohmann::json& value);
  bool operator==(const WorkHours&) const = default;
};

struct UserProfile {
  std::string name;
  std::string role;
  std::string timezone;
  std::string agent_style;
  std::string preferred_browser;
  // No value means no hours were given, which is not the same as a WorkHours holding two empty
  // texts.
  std::optional<WorkHours> work_hours;
  std::vector<std::string> avoid;
  std::vector<std::string> always_confirm_before;
  std::string language;

  static constexpr std::string_view json_name = "UserProfile";
  // The first five members are marked `req`, the other four `def`. A new member needs an entry
  // here as well as a declaration, or the codec has no name for it.
  static constexpr auto fields() {
    return std::tuple{req("name", &UserProfile::name),
                      req("role", &UserProfile::role),
                      req("timezone", &UserProfile::timezone),
                      req("agent_style", &UserProfile::agent_style),
                      req("preferred_browser", &UserProfile::preferred_browser),
                      def("work_hours", &UserProfile::work_hours),
                      def("avoid", &UserProfile::avoid),
                      def("always_confirm_before", &UserProfile::always_confirm_before),
                      def("language", &UserProfile::language)};
  }
  static Result<UserProfile> read_json(const nlohmann::json& value);
  nlohmann::json to_json() const;
  bool operator==(const UserProfile&) const = default;
};

// One model tier. `api_key` is carried exactly as stored (it is a secret:
// never log it).
struct LLMConfig {
  std::string provider;
  std::string model;
  std::string api_key;
  // The three optionals come last and have initializers, so LLMConfig{"p", "m", "k"} is a complete
  // value with none of them set.
  std::optional<std::string> base_url = std::nullopt;
  std::optional<std::string> fallback_provider = std::nullopt;
  std::optional<std::string> fallback_model = std::nullopt;

  static constexpr std::string_view json_name = "LLMConfig";
  static constexpr auto fields() {
    return std::tuple{req("provider", &LLMConfig::provider), req("model", &LLMConfig::model),
                      def("api_key", &LLMConfig::api_key), opt("base_url", &LLMConfig::base_url),
                      opt("fallback_provider", &LLMConfig::fallback_provider),
                      opt("fallback_model", &LLMConfig::fallback_model)};
  }
  static Result<LLMConfig> from_text(std::string_view text);
  // The key takes part in the comparison, so two configs that differ only in api_key are unequal.
  bool operator==(const LLMConfig&) const = default;
};

// Each tier is a whole LLMConfig or nothing, so test the optional before using it; the struct puts
// no other tier in its place.
struct LLMSettings {
  std::optional<LLMConfig> power;
  std::optional<LLMConfig> simple;
  std::optional<LLMConfig> vision;
  // Zero is also the starting value, so code that reads either cost cannot tell a stored 0 from
  // one that was never set.
  double max_task_cost = 0;
  double max_daily_cost = 0;

  static constexpr std::string_view json_name = "LLMSettings";
  static constexpr auto fields() {
    return std::tuple{opt("power", &LLMSettings::power), opt("simple", &LLMSettings::simple),
                      opt("vision", &LLMSettings::vision), def("max_task_cost", &LLMSettings::max_task_cost),
                      def("max_daily_cost", &LLMSettings::max_daily_cost)};
  }
  // The whole of llm_config.json.
  static Result<LLMSettings> from_text(std::string_view text);
  bool operator==(const LLMSettings&) const = default;
};

}  // namespace kelo::models
