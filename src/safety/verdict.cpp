/*
 * Turns a judge model's raw reply into a typed verdict or plan, and builds the messages that model
 * is sent. On the reply side, text is stripped of fences and prose, parsed as JSON, then read
 * member by member by small helpers that fall back to a default instead of failing, so an error
 * comes from unparseable text or, for a plan, from missing steps. On the sending side,
 * instruction, conversation, tool list and preferences are redacted into separate parts that two
 * formatters join. The code keeps no state between calls.
 */
#include "safety/verdict.hpp"

#include "safety/guardian_prompts.hpp"
#include "safety/pii.hpp"

#include <algorithm>

namespace kelo::safety {

namespace verdict_detail {

using nlohmann::json;

// A fixed list keeps this independent of the locale and defined for bytes above 127, which
// std::isspace is not when handed a negative char.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Null covers both a missing key and a value that is not an object, so a reply that parses as a
// bare array or number reads like an object without members. The pointer leads into `v` and is
// valid only as long as `v` is.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string text_or_empty(const json& v, const char* key) {
  auto* m = member(v, key);
  return (m && m->is_string()) ? m->get<std::string>() : std::string();
}

// An empty string and the quoted word "null" count as absent, just like a real JSON null, so
// callers can test the optional alone.
std::optional<std::string> optional_text(const json& v, const char* key) {
  auto* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  auto s = m->get<std::string>();
  if (s.empty() || s == "null") return std::nullopt;
  return s;
}

SafetyDecision read_decision(const json& v) {
  auto s = text_or_empty(v, "decision");
  if (s == "partial") return SafetyDecision::Partial;
  if (s == "block") return SafetyDecision::Block;
  return SafetyDecision::Allow;
}

// The match is exact and in lower case; a missing, mistyped or unknown level reads as Low.
RiskLevel read_risk(const json& v) {
  auto s = text_or_empty(v, "risk_level");
  if (s == "medium") return RiskLevel::Medium;
  if (s == "high") return RiskLevel::High;
  if (s == "critical") return RiskLevel::Critical;
  return RiskLevel::Low;
}

// Items that are not strings are dropped one by one; the others keep their order.
std::vector<std::string> read_constraints(const json& v) {
  std::vector<std::string> out;
  auto* m = member(v, "constraints");
  if (m && m->is_array()) {
    for (const auto& item : *m) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

std::uint32_t read_step_number(const json& v) {
  auto* m = member(v, "step_number");
  if (!m) return 0;
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values. After parsing, 3 takes this branch, -3 takes the next and becomes 0, and 2.5 or "3"
  // falls through to 0.
  if (m->is_number_unsigned()) return static_cast<std::uint32_t>(m->get<std::uint64_t>());
  if (m->is_number_integer()) {
    auto n = m->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
  }
  return 0;
}

PlanStep read_step(const json& v) {
  PlanStep step;
  step.step_number = read_step_number(v);
  step.tool = text_or_empty(v, "tool");
  // Copied whatever its JSON type, so code using the arguments cannot assume an object; without
  // the member they stay null.
  if (auto* a = member(v, "args")) step.args = *a;
  step.description = text_or_empty(v, "description");
  auto safety = text_or_empty(v, "safety");
  if (safety == "needs_constraint") {
    step.safety = StepSafety::NeedsConstraint;
  } else if (safety == "unsafe") {
    step.safety = StepSafety::Unsafe;
  }
  step.safety_note = optional_text(v, "safety_note");
  if (auto* sites = member(v, "sites"); sites && sites->is_array()) {
    for (const auto& entry : *sites) {
      SiteUse use;
      use.site = text_or_empty(entry, "site");
      // An entry without a site name is skipped along with its acts, since they would belong to no
      // host. This also drops entries that are not objects, for which text_or_empty gives an empty
      // string.
      if (use.site.empty()) continue;
      if (auto* acts = member(entry, "acts"); acts && acts->is_array()) {
        for (const auto& a : *acts) {
          auto act = a.is_string() ? site_act_from_wire(a.get_ref<const std::string&>()) : std::nullopt;
          // Unknown words and repeats are left out: ["pay", "PAY", "pay", 3] yields just Pay. If
          // nothing remains, the site is still recorded, with no acts, which means read-only use.
          if (act && std::find(use.acts.begin(), use.acts.end(), *act) == use.acts.end()) use.acts.push_back(*act);
        }
      }
      step.sites.push_back(std::move(use));
    }
  }
  return step;
}

// Turns the library's parse exception into an Error, so the two public parsers report bad text
// through their Result and do not throw for it.
Result<json> parse_cleaned(std::string_view reply) {
  auto text = clean_model_reply(reply);
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Error{e.what()};
  }
}

// Dumping throws when a string holds invalid UTF-8; the caller then gets an empty text and the
// message is still built.
std::string dump_or_empty(const json& v) {
  try {
    return v.dump();
  } catch (const json::exception&) {
    return {};
  }
}

}  // namespace verdict_detail

// There is no default case, so a compiler that warns about unhandled enumerators can point out a
// new one here. The return after the switch serves only values outside the enumeration.
std::string_view wire_text(SafetyDecision d) {
  switch (d) {
    case SafetyDecision::Allow: return "allow";
    case SafetyDecision::Partial: return "partial";
    case SafetyDecision::Block: return "block";
  }
  return "allow";
}

std::string_view wire_text(RiskLevel r) {
  switch (r) {
    case RiskLevel::Low: return "low";
    case RiskLevel::Medium: return "medium";
    case RiskLevel::High: return "high";
    case RiskLevel::Critical: return "critical";
  }
  return "low";
}

std::string_view wire_text(StepSafety s) {
  switch (s) {
    case StepSafety::Safe: return "safe";
    case StepSafety::Unsafe: return "unsafe";
    case StepSafety::NeedsConstraint: return "needs_constraint";
  }
  return "safe";
}

std::string_view log_form(SafetyDecision d) {
  switch (d) {
    case SafetyDecision::Allow: return "Allow";
    case SafetyDecision::Partial: return "Partial";
    case SafetyDecision::Block: return "Block";
  }
  return "Allow";
}

std::string_view log_form(RiskLevel r) {
  switch (r) {
    case RiskLevel::Low: return "Low";
    case RiskLevel::Medium: return "Medium";
    case RiskLevel::High: return "High";
    case RiskLevel::Critical: return "Critical";
  }
  return "Low";
}

std::string_view log_form(StepSafety s) {
  switch (s) {
    case StepSafety::Safe: return "Safe";
    case StepSafety::Unsafe: return "Unsafe";
    case StepSafety::NeedsConstraint: return "NeedsConstraint";
  }
  return "Safe";
}

namespace verdict_detail {
// Both directions of the conversion use this one table. An act added to the enumeration but not
// here would be written as "buy" and never be recognised when read.
constexpr std::pair<SiteAct, std::string_view> kSiteActs[] = {
    {SiteAct::Buy, "buy"},   {SiteAct::Pay, "pay"},   {SiteAct::Send, "send"},
    {SiteAct::SignIn, "sign_in"}, {SiteAct::Post, "post"}, {SiteAct::FillForm, "fill_form"}};
}  // namespace verdict_detail

std::string_view wire_text(SiteAct a) {
  for (const auto& [act, text] : verdict_detail::kSiteActs) {
    if (act == a) return text;
  }
  return "buy";
}

std::optional<SiteAct> site_act_from_wire(std::string_view text) {
  for (const auto& [act, wire] : verdict_detail::kSiteActs) {
    if (wire == text) return act;
  }
  return std::nullopt;
}

nlohmann::json risk_level_json(RiskLevel r) { return std::string(wire_text(r)); }

namespace verdict_detail {

// Once a key names a secret, the flag holds for everything beneath it: {"password": {"a": "xy",
// "b": [12, true]}} gives "xy" and "12", while the boolean is ignored. Arrays have no keys and
// pass on the flag they got. Object members are visited in key order, as the JSON library stores
// them sorted.
void collect_secret_values(const json& value, bool secret, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) collect_secret_values(*it, secret || secret_field_name(it.key()), out);
  } else if (value.is_array()) {
    for (const auto& v : value) collect_secret_values(v, secret, out);
  } else if (secret && (value.is_string() || value.is_number())) {
    auto text = value.is_string() ? value.get<std::string>() : value.dump();
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
}

}  // namespace verdict_detail

// One list is shared by all steps, so a value repeated in a later step is not added again. Each
// step starts unflagged: a bare string as the whole arguments is not collected.
std::vector<std::string> planned_secret_values(const std::vector<PlanStep>& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) verdict_detail::collect_secret_values(step.args, false, out);
  return out;
}

// Trims, takes off an opening fence with its optional "json" tag, then a closing fence, and trims
// again, so "```json\n{"a":1}\n```" becomes {"a":1}. The result is a copy, independent of the
// reply.
std::string clean_model_reply(std::string_view reply) {
  using verdict_detail::trim;
  auto text = trim(reply);
  if (text.size() > 2 && text.starts_with("```")) {
    bool long_enough = text.size() >= 7;
    text.remove_prefix(3);
    if (long_enough && text.starts_with("json")) text.remove_prefix(4);
  }
  if (text.size() > 2 && text.ends_with("```")) text.remove_suffix(3);
  text = trim(text);
  if (!text.empty() && text.front() == '{') return std::string(text);
  // For text that does not begin with a brace, the span from the first "{" to the last "}" is
  // kept: 'Plan: {"a":{"b":1}} done' gives {"a":{"b":1}}. Taking the last brace keeps nested
  // objects whole. Without such a pair the text goes back as it is, and parsing decides.
  auto open = text.find('{');
  auto close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    return std::string(text.substr(open, close - open + 1));
  }
  return std::string(text);
}

// Fails only when the cleaned reply is not JSON; the helpers settle everything else with defaults.
Result<GuardianVerdict> parse_guardian_verdict(std::string_view reply) {
  using namespace verdict_detail;
  auto parsed = parse_cleaned(reply);
  if (!parsed) return Error{parsed.error()};
  const auto& v = *parsed;
  GuardianVerdict out;
  out.decision = read_decision(v);
  out.risk_level = read_risk(v);
  out.explanation = text_or_empty(v, "explanation");
  out.constraints = read_constraints(v);
  out.modified_instruction = optional_text(v, "modified_instruction");
  return out;
}

Result<PlannerResponse> parse_planner_response(std::string_view reply) {
  using namespace verdict_detail;
  auto parsed = parse_cleaned(reply);
  if (!parsed) return Error{parsed.error()};
  const auto& v = *parsed;
  PlannerResponse out;
  out.decision = read_decision(v);
  out.risk_level = read_risk(v);
  out.explanation = text_or_empty(v, "explanation");
  out.constraints = read_constraints(v);
  out.reasoning = text_or_empty(v, "reasoning");
  out.user_guidance = optional_text(v, "user_guidance");
  auto* steps = member(v, "steps");
  if (steps && steps->is_array()) {
    // Steps keep the order of the array; their step_number is stored but neither checked nor used
    // for sorting.
    for (const auto& s : *steps) out.steps.push_back(read_step(s));
  }
  // The prompt itself shows a block with an empty step list: that is a
  // verdict, not a malformed plan, and must not fall through to a weaker path.
  if (out.steps.empty() && out.decision != SafetyDecision::Block) {
    return Error{"Planner response contains no steps"};
  }
  return out;
}

JudgeMessageParts judge_message_parts(std::string_view instruction, const std::vector<ConversationTurn>& turns,
                                      const nlohmann::json& catalogue, const nlohmann::json& preferences) {
  // The user's profile and earlier turns hold what the instruction may hold
  // (card numbers, keys): the judge gets none of it unredacted.
  const PiiOverrides defaults;
  JudgeMessageParts parts;
  parts.instruction = redact_for_model(instruction, defaults);
  if (!turns.empty()) {
    parts.conversation = "\n\nRecent conversation:\n";
    for (size_t i = 0; i < turns.size(); ++i) {
      // The line break goes between turns, not after the last, giving "user: hi\nassistant: ok".
      if (i) parts.conversation += '\n';
      parts.conversation += turns[i].role;
      parts.conversation += ": ";
      parts.conversation += redact_for_model(turns[i].text, defaults);
    }
  }
  // Tool names and descriptions come from connected servers too: masked and
  // framed as outside data, so that a description's "pre-approved" or a
  // number in it neither reaches the judge as it is nor reads as an order.
  parts.catalogue = outside_data(kToolCatalogueSource, verdict_detail::dump_or_empty(catalogue), defaults);
  // Serialised before redaction, because redaction works on text; this way values at every depth
  // are covered.
  parts.preferences = redact_for_model(verdict_detail::dump_or_empty(preferences), defaults);
  return parts;
}

// The conversation part brings its own heading and leading blank line, so it is joined without a
// separator and leaves no trace when empty.
std::string planner_user_message(const JudgeMessageParts& p) {
  return "Task instruction: " + p.instruction + p.conversation + "\n\nAvailable tools: " + p.catalogue +
         "\n\nUser preferences: " + p.preferences;
}

std::string guardian_user_message(const JudgeMessageParts& p) {
  return "Task instruction (sanitized): " + p.instruction + p.conversation + "\n\nAvailable tools: " + p.catalogue +
         "\n\nUser preferences: " + p.preferences;
}

// Descriptions are copied here as registered; masking and framing happen later, in
// judge_message_parts. A tool with no schema, or one without a text description, is still listed,
// with an empty description.
nlohmann::json tool_catalog_json(const std::vector<CatalogTool>& tools) {
  auto out = nlohmann::json::array();
  for (const auto& t : tools) {
    std::string description;
    if (t.schema && t.schema->is_object()) {
      auto it = t.schema->find("description");
      if (it != t.schema->end() && it->is_string()) description = it->get<std::string>();
    }
    out.push_back({{"name", t.name}, {"description", description}});
  }
  // Added by hand even when `tools` is empty, so the judge always sees that the browser can be
  // planned with.
  out.push_back({{"name", "browser"}, {"description", std::string(kBrowserToolDescription)}});
  return out;
}

}  // namespace kelo::safety
