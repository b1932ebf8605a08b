#include "cloud/sign_in.hpp"

#include "cloud/cloud_client.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/reply_policy.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "safety/pii.hpp"

#include <algorithm>

namespace kelo::cloud {

namespace sign_in_detail {

auto logger() { return log::get("kelo_lib::cloud::client"); }

constexpr std::string_view kMask = "********";

// The member `first`, else `second` when the object has no `first`.
const json* member_or(const json& reply, const char* first, const char* second) {
  if (!reply.is_object()) return nullptr;
  if (auto it = reply.find(first); it != reply.end()) return &*it;
  if (auto it = reply.find(second); it != reply.end()) return &*it;
  return nullptr;
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size())) {
    text.replace(at, needle.size(), with);
  }
}

struct Texts {
  const char* path;
  const char* failed;   // the refusal's prefix
  const char* verb;     // of the log lines
};

Texts texts(SignInKind kind) {
  if (kind == SignInKind::Register) return {"/auth/register", "Registration failed: ", "register"};
  return {"/auth/login", "Login failed: ", "login"};
}

// The account record when the reply names none: the signed-in account as
// "/auth/me" tells it, else just the e-mail address.
Task<json> ask_account(CloudState& s, const std::string& token, const std::string& email) {
  auto me = CloudRequest::to("GET", "/auth/me").with_token(token);
  auto reply = co_await cloud_send(s, me);
  if (reply && reply->success()) {
    if (auto body = reply->json()) co_return std::move(*body);
  }
  co_return json{{"email", email}};
}

}  // namespace sign_in_detail

SignInReply read_sign_in_reply(const json& reply) {
  namespace d = sign_in_detail;
  SignInReply out;
  if (const json* token = d::member_or(reply, "access_token", "token"); token && token->is_string()) {
    if (auto text = token->get<std::string>(); !text.empty()) out.access_token = std::move(text);
  }
  if (reply.is_object()) {
    if (auto it = reply.find("refresh_token"); it != reply.end()) {
      if (it->is_string()) {
        out.refresh = SignInReply::Refresh::Set;
        out.refresh_token = it->get<std::string>();
      } else {
        out.refresh = SignInReply::Refresh::Clear;
      }
    }
  }
  if (const json* account = d::member_or(reply, "account", "user")) out.account = *account;
  return out;
}

std::string loggable_refusal_body(std::string_view body, std::string_view password) {
  std::string text(body);
  if (!password.empty()) {
    // An echo of the request carries the password as JSON writes it.
    // Text that is no UTF-8 cannot come as JSON; it is masked as given.
    std::string escaped = json(std::string(password)).dump(-1, ' ', false, json::error_handler_t::replace);
    escaped = escaped.substr(1, escaped.size() - 2);
    sign_in_detail::replace_all(text, escaped, sign_in_detail::kMask);
    sign_in_detail::replace_all(text, password, sign_in_detail::kMask);
  }
  return safety::redact_for_log(text);
}

Task<Result<json>> password_sign_in(CloudState& s, SignInKind kind, std::string email, std::string password,
                                    std::string display_name) {
  namespace d = sign_in_detail;
  const auto t = d::texts(kind);
  json body{{"email", email}, {"password", password}};
  if (kind == SignInKind::Register) body["name"] = display_name;
  auto request = CloudRequest::to("POST", t.path).without_auth().with_body(std::move(body));
  auto reply = co_await cloud_send(s, request);
  if (!reply) co_return Error{reply.error()};
  auto parsed = read_reply(ReplyRule::sign_in(std::string(t.failed) + "{}"), reply->status, reply->body);
  if (!parsed) co_return Error{parsed.error()};
  if (!reply->success()) {
    d::logger()->error("[Cloud] {} failed {}: {}", t.verb, http::status_line(reply->status),
                       loggable_refusal_body(reply->body, password));
    // Refused credentials in plain words; any other status as its line.
    if (kind == SignInKind::Login && (reply->status == 401 || reply->status == 403)) {
      co_return json{{"error", std::string(t.failed) + "wrong email or password"}};
    }
    co_return std::move(*parsed);
  }

  // Only a reply that hands out a token signs in; otherwise the session,
  // whichever account it holds, stays as it was.
  auto read = read_sign_in_reply(*parsed);
  if (!read.access_token) {
    d::logger()->error("[Cloud] {} failed: no access token in reply", t.verb);
    co_return json{{"error", std::string(t.failed) + "no access token in reply"}};
  }
  json account;
  if (read.account) {
    account = std::move(*read.account);
  } else if (kind == SignInKind::Register) {
    account = json{{"email", email}, {"name", display_name}};
  } else {
    account = co_await d::ask_account(s, *read.access_token, email);
  }
  auto before = SavedAuth::of(s);
  s.auth_token = std::move(read.access_token);
  if (read.refresh == SignInReply::Refresh::Set) s.refresh_token = std::move(read.refresh_token);
  if (read.refresh == SignInReply::Refresh::Clear) s.refresh_token.reset();
  s.account_info = std::move(account);
  s.authenticated = true;
  // A session that is not on disk would be gone at the next start: not signed in.
  if (Status saved = save_auth_or_restore(s, std::move(before)); !saved) co_return Error{saved.error()};
  d::logger()->info("[Cloud] {}: success for {}", t.verb, safety::redact_for_log(email));
  co_return json{{"account", *s.account_info}, {"status", "ok"}};
}

std::uint64_t BrowserSignIns::open(Clock::Steady::time_point deadline) {
  std::lock_guard lk(m_);
  pending_.push_back({++next_, deadline});
  return next_;
}

bool BrowserSignIns::take(std::uint64_t id) {
  std::lock_guard lk(m_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [id](const Pending& p) { return p.id == id; });
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

bool BrowserSignIns::take_any(Clock::Steady::time_point now) {
  std::lock_guard lk(m_);
  // Sign-ins past their time stay until their waiter ends them.
  auto it = std::find_if(pending_.begin(), pending_.end(), [now](const Pending& p) { return now < p.deadline; });
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

}  // namespace kelo::cloud
