/*
 * Fakes the cloud that a desktop client talks to: an HTTP API, a WebSocket relay and the
 * certificates for running that relay over TLS. CloudServer passes a request to answer, which
 * tries scripted replies first, then the built-in routes, with m_ held and over state that tests
 * seed and read back. FakeRelay accepts sockets and runs their coroutines on one io thread. Tests
 * follow it through counters and lists guarded by Impl::m, and wait on cv for them to grow. A send
 * hops onto the io thread and blocks the caller until the result is back.
 */
#include "fakes/cloud_server.hpp"

#include "core/base64.hpp"

#include <algorithm>
#include <cctype>
#include "core/url.hpp"
#include "platform/gtk_shell.hpp"

namespace kelo::test {

CloudServer::CloudServer()
    : balance_({{"available_cents", 12500},
                {"escrow_cents", 0},
                {"held_cents", 2500},
                {"paid_out_cents", 40000},
                {"stripe_available_cents", 12500},
                {"stripe_connect_status", "active"},
                {"stripe_pending_cents", 0}}) {
  // The handler keeps a raw this, so the object must stay at its address for as long as http_ can
  // call it.
  http_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

// The token serves as its own account key here, while tokens from issue map to an email. Such an
// account has no entry in users_, so it can't sign in with a password and update_account returns
// false for it.
void CloudServer::add_account(const std::string& token, nlohmann::json account) {
  std::lock_guard lk(m_);
  tokens_[token] = token;
  accounts_[token] = std::move(account);
}

void CloudServer::add_user(const std::string& email, const std::string& password, const std::string& name,
                           const std::string& id) {
  std::lock_guard lk(m_);
  // Adding the same email again replaces password and account and empties the list that
  // issued_tokens returns. Tokens already in tokens_ still resolve to the email.
  users_[email] = User{password, {{"email", email}, {"name", name}}, {}};
  // webhook finds its user by this id, so a user added without one gets no deliveries until
  // update_account supplies it.
  if (!id.empty()) users_[email].account["id"] = id;
  // accounts_ holds a second copy, which is what /auth/me, account_of and webhook read. Code that
  // changes a user's account has to write both, as update_account does.
  accounts_[email] = users_[email].account;
}

std::vector<std::string> CloudServer::issued_tokens(const std::string& email) const {
  std::lock_guard lk(m_);
  auto it = users_.find(email);
  return it == users_.end() ? std::vector<std::string>{} : it->second.tokens;
}

bool CloudServer::knows_token(const std::string& token) const {
  std::lock_guard lk(m_);
  return tokens_.contains(token);
}

// Gives JSON null both for an unknown token and for a known one whose account has synced nothing.
nlohmann::json CloudServer::stored_bundle(const std::string& token) const {
  std::lock_guard lk(m_);
  auto key = tokens_.find(token);
  if (key == tokens_.end()) return nullptr;
  auto it = bundles_.find(key->second);
  return it == bundles_.end() ? nlohmann::json() : it->second;
}

// The reply stays in place and answers each later request with this method and path, until another
// call for the same pair replaces it.
void CloudServer::script(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lk(m_);
  scripted_[method + " " + path] = std::move(reply);
}

void CloudServer::oauth_callback(const std::string& state, const std::string& code) {
  std::lock_guard lk(m_);
  oauth_codes_[state] = code;
}

// Answers 404 until oauth_callback has stored a code for the state. The code isn't removed when
// read, so a repeated poll gets the same answer.
Reply CloudServer::oauth_poll(const RecordedRequest& r) {
  auto query = url::parse_query_string(r.target);
  auto it = query.find("state");
  auto code = it == query.end() ? oauth_codes_.end() : oauth_codes_.find(it->second);
  Reply reply = code == oauth_codes_.end() ? Reply::json(404, {{"detail", "Not found"}})
                                           : Reply::json(200, {{"code", code->second}, {"state", code->first}});
  // Only a request from kAssetOrigin gets the CORS headers. They go on the 404 as well, since a
  // browser would otherwise hide that status from the polling page.
  if (r.header("origin") == std::optional<std::string>(kAssetOrigin)) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", kAssetOrigin);
    reply.headers.emplace_back("Vary", "Origin");
  }
  return reply;
}

RecordedRequest CloudServer::last() const {
  auto all = http_.requests();
  return all.empty() ? RecordedRequest{} : all.back();
}

std::vector<RecordedRequest> CloudServer::requests_to(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : http_.requests()) {
    if (r.method == method && r.path() == path) out.push_back(std::move(r));
  }
  return out;
}

// The pointer leads into accounts_ and no lock is taken here, so it may be used only while the
// caller holds m_.
const nlohmann::json* CloudServer::account_of(const RecordedRequest& r) const {
  auto key = account_key(r);
  if (key.empty()) return nullptr;
  auto it = accounts_.find(key);
  return it == accounts_.end() ? nullptr : &it->second;
}

// Turns a Bearer token into the key shared by accounts_ and bundles_: the email for issued tokens,
// the token itself for add_account. An empty result covers a missing header, another scheme and an
// unknown token alike.
std::string CloudServer::account_key(const RecordedRequest& r) const {
  auto auth = r.header("authorization").value_or("");
  const std::string prefix = "Bearer ";
  if (auth.rfind(prefix, 0) != 0) return {};
  auto it = tokens_.find(auth.substr(prefix.size()));
  return it == tokens_.end() ? std::string() : it->second;
}

// Runs with m_ held by answer. The user must exist already, because users_[email] would otherwise
// create a blank one.
Reply CloudServer::issue(const std::string& email) {
  auto& user = users_[email];
  // The number counts the tokens of all users, so signing in twice gives different tokens: with an
  // empty tokens_ the first starts with tok-1- and the next with tok-2-, each followed by the
  // email.
  std::string token = "tok-" + std::to_string(tokens_.size() + 1) + "-" + email;
  user.tokens.push_back(token);
  tokens_[token] = email;
  return Reply::json(200, {{"access_token", token}, {"refresh_token", "refresh-" + token}, {"token_type", "bearer"}});
}

Reply CloudServer::sign_in(const RecordedRequest& r, bool registering) {
  auto body = r.json();
  if (!body.is_object() || !body.contains("email") || !body["email"].is_string() || !body.contains("password") ||
      !body["password"].is_string()) {
    return Reply::json(422, {{"detail", "email and password required"}});
  }
  std::string email = body["email"];
  auto user = users_.find(email);
  if (registering) {
    if (user != users_.end()) return Reply::json(409, {{"detail", "Email already registered"}});
    std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
    // A registered account has no id, unlike one from add_user with an id, so webhooks can't reach
    // it until update_account adds one.
    users_[email] = User{body["password"], {{"email", email}, {"name", name}}, {}};
    accounts_[email] = users_[email].account;
    auto reply = issue(email);
    // issue returns a finished reply, so its body is parsed again to add the account. A plain
    // login answers without that member.
    auto issued = nlohmann::json::parse(reply.body);
    issued["account"] = accounts_[email];
    return Reply::json(200, issued);
  }
  // An unknown email and a wrong password get the same reply.
  if (user == users_.end() || user->second.password != body["password"]) {
    return Reply::json(401, {{"detail", "Invalid email or password"}});
  }
  return issue(email);
}

Reply CloudServer::answer(const RecordedRequest& r) {
  std::lock_guard lk(m_);
  // Scripted replies come before the built-in routes, so a test can make any of them fail. The
  // built-in code is then skipped, along with its state changes: a scripted login issues no token.
  if (auto it = scripted_.find(r.method + " " + r.path()); it != scripted_.end()) return it->second;
  if (r.method == "GET" && r.path() == "/oauth/poll") return oauth_poll(r);
  if (r.path().rfind("/webhooks/", 0) == 0) return webhook(r);
  const auto route = r.method + " " + r.path();
  if (route == "POST /auth/login") return sign_in(r, false);
  if (route == "POST /auth/register") return sign_in(r, true);
  const bool token_path = route == "GET /auth/me" || route == "POST /relay/tokens/sync" || route == "GET /relay/tokens/fetch";
  if (token_path) return token_answer(r, route);
  // The marketplace goes before payments because both look at paths under /bounty/. Funding and
  // approval must be taken here first, where they change bounties_.
  if (auto reply = marketplace(r)) return *reply;
  if (auto a = payments_answer(r)) return std::move(*a);
  // An unknown route succeeds, so a mistyped path shows up in the recorded requests and not as an
  // error status.
  return Reply::json(200, {{"ok", true}});
}

void CloudServer::set_webhook_forward(std::function<bool(const std::string& frame)> forward) {
  std::lock_guard lk(m_);
  webhook_forward_ = std::move(forward);
}

// Splits at the first slash: /webhooks/u1/h1 gives user u1 and hook h1, and /webhooks/u1/a/b gives
// hook a/b. An empty user or hook is a 404.
Reply CloudServer::webhook(const RecordedRequest& r) {
  const std::string rest = r.path().substr(std::string("/webhooks/").size());
  const auto slash = rest.find('/');
  if (r.method != "POST" || slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) {
    return Reply::json(404, {{"detail", "Not found"}});
  }
  const std::string user = rest.substr(0, slash);
  // The id is compared as a JSON string, so an account with a numeric id doesn't match.
  const bool known = std::ranges::any_of(accounts_, [&user](const auto& entry) {
    const auto& account = entry.second;
    return account.is_object() && account.contains("id") && account["id"] == user;
  });
  if (!known) return Reply::json(503, {{"detail", "No desktop is connected"}});
  // The body travels as base64 because JSON strings can't carry arbitrary bytes. The delivery
  // number goes up before forwarding, so a failed delivery uses one up too.
  nlohmann::json frame{{"type", "webhook_delivery"},
                       {"delivery_id", "delivery-" + std::to_string(++deliveries_)},
                       {"hook_id", rest.substr(slash + 1)},
                       {"body_b64", base64::encode(r.body)}};
  if (auto sig = r.header("x-kelo-signature")) frame["signature"] = *sig;
  // The callback runs with m_ held, so it mustn't wait for another thread that needs this server.
  // Having no callback and having one that returns false look the same to the sender.
  if (!webhook_forward_ || !webhook_forward_(frame.dump())) {
    return Reply::json(503, {{"detail", "No desktop is connected"}});
  }
  return Reply::json(202, {{"status", "forwarded"}, {"delivery_id", frame["delivery_id"]}});
}

// "/auth/me" and the token store. Called with m_ held.
Reply CloudServer::token_answer(const RecordedRequest& r, const std::string& route) {
  auto key = account_key(r);
  if (key.empty()) {
    return Reply::json(401, {{"detail", route == "GET /auth/me" ? "Invalid token" : "Not authenticated"}});
  }
  if (route == "GET /auth/me") return Reply::json(200, accounts_[key]);
  if (route == "POST /relay/tokens/sync") {
    auto bundle = r.json();
    if (!bundle.is_object()) return Reply::json(422, {{"detail", "bundle required"}});
    // Stored under the account key and not the token, so a user's second login fetches what the
    // first one synced. A new sync replaces the whole bundle.
    bundles_[key] = std::move(bundle);
    return Reply::json(200, {{"ok", true}});
  }
  // Only GET /relay/tokens/fetch is left here, as answer passes in just three routes.
  auto it = bundles_.find(key);
  if (it == bundles_.end()) return Reply::json(404, {{"detail", "No token bundle stored"}});
  return Reply::json(200, it->second);
}

// ---- the marketplace and the bounty board ----

namespace cloud_marketplace_detail {

using nlohmann::json;

// The decoded value of one query parameter, or nothing.
std::optional<std::string> query_param(const RecordedRequest& r, std::string_view name) {
  auto query = url::parse_query_string(r.target);
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// The segment between `prefix` and `suffix` of the path, decoded.
std::optional<std::string> segment_of(const std::string& path, std::string_view prefix, std::string_view suffix) {
  // The length check stops prefix and suffix from sharing a slash. /bounty/approve starts with
  // /bounty/ and ends with /approve, but its 15 characters are fewer than 8 + 8, so it is no
  // match.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  auto raw = std::string_view(path).substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Tested before decoding, so an encoded slash (%2F) may be part of the id while a literal one
  // means a longer path.
  if (raw.find('/') != std::string_view::npos) return std::nullopt;
  return url::percent_decode(raw);
}

// Gives an empty string for a non-object, a missing member or a member that isn't a string, so
// callers can compare fields of loosely formed JSON without a type error.
std::string text(const json& j, const char* name) {
  auto it = j.is_object() ? j.find(name) : j.end();
  return j.is_object() && it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Reply not_signed_in() { return Reply::json(401, {{"detail", "Not authenticated"}}); }

}  // namespace cloud_marketplace_detail

void CloudServer::add_listing(nlohmann::json listing) {
  std::lock_guard lk(m_);
  listings_.push_back(std::move(listing));
}
void CloudServer::add_bounty(nlohmann::json bounty) {
  std::lock_guard lk(m_);
  bounties_.push_back(std::move(bounty));
}
void CloudServer::add_review(const std::string& key, nlohmann::json review) {
  std::lock_guard lk(m_);
  reviews_[key].push_back(std::move(review));
}
std::vector<nlohmann::json> CloudServer::reviews(const std::string& key) const {
  std::lock_guard lk(m_);
  auto it = reviews_.find(key);
  return it == reviews_.end() ? std::vector<nlohmann::json>{} : it->second;
}
std::vector<nlohmann::json> CloudServer::submissions() const {
  std::lock_guard lk(m_);
  return submissions_;
}
std::vector<nlohmann::json> CloudServer::bounties() const {
  std::lock_guard lk(m_);
  return bounties_;
}

// Runs with m_ held. An empty result means the route isn't handled here and answer goes on to
// payments_answer. Search, reading reviews and listing bounties work without a token; the POST
// routes ask for an account.
std::optional<Reply> CloudServer::marketplace(const RecordedRequest& r) {
  using namespace cloud_marketplace_detail;
  const std::string path = r.path();
  const bool get = r.method == "GET";
  const bool post = r.method == "POST";
  const json* account = account_of(r);

  if (get && path == "/marketplace/search") {
    auto q = query_param(r, "q");
    auto category = query_param(r, "category");
    json found = json::array();
    for (const auto& l : listings_) {
      // A case-sensitive substring match on the name, while the category must be equal. A missing
      // parameter filters nothing, and an empty q matches every name.
      if (q && text(l, "skill_name").find(*q) == std::string::npos) continue;
      if (category && text(l, "category") != *category) continue;
      found.push_back(l);
    }
    return Reply::json(200, {{"skills", found}, {"total", found.size()}});
  }
  if (auto key = segment_of(path, "/marketplace/listings/", "/reviews")) {
    // Indexing creates an empty list for a key not seen before, which goes out as an empty array.
    // reviews() returns an empty list either way.
    if (get) return Reply::json(200, {{"reviews", reviews_[*key]}});
    if (!post) return std::nullopt;
    if (!account) return not_signed_in();
    auto body = r.json();
    if (!body.is_object()) return Reply::json(422, {{"detail", "Body is not an object"}});
    json review{{"comment", body.value("comment", "")},
                {"rating", body.value("rating", 0)},
                {"review_id", "rev_cloud_" + std::to_string(reviews_[*key].size() + 1)},
                {"user_name", text(*account, "display_name")}};
    reviews_[*key].push_back(review);
    return Reply::json(201, review);
  }
  if (post && path == "/developer/submit") {
    if (!account) return not_signed_in();
    auto body = r.json();
    submissions_.push_back(body);
    // The size is read after the push, so the first submission is lst_1. Funding a bounty reads it
    // before the push and adds one, with the same numbering.
    return Reply::json(201, {{"listing_id", "lst_" + std::to_string(submissions_.size())}, {"status", "pending_review"}});
  }
  if (post && path == "/marketplace/install") {
    if (!account) return not_signed_in();
    auto id = text(r.json(), "listing_id");
    for (const auto& l : listings_) {
      // A listing without a skill_id can't be installed and ends in the same 404 as an unknown id.
      if (text(l, "listing_id") == id && l.contains("skill_id")) {
        return Reply::json(200, {{"listing_id", id}, {"skill_id", l["skill_id"]}});
      }
    }
    return Reply::json(404, {{"detail", "Listing not found"}});
  }
  if (post && path == "/marketplace/refund") {
    if (!account) return not_signed_in();
    return Reply::json(200, {{"purchase_id", text(r.json(), "purchase_id")}, {"status", "refund_requested"}});
  }
  if (get && path == "/bounties") {
    auto status = query_param(r, "status");
    json list = json::array();
    for (const auto& b : bounties_) {
      if (!status || text(b, "status") == *status) list.push_back(b);
    }
    return Reply::json(200, {{"bounties", list}});
  }
  if (post && path == "/bounty/fund") {
    if (!account) return not_signed_in();
    auto bounty = r.json();
    if (!bounty.is_object()) return Reply::json(422, {{"detail", "Body is not an object"}});
    // Written over whatever the client sent, so id and status are set by the server. Bounties from
    // add_bounty count in the number.
    bounty["bounty_id"] = "b_" + std::to_string(bounties_.size() + 1);
    bounty["status"] = "open";
    bounties_.push_back(bounty);
    return Reply::json(201, bounty);
  }
  // Other methods on this path fall through. Approval changes the stored bounty, so a later GET
  // /bounties shows it, and an unknown id is a 404.
  if (auto id = segment_of(path, "/bounty/", "/approve"); id && post) {
    if (!account) return not_signed_in();
    for (auto& b : bounties_) {
      if (text(b, "bounty_id") == *id) {
        b["status"] = "approved";
        return Reply::json(200, b);
      }
    }
    return Reply::json(404, {{"detail", "Bounty not found"}});
  }
  return std::nullopt;
}

}  // namespace kelo::test

// ---- checkout, bounties, profile, payout account and payouts ----

namespace kelo::test {

void CloudServer::set_balance(nlohmann::json balance) {
  std::lock_guard lk(m_);
  balance_ = std::move(balance);
}

nlohmann::json CloudServer::balance() const {
  std::lock_guard lk(m_);
  return balance_;
}

void CloudServer::add_payout(nlohmann::json payout) {
  std::lock_guard lk(m_);
  payouts_.push_back(std::move(payout));
}

// Merges at the top level: a given field replaces the old value whole, nested objects included,
// and other fields stay. The result is copied into accounts_, so tokens already issued see it at
// once.
bool CloudServer::update_account(const std::string& email, const nlohmann::json& fields) {
  std::lock_guard lk(m_);
  auto user = users_.find(email);
  if (user == users_.end() || !fields.is_object()) return false;
  user->second.account.update(fields);
  accounts_[email] = user->second.account;
  return true;
}

namespace {
// The member of a JSON request body, null when the body has none.
nlohmann::json body_member(const RecordedRequest& r, const char* name) {
  auto b = r.json();
  if (!b.is_object() || !b.contains(name)) return nullptr;
  return b[name];
}
}  // namespace

// Called with m_ held.
std::optional<Reply> CloudServer::payments_answer(const RecordedRequest& r) {
  using nlohmann::json;
  // Nothing below looks at the account, so these routes answer without a token as well.
  const std::string path = r.path();
  const bool post = r.method == "POST";
  if (post && path == "/marketplace/checkout") {
    return Reply::json(200, {{"checkout_url", "https://checkout.example/pay/cs_1"},
                             {"listing_id", body_member(r, "listing_id")},
                             {"session_id", "cs_1"}});
  }
  // Refunds, funding and approval are the marketplace block's, above.
  const std::string bounty = "/bounty/";
  if (post && path.rfind(bounty, 0) == 0) {
    // Maps the last path segment to the status reported back. A rejected bounty returns to
    // in_progress. These steps leave bounties_ alone and don't check that the id exists.
    static const std::map<std::string, std::string> kSteps = {{"submit", "submitted"},
                                                              {"cancel", "cancelled"},  {"reject", "in_progress"},
                                                              {"dispute", "disputed"},  {"claim", "claimed"}};
    auto slash = path.rfind('/');
    // The last slash must lie beyond the one that ends the prefix at index 7. In
    // /bounty/b_1/submit it is at 11, so the id is the 3 characters from index 8, b_1. In
    // /bounty/submit it is at 7, which leaves no id.
    if (slash > bounty.size() - 1) {
      if (auto it = kSteps.find(path.substr(slash + 1)); it != kSteps.end()) {
        return Reply::json(200, {{"bounty_id", path.substr(bounty.size(), slash - bounty.size())}, {"status", it->second}});
      }
    }
  }
  const std::string profile = "/api/v1/profile";
  if (r.method == "GET" && path.rfind(profile + "/", 0) == 0) {
    return Reply::json(200, {{"bio", ""},
                             {"display_name", "Dev"},
                             {"experience", ""},
                             {"github_url", ""},
                             {"portfolio_url", ""},
                             {"skills", json::array()},
                             {"user_id", path.substr(profile.size() + 1)}});
  }
  // Echoes the sent profile and stores nothing, so the GET above keeps giving its fixed values.
  if (r.method == "PUT" && path == profile) {
    auto b = r.json();
    if (b.is_object()) b["ok"] = true;
    return Reply::json(200, b);
  }
  if (r.method == "GET" && path == "/developer/bank") {
    return Reply::json(200, {{"account_type", "checking"}, {"bank_name", "Test Bank"}, {"last4", "6789"}});
  }
  if (post && path == "/developer/bank") return Reply::json(200, {{"ok", true}});
  if (post && path == "/developer/stripe/onboard") {
    return Reply::json(200, {{"account_id", "acct_1"}, {"url", "https://connect.example/onboard/acct_1"}});
  }
  if (post && path == "/developer/stripe/dashboard") {
    return Reply::json(200, {{"dashboard_url", "https://connect.example/dashboard/acct_1"}});
  }
  if (post && path == "/connect/refresh") {
    // A test may set a balance that isn't an object, on which value() would throw. The status is
    // then null, as it is when the member is missing.
    json status = balance_.is_object() ? balance_.value("stripe_connect_status", json()) : json();
    return Reply::json(200, {{"stripe_connect_status", status}});
  }
  if (r.method == "GET" && path == "/developer/balance") return Reply::json(200, balance_);
  // Records the payout but leaves balance_ as it is; a test that wants the amount deducted calls
  // set_balance. The id counts payouts from add_payout too.
  if (post && path == "/developer/withdraw") {
    json payout{{"amount_cents", body_member(r, "amount_cents")},
                {"payout_id", "po_" + std::to_string(payouts_.size() + 1)},
                {"status", "pending"}};
    payouts_.push_back(payout);
    return Reply::json(200, payout);
  }
  if (r.method == "GET" && path == "/developer/payouts") {
    return Reply::json(200, {{"balance", balance_}, {"payouts", payouts_}});
  }
  return std::nullopt;
}

}  // namespace kelo::test

// ---- the relay endpoint ----

#include "core/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace kelo::test {

namespace fake_relay_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The token as the desktop meant it: the query value percent-decoded.
std::string query_token(const std::string& target) {
  // The token has to be the first query parameter. From ?token=a%2Bb&x=1 the 7 characters of the
  // marker are skipped, the rest is cut at the ampersand, and %2B decodes to a plus sign. A
  // literal plus stays a plus.
  auto q = target.find("?token=");
  if (q == std::string::npos) return {};
  std::string raw = target.substr(q + 7);
  raw = raw.substr(0, raw.find('&'));
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace fake_relay_detail

// State shared by the test threads and the io thread. The coroutines hold it through shared_ptr,
// so it lives until the last of them has ended, even past the FakeRelay itself.
struct FakeRelay::Impl : std::enable_shared_from_this<FakeRelay::Impl> {
  // Must be declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io;
  fake_relay_detail::tcp::acceptor acceptor{io};
  // Null means plain WebSocket. Like accepts, it must be set before start(), because connections
  // read it without the lock.
  std::unique_ptr<fake_relay_detail::ssl::context> tls;
  // Called on the io thread, so it must not block or call send.
  std::function<bool(const std::string&)> accepts;
  std::thread thread;
  std::uint16_t port = 0;

  // Guards the mode, counters, lists, stopped, open and current below.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  Mode mode = Mode::Accept;
  std::size_t connections = 0;
  std::size_t sessions = 0;
  std::size_t sessions_ended = 0;
  std::vector<std::string> targets;
  std::vector<std::string> frames;
  std::size_t pings = 0;
  std::vector<std::string> pongs;
  bool stopped = false;
  std::set<std::shared_ptr<fake_relay_detail::tcp::socket>> open;
  // Sends on the current session (run on the io thread); empty when none.
  std::function<asio::awaitable<bool>(int kind, std::string data)> current;

  // Applies a change under m and then wakes the waiters, who check their condition again. The
  // change mustn't lock m itself.
  void note(std::function<void()> change) {
    {
      std::lock_guard lk(m);
      change();
    }
    cv.notify_all();
  }
  template <class P>
  bool wait(std::chrono::milliseconds limit, P pred) const {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, pred);
  }

  template <class WS>
  static asio::awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<WS> ws,
                                       fake_relay_detail::bhttp::request<fake_relay_detail::bhttp::string_body> req) {
    using namespace fake_relay_detail;
    error_code ec;
    // Beast calls this from within a read and answers pings by itself, so pings and pongs are
    // noticed only while the read loop below is running. The payload view is valid only during the
    // call, hence the copy.
    ws->control_callback([self](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) self->note([&] { ++self->pings; });
      if (kind == websocket::frame_type::pong) self->note([&] { self->pongs.emplace_back(payload); });
    });
    // The upgrade request was already read from the stream by serve, so it is handed over here and
    // not read again.
    co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Mode mode;
    {
      std::lock_guard lk(self->m);
      mode = self->mode;
    }
    // There is no co_await between this count and the setting of current. A send made after
    // wait_sessions therefore can't run on the io thread before current is in place.
    self->note([&] { ++self->sessions; });
    // The handshake succeeds and a normal close follows. current isn't set for such a session.
    if (mode == Mode::AcceptThenClose) {
      co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
      self->note([&] { ++self->sessions_ended; });
      co_return;
    }
    {
      std::lock_guard lk(self->m);
      // kind is 0 for text, 1 for binary, 2 for ping and anything else for close. text(false)
      // switches the stream to binary for the next message. The ping payload is passed as a C
      // string, so it ends at its first zero byte, and the protocol allows it 125 bytes.
      self->current = [ws](int kind, std::string data) -> asio::awaitable<bool> {
        error_code e;
        if (kind == 0 || kind == 1) {
          ws->text(kind == 0);
          co_await ws->async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, e));
        } else if (kind == 2) {
          co_await ws->async_ping(websocket::ping_data(data.c_str()), asio::redirect_error(asio::use_awaitable, e));
        } else {
          co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, e));
        }
        co_return !e;
      };
    }
    // Beast allows one read to be pending beside a write, ping or close, so sends work while this
    // loop waits. A close from the peer, a close of ours and a closed socket all end it with an
    // error.
    for (;;) {
      beast::flat_buffer buf;
      co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      self->note([&] { self->frames.push_back(beast::buffers_to_string(buf.data())); });
    }
    self->note([&] { ++self->sessions_ended; });
  }

  // Handles one connection, plain or TLS. The stream belongs to connection(), which awaits this
  // coroutine and so keeps the reference valid.
  template <class Stream>
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, Stream& stream, std::function<void()> keep_alive) {
    using namespace fake_relay_detail;
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    error_code ec;
    co_await bhttp::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string target(req.target());
    // Noted before the token is checked, so refused and stalled attempts appear in targets() too.
    self->note([&] { self->targets.push_back(target); });
    Mode mode;
    {
      std::lock_guard lk(self->m);
      mode = self->mode;
    }
    if (mode == Mode::Stall) {
      // Not a word until the fake stops.
      asio::steady_timer t(self->io);
      for (;;) {
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Released at the end of each pass, before the next wait, so m isn't held across a
        // suspension.
        std::lock_guard lk(self->m);
        if (self->stopped) co_return;
      }
    }
    // Refuse wins before accepts is asked. Otherwise both the token and the X-Client header must
    // fit, or the client gets a 401 in place of the upgrade.
    bool ok = mode != Mode::Refuse && self->accepts(query_token(target)) && req["X-Client"] == "desktop";
    if (!ok) {
      bhttp::response<bhttp::string_body> res{bhttp::status::unauthorized, req.version()};
      res.body() = "unauthorized";
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    (void)keep_alive;
    auto ws = std::make_shared<websocket::stream<Stream&>>(stream);
    co_await session(self, ws, std::move(req));
  }

  static asio::awaitable<void> connection(std::shared_ptr<Impl> self, std::shared_ptr<fake_relay_detail::tcp::socket> sock) {
    using namespace fake_relay_detail;
    if (!self->tls) {
      co_await serve(self, *sock, [] {});
    } else {
      ssl::stream<tcp::socket&> s(*sock, *self->tls);
      error_code ec;
      // A failed handshake, such as a client that rejects the certificate, skips serve. It counts
      // in connections() but adds nothing to targets().
      co_await s.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await serve(self, s, [] {});
    }
    {
      std::lock_guard lk(self->m);
      // The sender's stream refers to objects in this coroutine, so it is dropped before they go
      // away.
      self->current = nullptr;
    }
    error_code ignore;
    sock->close(ignore);
    std::lock_guard lk(self->m);
    self->open.erase(sock);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    using namespace fake_relay_detail;
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(self->io);
      error_code ec;
      co_await self->acceptor.async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lk(self->m);
        // Checked under the same lock as the insert. A socket accepted just before stop() must not
        // enter open after stop() has closed the ones in it.
        if (self->stopped) co_return;
        self->open.insert(sock);
      }
      self->note([&] { ++self->connections; });
      asio::co_spawn(self->io, connection(self, sock), asio::detached);
    }
  }

  // Runs the operation on the io thread, where the stream is used, and blocks for up to 30
  // seconds. It must not be called from that thread, which would wait for itself. False covers no
  // session, a failed operation, an exception and a timeout.
  bool send(int kind, std::string data) {
    // Shared with the completion handler, which may still run after this function has given up
    // waiting.
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    asio::co_spawn(
        io,
        [self = shared_from_this(), kind, data = std::move(data)]() -> asio::awaitable<bool> {
          // A copy is needed: the coroutine uses the captures of the function object, and
          // connection() may clear current while the operation is suspended.
          std::function<asio::awaitable<bool>(int, std::string)> f;
          {
            std::lock_guard lk(self->m);
            f = self->current;
          }
          if (!f) co_return false;
          co_return co_await f(kind, data);
        },
        [done](std::exception_ptr, bool ok) { done->set_value(ok); });
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
    return fut.get();
  }

  void start() {
    using namespace fake_relay_detail;
    // Port 0 lets the system pick a free port, which is read back below. It is fixed before the
    // thread starts, so port() and url() need no lock.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    // Listening begins before the constructor returns, so a client may connect at once and waits
    // in the backlog until the loop accepts it.
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(shared_from_this()), asio::detached);
    thread = std::thread([self = shared_from_this()] { self->io.run(); });
  }
};

FakeRelay::FakeRelay(std::string token)
    : FakeRelay(std::function<bool(const std::string&)>([token](const std::string& t) { return t == token; })) {}

FakeRelay::FakeRelay(std::function<bool(const std::string&)> accepts) : impl_(std::make_shared<Impl>()) {
  impl_->accepts = std::move(accepts);
  impl_->start();
}

// The certificate text holds the server's own certificate first, followed by any intermediates.
// The TLS context must be complete before start().
FakeRelay::FakeRelay(std::string token, std::string cert_chain_pem, std::string key_pem)
    : impl_(std::make_shared<Impl>()) {
  namespace ssl = fake_relay_detail::ssl;
  impl_->accepts = [token = std::move(token)](const std::string& t) { return t == token; };
  impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  impl_->tls->use_certificate_chain(boost::asio::buffer(cert_chain_pem));
  impl_->tls->use_private_key(boost::asio::buffer(key_pem), ssl::context::pem);
  impl_->start();
}

FakeRelay::~FakeRelay() { stop(); }

// May be called again, as the destructor does: the stopped flag makes later calls return at once.
void FakeRelay::stop() {
  {
    std::lock_guard lk(impl_->m);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->io.stop();
  // After the join no other thread runs io, so the acceptor and sockets can be closed from here.
  if (impl_->thread.joinable()) impl_->thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  {
    std::lock_guard lk(impl_->m);
    for (const auto& s : impl_->open) s->close(ec);
    impl_->current = nullptr;
  }
  // The closed sockets end every session; letting them run to their end
  // frees what they hold (each holds the fake), or it would outlive us.
  impl_->io.restart();
  // Runs the remaining handlers on the calling thread and returns early once no work is left. A
  // stalled connection sees stopped at its next 50 ms tick.
  impl_->io.run_for(std::chrono::seconds(10));
}

std::uint16_t FakeRelay::port() const { return impl_->port; }
std::string FakeRelay::url(const std::string& host) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port) + "/desktop/relay";
}
// Takes effect when a connection next reads the mode; a session already in its read loop carries
// on.
void FakeRelay::set_mode(Mode mode) {
  std::lock_guard lk(impl_->m);
  impl_->mode = mode;
}
std::size_t FakeRelay::connections() const {
  std::lock_guard lk(impl_->m);
  return impl_->connections;
}
std::size_t FakeRelay::sessions() const {
  std::lock_guard lk(impl_->m);
  return impl_->sessions;
}
std::size_t FakeRelay::sessions_ended() const {
  std::lock_guard lk(impl_->m);
  return impl_->sessions_ended;
}
std::vector<std::string> FakeRelay::targets() const {
  std::lock_guard lk(impl_->m);
  return impl_->targets;
}
std::vector<std::string> FakeRelay::frames() const {
  std::lock_guard lk(impl_->m);
  return impl_->frames;
}
std::size_t FakeRelay::pings() const {
  std::lock_guard lk(impl_->m);
  return impl_->pings;
}
std::vector<std::string> FakeRelay::pongs() const {
  std::lock_guard lk(impl_->m);
  return impl_->pongs;
}
// Counts run from construction, not from the previous wait: to wait for one more frame after
// three, pass 4. The other wait functions count the same way.
bool FakeRelay::wait_frames(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->frames.size() >= n; });
}
bool FakeRelay::wait_sessions(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->sessions >= n; });
}
bool FakeRelay::wait_connections(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->connections >= n; });
}
bool FakeRelay::wait_pings(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->pings >= n; });
}
bool FakeRelay::wait_pongs(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->pongs.size() >= n; });
}
// True means that the write finished on this side, not that the client has handled the message.
bool FakeRelay::send_text(const std::string& text) { return impl_->send(0, text); }
bool FakeRelay::send_binary(const std::string& bytes) { return impl_->send(1, bytes); }
bool FakeRelay::send_ping(const std::string& payload) { return impl_->send(2, payload); }
bool FakeRelay::close_session() { return impl_->send(3, {}); }

// ---- test certificates ----

namespace fake_relay_detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() { return Key(EVP_EC_gen("P-256")); }

// value uses OpenSSL's configuration syntax, such as critical,CA:TRUE. The certificate takes its
// own copy of the extension, so ours is freed here; -1 appends it.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With no issuer the certificate signs itself, using its own name and key. issuer and issuer_key
// belong together, and dns is used only when ca is false.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::string& dns, long serial) {
  Cert cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates small clock differences, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // The subject must be set by now, since a self-signed certificate copies its own name as issuer.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // TLS clients match the host against this name and not the CN. The DNS prefix makes it a host
    // name, so an IP address wouldn't match.
    add_ext(cert.get(), signer, NID_subject_alt_name, ("DNS:" + dns).c_str());
  }
  // Comes last because the signature covers the fields and extensions set above.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// What one of OpenSSL's PEM writers puts into a memory buffer.
template <class Write>
std::string pem_text(Write write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}
std::string pem(X509* cert) { return pem_text([cert](BIO* b) { PEM_write_bio_X509(b, cert); }); }
std::string pem(EVP_PKEY* key) {
  // No cipher is given, so the key is written unencrypted and loads without a password.
  return pem_text([key](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace fake_relay_detail

// Returns the CA certificate, the server certificate and the server key as PEM. With self_signed
// the CA is still made and returned but didn't sign the server certificate, so a client that
// trusts only this CA refuses the connection.
TestCerts make_test_certs(const std::string& host, bool self_signed) {
  using namespace fake_relay_detail;
  auto ca_key = new_key();
  auto ca = make_cert(ca_key.get(), "Kelo Test CA", nullptr, nullptr, true, "", 1);
  auto key = new_key();
  auto server = self_signed ? make_cert(key.get(), host, nullptr, nullptr, false, host, 2)
                            : make_cert(key.get(), host, ca.get(), ca_key.get(), false, host, 2);
  return TestCerts{pem(ca.get()), pem(server.get()), pem(key.get())};
}

}  // namespace kelo::test
