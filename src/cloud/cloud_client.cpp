/*
 * Turns a CloudRequest description into an HTTP call on the session's client, and the reply into
 * JSON or an error text. The builder methods fill in the request, cloud_send chooses the
 * credential and address, and cloud_request then has read_by_rule judge the reply, while
 * cloud_exchange hands back status and body unjudged. The named operations are thin wrappers over
 * cloud_request, except verify_oauth_login, which sends its own request because the tokens it
 * tests are not yet in the session.
 */
#include "cloud/cloud_client.hpp"

#include "cloud/reply_policy.hpp"

#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/url.hpp"
#include "safety/pii.hpp"

namespace kelo::cloud {

namespace cloud_client_detail {

auto logger() { return log::get("kelo_lib::cloud::client"); }

// The member `name` when it is JSON text.
const std::string* text_member(const json& reply, const char* name) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return nullptr;
  // The pointer aims into `reply` and is valid only while that JSON value lives; read_by_rule
  // copies the text into an Error before its value goes.
  return it->get_ptr<const std::string*>();
}

// The reply read by the request's rule; the admin paths' "detail" alone is
// the one rule beside the commands' policies.
Result<json> read_by_rule(const CloudRequest& r, const http::Response& reply) {
  // A policy set through reading() wins over `rule`, whatever check() stored. The other rules are
  // expressed as a ReplyRule too; only DetailOnly leaves the switch to be handled below.
  if (r.reply) return read_reply(*r.reply, reply.status, reply.body);
  switch (r.rule) {
    case StatusRule::None:
      return read_reply(ReplyRule::pass_through(), reply.status, reply.body);
    case StatusRule::DetailThenError:
      return read_reply(ReplyRule::error_member(r.fallback), reply.status, reply.body);
    case StatusRule::Fixed:
      return read_reply(ReplyRule::fixed_text(r.fallback), reply.status, reply.body);
    case StatusRule::DetailOnly:
      break;
  }
  auto parsed = reply.json();
  // A body that does not parse is answered with the parse error whatever the status, so an HTML
  // page sent with a 502 does not give the fallback.
  if (!parsed || reply.success()) return parsed;
  // A 403 with {"detail": "No access"} gives "No access"; if "detail" is a list or missing, the
  // fallback is used.
  if (auto t = text_member(*parsed, "detail")) return Error{*t};
  return Error{r.fallback};
}

}  // namespace cloud_client_detail

CloudRequest CloudRequest::to(std::string method, std::string path) {
  CloudRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}
// The setters for the credential all overwrite `auth`, so the last one called in a chain decides
// the mode.
CloudRequest& CloudRequest::without_auth() {
  auth = AuthMode::None;
  return *this;
}
CloudRequest& CloudRequest::session_required(std::string text) {
  auth = AuthMode::SessionRequired;
  no_session_text = std::move(text);
  return *this;
}
CloudRequest& CloudRequest::with_admin_key(std::string key) {
  auth = AuthMode::AdminKey;
  admin_key = std::move(key);
  return *this;
}
CloudRequest& CloudRequest::with_body(json b) {
  body = std::move(b);
  return *this;
}
CloudRequest& CloudRequest::check(StatusRule r, std::string text) {
  rule = r;
  fallback = std::move(text);
  return *this;
}

CloudRequest& CloudRequest::reading(ReplyRule r) {
  reply = std::move(r);
  return *this;
}
CloudRequest& CloudRequest::sent_once() {
  once = true;
  return *this;
}

std::string segment(std::string_view value) { return url::encode_path_segment(value); }
std::string query_value(std::string_view value) { return url::encode_query_value(value); }

// `r` is taken by value so that it lives in the coroutine across the wait; `s` is a reference, and
// the caller must keep it alive and locked until the task ends.
Task<Result<http::Response>> cloud_send(CloudState& s, CloudRequest r) {
  http::Request req;
  switch (r.auth) {
    case AuthMode::SessionRequired:
      // Only an absent token stops the request here; an empty string would still be sent.
      if (!s.auth_token) co_return Error{r.no_session_text};
      req.bearer(*s.auth_token);
      break;
    case AuthMode::SessionOptional:
      req.header("Authorization", "Bearer " + s.auth_token.value_or(""));
      break;
    case AuthMode::AdminKey:
      req.header("Authorization", "Bearer " + r.admin_key);
      break;
    case AuthMode::None:
      break;
  }
  req.method = r.method;
  req.url = s.settings.cloud_api_base + r.path;
  if (r.body) req.json_body(*r.body);
  req.fresh_connection = r.once;
  // The copied shared_ptr keeps the client alive across the wait, even if the session's own
  // pointer changes.
  auto client = s.client;
  co_return co_await client->send(std::move(req));
}

Task<Result<json>> cloud_request(CloudState& s, CloudRequest r) {
  // Copied, not moved: read_by_rule still needs the rule and fallback after the send.
  auto reply = co_await cloud_send(s, r);
  if (!reply) co_return Error{reply.error()};
  co_return cloud_client_detail::read_by_rule(r, *reply);
}

Task<Result<CloudReply>> cloud_exchange(CloudState& s, CloudRequest r) {
  auto reply = co_await cloud_send(s, std::move(r));
  if (!reply) co_return Error{reply.error()};
  // A 404 with a JSON body is a result here, with 404 as its status; a body that does not parse is
  // an error and its status is dropped.
  auto parsed = reply->json();
  if (!parsed) co_return Error{parsed.error()};
  co_return CloudReply{reply->status, std::move(*parsed)};
}

Task<Result<json>> fund_bounty(CloudState& s, std::string title, std::string description, std::int64_t reward_cents,
                               std::optional<std::int64_t> expires_days) {
  json body{{"title", std::move(title)}, {"description", std::move(description)}, {"reward_cents", reward_cents}};
  // Without an expiry the member is left out, not sent as null.
  if (expires_days) body["expires_days"] = *expires_days;
  auto req = CloudRequest::to("POST", "/bounty/fund").with_body(std::move(body));
  co_return co_await cloud_request(s, std::move(req));
}

Task<Result<json>> list_bounties(CloudState& s, std::optional<std::string> status) {
  std::string path = "/bounties";
  // An absent status asks for the plain list; an empty one still adds the parameter with no value.
  if (status) path += "?status=" + query_value(*status);
  auto req = CloudRequest::to("GET", std::move(path)).without_auth();
  co_return co_await cloud_request(s, std::move(req));
}

Task<Result<json>> approve_bounty(CloudState& s, std::string bounty_id) {
  auto req = CloudRequest::to("POST", "/bounty/" + segment(bounty_id) + "/approve");
  co_return co_await cloud_request(s, std::move(req));
}

Task<Result<json>> request_purchase_refund(CloudState& s, std::string purchase_id) {
  auto req = CloudRequest::to("POST", "/marketplace/refund").with_body(json{{"purchase_id", std::move(purchase_id)}});
  co_return co_await cloud_request(s, std::move(req));
}

// Stops locally without a token and turns a refusal into an error. The wrappers above keep
// StatusRule::None, so a refusal in JSON reaches their callers as an ordinary result.
Task<Result<json>> fetch_developer_balance(CloudState& s) {
  auto req = CloudRequest::to("GET", "/developer/balance")
                 .session_required("You must be logged in to fetch balance.")
                 .check(StatusRule::DetailThenError, "Failed to fetch balance");
  co_return co_await cloud_request(s, std::move(req));
}

Task<Result<json>> verify_oauth_login(CloudState& s, std::string access_token, std::string refresh_token) {
  cloud_client_detail::logger()->info("[Cloud] oauth_login: verifying tokens with cloud API");
  // The pair becomes the session's only once the service has accepted it: a
  // request that fails on the way, or a reply that does not read, leaves the
  // session's pair as it was (the caller holds the session's lock throughout).
  http::Request req;
  req.url = s.settings.cloud_api_base + "/auth/me";
  req.bearer(access_token);
  auto client = s.client;
  auto reply = co_await client->send(std::move(req));
  if (!reply) co_return Error{reply.error()};
  if (reply->success()) {
    auto account = reply->json();
    if (!account) co_return Error{account.error()};
    // Taken before the assignments below, which save_auth_or_restore may have to undo.
    auto before = SavedAuth::of(s);
    s.auth_token = std::move(access_token);
    s.refresh_token = std::move(refresh_token);
    cloud_client_detail::logger()->info("[Cloud] oauth_login: verified, account={}", safety::redact_for_log(account->dump()));
    s.authenticated = true;
    // A copy, because the same JSON also goes into the answer.
    s.account_info = *account;
    // A pair that cannot be written to disk does not count as a sign-in: the old session is back
    // and the caller gets the save error.
    if (Status saved = save_auth_or_restore(s, std::move(before)); !saved) co_return Error{saved.error()};
    co_return json{{"account", std::move(*account)}, {"status", "ok"}};
  }
  std::string status = http::status_line(reply->status);
  cloud_client_detail::logger()->error("[Cloud] oauth_login: verification failed {}: {}", status, safety::redact_for_log(reply->body));
  s.auth_token.reset();
  s.refresh_token.reset();
  s.authenticated = false;
  co_return json{{"error", "Authentication failed: " + status}};
}

}  // namespace kelo::cloud
