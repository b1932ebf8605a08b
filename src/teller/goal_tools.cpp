/*
 * Keeps the user's financial goals as one JSON list in the vault and serves the tools that save,
 * list and delete them. Saving and deleting take the vault's lock, read a copy of the list, change
 * that copy and write the whole list back before the lock goes, so two calls can't overwrite each
 * other's change. Listing holds the lock only for the read, then asks the bank for balances
 * without it. Failures return as errors, except that a missing bank total only leaves the balance
 * null.
 */
#include "core/civil_date.hpp"
#include "models/bank.hpp"
#include "models/money_text.hpp"
#include "teller/client.hpp"
#include "teller/credentials.hpp"
#include "teller/tools.hpp"
#include "vault/store.hpp"

#include <fmt/format.h>

#include <charconv>

namespace kelo::teller {

namespace goal_tools_detail {

constexpr std::string_view kGoalsPath = "financial.goals";
constexpr std::string_view kBalanceNote =
    "current_depository_balance is the sum of available balances across checking/savings accounts only (credit "
    "cards excluded). Use this for savings goal progress.";

// The stored list; a missing or non-array value is an empty one.
Result<json> read_goals(const Vault& vault) {
  // The vault hands out a copy, so a change reaches it only through write_goals; a locked vault is
  // an error, not an empty list.
  auto stored = vault.get(kGoalsPath);
  if (!stored) return Error{stored.error()};
  if (stored->has_value() && (*stored)->is_array()) return std::move(**stored);
  return json::array();
}

// The caller holds the vault's lock. Setting a value also encrypts and writes the vault file, so
// it runs on the cell's worker; the lambda may refer to cell and goals because this coroutine's
// frame waits until it is done.
Task<Status> write_goals(VaultCell& cell, json goals) {
  Status written = co_await run_blocking(cell.worker(), [&cell, &goals] {
    return cell.vault().set(kGoalsPath, std::move(goals));
  });
  co_return written;
}

std::string stored_text(const json* goal, std::string_view key) {
  if (!goal || !goal->is_object()) return {};
  auto it = goal->find(key);
  return it != goal->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Tells a stored empty text from a missing one, which stored_text returns alike; a null goal has
// neither.
bool has_text(const json* goal, std::string_view key) {
  if (!goal || !goal->is_object()) return false;
  auto it = goal->find(key);
  return it != goal->end() && it->is_string();
}

std::string utc_date(Clock::Wall::time_point t) {
  // Rounds down to whole days since 1970: second 86399 is day 0, second 86400 is day 1.
  auto days = std::chrono::floor<std::chrono::days>(t.time_since_epoch()).count();
  auto d = civil::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

double parse_amount(const std::string& text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "1204.50" gives 1204.5, while "1,204.50" stops at the comma
  // and, like an empty text, gives 0.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

// The sum of the available balances of every non-credit account; nothing
// when the credentials or the client are missing or the firewall refuses
// the bank. Failures of one login or account leave it out.
Task<std::optional<double>> depository_total(VaultCell& vault, const TellerEnv& env) {
  auto session = co_await open_teller_session(vault, env);
  if (!session) co_return std::nullopt;
  const TellerClient& client = session_client(**session);
  double total = 0;
  // The callback is a coroutine that uses its captures after suspending, so visit, total and the
  // session must live until the walk below has ended.
  LoginAccounts visit = [&](const models::TellerEnrollment&, const std::string& token,
                            const std::vector<models::TellerAccount>& accounts) -> Task<void> {
    for (const auto& a : accounts) {
      if (a.type == "credit") continue;
      auto balance = co_await client.get_balances(token, a.id);
      if (balance) total += parse_amount(balance->available);
    }
  };
  ListingFailed ignored = [](const models::TellerEnrollment&, const std::string&) {};
  Status walked = co_await for_each_login_accounts(**session, visit, ignored, true);
  // Bad tokens are passed over; only the firewall's refusal ends the walk,
  // and then no total is known.
  if (!walked) co_return std::nullopt;
  co_return total;
}

}  // namespace goal_tools_detail

namespace gtd = goal_tools_detail;

Task<Result<json>> teller_set_goal_tool(VaultHandle vault, EnvHandle env, json args) {
  auto name = text_arg(args, "name");
  if (!name) co_return Error{"name is required"};
  const json* target = args.is_object() && args.contains("target_amount") ? &args["target_amount"] : nullptr;
  if (!target || !target->is_number()) co_return Error{"target_amount is required (number)"};
  double amount = target->get<double>();

  auto guard = co_await vault->mutex.lock();
  auto goals = gtd::read_goals(vault->vault());
  if (!goals) co_return Error{goals.error()};
  auto now = env->clock->wall_now();
  std::string today = gtd::utc_date(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

  auto id_arg = text_arg(args, "id");
  std::optional<std::size_t> position;
  json stored;
  // An id that matches no stored goal is no error: position stays empty and a new goal is added
  // under that id.
  if (id_arg) {
    for (std::size_t i = 0; i < goals->size(); ++i) {
      const json& g = (*goals)[i];
      if (g.is_object() && g.contains("id") && g["id"].is_string() && g["id"].get<std::string>() == *id_arg) {
        position = i;
        stored = g;
        break;
      }
    }
  }
  const json* old = position ? &stored : nullptr;
  // The argument wins, then the stored text, then the fallback. An empty argument counts as given:
  // a deadline of "" clears the stored one, while leaving it out keeps it.
  auto pick = [&](std::string_view key, std::string fallback) {
    if (auto given = text_arg(args, key)) return *given;
    if (gtd::has_text(old, key)) return gtd::stored_text(old, key);
    return fallback;
  };
  // Built anew from these eight fields, so anything else in the stored goal is dropped, and an
  // update must send name and target_amount again.
  json goal{{"id", id_arg ? *id_arg : fmt::format("goal_{}", millis)},
            {"name", *name},
            {"goal_type", pick("goal_type", "savings")},
            {"target_amount", amount},
            {"deadline", pick("deadline", "")},
            {"notes", pick("notes", "")},
            {"created_at", gtd::has_text(old, "created_at") ? gtd::stored_text(old, "created_at") : today},
            {"updated_at", today}};
  if (position) {
    (*goals)[*position] = goal;
  } else {
    goals->push_back(goal);
  }
  Status written = co_await gtd::write_goals(*vault, std::move(*goals));
  if (!written) co_return Error{written.error()};
  co_return json{{"goal", std::move(goal)}, {"status", "saved"}};
}

Task<Result<json>> teller_list_goals_tool(VaultHandle vault, EnvHandle env) {
  json goals;
  {
    auto guard = co_await vault->mutex.lock();
    auto read = gtd::read_goals(vault->vault());
    if (!read) co_return Error{read.error()};
    goals = std::move(*read);
  }
  auto total = co_await gtd::depository_total(*vault, *env);
  // Null means no total is known; a total of zero is still a money text.
  json balance = total ? json(models::bank_money_text(*total)) : json();
  auto count = goals.size();
  co_return json{{"current_depository_balance", std::move(balance)},
                 {"goal_count", count},
                 {"goals", std::move(goals)},
                 {"note", gtd::kBalanceNote}};
}

Task<Result<json>> teller_delete_goal_tool(VaultHandle vault, EnvHandle env, json args) {
  auto id = text_arg(args, "id");
  if (!id) co_return Error{"id is required"};
  auto guard = co_await vault->mutex.lock();
  auto goals = gtd::read_goals(vault->vault());
  if (!goals) co_return Error{goals.error()};
  // The removal is judged by the list's size, so an unknown id ends in an error before anything is
  // written.
  auto before = goals->size();
  models::remove_goal_by_id(*goals, *id);
  if (goals->size() == before) co_return Error{fmt::format("Goal '{}' not found", *id)};
  Status written = co_await gtd::write_goals(*vault, std::move(*goals));
  if (!written) co_return Error{written.error()};
  co_return json{{"id", *id}, {"status", "deleted"}};
}

}  // namespace kelo::teller
