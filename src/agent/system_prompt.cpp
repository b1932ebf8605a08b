/*
 * Builds the system prompt for an agent run as one string, section by section: persona, then
 * profile, task history and conversation where present, then the task itself. From there it ends
 * in one of two ways. With retrieved data, that data and its instructions close the prompt;
 * without it, the plan, constraints, browser and no-send texts that apply, and the execution rules
 * follow. The profile section can also be produced alone, through the same lookup and redaction.
 */
#include "agent/system_prompt.hpp"

#include "agent/agent_prompts.hpp"
#include "agent/plan_lists.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace kelo::agent {

namespace system_prompt_detail {

// Null stands for every unusable case: preferences that are no object, or a profile that is
// absent, of another type or empty. Otherwise the pointer refers into prefs, so it is valid only
// while prefs lives unchanged.
const json* profile_of(const json& prefs) {
  if (!prefs.is_object()) return nullptr;
  auto it = prefs.find("user_profile");
  if (it == prefs.end() || !it->is_object() || it->empty()) return nullptr;
  return &*it;
}

// The replace handler substitutes invalid UTF-8 bytes; the default one would throw and no prompt
// would be built.
std::string indented(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

// The profile as the model may see it: redacted as text, so that a number
// stored as a JSON number is found too.
std::string shown_profile(const json& profile, const safety::PiiOverrides& pii) {
  return safety::redact_for_model(indented(profile), pii);
}

}  // namespace system_prompt_detail

// Starts with its own blank line and is empty without a profile, so a caller can append the result
// unconditionally.
std::string user_profile_section(const json& prefs, const safety::PiiOverrides& pii) {
  const json* profile = system_prompt_detail::profile_of(prefs);
  if (!profile) return {};
  return "\n\n## User Profile (use this data for form filling — NEVER make up fake data)\n" +
         system_prompt_detail::shown_profile(*profile, pii);
}

std::string build_agent_system_prompt(std::string_view instruction, const std::vector<safety::PlanStep>& steps,
                                      const std::vector<std::string>& constraints, bool no_send_email,
                                      const json& prefs, const std::optional<std::string>& retrieved_data,
                                      const std::vector<storage::RecentTask>& recent_tasks,
                                      const std::vector<RememberedTurn>& conversation,
                                      const safety::PiiOverrides& pii) {
  std::string out;
  out.reserve(AGENT_PERSONA.size());
  // Appends to the same string as the += lines, so formatted and plain pieces stay in the order
  // written.
  auto put = std::back_inserter(out);
  out += AGENT_PERSONA;
  out += "\n\n";
  if (const json* profile = system_prompt_detail::profile_of(prefs)) {
    out += "## User Profile (use this data for form filling — NEVER make up fake data)\n";
    out += system_prompt_detail::shown_profile(*profile, pii);
    out += "\n\n";
  }
  if (!recent_tasks.empty()) {
    // Earlier instructions and their results, redacted like the profile.
    out += "## Recent Task History (last 7 days)\n";
    for (const auto& t : recent_tasks) {
      std::string asked = safety::redact_for_model(t.instruction, pii);
      // A task without a summary is listed as just "completed".
      if (t.result_summary) {
        fmt::format_to(put, "- \"{}\" → {}\n", asked, safety::redact_for_model(*t.result_summary, pii));
      } else {
        fmt::format_to(put, "- \"{}\" → completed\n", asked);
      }
    }
    out += '\n';
  }
  if (!conversation.empty()) {
    out += "## Conversation Context\n";
    for (const auto& turn : conversation) {
      fmt::format_to(put, "{}: {}\n", turn.role == "user" ? "User" : "Assistant", turn.content);
    }
    out += '\n';
  }
  // The user's own words are masked as every other part of the request is.
  out += "## Task\n";
  out += safety::redact_for_model(instruction, pii);
  // Returning here leaves out the plan and everything after it, including the constraints and the
  // no-send text.
  if (retrieved_data) {
    out += "\n\n## Retrieved Data\n";
    out += safety::outside_data("the tools that ran for this task", *retrieved_data, pii);
    out += "\n\n## Instructions\n";
    out += RETRIEVED_DATA_INSTRUCTIONS;
    return out;
  }
  out += "\n\n## Execution Plan\n";
  for (const auto& s : steps) {
    fmt::format_to(put, "{}. [{}] {}\n", s.step_number, safety::redact_for_model(s.tool, pii),
                   safety::redact_for_model(s.description, pii));
  }
  if (!constraints.empty()) {
    out += "\n## Safety Constraints\n";
    for (const auto& c : constraints) fmt::format_to(put, "- {}\n", c);
  }
  // One browser step anywhere in the plan is enough to add this section.
  if (std::any_of(steps.begin(), steps.end(), is_browser_step)) {
    out += "\n## Browser\n";
    out += BROWSER_TEXT;
  }
  if (no_send_email) {
    out += "\n## CRITICAL: Do NOT Send Emails or Messages\n";
    out += NO_SEND_TEXT;
  }
  out += "\n## IMPORTANT: Execution Behavior\n";
  out += EXECUTION_BEHAVIOR_TEXT;
  return out;
}

}  // namespace kelo::agent
