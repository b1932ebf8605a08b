/*
 * Fetches accounts, balances, details and transactions from the bank API, turning the replies into
 * the program's models or JSON. A session comes first: the credentials are loaded from the vault
 * and an HTTP client is built with their certificate and key. Each request then passes through one
 * private GET, which adds the login's token and settles transport, status and JSON errors. Work on
 * a single account picks the token of one login, while the gathering of transactions walks the
 * logins in turn, decrypting each token just before its use and wiping it afterwards.
 */
#include "teller/client.hpp"

#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/url.hpp"
#include "teller/analytics/transactions.hpp"
#include "teller/credentials.hpp"

#include <fmt/format.h>

namespace kelo::teller {

namespace client_detail {

using json = nlohmann::json;

// Falls back on a missing member and on one of another type alike: with fallback "0",
// {"available": "12.50"} gives "12.50", while {"available": 12.5} and {"available": null} give
// "0". A body that is no object gives the fallback too, which matters to get_balances, as it asks
// get for no particular shape.
std::string text_or(const json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace client_detail

Error teller_api_error(long status, std::string_view body) {
  return Error{fmt::format("Teller API error ({}): {}", http::status_line(status), body)};
}

TellerClient::TellerClient(std::shared_ptr<http::HttpClient> http, std::string base)
    : http_(std::move(http)), base_(std::move(base)) {}

// Takes the token by value, so the string wiped here is this call's own and the caller's copy
// stays usable for its next request.
Task<Result<nlohmann::json>> TellerClient::get(std::string path, std::string token, bool want_array) const {
  http::Request request;
  request.method = "GET";
  // Joined without a separator: the paths passed in begin with a slash, so the base must not end
  // with one.
  request.url = base_ + path;
  request.basic(token, "");
  // Must follow basic(), which reads the token; from here on the request carries what it needs.
  wipe(token);
  auto sent = co_await http_->send(std::move(request));
  // The error text goes up unchanged, through list_accounts as well, because
  // for_each_login_accounts examines it to tell a refused request from a failed one.
  if (!sent) co_return Error{sent.error()};
  const http::Response& response = *sent;
  // Tested before the body is parsed, so an error reply that is not JSON is still reported with
  // its status and text.
  if (!response.success()) co_return teller_api_error(response.status, response.body);
  auto body = response.json();
  if (!body) co_return Error{body.error()};
  // The list calls set want_array because their mappers expect an array; the calls for one object
  // leave it off and take whatever JSON arrives.
  if (want_array && !body->is_array()) {
    co_return Error{"error decoding response body: expected a JSON array"};
  }
  co_return std::move(*body);
}

Task<Result<std::vector<models::TellerAccount>>> TellerClient::list_accounts(std::string token) const {
  auto body = co_await get("/accounts", std::move(token), true);
  if (!body) co_return Error{body.error()};
  co_return models::map_teller_accounts(*body);
}

// An amount that is absent or no string becomes "0" rather than an error, and the currency is set
// here, not read from the reply.
Task<Result<TellerBalance>> TellerClient::get_balances(std::string token, std::string account_id) const {
  auto body = co_await get(fmt::format("/accounts/{}/balances", url::encode_path_segment(account_id)),
                           std::move(token), false);
  if (!body) co_return Error{body.error()};
  TellerBalance b;
  b.account_id = account_id;
  b.available = client_detail::text_or(*body, "available", "0");
  b.ledger = client_detail::text_or(*body, "ledger", "0");
  b.currency = "USD";
  co_return b;
}

Task<Result<nlohmann::json>> TellerClient::get_account_details(std::string token, std::string account_id) const {
  co_return co_await get(fmt::format("/accounts/{}/details", url::encode_path_segment(account_id)), std::move(token),
                         false);
}

Task<Result<std::vector<TellerTransaction>>> TellerClient::list_transactions(std::string token,
                                                                             std::string account_id,
                                                                             std::uint32_t count) const {
  auto body = co_await get(
      fmt::format("/accounts/{}/transactions?count={}", url::encode_path_segment(account_id), count),
      std::move(token), true);
  if (!body) co_return Error{body.error()};
  co_return models::map_teller_transactions(*body, account_id);
}

// Joins two sources: the id of the account comes from the transaction, its type, name, last four
// digits and institution from the account listing.
nlohmann::json transaction_item(const TellerTransaction& t, const models::TellerAccount& account) {
  return nlohmann::json{{"id", t.id},
                        {"amount", t.amount},
                        {"date", t.date},
                        {"description", t.description},
                        {"category", t.category},
                        {"status", t.status},
                        {"account_id", t.account_id},
                        {"account_type", account.type},
                        {"account_name", account.name},
                        {"account_last_four", account.last_four},
                        {"institution", account.institution}};
}

// Complete only in this source file, so other code reaches it through session_client and
// session_enrollments. The client is optional because it has no default constructor and can be
// built only once the credentials are loaded.
struct TellerSession {
  TellerCredentials creds;
  std::optional<TellerClient> client;
};

Task<Result<std::shared_ptr<TellerSession>>> open_teller_session(VaultCell& vault, const TellerEnv& env) {
  auto creds = co_await load_teller_credentials(vault);
  if (!creds) co_return Error{creds.error()};
  // Has to run before the credentials are moved into the session below, since it reads the
  // certificate and the key from them.
  auto http = build_teller_http_client(env, creds->cert_pem, creds->key_pem);
  if (!http) co_return Error{http.error()};
  auto session = std::make_shared<TellerSession>();
  session->creds = std::move(*creds);
  session->client.emplace(std::move(*http), env.settings.api_base);
  co_return session;
}

// Dereferences without a check: a session from open_teller_session has its client set, as that
// function returns none before the emplace.
const TellerClient& session_client(const TellerSession& session) { return *session.client; }

const std::vector<models::TellerEnrollment>& session_enrollments(const TellerSession& session) {
  return session.creds.enrollments;
}

// Declaring this destructor suppresses the implicit moves, hence the defaulted ones in the class.
// After a move each object wipes whatever its own string holds, and an empty one is no problem.
AccountAccess::~AccountAccess() { wipe(token); }

Task<Result<AccountAccess>> open_account_access(VaultCell& vault, const TellerEnv& env, std::string account_id) {
  auto session = co_await open_teller_session(vault, env);
  if (!session) co_return Error{session.error()};
  // Reads the enrollments through the session, so it comes before the session is moved into the
  // result.
  auto token = token_for_account(session_enrollments(**session), account_id);
  if (!token) co_return Error{token.error()};
  AccountAccess access;
  access.session = std::move(*session);
  access.token = std::move(*token);
  co_return access;
}

// The token handed to `visit` is valid only until that visit ends; a visitor that needs it longer
// has to copy it. Logins are handled strictly one after another, since each visit is awaited
// before the next token is decrypted.
Task<Status> for_each_login_accounts(const TellerSession& session, LoginAccounts visit, ListingFailed listing_failed,
                                     bool skip_bad_tokens) {
  for (const auto& login : session.creds.enrollments) {
    auto token = decrypt_enrollment_token(login.access_token_encrypted);
    if (!token) {
      if (skip_bad_tokens) continue;
      co_return Error{token.error()};
    }
    auto accounts = co_await session.client->list_accounts(*token);
    if (accounts) {
      co_await visit(login, *token, *accounts);
    } else if (http::refused_before_sending(accounts.error())) {
      // The firewall refuses the bank's host for every login alike: the
      // caller hears why instead of an empty list.
      wipe(*token);
      // Ends the walk after this login, so accounts visited earlier have already been handed out
      // when the caller receives the error.
      co_return Error{accounts.error()};
    } else {
      listing_failed(login, accounts.error());
    }
    wipe(*token);
  }
  co_return ok();
}

Task<Result<std::vector<nlohmann::json>>> fetch_all_transactions(VaultCell& vault, const TellerEnv& env,
                                                                  std::optional<std::string> last_four,
                                                                  std::uint32_t count) {
  auto log = log::get("kelo_lib::teller");
  auto session = co_await open_teller_session(vault, env);
  if (!session) co_return Error{session.error()};
  const TellerClient& client = *(*session)->client;
  std::vector<nlohmann::json> items;
  // A coroutine that captures locals by reference: the walk is awaited within this function, so
  // `items`, `client` and the log outlive every visit.
  LoginAccounts visit = [&](const models::TellerEnrollment&, const std::string& token,
                            const std::vector<models::TellerAccount>& accounts) -> Task<void> {
    for (const auto& account : accounts) {
      if (last_four && account.last_four != *last_four) continue;
      auto txs = co_await client.list_transactions(token, account.id, count);
      // One account's failure costs only its own transactions: if the second of three accounts
      // fails, the items of the first and third are still returned.
      if (!txs) {
        log->warn("[Teller] fetch_all_transactions: transactions error for {}: {}", account.id, txs.error());
        continue;
      }
      for (const auto& t : *txs) items.push_back(transaction_item(t, account));
    }
  };
  ListingFailed failed = [&log](const models::TellerEnrollment& login, const std::string& error) {
    log->warn("[Teller] fetch_all_transactions: list_accounts error for {}: {}", login.institution_name, error);
  };
  Status walked = co_await for_each_login_accounts(**session, visit, failed);
  if (!walked) co_return Error{walked.error()};
  // Needed because the items were appended login by login and account by account, so dates from
  // different accounts are not yet in one order.
  sort_transactions_by_date(items);
  co_return items;
}

}  // namespace kelo::teller
