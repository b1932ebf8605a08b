#pragma once
// Tool permissions: each tool's fixed risk profile, the user's policy from
// permissions.json, and the permission decision for one call.
#include "models/policy.hpp"
#include "safety/verdict.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace kelo::safety {

using models::ConsentMode;
using models::PolicyConfig;

struct ToolRisk {
  std::uint32_t cost = 1;
  RiskLevel risk = RiskLevel::Medium;
  ConsentMode consent = ConsentMode::Execute;
  bool path_guarded = false;
  bool operator==(const ToolRisk&) const = default;
};

struct PermissionDecision {
  enum class Kind { Allowed, Denied, NeedsConsent };
  Kind kind = Kind::Allowed;
  std::string message;  // for Denied
  ToolRisk risk;
};

// <home>/permissions.json: the default policy only when there is no file; one
// that cannot be read or is not a valid policy (a folder in its place among
// them) is "permissions.json cannot be read (…)".
Result<PolicyConfig> read_permissions_config(const std::filesystem::path& home);
// What applies while the file can't be read: no folder allowed, every tool
// asks for consent, nothing approved for the session.
PolicyConfig closed_permissions_config();
// For the sentinel: the file's policy, or the closed one while it can't be read.
PolicyConfig load_permissions_config();
PolicyConfig load_permissions_config(const std::filesystem::path& home);
// The same for a change of the file, whose error adds "; it was left
// unchanged": a rewrite never replaces the user's settings with the defaults.
Result<PolicyConfig> read_permissions_config_for_change(const std::filesystem::path& home);

ToolRisk tool_risk(std::string_view tool);
// Whether the tool has a risk profile of its own; `tool_risk` answers the
// execute default for every other name.
bool has_risk_profile(std::string_view tool);

// Whether the tool is known to only read: an observe-class profile of its
// own, or one of Kelo's reading tools (the vault's read, the bank's,
// broker's and aggregator's reads, the tool list). Says nothing of a
// provider's tools, which the sentinel learns from their server.
bool known_reading_tool(std::string_view tool);

// The tool's consent class: the policy's override, else its profile's.
ConsentMode consent_class(const PolicyConfig& policy, std::string_view tool);
// Whether the class is stated for this tool (the user's override or the
// tool's own profile), not the default every unknown tool gets.
bool consent_class_stated(const PolicyConfig& policy, std::string_view tool);

// The argument keys that name a file of a path-guarded tool, in order.
inline constexpr std::string_view kPathKeys[] = {"path", "file_path", "file", "target"};

// `approvals` are the task's session-approved tools (null: none).
PermissionDecision check_permission(const PolicyConfig& policy, const std::set<std::string>* approvals,
                                    std::string_view tool, const nlohmann::json& args);

// Denied text when `path` is not inside one of `allowed`, else empty. Every
// path is compared as written and as its real location (links resolved, the
// deepest existing folder for a path not made yet).
std::string check_path(const std::string& path, const std::vector<std::string>& allowed);

}  // namespace kelo::safety
