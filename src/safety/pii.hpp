#pragma once
// Personal data and secrets in texts and JSON values: six fixed rules find
// them, and each finding is passed, masked, redacted or marks the result as
// blocked. The user's policy may change a rule's action by its name.
#include "models/task.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::safety {

using models::PiiAction;
using PiiOverrides = std::map<std::string, PiiAction>;

struct PiiFinding {
  std::string rule;
  std::string matched;
  PiiAction action = PiiAction::Pass;
  bool operator==(const PiiFinding&) const = default;
};

struct PiiScanResult {
  std::string text;
  std::vector<PiiFinding> findings;
  bool blocked = false;
};

// The rule names in evaluation order.
const std::vector<std::string>& pii_rule_names();

PiiScanResult redact_text(std::string_view text, const PiiOverrides& overrides);

// Rewrites every text inside `value` (object keys stay, numbers and booleans
// are never scanned), appending findings and setting `blocked` in place.
nlohmann::json scan_value_for_pii(const nlohmann::json& value, const PiiOverrides& overrides,
                                  std::vector<PiiFinding>& findings, bool& blocked);

struct PiiArgsScan {
  nlohmann::json value;
  std::vector<PiiFinding> findings;
  bool blocked = false;
};
PiiArgsScan scan_args_for_pii(const nlohmann::json& args, const PiiOverrides& overrides);

// The rule names of the findings whose action is block, in order.
std::vector<std::string> blocked_rule_names(const std::vector<PiiFinding>& findings);

// The text with the default actions applied, for log lines that carry user
// or model text.
std::string redact_for_log(std::string_view text);

// The text as a language model may see it: every finding acted on under
// `overrides`, and what would block a tool call (card and social security
// numbers) masked, since a model's input has no call to refuse. The one
// redaction of everything handed to a model: tool results, the judge's
// instruction, conversation and preferences, the agent prompt's profile and
// retrieved data.
std::string redact_for_model(std::string_view text, const PiiOverrides& overrides);
// The same on `text` itself, left as it is (not copied) when nothing in it
// is rewritten; true when it was rewritten.
bool redact_for_model_in_place(std::string& text, const PiiOverrides& overrides);

namespace pii_detail {
// The rule patterns in evaluation order as the engine runs them (each
// between two word boundaries that the scan checks itself).
std::vector<std::string> rule_patterns();
}  // namespace pii_detail

}  // namespace kelo::safety
