// kelo_cloud_standin: a local stand-in for the cloud service, for running
// Kelo on one machine without the maker's service. Not a copy of that
// service: it keeps accounts, sessions, listings and bounties in
// <folder>/cloud.db and answers the REST paths Kelo asks for, plus the relay
// WebSocket (which has no phone behind it) and the webhook address, whose
// deliveries it forwards to the account's desktops over that WebSocket.
// Loopback only.
//
//   kelo_cloud_standin --folder DIR [--port N]
//
// Prints "listening on http://127.0.0.1:<port>" once it accepts connections.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <vector>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Turns each byte into two lowercase digits, high half first, so the result is 2n characters long:
// the byte 175 is 10 * 16 + 15 and gives "af".
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// The argument counts random bytes, not characters: random_hex(24) returns 48 characters. Ids,
// salts and tokens come from here, so they hold only hex digits and need no escaping in a URL or
// in JSON.
std::string random_hex(std::size_t bytes) {
  std::string buf(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(bytes));
  return hex(reinterpret_cast<const unsigned char*>(buf.data()), bytes);
}

// Stretches the password with 100000 rounds of PBKDF2-HMAC-SHA256 into 32 bytes, kept as 64 hex
// characters. The salt goes in as its hex text, not as decoded bytes. Changing the rounds, the
// digest or the salt's form makes the hashes already stored stop matching.
std::string password_hash(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 100000,
                    EVP_sha256(), sizeof out, out);
  return hex(out, sizeof out);
}

// Each public method takes the mutex itself, and std::mutex is not recursive, so a method must not
// call another one while holding it. Answers are built as plain json, and no statement or row
// leaves the class.
class Store {
 public:
  explicit Store(const std::filesystem::path& file) : db_(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    // The IF NOT EXISTS clauses let a later start on the same folder keep its accounts, sessions
    // and bounties. A column added here would not reach a database that already has the table.
    db_.exec(
        "CREATE TABLE IF NOT EXISTS accounts (id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, salt TEXT NOT NULL,"
        " password TEXT NOT NULL, display_name TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS sessions (token TEXT PRIMARY KEY, refresh TEXT NOT NULL, account_id TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS listings (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, name TEXT NOT NULL,"
        " price_cents INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE IF NOT EXISTS bounties (id TEXT PRIMARY KEY, title TEXT NOT NULL, description TEXT NOT NULL,"
        " reward_cents INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'open', claimed_by TEXT);");
  }

  // The join makes a session count only while its account row exists. An unknown token is an
  // ordinary empty result, not an error; route asks for every request and leaves it to each path
  // whether an account is needed.
  std::optional<json> account_by_token(const std::string& token) {
    std::lock_guard lk(m_);
    SQLite::Statement q(db_,
                        "SELECT a.id, a.email, a.display_name FROM sessions s JOIN accounts a ON a.id = s.account_id "
                        "WHERE s.token = ?");
    q.bind(1, token);
    if (!q.executeStep()) return std::nullopt;
    return json{{"id", q.getColumn(0).getString()}, {"email", q.getColumn(1).getString()},
                {"display_name", q.getColumn(2).getString()}};
  }

  // A new session for the account; the answer of every sign-in.
  json session_for(const std::string& account_id) {
    std::string token = random_hex(24);
    std::string refresh = random_hex(24);
    {
      std::lock_guard lk(m_);
      SQLite::Statement ins(db_, "INSERT INTO sessions (token, refresh, account_id) VALUES (?, ?, ?)");
      ins.bind(1, token);
      ins.bind(2, refresh);
      ins.bind(3, account_id);
      ins.exec();
    }
    // The optional is dereferenced unchecked, so account_id must name an existing account. Callers
    // pass an id that register_account, account_id or check_password has just returned.
    return json{{"access_token", token}, {"refresh_token", refresh}, {"account", *account_by_token(token)}};
  }

  std::optional<std::string> register_account(const std::string& email, const std::string& password,
                                               const std::string& name) {
    // The lookup and the insert share one lock, so a taken e-mail comes back as an empty result,
    // which route answers with 409, instead of an exception from the UNIQUE column.
    std::lock_guard lk(m_);
    SQLite::Statement exists(db_, "SELECT 1 FROM accounts WHERE email = ?");
    exists.bind(1, email);
    if (exists.executeStep()) return std::nullopt;
    std::string id = random_hex(8);
    std::string salt = random_hex(16);
    SQLite::Statement ins(db_, "INSERT INTO accounts (id, email, salt, password, display_name) VALUES (?, ?, ?, ?, ?)");
    ins.bind(1, id);
    ins.bind(2, email);
    ins.bind(3, salt);
    ins.bind(4, password_hash(password, salt));
    ins.bind(5, name);
    ins.exec();
    return id;
  }

  std::optional<std::string> account_id(const std::string& email) {
    std::lock_guard lk(m_);
    SQLite::Statement q(db_, "SELECT id FROM accounts WHERE email = ?");
    q.bind(1, email);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  }

  // Hashes the given password with the stored salt and compares the hex texts. An unknown e-mail
  // and a wrong password give the same empty result, so the login answer doesn't tell them apart.
  std::optional<std::string> check_password(const std::string& email, const std::string& password) {
    std::lock_guard lk(m_);
    SQLite::Statement q(db_, "SELECT id, salt, password FROM accounts WHERE email = ?");
    q.bind(1, email);
    if (!q.executeStep()) return std::nullopt;
    if (password_hash(password, q.getColumn(1).getString()) != q.getColumn(2).getString()) return std::nullopt;
    return q.getColumn(0).getString();
  }

  json listings(const std::string& account_id) {
    std::lock_guard lk(m_);
    SQLite::Statement q(db_, "SELECT id, name, price_cents FROM listings WHERE account_id = ? ORDER BY id");
    q.bind(1, account_id);
    json items = json::array();
    while (q.executeStep()) {
      items.push_back({{"id", q.getColumn(0).getString()}, {"name", q.getColumn(1).getString()},
                       {"price_cents", q.getColumn(2).getInt64()}});
    }
    // There is no paging, so total is simply the number of items returned.
    return json{{"listings", items}, {"total", items.size()}};
  }

  json bounties(const std::optional<std::string>& status) {
    std::lock_guard lk(m_);
    // The placeholder exists only in the filtered statement, so the bind below has to follow the
    // same condition; binding to the other one would throw.
    SQLite::Statement q(db_, status ? "SELECT id, title, description, reward_cents, status FROM bounties WHERE status = ?"
                                    : "SELECT id, title, description, reward_cents, status FROM bounties");
    if (status) q.bind(1, *status);
    json items = json::array();
    while (q.executeStep()) {
      items.push_back({{"id", q.getColumn(0).getString()}, {"title", q.getColumn(1).getString()},
                       {"description", q.getColumn(2).getString()}, {"reward_cents", q.getColumn(3).getInt64()},
                       {"status", q.getColumn(4).getString()}});
    }
    return json{{"bounties", items}};
  }

  // Missing fields fall back to empty text and a reward of 0. The status isn't inserted: the
  // column's default supplies 'open', and the answer repeats that word, so the two must change
  // together. A body that isn't an object makes value() throw, which serve turns into a 500.
  json fund_bounty(const json& body) {
    std::lock_guard lk(m_);
    std::string id = random_hex(6);
    SQLite::Statement ins(db_, "INSERT INTO bounties (id, title, description, reward_cents) VALUES (?, ?, ?, ?)");
    ins.bind(1, id);
    ins.bind(2, body.value("title", ""));
    ins.bind(3, body.value("description", ""));
    ins.bind(4, body.value("reward_cents", std::int64_t{0}));
    ins.exec();
    return json{{"id", id}, {"status", "open"}};
  }

 private:
  std::mutex m_;
  SQLite::Database db_;
};

// An absent header reads as an empty string, and another scheme gives an empty token too. The
// prefix must match exactly, with a capital B and one space; what follows from position 7 is the
// token.
std::string bearer(const http::request<http::string_body>& req) {
  std::string auth(req[http::field::authorization]);
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
}

// Returns the first value with that name, percent-decoded. For "/p?a=1&b=x%20y" and "b" it passes
// over "a=1", splits "b=x%20y" at the equals sign and returns "x y". A missing name and an empty
// value look the same to the caller, and a plus sign stays a plus.
std::string query_value(std::string_view target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      std::string out;
      auto v = piece.substr(eq + 1);
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Needs two characters after the percent sign; a cut-off escape at the end of the value is
        // copied as it stands. The extra step of 2 skips the digits just decoded.
        if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

// What a handler returns before it becomes an HTTP response. The constructor lets handlers write a
// status and a json body in braces; a non-empty location makes serve add the Location header.
struct Answer {
  Answer(http::status s, json b, std::string where = {}) : status(s), body(std::move(b)), location(std::move(where)) {}
  http::status status = http::status::ok;
  json body;
  std::string location;  // a redirect
};

// Matches method and path from top to bottom and returns at the first hit, so the more exact paths
// must stay above the prefixes. It sees plain HTTP requests only: serve takes out the relay
// upgrade and the webhook paths first.
Answer route(Store& store, const http::request<http::string_body>& req) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  auto method = req.method();
  // With exceptions off, a body that isn't JSON, such as the empty one of a GET, gives a discarded
  // value. That is not an object, so the checks below catch it without a try block.
  json body = json::parse(req.body(), nullptr, false);
  auto account = store.account_by_token(bearer(req));
  const json not_signed_in = {{"detail", "Not signed in"}};

  if (method == http::verb::post && path == "/auth/register") {
    if (!body.is_object() || !body.contains("email") || !body.contains("password")) {
      return {http::status::bad_request, {{"detail", "email and password required"}}};
    }
    auto id = store.register_account(body.value("email", ""), body.value("password", ""),
                                     body.value("name", body.value("display_name", body.value("email", ""))));
    if (!id) return {http::status::conflict, {{"detail", "An account with this e-mail exists"}}};
    return {http::status::ok, store.session_for(*id)};
  }
  if (method == http::verb::post && path == "/auth/login") {
    auto id = body.is_object() ? store.check_password(body.value("email", ""), body.value("password", "")) : std::nullopt;
    if (!id) return {http::status::unauthorized, {{"detail", "Invalid email or password"}}};
    return {http::status::ok, store.session_for(*id)};
  }
  // Has to stand before the general /auth/ branch, which would otherwise take "me" for the name of
  // a provider and create an account for it.
  if (method == http::verb::get && path == "/auth/me") {
    if (!account) return {http::status::unauthorized, {{"detail", "Invalid token"}}};
    return {http::status::ok, *account};
  }
  // The browser sign-in: a local account for the provider, handed back to
  // Kelo's loopback listener.
  if (method == http::verb::get && path.rfind("/auth/", 0) == 0) {
    std::string provider = path.substr(6);
    std::string email = provider + "@local.standin";
    auto port = query_value(target, "local_port");
    auto state = query_value(target, "state");
    // The port goes into the redirect address below, so anything but digits is turned away;
    // letting other text in could change the host the browser is sent to.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
      return {http::status::bad_request, {{"detail", "local_port required"}}};
    }
    auto id = store.account_id(email);
    // The first sign-in with a provider makes its account and later ones find it again, so the
    // same user comes back each time. The random password is not returned to anyone, which leaves
    // this path as the way into the account.
    if (!id) id = store.register_account(email, random_hex(16), "Local " + provider + " user");
    if (!id) return {http::status::internal_server_error, {{"detail", "could not make the account"}}};
    json session = store.session_for(*id);
    Answer a{http::status::found, json::object()};
    // The tokens travel in the query of the redirect, where the listener can read them. The state
    // value is handed back so that Kelo can match the callback to the sign-in it began.
    a.location = "http://127.0.0.1:" + port + "/auth/callback?access_token=" + session["access_token"].get<std::string>() +
                 "&refresh_token=" + session["refresh_token"].get<std::string>() + "&state=" + state;
    return a;
  }
  if (path == "/bounties" && method == http::verb::get) {
    auto status = query_value(target, "status");
    // query_value can't tell an absent status from an empty one, so presence is tested on its own:
    // without the parameter all bounties are listed, with "?status=open" just the open ones.
    return {http::status::ok, store.bounties(target.find("status=") != std::string::npos ? std::optional(status) : std::nullopt)};
  }
  if (path == "/bounty/fund" && method == http::verb::post) {
    if (!account) return {http::status::unauthorized, not_signed_in};
    return {http::status::ok, store.fund_bounty(body)};
  }
  // One sign-in check covers the whole prefix, so a path added inside this block is protected by
  // it. An unknown path in here gets 401 when signed out and falls through to the 404 when signed
  // in.
  if (path.rfind("/developer/", 0) == 0) {
    if (!account) return {http::status::unauthorized, not_signed_in};
    std::string id = (*account)["id"];
    if (path == "/developer/listings") return {http::status::ok, store.listings(id)};
    if (path == "/developer/reviews") return {http::status::ok, {{"reviews", json::array()}}};
    if (path == "/developer/stats") return {http::status::ok, {{"installs", 0}, {"revenue_cents", 0}}};
    if (path == "/developer/sales") return {http::status::ok, {{"sales", json::array()}, {"next_cursor", nullptr}}};
    if (path == "/developer/balance") return {http::status::ok, {{"available_cents", 0}, {"pending_cents", 0}}};
    if (path == "/developer/payouts") {
      return {http::status::ok, {{"payouts", json::array()}, {"balance", {{"available_cents", 0}, {"escrow_cents", 0}}}}};
    }
    if (path == "/developer/submissions") return {http::status::ok, {{"submissions", json::array()}}};
  }
  return {http::status::not_found, {{"detail", "Not found"}}};
}

// The desktops connected to the relay, by account id. The stand-in runs on one
// thread, so the table and each session's outbox need no lock.
struct DesktopSession {
  explicit DesktopSession(websocket::stream<tcp::socket> s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::deque<std::string> outbox;
  bool writing = false;
};
// An account can have several desktops. A key is here only while its list is not empty, since
// forward_webhook takes a found key to mean that a desktop is connected.
std::map<std::string, std::vector<std::shared_ptr<DesktopSession>>> desktops;

// Writes the outbox in order, one frame at a time.
asio::awaitable<void> drain(std::shared_ptr<DesktopSession> d) {
  d->writing = true;
  while (!d->outbox.empty()) {
    // Moved into the coroutine because the write refers to these bytes until it completes, while
    // send_to may add to the outbox in the meantime.
    std::string frame = std::move(d->outbox.front());
    d->outbox.pop_front();
    boost::system::error_code ec;
    d->ws.text(true);
    co_await d->ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    // A failed write means the connection is gone, so the waiting frames are dropped. Taking the
    // session out of the table is left to relay_session, whose read fails as well.
    if (ec) {
      d->outbox.clear();
      break;
    }
  }
  d->writing = false;
}

// Returns at once and leaves the writing to drain. The frame is queued before the check, so a
// drain already at work finds it on its next turn of the loop.
void send_to(const std::shared_ptr<DesktopSession>& d, std::string frame) {
  d->outbox.push_back(std::move(frame));
  if (!d->writing) asio::co_spawn(d->ws.get_executor(), drain(d), asio::detached);
}

asio::awaitable<void> relay_session(websocket::stream<tcp::socket> ws, http::request<http::string_body> req,
                                    std::string account_id) {
  boost::system::error_code ec;
  // serve has already read the upgrade request from the socket, so the handshake is completed from
  // that request instead of waiting for another one.
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto session = std::make_shared<DesktopSession>(std::move(ws));
  desktops[account_id].push_back(session);
  for (;;) {
    beast::flat_buffer buf;
    // Reading has to go on even though the data is thrown away: Beast answers pings and notices a
    // close only while a read is pending, and the read error is what ends the session.
    co_await session->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // no phone here: the desktop's frames are read and dropped
  }
  auto& list = desktops[account_id];
  std::erase(list, session);
  // Without this an account whose last desktop left would keep an empty list, and its webhooks
  // would be answered as forwarded though nobody received them.
  if (list.empty()) desktops.erase(account_id);
}

std::string base64_of(const std::string& bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator, and
  // returns the length without it.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// POST /webhooks/<account id>/<hook id>: the raw body and its signature header
// go to every desktop of the account over its relay connection; the desktop
// judges and runs the delivery. 503 while no desktop of the account is
// connected.
Answer forward_webhook(const http::request<http::string_body>& req, const std::string& path) {
  // For "/webhooks/a1/h9" the rest is "a1/h9" with the slash at 2, giving account "a1" and hook
  // "h9". An empty part or a further slash gets the plain 404. The caller must have checked the
  // prefix and cut off the query.
  std::string rest = path.substr(std::string("/webhooks/").size());
  auto slash = rest.find('/');
  if (req.method() != http::verb::post || slash == std::string::npos || slash == 0 || slash + 1 == rest.size() ||
      rest.find('/', slash + 1) != std::string::npos) {
    return {http::status::not_found, {{"detail", "Not found"}}};
  }
  std::string account = rest.substr(0, slash);
  std::string hook = rest.substr(slash + 1);
  auto it = desktops.find(account);
  if (it == desktops.end()) return {http::status::service_unavailable, {{"detail", "No desktop is connected"}}};
  std::string id = random_hex(12);
  json frame{{"type", "webhook_delivery"}, {"delivery_id", id}, {"hook_id", hook},
             {"body_b64", base64_of(req.body())}};
  auto sig = req.find("X-Kelo-Signature");
  // The field is left out when the header is missing, so the desktop can tell an unsigned delivery
  // from one with an empty signature.
  if (sig != req.end()) frame["signature"] = std::string(sig->value());
  for (const auto& d : it->second) send_to(d, frame.dump());
  // 202 says only that the frame was queued for the desktops; their verdict doesn't come back to
  // the sender.
  return {http::status::accepted, {{"status", "forwarded"}, {"delivery_id", id}}};
}

asio::awaitable<void> serve(tcp::socket sock, Store& store) {
  // Lives across the requests of one connection, because a read can pull in the start of the next
  // request, and those bytes must be there for the next turn.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(sock, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string target(req.target());
    if (websocket::is_upgrade(req) && target.rfind("/desktop/relay", 0) == 0) {
      auto token = query_value(target, "token");
      auto account = store.account_by_token(token);
      // The token comes in the query here, not in the Authorization header, and the client must
      // also name itself a desktop. Failing either gets a 401 and a closed connection, not an
      // upgrade.
      if (account && req["X-Client"] == "desktop") {
        co_await relay_session(websocket::stream<tcp::socket>(std::move(sock)), std::move(req),
                               (*account)["id"].get<std::string>());
        // The socket was moved into the relay session, so nothing below may touch it.
        co_return;
      }
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    Answer a{http::status::ok, json::object()};
    try {
      std::string path = target.substr(0, target.find('?'));
      a = path.rfind("/webhooks/", 0) == 0 ? forward_webhook(req, path) : route(store, req);
    } catch (const std::exception& e) {
      a = Answer{http::status::internal_server_error, {{"detail", e.what()}}};
    }
    http::response<http::string_body> res{a.status, req.version()};
    res.set(http::field::content_type, "application/json");
    if (!a.location.empty()) res.set(http::field::location, a.location);
    res.body() = a.body.dump();
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it must come after the body is filled in.
    res.prepare_payload();
    co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

// Gives each connection its own coroutine, so a client that keeps its connection open doesn't hold
// up the next one. The acceptor and the store are references and must outlive these coroutines.
asio::awaitable<void> accept(tcp::acceptor& acceptor, Store& store) {
  for (;;) {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(sock), store), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder;
  unsigned short port = 0;
  // Takes the arguments in pairs. A flag without a value at the end is not looked at, so a lone
  // --folder leaves the folder empty and leads to the usage text and exit code 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--folder") folder = argv[i + 1];
    if (a == "--port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
  }
  if (folder.empty()) {
    std::cerr << "usage: kelo_cloud_standin --folder DIR [--port N]\n";
    return 2;
  }
  std::filesystem::create_directories(folder);
  // Needs the folder to exist, as SQLite creates the file but not its directory. It is declared
  // before the io_context so that it is destroyed after it: suspended coroutines still hold a
  // reference to the store.
  Store store(folder / "cloud.db");
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The port is read back from the socket because 0, the default, lets the system choose one. The
  // acceptor already listens here, so a client that connects on seeing this line waits in the
  // backlog until the loop runs. std::endl flushes, which a parent process reading through a pipe
  // depends on.
  std::cout << "listening on http://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(io, accept(acceptor, store), asio::detached);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, auto) { io.stop(); });
  // Run from this one thread only, which the table of desktops relies on for going without a lock.
  // An interrupt or terminate signal stops the loop, and main then returns 0.
  io.run();
  return 0;
}
