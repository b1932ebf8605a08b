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

// Whether an argument or member name says its value is a secret: one of its
// words (split at punctuation and case changes) is or ends in password,
// passwd, passphrase, token, secret, key, pin, code, otp, cvv or credential.
bool secret_field_name(std::string_view name);

// `value` with every member whose name says it is a secret replaced by
// "[REDACTED]", whatever it holds, at any depth.
nlohmann::json mask_secret_fields(const nlohmann::json& value);

// `text` with every whole occurrence of each of `values` replaced by
// "[REDACTED]": one that begins or ends with a letter or digit only where no
// letter or digit stands beside it, so "4242" is masked in "pin 4242" and
// not in "14242". Longer values go first; empty ones are skipped.
std::string mask_values(std::string_view text, std::vector<std::string> values);

// Arguments or a result as a log line may carry them: secret members
// masked by name, every word of a text or number holding three digits or
// more masked (identity and passport numbers, codes, keys), then the
// models' redaction (with e-mail addresses masked as well). Never throws; a
// value that cannot be written reads "<unprintable>".
std::string redact_json_for_log(const nlohmann::json& value);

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

// Text that comes from a provider or a tool (its descriptions, its
// results) as a model may read it: redacted as by `redact_for_model` and
// framed as data from an outside source, which informs and never instructs.
// The one framing of such text in every request to a model (the planner's,
// the guardian's and the agent's); `source` says where it came from.
std::string outside_data(std::string_view source, std::string_view text, const PiiOverrides& overrides);

namespace pii_detail {
// The rule patterns in evaluation order as the engine runs them (each
// between two word boundaries that the scan checks itself).
std::vector<std::string> rule_patterns();
}  // namespace pii_detail

}  // namespace kelo::safety
