// The cloud account's money and profile commands: marketplace checkout and
// refund, bounties, the developer profile, the payout account with its
// onboarding, the balance, withdrawals and payout history. Each is one
// request on the locked session, read by its reply policy.
#include "cloud/cloud_client.hpp"
#include "cloud/reply_policy.hpp"
#include "commands/registry.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo::commands {

namespace cloud_payment_commands_detail {

using cloud::CloudCell;
using cloud::CloudRequest;
using cloud::ReplyRule;
using cloud::segment;

auto client_logger() { return log::get("kelo_lib::cloud::client"); }

// The session stays locked from before the credential test until the
// result or the error text is built.
Task<Result<json>> on_session(CloudCell& cell, CloudRequest request) {
  // The guard must be a named local: it lives in the coroutine frame and so spans the suspension
  // on the next line, where an unnamed temporary would unlock at once.
  auto guard = co_await cell.mutex.lock();
  co_return co_await cloud::cloud_request(cell.state, std::move(request));
}

// A request of the signed-in account: refused with `signed_out` before
// anything is sent while the session holds no token.
CloudRequest for_account(const char* method, const char* path, const char* signed_out, ReplyRule rule) {
  return CloudRequest::to(method, path).session_required(signed_out).reading(std::move(rule));
}

// ---- marketplace ----

Task<Result<json>> marketplace_checkout(CloudCell& cell, std::string listing_id, std::string skill_id) {
  auto req = for_account("POST", "/marketplace/checkout", "You must be logged in to purchase a skill.",
                         ReplyRule::error_member_echo());
  // The body is set on req in place and the returned value dropped, so this has to come before req
  // is moved into on_session.
  req.with_body(json{{"listing_id", std::move(listing_id)}, {"skill_id", std::move(skill_id)}});
  co_return co_await on_session(cell, std::move(req));
}

// The refund has its own cloud function that takes the session state, so the lock is taken here
// rather than through on_session.
Task<Result<json>> marketplace_refund(CloudCell& cell, std::string purchase_id) {
  auto guard = co_await cell.mutex.lock();
  co_return co_await cloud::request_purchase_refund(cell.state, std::move(purchase_id));
}

// ---- bounties: the cloud's answer whatever its status ----

Task<Result<json>> bounty_fund(CloudCell& cell, std::string title, std::string description, std::int64_t reward_cents,
                               std::optional<std::int64_t> expires_days) {
  auto guard = co_await cell.mutex.lock();
  co_return co_await cloud::fund_bounty(cell.state, std::move(title), std::move(description), reward_cents,
                                        expires_days);
}

Task<Result<json>> bounty_approve(CloudCell& cell, std::string bounty_id) {
  auto guard = co_await cell.mutex.lock();
  co_return co_await cloud::approve_bounty(cell.state, std::move(bounty_id));
}

// With an id that segment leaves as b7, the step "submit" gives /bounty/b7/submit. Only the id
// goes through segment, so step must be a fixed literal that fits a path. No session_required is
// set, so these requests name no signed-out text, unlike those from for_account.
CloudRequest bounty_step(const std::string& bounty_id, const char* step) {
  return CloudRequest::to("POST", "/bounty/" + segment(bounty_id) + "/" + step).reading(ReplyRule::pass_through());
}

Task<Result<json>> bounty_submit(CloudCell& cell, std::string bounty_id) {
  co_return co_await on_session(cell, bounty_step(bounty_id, "submit"));
}

Task<Result<json>> bounty_cancel(CloudCell& cell, std::string bounty_id) {
  co_return co_await on_session(cell, bounty_step(bounty_id, "cancel"));
}

Task<Result<json>> bounty_reject(CloudCell& cell, std::string bounty_id) {
  co_return co_await on_session(cell, bounty_step(bounty_id, "reject"));
}

Task<Result<json>> bounty_dispute(CloudCell& cell, std::string bounty_id, std::string reason) {
  auto req = bounty_step(bounty_id, "dispute");
  req.with_body(json{{"reason", std::move(reason)}});
  co_return co_await on_session(cell, std::move(req));
}

// ---- developer profile ----

Task<Result<json>> dev_profile_get(CloudCell& cell, std::string user_id) {
  // The profile is picked by the user_id in the path, not by the signed-in account. The request
  // still goes through on_session and so waits for the session lock.
  auto req = CloudRequest::to("GET", "/api/v1/profile/" + segment(user_id)).without_auth().reading(ReplyRule::pass_through());
  co_return co_await on_session(cell, std::move(req));
}

// The whole profile every time: what is not given goes as empty.
Task<Result<json>> dev_profile_update(CloudCell& cell, std::optional<std::string> bio,
                                      std::optional<std::vector<std::string>> skills,
                                      std::optional<std::string> experience, std::optional<std::string> portfolio_url,
                                      std::optional<std::string> github_url) {
  // With only bio given as "Hi", the body holds "Hi", three empty strings and an empty skills
  // array, so an omitted field cannot be told from one cleared on purpose. Absent skills go as []
  // rather than null, which keeps the member an array.
  json body{{"bio", bio.value_or("")},
            {"experience", experience.value_or("")},
            {"github_url", github_url.value_or("")},
            {"portfolio_url", portfolio_url.value_or("")},
            {"skills", skills ? json(*skills) : json::array()}};
  auto req = CloudRequest::to("PUT", "/api/v1/profile").with_body(std::move(body)).reading(ReplyRule::pass_through());
  co_return co_await on_session(cell, std::move(req));
}

// ---- payout account ----

Task<Result<json>> get_bank_info(CloudCell& cell) {
  co_return co_await on_session(
      cell, for_account("GET", "/developer/bank", "Not logged in", ReplyRule::fixed_text("Failed to load bank account info")));
}

Task<Result<json>> connect_bank(CloudCell& cell, std::string bank_name, std::string account_type,
                                std::string routing_number, std::string account_number) {
  // Both numbers travel as JSON strings, so leading zeros survive: "0123" stays "0123", where a
  // number would become 123.
  json body{{"account_number", std::move(account_number)},
            {"account_type", std::move(account_type)},
            {"bank_name", std::move(bank_name)},
            {"routing_number", std::move(routing_number)}};
  auto req = for_account("POST", "/developer/bank", "You must be logged in to connect a bank account.",
                         ReplyRule::error_member("Failed to save bank account"));
  req.with_body(std::move(body));
  co_return co_await on_session(cell, std::move(req));
}

// Missing, null and empty all count as no link: {}, {"url": null} and {"url": ""} give false, as
// does a reply that is not an object.
bool has_link(const json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("url");
  if (it == reply.end() || it->is_null()) return false;
  // is_string has to be tested first, since get_ref throws on a value of another type.
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The onboarding reply is logged without its link, and success needs one.
Task<Result<json>> connect_onboard(CloudCell& cell) {
  // Does in separate steps what on_session leaves to cloud_request, because the log line needs the
  // status and body of the reply whatever the outcome. The guard covers all the steps.
  auto guard = co_await cell.mutex.lock();
  auto req = for_account("POST", "/developer/stripe/onboard", "You must be logged in to connect a bank account.",
                         ReplyRule::error_member("Failed to start Stripe Connect onboarding"));
  req.with_body(json::object());
  // req is passed without a move because its reply rule is needed again below. A failed send
  // returns at the next line and logs nothing.
  auto reply = co_await cloud::cloud_send(cell.state, req);
  if (!reply) co_return Error{reply.error()};
  // Decoding comes before the reply rule is asked, so a body that cannot be decoded ends with the
  // decoding error whatever the status was.
  auto decoded = cloud::decode_reply_body(reply->body);
  if (!decoded) co_return Error{decoded.error()};
  json logged = *decoded;
  // Erasing by key throws on a JSON value that is not an object, hence the test. The link leaves
  // the logged copy only; read_reply works from reply->body, which still has it.
  if (logged.is_object()) logged.erase("url");
  client_logger()->info("[connect_onboard] status={} body={}", http::status_line(reply->status), logged.dump());
  // The dereference relies on reading() having been called, which for_account does. The log line
  // is already written, so a refused reply is on record too.
  auto result = cloud::read_reply(*req.reply, reply->status, reply->body);
  if (!result) co_return result;
  // A reply the rule accepts can still lack the link. The whole reply can go into the text, as its
  // url was just found missing, null or empty.
  if (!has_link(*result)) co_return Error{"Stripe returned no onboarding URL. Server response: " + result->dump()};
  co_return result;
}

Task<Result<json>> connect_dashboard(CloudCell& cell) {
  co_return co_await on_session(cell, for_account("POST", "/developer/stripe/dashboard",
                                                  "You must be logged in to access the Stripe dashboard.",
                                                  ReplyRule::error_member("Failed to get Stripe dashboard link")));
}

Task<Result<json>> connect_refresh(CloudCell& cell) {
  auto req = for_account("POST", "/connect/refresh", "Not logged in",
                         ReplyRule::error_member("Failed to refresh Connect status"));
  // json::object() gives {}, where a default-built json would be null.
  req.with_body(json::object());
  co_return co_await on_session(cell, std::move(req));
}

// The balance document carries the account's Connect status as well.
Task<Result<json>> connect_balance(CloudCell& cell) {
  auto guard = co_await cell.mutex.lock();
  co_return co_await cloud::fetch_developer_balance(cell.state);
}

// ---- withdrawals ----

// Money moves: one attempt, on a connection nothing else has used, so the
// request can never go out a second time.
Task<Result<json>> connect_withdraw(CloudCell& cell, std::int64_t amount_cents) {
  auto req = for_account("POST", "/developer/withdraw", "You must be logged in to request a payout.",
                         ReplyRule::error_member("Payout request failed"));
  // sent_once is what marks the request as a single attempt. The amount is a whole number of
  // cents, so 2500 means 25.00.
  req.with_body(json{{"amount_cents", amount_cents}}).sent_once();
  co_return co_await on_session(cell, std::move(req));
}

Task<Result<json>> payout_history(CloudCell& cell) {
  co_return co_await on_session(cell, for_account("GET", "/developer/payouts",
                                                  "You must be logged in to fetch payout history.",
                                                  ReplyRule::error_member("Failed to fetch payout history")));
}

}  // namespace cloud_payment_commands_detail

// Each name list follows the parameter order of its function, with "state" in the place of the
// session cell, so a parameter added or moved in one has to be changed in the other.
void register_cloud_payment_commands(Dispatcher& d) {
  using namespace cloud_payment_commands_detail;
  d.add("marketplace_checkout", {"state", "listing_id", "skill_id"}, marketplace_checkout);
  d.add("marketplace_refund", {"state", "purchase_id"}, marketplace_refund);
  d.add("bounty_fund", {"state", "title", "description", "reward_cents", "expires_days"}, bounty_fund);
  d.add("bounty_approve", {"state", "bounty_id"}, bounty_approve);
  d.add("bounty_submit", {"state", "bounty_id"}, bounty_submit);
  d.add("bounty_cancel", {"state", "bounty_id"}, bounty_cancel);
  d.add("bounty_reject", {"state", "bounty_id"}, bounty_reject);
  d.add("bounty_dispute", {"state", "bounty_id", "reason"}, bounty_dispute);
  d.add("dev_profile_get", {"state", "user_id"}, dev_profile_get);
  d.add("dev_profile_update", {"state", "bio", "skills", "experience", "portfolio_url", "github_url"},
        dev_profile_update);
  d.add("get_bank_info", {"state"}, get_bank_info);
  d.add("connect_bank", {"state", "bank_name", "account_type", "routing_number", "account_number"}, connect_bank);
  d.add("connect_onboard", {"state"}, connect_onboard);
  d.add("connect_dashboard", {"state"}, connect_dashboard);
  d.add("connect_refresh", {"state"}, connect_refresh);
  // Two command names lead to one function, so a change to connect_balance shows in both.
  d.add("connect_status", {"state"}, connect_balance);
  d.add("connect_balance", {"state"}, connect_balance);
  d.add("connect_withdraw", {"state", "amount_cents"}, connect_withdraw);
  d.add("payout_history", {"state"}, payout_history);
}

}  // namespace kelo::commands
