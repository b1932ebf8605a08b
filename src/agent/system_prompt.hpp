#pragma once
// The text a planned task hands to the gateway: the persona, what is known
// of the user and the recent past, the task, and either the results of the
// steps that already ran or the plan's steps with their rules.
#include "agent/runner.hpp"
#include "safety/pii.hpp"
#include "storage/queue_task.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::agent {

// The user's profile and the recent tasks go to the model redacted under
// `pii` (the sentinel's personal-data overrides), as tool results do; the
// retrieved data comes redacted already.
std::string build_agent_system_prompt(std::string_view instruction, const std::vector<safety::PlanStep>& steps,
                                      const std::vector<std::string>& constraints, bool no_send_email,
                                      const json& prefs, const std::optional<std::string>& retrieved_data,
                                      const std::vector<storage::RecentTask>& recent_tasks,
                                      const std::vector<RememberedTurn>& conversation,
                                      const safety::PiiOverrides& pii = {});

// "\n\n## User Profile …\n{indented profile}", redacted under `pii`, when
// the preferences hold a non-empty object under "user_profile"; nothing
// otherwise.
std::string user_profile_section(const json& prefs, const safety::PiiOverrides& pii = {});

}  // namespace kelo::agent
