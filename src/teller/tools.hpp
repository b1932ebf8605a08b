#pragma once
// The ten banking tools of the agent: their registry entries and bodies. Every
// body loads the credentials anew, builds its own client and keeps nothing.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "teller/settings.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>
#include <vector>

namespace kelo {
class VaultCell;
namespace skills {
struct SkillRegistryCell;
}
}  // namespace kelo

namespace kelo::teller {

using json = nlohmann::json;
using VaultHandle = std::shared_ptr<VaultCell>;
using EnvHandle = std::shared_ptr<const TellerEnv>;

// Files the ten entries under one hold of the registry's lock, replacing
// entries of the same names; nothing else in the registry changes.
Task<void> register_teller_tools(VaultHandle vault, EnvHandle env, std::shared_ptr<skills::SkillRegistryCell> registry);

// The ten names, in registration order.
const std::vector<std::string_view>& teller_tool_names();
// {name, description, parameters} of one tool; null for another name.
json teller_tool_definition(std::string_view name);

Task<Result<json>> teller_list_accounts_tool(VaultHandle vault, EnvHandle env);
Task<Result<json>> teller_get_balance_tool(VaultHandle vault, EnvHandle env, json args);
Task<Result<json>> teller_get_account_details_tool(VaultHandle vault, EnvHandle env, json args);
Task<Result<json>> teller_get_transactions_tool(VaultHandle vault, EnvHandle env, json args);

Task<Result<json>> teller_analyze_spending_tool(VaultHandle vault, EnvHandle env, json args);
Task<Result<json>> teller_detect_recurring_tool(VaultHandle vault, EnvHandle env, json args);
Task<Result<json>> teller_detect_suspicious_tool(VaultHandle vault, EnvHandle env, json args);

Task<Result<json>> teller_set_goal_tool(VaultHandle vault, EnvHandle env, json args);
Task<Result<json>> teller_list_goals_tool(VaultHandle vault, EnvHandle env);
Task<Result<json>> teller_delete_goal_tool(VaultHandle vault, EnvHandle env, json args);

// Argument readers shared by the bodies: a text of at least one character;
// a text of any length.
std::optional<std::string> nonempty_text_arg(const json& args, std::string_view key);
std::optional<std::string> text_arg(const json& args, std::string_view key);

}  // namespace kelo::teller
