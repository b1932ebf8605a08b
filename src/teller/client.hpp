#pragma once
// The read-only calls of the bank API over mutual TLS, each authorized with
// one login's access token (HTTP Basic, the token as user name, no password),
// and the gathering of every account's recent transactions.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "models/bank.hpp"
#include "teller/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo {
class VaultCell;
namespace http {
class HttpClient;
}
}  // namespace kelo

namespace kelo::teller {

using models::TellerBalance;
using models::TellerTransaction;

class TellerClient {
 public:
  TellerClient(std::shared_ptr<http::HttpClient> http, std::string base);

  Task<Result<std::vector<models::TellerAccount>>> list_accounts(std::string token) const;
  Task<Result<TellerBalance>> get_balances(std::string token, std::string account_id) const;
  Task<Result<nlohmann::json>> get_account_details(std::string token, std::string account_id) const;
  Task<Result<std::vector<TellerTransaction>>> list_transactions(std::string token, std::string account_id,
                                                                 std::uint32_t count) const;

 private:
  Task<Result<nlohmann::json>> get(std::string path, std::string token, bool want_array) const;

  std::shared_ptr<http::HttpClient> http_;
  std::string base_;
};

// The credentials of one operation and the one client built from them.
struct TellerSession;

// "Teller API error ({}): {}" with the status line and the reply's text.
Error teller_api_error(long status, std::string_view body);

// One item per transaction of every account of every stored login, newest
// first; `last_four` keeps only the accounts ending so. One client serves
// every request of the call.
Task<Result<std::vector<nlohmann::json>>> fetch_all_transactions(VaultCell& vault, const TellerEnv& env,
                                                                  std::optional<std::string> last_four,
                                                                  std::uint32_t count);

// The object of one transaction with the fields of its account.
nlohmann::json transaction_item(const TellerTransaction& t, const models::TellerAccount& account);

// Loads the credentials and builds their client; either's error ends it.
Task<Result<std::shared_ptr<TellerSession>>> open_teller_session(VaultCell& vault, const TellerEnv& env);
const TellerClient& session_client(const TellerSession& session);
const std::vector<models::TellerEnrollment>& session_enrollments(const TellerSession& session);

// A session and the token of the login that holds one account
// (`token_for_account`), for the calls about a single account.
struct AccountAccess {
  std::shared_ptr<TellerSession> session;
  std::string token;
  AccountAccess() = default;
  AccountAccess(AccountAccess&&) noexcept = default;
  AccountAccess& operator=(AccountAccess&&) noexcept = default;
  ~AccountAccess();
  const TellerClient& client() const { return session_client(*session); }
};
Task<Result<AccountAccess>> open_account_access(VaultCell& vault, const TellerEnv& env, std::string account_id);

// Every stored login in order, with its token and the accounts the bank
// lists for it now. A token that cannot be decrypted ends the walk with its
// error (or is passed over with `skip_bad_tokens`); a listing that fails goes
// to `listing_failed` and the walk goes on.
using LoginAccounts = std::function<Task<void>(const models::TellerEnrollment& login, const std::string& token,
                                               const std::vector<models::TellerAccount>& accounts)>;
using ListingFailed = std::function<void(const models::TellerEnrollment& login, const std::string& error)>;
Task<Status> for_each_login_accounts(const TellerSession& session, LoginAccounts visit, ListingFailed listing_failed,
                                     bool skip_bad_tokens = false);

}  // namespace kelo::teller
