/*
 * Describes the agent's banking tools in one table and turns each row into a registry entry.
 * Registration builds a JSON definition from the row, picks the body by the row's name and binds
 * it to the vault and to an env whose gate is the agent's firewall, then puts the finished entries
 * into the registry under its lock. The name list and the single definitions come from the same
 * table, so they agree with what is registered. The argument readers serve the tool bodies.
 */
#include "core/logging.hpp"
#include "skills/registry.hpp"
#include "teller/tools.hpp"

namespace kelo::teller {

namespace tool_set_detail {

// One argument of a tool. The views own nothing, so they must point at text that lives as long as
// the table, as its literals do.
struct Param {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

// One row of the table. An entry of required has to name one of params, since definition_of copies
// both without comparing them; flag goes into the registry entry unchanged.
struct ToolSpec {
  std::string_view name;
  std::uint8_t flag;
  std::string_view description;
  std::vector<Param> params;
  std::vector<std::string_view> required;
};

// Built once, on the first call, and not changed afterwards, so references and views into it stay
// valid while the program runs. The order of the rows is the order of teller_tool_names and of
// registration. The defaults and limits in the texts are only description; nothing here applies
// them to a call's arguments.
const std::vector<ToolSpec>& specs() {
  static const std::vector<ToolSpec> kSpecs = {
      {"teller.list_accounts", 1,
       "List all linked bank accounts with names, types, last four digits, AND current balances (available + "
       "ledger). Use this single tool for any balance query \u2014 it returns everything in one call.",
       {},
       {}},
      {"teller.get_balance", 0,
       "Get the available and ledger balance for a specific bank account.",
       {{"account_id", "string", "The bank account ID from teller.list_accounts"}},
       {"account_id"}},
      {"teller.get_transactions", 1,
       "Get recent transactions for bank accounts. Use for subscription analysis, spending patterns, large "
       "transactions, etc. Optionally filter by the last 4 digits of an account number (last_four). Omit last_four "
       "to fetch transactions for ALL linked accounts.",
       {{"last_four", "string",
         "Last 4 digits of the account number to filter (e.g. '3784'). Omit to get transactions for ALL linked "
         "accounts."},
        {"count", "integer", "Number of transactions to return per account (default 100, max 250)"}},
       {}},
      {"teller.analyze_spending", 1,
       "Analyze bank spending by category with exact dollar totals and percentages \u2014 computed by the program "
       "itself from the fetched transactions, no LLM arithmetic. Returns total spending, total income, net, and a "
       "ranked category breakdown (Food & Dining 18%, Shopping 12%, etc.). Use for expense reports, monthly "
       "summaries, and 'where am I spending most?'",
       {{"from_date", "string", "Start date filter YYYY-MM-DD (optional)"},
        {"to_date", "string", "End date filter YYYY-MM-DD (optional)"},
        {"last_four", "string", "Filter to a specific account by last 4 digits (optional, omit for all accounts)"},
        {"count", "integer", "Transactions to fetch per account (default 250, max 250)"}},
       {}},
      {"teller.detect_recurring", 1,
       "Algorithmically detect recurring charges and subscriptions from transaction history. Groups by merchant, "
       "checks date intervals (weekly/biweekly/monthly/quarterly/annual), verifies amount consistency. Returns "
       "merchant name, amount, frequency, next expected date, and annual cost. Much more accurate than LLM "
       "guessing.",
       {{"last_four", "string", "Filter to specific account by last 4 digits (optional)"},
        {"count", "integer", "Transactions to fetch per account (default 250, max 250)"}},
       {}},
      {"teller.detect_suspicious", 1,
       "Detect potentially suspicious or fraudulent transactions using deterministic heuristics: (1) amounts >3\u00d7 "
       "your account average, (2) large charges from first-time merchants, (3) round amounts \u2265$500, (4) "
       "same-day duplicate charges. Returns flagged transactions with specific reasons.",
       {{"last_four", "string", "Filter to specific account by last 4 digits (optional, omit for all accounts)"},
        {"count", "integer", "Transactions to scan per account (default 250)"}},
       {}},
      {"teller.set_goal", 0,
       "Create or update a financial goal (savings target, debt payoff, emergency fund, retirement). Goals are "
       "persisted across sessions. Provide a name, target amount, and optional deadline. To update an existing "
       "goal, pass its id.",
       {{"id", "string", "Goal ID to update (omit to create new)"},
        {"name", "string", "Goal name, e.g. 'Home Down Payment'"},
        {"goal_type", "string", "savings | debt_payoff | emergency_fund | retirement | other"},
        {"target_amount", "number", "Target dollar amount, e.g. 50000"},
        {"deadline", "string", "Target date YYYY-MM-DD (optional)"},
        {"notes", "string", "Any extra context about this goal"}},
       {"name", "target_amount"}},
      {"teller.list_goals", 0,
       "List all financial goals with their targets and deadlines. For savings goals, also fetches current bank "
       "balances to show progress. Use this when the user asks about progress toward a goal, retirement planning, "
       "or 'how much have I saved?'",
       {},
       {}},
      {"teller.delete_goal", 0,
       "Delete a financial goal by its id. Use teller.list_goals first to get the goal id.",
       {{"id", "string", "The goal id to delete"}},
       {"id"}},
      {"teller.get_account_details", 0,
       "Get routing and account numbers for a bank account.",
       {{"account_id", "string", "The bank account ID from teller.list_accounts"}},
       {"account_id"}},
  };
  return kSpecs;
}

// Explicit object and array values make a tool without arguments give properties {} and required
// [], where default-made values would be null. For teller.get_balance, properties holds account_id
// with its type and description, and required is ["account_id"].
json definition_of(const ToolSpec& spec) {
  json properties = json::object();
  for (const auto& p : spec.params) properties[std::string(p.name)] = {{"type", p.type}, {"description", p.description}};
  json required = json::array();
  for (auto r : spec.required) required.push_back(r);
  return json{{"name", spec.name},
              {"description", spec.description},
              {"parameters", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}};
}

using Body = Task<Result<json>> (*)(VaultHandle, EnvHandle, json);
using BareBody = Task<Result<json>> (*)(VaultHandle, EnvHandle);

// Each call takes its own references and the arguments; the body starts when
// the returned task is awaited.
skills::ToolHandler bind(VaultHandle vault, EnvHandle env, Body body) {
  // The lambda keeps its own shared pointers, so vault and env live as long as the handler, and
  // each call's copies keep them alive for a body still running after the handler is replaced.
  return skills::make_handler([vault, env, body](json args) { return body(vault, env, std::move(args)); });
}

// Gives the bodies that take no arguments the same handler shape as the others.
skills::ToolHandler bind_bare(VaultHandle vault, EnvHandle env, BareBody body) {
  return skills::make_handler([vault, env, body](json args) {
    args = json();  // these tools read no argument
    return body(vault, env);
  });
}

// The names must match the table's exactly. The last line takes whatever no test above matched,
// which for the present table is only teller.get_account_details; a new row therefore needs its
// own line here, or its calls would run the account details body.
skills::ToolHandler handler_for(std::string_view name, const VaultHandle& vault, const EnvHandle& env) {
  if (name == "teller.list_accounts") return bind_bare(vault, env, &teller_list_accounts_tool);
  if (name == "teller.get_balance") return bind(vault, env, &teller_get_balance_tool);
  if (name == "teller.get_transactions") return bind(vault, env, &teller_get_transactions_tool);
  if (name == "teller.analyze_spending") return bind(vault, env, &teller_analyze_spending_tool);
  if (name == "teller.detect_recurring") return bind(vault, env, &teller_detect_recurring_tool);
  if (name == "teller.detect_suspicious") return bind(vault, env, &teller_detect_suspicious_tool);
  if (name == "teller.set_goal") return bind(vault, env, &teller_set_goal_tool);
  if (name == "teller.list_goals") return bind_bare(vault, env, &teller_list_goals_tool);
  if (name == "teller.delete_goal") return bind(vault, env, &teller_delete_goal_tool);
  return bind(vault, env, &teller_get_account_details_tool);
}

}  // namespace tool_set_detail

namespace tsd = tool_set_detail;

const std::vector<std::string_view>& teller_tool_names() {
  // Filled once from the table; the names are views of its literals, not copies.
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> out;
    for (const auto& s : tsd::specs()) out.push_back(s.name);
    return out;
  }();
  return kNames;
}

json teller_tool_definition(std::string_view name) {
  for (const auto& s : tsd::specs()) {
    if (s.name == name) return tsd::definition_of(s);
  }
  // Null, so a caller can tell an unknown name from a tool without parameters.
  return json();
}

// An empty text counts as absent here, for arguments where "" means no choice; a blank such as " "
// is still returned.
std::optional<std::string> nonempty_text_arg(const json& args, std::string_view key) {
  auto t = text_arg(args, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

// A value of another type counts as absent and is not converted: last_four sent as the number 3784
// gives nothing, while "3784" gives the text. An empty text is returned, which lets the goal tools
// clear a field.
std::optional<std::string> text_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Task<void> register_teller_tools(VaultHandle vault, EnvHandle env, std::shared_ptr<skills::SkillRegistryCell> registry) {
  log::get("kelo_lib::teller")->info("[Teller] Registering agent tools");
  // The tools' requests are made for the agent: they pass the firewall.
  auto agent_env = std::make_shared<TellerEnv>(*env);
  // Only the copy's gate changes; the env handed in keeps its own for its other users.
  agent_env->gate = env->agent_gate;
  // Must come before the handlers are made below: they hold whatever env names at that point, and
  // with the first one their requests would be put to its gate instead of the agent's.
  env = std::move(agent_env);
  // Built before the lock: nothing is awaited between the first and the last
  // insert, so no reader sees the set half replaced.
  std::vector<skills::RegisteredTool> entries;
  for (const auto& spec : tsd::specs()) {
    skills::RegisteredTool tool;
    tool.name = std::string(spec.name);
    tool.provider_id = "teller";
    tool.input_schema = tsd::definition_of(spec);
    tool.handler = tsd::handler_for(spec.name, vault, env);
    tool.flag = spec.flag;
    entries.push_back(std::move(tool));
  }
  auto guard = co_await registry->mutex.lock();
  for (auto& e : entries) registry->registry.register_tool(std::move(e));
}

}  // namespace kelo::teller
