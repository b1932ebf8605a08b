/*
 * Holds the user's permission overrides and the firewall rules as plain structs with JSON forms.
 * Each struct lists its members in fields(), pairing the JSON name with a member pointer, and its
 * read and write functions hand that type to the codec. PolicyConfig is only read here, while the
 * firewall types are also written.
 */
#pragma once
// The safety overrides of permissions.json and the domain firewall of
// firewall.json.
#include "core/result.hpp"
#include "models/fields.hpp"
#include "models/task.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::models {

// <home>/Downloads and <home>/Documents ("." when there is no home).
std::vector<std::string> default_allowed_dirs();

struct PolicyConfig {
  std::map<std::string, ConsentMode> consent_overrides;
  // Runs for each PolicyConfig built without its own list, so default construction looks up the
  // home folder. Two defaults compare equal only if that lookup gave the same folders.
  std::vector<std::string> allowed_paths = default_allowed_dirs();
  std::map<std::string, std::uint32_t> velocity_overrides;
  std::map<std::string, PiiAction> pii_overrides;
  bool session_auto_approve = true;

  static constexpr std::string_view json_name = "PolicyConfig";
  // The quoted names are the file format: a C++ member can be renamed freely, but changing a
  // string here stops existing files from matching.
  static constexpr auto fields() {
    return std::tuple{def("consent_overrides", &PolicyConfig::consent_overrides),
                      def("allowed_paths", &PolicyConfig::allowed_paths),
                      def("velocity_overrides", &PolicyConfig::velocity_overrides),
                      def("pii_overrides", &PolicyConfig::pii_overrides),
                      def("session_auto_approve", &PolicyConfig::session_auto_approve)};
  }
  // Used when permissions.json is missing; the folders are worked out anew
  // each time.
  static PolicyConfig default_value() { return PolicyConfig{}; }
  static Result<PolicyConfig> from_text(std::string_view text);
  bool operator==(const PolicyConfig&) const = default;
};

// Action and creation time are kept as plain text, so unlike the enum maps of PolicyConfig the
// type itself does not limit them to known values.
struct FirewallRule {
  std::string id;
  std::string domain_pattern;
  std::string action;
  std::string created_at;

  static constexpr std::string_view json_name = "FirewallRule";
  static constexpr auto fields() {
    return std::tuple{req("id", &FirewallRule::id), req("domain_pattern", &FirewallRule::domain_pattern),
                      req("action", &FirewallRule::action), req("created_at", &FirewallRule::created_at)};
  }
  static Result<FirewallRule> read_json(const nlohmann::json& value);
  nlohmann::json to_json() const;
  bool operator==(const FirewallRule&) const = default;
};

// A plain FirewallConfig{} has an empty default_action, not "allow"; start from default_config()
// instead. That function fills the members by position, so default_action must stay the first one.
struct FirewallConfig {
  std::string default_action;
  std::vector<FirewallRule> rules;

  static constexpr std::string_view json_name = "FirewallConfig";
  static constexpr auto fields() {
    return std::tuple{req("default_action", &FirewallConfig::default_action), req("rules", &FirewallConfig::rules)};
  }
  // What applies without a firewall.json: allow, no rules.
  static FirewallConfig default_config() { return FirewallConfig{"allow", {}}; }
  static Result<FirewallConfig> read_json(const nlohmann::json& value);
  static Result<FirewallConfig> from_text(std::string_view text);
  nlohmann::json to_json() const;
  // firewall.json: indented by two blanks, members in declaration order.
  std::string to_file_text() const;
  // Compares the rules in list order, so the same rules in another order make a different config.
  bool operator==(const FirewallConfig&) const = default;
};

}  // namespace kelo::models
