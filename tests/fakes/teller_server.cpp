/*
 * Imitates a bank API over TLS and, on a second plain server, the script that a web page loads to
 * link an account. A test adds logins, each a token with its accounts, and the TLS handler finds
 * the login by the user name of the Basic authorization. The plain handler builds its script from
 * the outcome set by connect_success or connect_exit. Both handlers and the setters share one
 * mutex, while requests works from the TLS server's own record and leaves out loads of the script.
 */
#include "fakes/teller_server.hpp"

#include "core/base64.hpp"
#include "core/url.hpp"

namespace kelo::test {

namespace teller_server_detail {

TlsOptions bank_tls() {
  const auto& pki = test_pki();
  return TlsOptions{pki.server.cert_pem, pki.server.key_pem, pki.ca.cert_pem};
}

// Token and enrollment are dumped as JSON, which quotes and escapes them into valid script
// literals. The callbacks run from 10 ms timers, so setup has returned its handle before onInit
// fires.
std::string connect_script(bool ok, const std::string& token, const std::string& enrollment) {
  std::string success = "opts.onSuccess({accessToken: " + nlohmann::json(token).dump() +
                        ", enrollment: {id: " + nlohmann::json(enrollment).dump() + "}});";
  std::string body = ok ? success : "opts.onExit();";
  return "window.TellerConnect = {setup: function (opts) {\n"
         "  var handle = {open: function () { setTimeout(function () { " + body + " }, 10); }};\n"
         "  setTimeout(function () { opts.onInit(); }, 10);\n"
         "  return handle;\n"
         "}};\n";
}

}  // namespace teller_server_detail

namespace tsd = teller_server_detail;

TellerServer::TellerServer() : tls_(tsd::bank_tls()) {
  tls_.set_handler([this](const RecordedRequest& r) { return answer(r); });
  plain_.set_handler([this](const RecordedRequest& r) {
    if (r.path() != "/connect/connect.js") return Reply::text(404, "not found");
    std::lock_guard lock(m_);
    // Built anew on each load, so a changed outcome shows only after the page loads the script
    // again.
    Reply reply = Reply::text(200, tsd::connect_script(connect_ok_, connect_token_, connect_enrollment_));
    reply.content_type = "application/javascript";
    return reply;
  });
}

TellerServer::~TellerServer() {
  // Stopping both servers comes first because their handlers capture this and use members that are
  // about to be destroyed.
  tls_.stop();
  plain_.stop();
}

void TellerServer::add_login(const std::string& token, std::vector<FakeBankAccount> accounts) {
  std::lock_guard lock(m_);
  logins_[token] = std::move(accounts);
}

void TellerServer::script(const std::string& path, Reply reply) {
  std::lock_guard lock(m_);
  // The reply stays in place for later requests of the path until another call replaces it.
  scripted_[path] = std::move(reply);
}

void TellerServer::connect_success(std::string token, std::string enrollment_id) {
  std::lock_guard lock(m_);
  connect_ok_ = true;
  connect_token_ = std::move(token);
  connect_enrollment_ = std::move(enrollment_id);
}

void TellerServer::connect_exit() {
  std::lock_guard lock(m_);
  connect_ok_ = false;
}

nlohmann::json TellerServer::transaction(const std::string& id, const std::string& date, const std::string& amount,
                                         const std::string& description, const std::string& category) {
  return nlohmann::json{{"id", id},
                        {"date", date},
                        {"amount", amount},
                        {"description", description},
                        {"status", "posted"},
                        {"details", {{"category", category}}}};
}

// Decodes the credentials for inspection without judging them. A pair without a colon goes whole
// into user, whereas answer refuses such a request.
std::vector<BankRequest> TellerServer::requests() const {
  std::vector<BankRequest> out;
  for (const auto& r : tls_.requests()) {
    BankRequest b;
    b.path = r.path();
    b.query = r.query();
    b.subject = r.client_subject;
    if (auto auth = r.header("authorization"); auth && auth->rfind("Basic ", 0) == 0) {
      if (auto bytes = base64::decode(auth->substr(6))) {
        std::string pair(bytes->begin(), bytes->end());
        auto colon = pair.find(':');
        b.user = pair.substr(0, colon);
        if (colon != std::string::npos) b.password = pair.substr(colon + 1);
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

Reply TellerServer::answer(const RecordedRequest& r) {
  std::lock_guard lock(m_);
  std::string path = r.path();
  // Comes before the login check, so a scripted path answers even without credentials.
  if (auto it = scripted_.find(path); it != scripted_.end()) return it->second;
  std::string user;
  // The placeholder is not empty, so a request with a missing or undecodable header fails the
  // password test below and gets 401.
  std::string password = "?";
  if (auto auth = r.header("authorization"); auth && auth->rfind("Basic ", 0) == 0) {
    if (auto bytes = base64::decode(auth->substr(6))) {
      std::string pair(bytes->begin(), bytes->end());
      auto colon = pair.find(':');
      if (colon != std::string::npos) {
        user = pair.substr(0, colon);
        password = pair.substr(colon + 1);
      }
    }
  }
  auto login = logins_.find(user);
  // The token is the user name and the password must be empty: "tok:" passes for a known "tok",
  // "tok:x" does not.
  if (login == logins_.end() || !password.empty()) {
    return Reply::json(401, {{"error", {{"code", "unauthorized"}, {"message", "bad token"}}}});
  }
  const auto& accounts = login->second;
  if (path == "/accounts") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : accounts) {
      list.push_back({{"id", a.id},
                      {"name", a.name},
                      {"last_four", a.last_four},
                      {"type", a.type},
                      {"subtype", a.subtype},
                      {"institution", {{"id", "inst"}, {"name", a.institution}}}});
    }
    return Reply::json(200, list);
  }
  const std::string prefix = "/accounts/";
  if (path.rfind(prefix, 0) == 0) {
    auto rest = path.substr(prefix.size());
    auto slash = rest.find('/');
    // The segment as sent, decoded only once it is cut out.
    std::string id = url::percent_decode(rest.substr(0, slash));
    // For "a1/balances" this is "balances". With no slash it stays empty, matches none of the
    // cases below and ends in the 404.
    std::string what = slash == std::string::npos ? "" : rest.substr(slash + 1);
    for (const auto& a : accounts) {
      if (a.id != id) continue;
      if (what == "balances") return Reply::json(200, a.balances);
      if (what == "details") return Reply::json(200, a.details);
      if (what == "transactions") {
        std::size_t count = a.transactions.size();
        auto q = r.query();
        // Without the parameter the whole list is returned. std::stoul stops at the first
        // character that is not a digit, so "count=2&x=1" gives the first two; a count above the
        // size gives them all.
        if (auto at = q.find("count="); at != std::string::npos) count = std::stoul(q.substr(at + 6));
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = 0; i < a.transactions.size() && i < count; ++i) list.push_back(a.transactions[i]);
        return Reply::json(200, list);
      }
    }
  }
  // An unknown account and an unknown resource of a known account both end here.
  return Reply::json(404, {{"error", {{"code", "not_found"}}}});
}

}  // namespace kelo::test
