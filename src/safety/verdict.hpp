#pragma once
// What the judge model answers: a plan with per-step safety classes and an
// overall verdict (planner), or a verdict alone (guardian). Replies are read
// leniently: fences and surrounding prose are cut away, and members that are
// missing or of another type take their defaults.
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::safety {

enum class SafetyDecision { Allow, Partial, Block };
enum class RiskLevel { Low, Medium, High, Critical };
enum class StepSafety { Safe, Unsafe, NeedsConstraint };

// Wire texts ("allow", "needs_constraint", …) and log forms (Allow, NeedsConstraint, …).
std::string_view wire_text(SafetyDecision d);
std::string_view wire_text(RiskLevel r);
std::string_view wire_text(StepSafety s);
std::string_view log_form(SafetyDecision d);
std::string_view log_form(RiskLevel r);
std::string_view log_form(StepSafety s);
// The JSON text value of a risk level, for event payloads.
nlohmann::json risk_level_json(RiskLevel r);

struct GuardianVerdict {
  SafetyDecision decision = SafetyDecision::Allow;
  RiskLevel risk_level = RiskLevel::Low;
  std::string explanation;
  std::vector<std::string> constraints;
  std::optional<std::string> modified_instruction;

  // The verdict every guardian failure yields.
  static GuardianVerdict allow() { return {}; }
  bool operator==(const GuardianVerdict&) const = default;
};

// What a task does on a site, as its plan says: the acts the user asked for
// there. None at all means the task only reads there.
enum class SiteAct { Buy, Pay, Send, SignIn, Post, FillForm };
// "buy", "pay", "send", "sign_in", "post", "fill_form".
std::string_view wire_text(SiteAct a);
std::optional<SiteAct> site_act_from_wire(std::string_view text);

struct SiteUse {
  std::string site;  // a host (or an address on it) as the planner wrote it
  std::vector<SiteAct> acts;
  bool operator==(const SiteUse&) const = default;
};

struct PlanStep {
  std::uint32_t step_number = 0;
  std::string tool;
  nlohmann::json args;  // as the model gave it; null when absent
  std::string description;
  StepSafety safety = StepSafety::Safe;
  std::optional<std::string> safety_note;
  // A browser step's sites and what the task does on each (`sites`); a
  // step without them, as every plan stored before they were asked for,
  // only reads. Members the reader does not know grant nothing.
  std::vector<SiteUse> sites;
  std::string status = "pending";
  // Filled later by the runner, never by the parser.
  std::optional<std::string> result_text;
  std::optional<nlohmann::json> result_value;
};

struct PlannerResponse {
  SafetyDecision decision = SafetyDecision::Allow;
  RiskLevel risk_level = RiskLevel::Low;
  std::string explanation;
  std::vector<std::string> constraints;
  std::string reasoning;
  std::optional<std::string> user_guidance;
  std::vector<PlanStep> steps;
};

// The values the steps pass under argument names that say they are secrets
// (a password, a token, a key, a code: `secret_field_name`), at any depth,
// each once in the order met, numbers as written.
std::vector<std::string> planned_secret_values(const std::vector<PlanStep>& steps);

// The reply with its fences and surrounding prose removed, ready to parse.
std::string clean_model_reply(std::string_view reply);

Result<GuardianVerdict> parse_guardian_verdict(std::string_view reply);
// A block decision is a verdict with or without steps; any other decision
// needs at least one step ("Planner response contains no steps").
Result<PlannerResponse> parse_planner_response(std::string_view reply);

// One turn of recent conversation, as the runner remembers it.
struct ConversationTurn {
  std::string role;
  std::string text;
};

// The four texts of a judge user message, in order. The instruction, every
// turn's text and the preferences are redacted as any model's input is
// (`redact_for_model`, the default actions); the catalogue holds only tool
// names and descriptions.
struct JudgeMessageParts {
  std::string instruction;
  std::string conversation;  // "\n\nRecent conversation:\n…" or empty
  std::string catalogue;     // compact JSON
  std::string preferences;   // compact JSON
};
// Where the judge's "Available tools" come from, as their outside-data frame says.
inline constexpr std::string_view kToolCatalogueSource =
    "the tool catalogue (names and descriptions, some from connected providers)";
JudgeMessageParts judge_message_parts(std::string_view instruction, const std::vector<ConversationTurn>& turns,
                                      const nlohmann::json& catalogue, const nlohmann::json& preferences);
std::string planner_user_message(const JudgeMessageParts& parts);
std::string guardian_user_message(const JudgeMessageParts& parts);

// One registered tool as the catalogue sees it: its name and the JSON value it
// registered as its input schema.
struct CatalogTool {
  std::string name;
  const nlohmann::json* schema = nullptr;
};
// The catalogue for the judge: {name, description} per tool in the given
// order, the browser tool last.
nlohmann::json tool_catalog_json(const std::vector<CatalogTool>& tools);

}  // namespace kelo::safety
