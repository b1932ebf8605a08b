#pragma once
// Requests to the cloud service's REST API, all in one way: the session's
// client, a bearer header in one of four modes, arguments encoded so they
// stay inside their one path segment or query value, one attempt under the
// client's bound, the body read as JSON before the status, and a failure
// text chosen by a fixed rule. Callers hold the session lock for the call.
#include "cloud/cloud_state.hpp"
#include "cloud/reply_policy.hpp"
#include "core/http_client.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kelo::cloud {

enum class AuthMode {
  SessionRequired,  // no token: the operation's own text, nothing sent
  SessionOptional,  // "Bearer " with the token, or with nothing
  None,             // no Authorization header
  AdminKey,         // the caller's key, for this one request
};

enum class StatusRule {
  None,            // any JSON reply is the result
  DetailThenError, // "detail" if present, else "error"; text only, else the fallback
  DetailOnly,      // "detail" when it is text, else the fallback
  Fixed,           // the fallback whatever the reply holds
};

struct CloudRequest {
  std::string method = "GET";
  std::string path;  // from "/", arguments already encoded
  AuthMode auth = AuthMode::SessionOptional;
  std::string no_session_text;  // for SessionRequired
  std::string admin_key;        // for AdminKey; never stored or shown
  std::optional<json> body;
  StatusRule rule = StatusRule::None;
  std::string fallback;
  // Set: the reply is read by this policy in place of `rule`.
  std::optional<ReplyRule> reply;
  // On a connection of its own, so nothing can send it a second time.
  bool once = false;

  // Session optional, no body, no status check until said otherwise.
  static CloudRequest to(std::string method, std::string path);
  CloudRequest& without_auth();
  CloudRequest& session_required(std::string no_session_text);
  CloudRequest& with_admin_key(std::string key);
  // A token of the caller's own for this one request, as the bearer.
  CloudRequest& with_token(std::string token) { return with_admin_key(std::move(token)); }
  CloudRequest& with_body(json body);
  CloudRequest& check(StatusRule rule, std::string fallback);
  CloudRequest& reading(ReplyRule rule);
  CloudRequest& sent_once();
};

// Builds paths and queries from outside values.
std::string segment(std::string_view value);
std::string query_value(std::string_view value);

// The convention applied to one request on the locked session.
Task<Result<json>> cloud_request(CloudState& s, CloudRequest request);
// The same up to the reply, which the caller reads: the credential, the
// address, the one attempt. Fails with the signed-in text or the client's.
Task<Result<http::Response>> cloud_send(CloudState& s, CloudRequest request);

// One request sent as `cloud_request` sends it, answered with the HTTP
// status beside the JSON body; the status rule is not applied.
struct CloudReply {
  long status = 0;
  json body;
};
Task<Result<CloudReply>> cloud_exchange(CloudState& s, CloudRequest request);

// The operations of their own.
Task<Result<json>> fund_bounty(CloudState& s, std::string title, std::string description, std::int64_t reward_cents,
                               std::optional<std::int64_t> expires_days);
Task<Result<json>> list_bounties(CloudState& s, std::optional<std::string> status);
Task<Result<json>> approve_bounty(CloudState& s, std::string bounty_id);
Task<Result<json>> request_purchase_refund(CloudState& s, std::string purchase_id);
Task<Result<json>> fetch_developer_balance(CloudState& s);
// {"status": "ok", "account": ...} or {"error": "Authentication failed: ..."}.
Task<Result<json>> verify_oauth_login(CloudState& s, std::string access_token, std::string refresh_token);

}  // namespace kelo::cloud
