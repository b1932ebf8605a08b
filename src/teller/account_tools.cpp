/*
 * Four read-only tools over the user's linked bank logins, each a coroutine that answers JSON or
 * an error. Listing accounts and listing transactions open a session and hand two callbacks to
 * for_each_login_accounts: one gathers rows from a login's accounts, the other logs a login whose
 * listing failed. Balance and details instead need an `account_id` and open access to that one
 * account, which brings the token for the request. In the two walking tools one account's failed
 * request doesn't fail the answer, while in the single-account tools it is the answer.
 */
#include "core/logging.hpp"
#include "teller/analytics/transactions.hpp"
#include "teller/client.hpp"
#include "teller/credentials.hpp"
#include "teller/tools.hpp"

#include <fmt/format.h>

#include <limits>

namespace kelo::teller {

namespace account_tools_detail {

// The per-account count of the transactions tool: a whole number of 0 or
// more, at most 250; anything else 100.
std::uint32_t transactions_count(const json& args) {
  if (!args.is_object()) return 100;
  auto it = args.find("count");
  if (it == args.end()) return 100;
  // The cap is applied in 64 bits before narrowing: 4294967297 gives 250, where casting first
  // would wrap it to 1.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 250));
  // Reached by signed values only, as nlohmann also counts unsigned ones as integers. A -5 fails
  // the test and falls through to 100, as do 10.0 and "10".
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(std::min<std::int64_t>(it->get<std::int64_t>(), 250));
  }
  return 100;
}

}  // namespace account_tools_detail

namespace atd = account_tools_detail;

Task<Result<json>> teller_list_accounts_tool(VaultHandle vault, EnvHandle env) {
  auto log = log::get("kelo_lib::teller");
  auto session = co_await open_teller_session(*vault, *env);
  if (!session) co_return Error{session.error()};
  const TellerClient& client = session_client(**session);
  json list = json::array();
  // The callback captures locals by reference and suspends on requests, so `session`, `client` and
  // `list` must outlive the walk; awaiting it below ensures that.
  LoginAccounts visit = [&](const TellerEnrollment& login, const std::string& token,
                            const std::vector<TellerAccount>& accounts) -> Task<void> {
    for (const auto& a : accounts) {
      auto balance = co_await client.get_balances(token, a.id);
      json item{{"id", a.id},
                {"name", a.name},
                {"type", a.type},
                {"subtype", a.subtype},
                {"last_four", a.last_four},
                {"institution", a.institution},
                {"enrollment_id", login.enrollment_id}};
      // Without a balance the account is still listed, just lacking both balance keys, so a reader
      // must not assume they are present.
      if (balance) {
        item["available_balance"] = balance->available;
        item["ledger_balance"] = balance->ledger;
      }
      list.push_back(std::move(item));
    }
  };
  ListingFailed failed = [&log](const TellerEnrollment& login, const std::string& error) {
    log->warn("[Teller] list_accounts error for {}: {}", login.institution_name, error);
  };
  Status walked = co_await for_each_login_accounts(**session, visit, failed);
  if (!walked) co_return Error{walked.error()};
  co_return json{{"accounts", std::move(list)}};
}

Task<Result<json>> teller_get_balance_tool(VaultHandle vault, EnvHandle env, json args) {
  auto account_id = text_arg(args, "account_id");
  if (!account_id) co_return Error{"account_id is required"};
  auto access = co_await open_account_access(*vault, *env, *account_id);
  if (!access) co_return Error{access.error()};
  auto balance = co_await access->client().get_balances(access->token, *account_id);
  if (!balance) co_return Error{balance.error()};
  co_return json{{"account_id", balance->account_id},
                 {"available", balance->available},
                 {"ledger", balance->ledger},
                 {"currency", balance->currency}};
}

Task<Result<json>> teller_get_account_details_tool(VaultHandle vault, EnvHandle env, json args) {
  auto account_id = text_arg(args, "account_id");
  if (!account_id) co_return Error{"account_id is required"};
  auto access = co_await open_account_access(*vault, *env, *account_id);
  if (!access) co_return Error{access.error()};
  co_return co_await access->client().get_account_details(access->token, *account_id);
}

Task<Result<json>> teller_get_transactions_tool(VaultHandle vault, EnvHandle env, json args) {
  auto log = log::get("kelo_lib::teller");
  auto filter = nonempty_text_arg(args, "last_four");
  std::uint32_t count = atd::transactions_count(args);
  auto session = co_await open_teller_session(*vault, *env);
  if (!session) co_return Error{session.error()};
  const TellerClient& client = session_client(**session);
  std::vector<json> items;
  std::uint32_t fetched = 0;
  LoginAccounts visit = [&](const TellerEnrollment&, const std::string& token,
                            const std::vector<TellerAccount>& accounts) -> Task<void> {
    for (const auto& a : accounts) {
      // Accounts at different banks can share their last four digits; every match is included.
      if (filter && a.last_four != *filter) continue;
      // `count` applies to each account, not to the whole answer: three accounts at 250 may bring
      // 750 rows.
      auto txs = co_await client.list_transactions(token, a.id, count);
      if (!txs) {
        log->warn("[Teller] get_transactions error for account {}: {}", a.id, txs.error());
        continue;
      }
      // Counts accounts whose listing succeeded, not rows, so a matching account with no
      // transactions still avoids the "No account ending in" error.
      ++fetched;
      for (const auto& t : *txs) items.push_back(transaction_item(t, a));
    }
  };
  ListingFailed failed = [&log](const TellerEnrollment& login, const std::string& error) {
    log->warn("[Teller] list_accounts error for {}: {}", login.institution_name, error);
  };
  Status walked = co_await for_each_login_accounts(**session, visit, failed);
  if (!walked) co_return Error{walked.error()};
  if (filter && fetched == 0) {
    co_return Error{fmt::format("No account ending in {} found in your linked banks.", *filter)};
  }
  // Rows were appended account by account, so only a sort over the merged list puts them in date
  // order.
  sort_transactions_by_date(items);
  co_return json{{"transactions", json(std::move(items))}};
}

}  // namespace kelo::teller
