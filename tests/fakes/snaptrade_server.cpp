/*
 * Plays a brokerage API for tests by recording each API request, verifying its credentials and
 * signature, and then answering from a script or from stored data. Verification needs the user
 * table, so a user has to be added or registered before other calls pass. The handler takes the
 * mutex in short scopes because check and route lock it themselves and it is not recursive. A
 * login request stores its body and returns a link with that body's index, which the portal page
 * later uses to find where to redirect.
 */
#include "fakes/snaptrade_server.hpp"

#include "fakes/gmail_server.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

namespace kelo::test {

using nlohmann::json;

// A SHA-256 MAC is 32 bytes, which Base64 turns into 44 characters; the 64-byte buffer also has
// room for the terminating NUL that EVP_EncodeBlock writes but leaves out of its returned length.
std::string reference_signature(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  unsigned char out[64] = {0};
  int n = EVP_EncodeBlock(out, mac, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

SnapTradeServer::SnapTradeServer(std::string client_id, std::string consumer_key)
    : client_id_(std::move(client_id)), consumer_key_(std::move(consumer_key)) {
  now_ = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  server.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

void SnapTradeServer::add_user(std::string user_id, std::string user_secret) {
  std::lock_guard lk(m_);
  users_[std::move(user_id)] = std::move(user_secret);
}
void SnapTradeServer::set_registered_id(std::string user_id) {
  std::lock_guard lk(m_);
  registered_id_ = std::move(user_id);
}
std::map<std::string, std::string> SnapTradeServer::users() const {
  std::lock_guard lk(m_);
  return users_;
}
void SnapTradeServer::set_accounts(json accounts) {
  std::lock_guard lk(m_);
  accounts_ = std::move(accounts);
}
void SnapTradeServer::set_authorizations(json authorizations) {
  std::lock_guard lk(m_);
  authorizations_ = std::move(authorizations);
}
void SnapTradeServer::set_balances(const std::string& id, json v) {
  std::lock_guard lk(m_);
  balances_[id] = std::move(v);
}
void SnapTradeServer::set_positions(const std::string& id, json v) {
  std::lock_guard lk(m_);
  positions_[id] = std::move(v);
}
void SnapTradeServer::set_orders(const std::string& id, json v) {
  std::lock_guard lk(m_);
  orders_[id] = std::move(v);
}
void SnapTradeServer::set_quote(const std::string& id, json v) {
  std::lock_guard lk(m_);
  quotes_[id] = std::move(v);
}
void SnapTradeServer::set_portal_authorization(std::optional<std::string> id) {
  std::lock_guard lk(m_);
  portal_authorization_ = std::move(id);
}
void SnapTradeServer::script(const std::string& method_and_path, Reply reply) {
  std::lock_guard lk(m_);
  scripts_[method_and_path].push_back(std::move(reply));
}
// The clock is called while m_ is held, so it must not call back into a method of this object that
// locks m_.
void SnapTradeServer::set_now(std::function<std::int64_t()> now) {
  std::lock_guard lk(m_);
  now_ = std::move(now);
}
std::vector<json> SnapTradeServer::placed_bodies() const {
  std::lock_guard lk(m_);
  return placed_bodies_;
}
std::vector<json> SnapTradeServer::portal_bodies() const {
  std::lock_guard lk(m_);
  return portal_bodies_;
}
std::vector<RecordedRequest> SnapTradeServer::api_requests() const {
  std::lock_guard lk(m_);
  return api_requests_;
}

// What is wrong with a request, or nothing.
std::optional<std::string> SnapTradeServer::check(const RecordedRequest& r) {
  const std::string path = r.path();
  const std::string query = r.query();
  // Registration is the one call made before the user has a secret, so its query starts at
  // clientId instead of userId.
  const bool registration = path == "/api/v1/snapTrade/registerUser";
  std::size_t ts_at = 0;
  {
    std::lock_guard lk(m_);
    std::string prefix;
    if (registration) {
      prefix = "clientId=" + client_id_ + "&timestamp=";
    } else {
      if (!query.starts_with("userId=")) return "credential query must start with userId";
      // Skips the 7 characters of "userId=" and takes the value as sent, without decoding, so it
      // must equal the key in users_ character for character.
      std::string uid = query.substr(7, query.find('&') - 7);
      auto it = users_.find(uid);
      if (it == users_.end()) return "unknown user";
      prefix = "userId=" + uid + "&userSecret=" + it->second + "&clientId=" + client_id_ + "&timestamp=";
    }
    // Comparing the whole prefix enforces the secret, the client id and the parameter order in one
    // step.
    if (!query.starts_with(prefix)) return "credential query out of form or order";
    ts_at = prefix.size();
  }
  std::size_t ts_end = ts_at;
  while (ts_end < query.size() && query[ts_end] >= '0' && query[ts_end] <= '9') ++ts_end;
  // The digits must be followed by '&' or the end of the query, so "1700000000.5" is refused while
  // "1700000000&x=1" passes.
  if (ts_end == ts_at || (ts_end < query.size() && query[ts_end] != '&')) return "timestamp not whole seconds";
  std::int64_t ts = std::stoll(query.substr(ts_at, ts_end - ts_at));
  std::int64_t now = 0;
  {
    std::lock_guard lk(m_);
    now = now_();
  }
  // Both limits are inclusive: with the clock at 1000, 940 and 1060 pass, 939 and 1061 are stale.
  if (ts < now - 60 || ts > now + 60) return "stale timestamp";
  // The signed query ends with the last timestamp digit; parameters after it do not enter the
  // message.
  std::string credential = query.substr(0, ts_end);
  // The body goes in as raw text, not parsed and dumped again, so the client must sign the very
  // bytes it sends. An empty body is signed as null.
  std::string content = r.body.empty() ? "null" : r.body;
  std::string message = "{\"content\":" + content + ",\"path\":" + json(path).dump() + ",\"query\":" +
                        json(credential).dump() + "}";
  auto sig = r.header("signature");
  // A missing signature header gives the same answer as a wrong one.
  if (!sig || *sig != reference_signature(consumer_key_, message)) return "signature mismatch";
  if (!r.body.empty() && r.header("content-type").value_or("") != "application/json") return "body not JSON";
  return std::nullopt;
}

// Portal pages are handled first because a browser opens them without a signature; they are
// neither checked nor recorded. API requests are recorded before the check, so api_requests also
// holds the refused ones, and a refused request does not use up a scripted reply.
Reply SnapTradeServer::answer(const RecordedRequest& r) {
  const std::string path = r.path();
  if (path.starts_with("/portal/")) {
    // The portal page: straight back to the app's loopback listener.
    std::lock_guard lk(m_);
    // The number after "/portal/" (8 characters) is the index that route put in the login link.
    std::size_t n = std::stoul(path.substr(8));
    if (n >= portal_bodies_.size()) return Reply::text(404, "no such portal");
    std::string target = portal_bodies_[n].value("customRedirect", "");
    if (portal_authorization_) target += "?authorizationId=" + *portal_authorization_;
    Reply redirect = Reply::text(302, "");
    redirect.headers.emplace_back("Location", target);
    return redirect;
  }
  {
    std::lock_guard lk(m_);
    api_requests_.push_back(r);
  }
  if (auto wrong = check(r)) {
    ++refused_;
    return Reply::text(401, *wrong);
  }
  const std::string key = r.method + " " + path;
  std::optional<Reply> scripted;
  {
    std::lock_guard lk(m_);
    auto it = scripts_.find(key);
    if (it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (key == "POST /api/v1/trade/place") {
    // A scripted 500 leaves the count alone, while a scripted 200 or a drop raises it.
    bool counts = !scripted || scripted->drop || (scripted->status >= 200 && scripted->status <= 299);
    if (counts) {
      ++placed_;
      std::lock_guard lk(m_);
      placed_bodies_.push_back(r.json());
    }
    // The id uses the count just raised, so after one dropped order the next unscripted one is
    // "ord-2". Place requests never reach route.
    if (!scripted) return Reply::json(200, json{{"brokerage_order_id", "ord-" + std::to_string(placed_.load())}});
  }
  if (scripted) return std::move(*scripted);
  return route(r);
}

Reply SnapTradeServer::route(const RecordedRequest& r) {
  // Drops the 7 characters of the prefix and keeps the slash that follows.
  std::string path = r.path().substr(7);  // after /api/v1
  std::lock_guard lk(m_);
  // Returns nothing when the path is not of this form, so the caller can try the next table; an
  // account with no entry gets 200 and an empty array. For "/accounts/a1/orders" the length is 19
  // - 10 - 6 - 1 = 2, giving "a1". The slash test runs before decoding, so an encoded slash inside
  // an id is not taken for a separator.
  auto per_account = [&](const std::map<std::string, json>& table, const std::string& what) -> std::optional<Reply> {
    const std::string head = "/accounts/";
    if (!path.starts_with(head) || !path.ends_with("/" + what)) return std::nullopt;
    std::string raw = path.substr(head.size(), path.size() - head.size() - what.size() - 1);
    if (raw.find('/') != std::string::npos) return Reply::text(404, "account path with more segments");
    auto it = table.find(form_decode(raw));
    return Reply::json(200, it == table.end() ? json::array() : it->second);
  };
  if (r.method == "GET" && path == "/accounts") return Reply::json(200, accounts_);
  if (r.method == "GET" && path == "/authorizations") return Reply::json(200, authorizations_);
  if (r.method == "GET") {
    // The pairs hold pointers so that the maps are not copied on each request.
    for (auto [table, what] : {std::pair{&balances_, "balances"}, std::pair{&positions_, "positions"},
                               std::pair{&orders_, "orders"}, std::pair{&quotes_, "quotes"}}) {
      if (auto reply = per_account(*table, what)) return *reply;
    }
  }
  // Only the answer says cancelled; the stored orders stay as the test set them.
  if (r.method == "DELETE" && path.starts_with("/accounts/") && path.find("/orders/") != std::string::npos) {
    return Reply::json(200, json{{"status", "cancelled"}});
  }
  if (r.method == "DELETE" && path.starts_with("/authorizations/")) return Reply::text(204, "");
  if (r.method == "DELETE" && path == "/snapTrade/deleteUser") {
    std::string query = r.query();
    // check has already made sure that the query starts with "userId=", so the cut at 7 is valid
    // here.
    users_.erase(query.substr(7, query.find('&') - 7));
    return Reply::json(200, json{{"status", "deleted"}});
  }
  if (r.method == "POST" && path == "/snapTrade/registerUser") {
    json body = r.json();
    std::string id = registered_id_.value_or(body.value("userId", ""));
    // The number is the user count before this insert plus one: with one user present, "u2" gets
    // "secret-2-of-u2". Registering an id again replaces its secret.
    std::string secret = "secret-" + std::to_string(users_.size() + 1) + "-of-" + id;
    users_[id] = secret;
    return Reply::json(200, json{{"userId", id}, {"userSecret", secret}});
  }
  if (r.method == "POST" && path == "/snapTrade/login") {
    portal_bodies_.push_back(r.json());
    return Reply::json(200, json{{"redirectURI", server.base_url() + "/portal/" +
                                                     std::to_string(portal_bodies_.size() - 1)}});
  }
  return Reply::text(404, "not found");
}

}  // namespace kelo::test
