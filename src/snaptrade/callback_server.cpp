/*
 * Runs a short-lived local HTTP listener that waits for a browser redirect and passes the
 * authorization id in it to a one-shot receiver. Starting it binds a port, makes a token, puts
 * both into the redirect URL and spawns the accept loop, which gives each connection its own
 * coroutine. A connection is read once, answered and closed. The first valid callback takes the
 * sender out of the shared slot, so later ones get the same page but deliver nothing. The loop
 * ends when the time limit closes the acceptor or an accept fails, not when an id arrives.
 */
#include "snaptrade/callback_server.hpp"

#include "core/logging.hpp"
#include "core/loopback.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "models/ids.hpp"
#include "platform/deep_link.hpp"
#include "snaptrade/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>

namespace kelo::snaptrade {

namespace callback_detail {

using tcp = asio::ip::tcp;

std::shared_ptr<spdlog::logger> callback_log() { return log::get("kelo_lib::snaptrade::callback"); }

// The sending end, taken by the first callback.
struct IdSlot {
  // Connections are handled by separate coroutines that share this slot, so the sender is looked
  // at and taken only under the lock.
  AsyncMutex mutex;
  // Empty once a callback has taken it.
  std::optional<OneShotSender<std::string>> sender;
};

// CRYPTO_memcmp takes the same time wherever the texts differ, so the reply time does not tell how
// much of the path matched. The sizes are compared first because it reads a.size() bytes from
// both.
bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The coroutine runs detached, so it takes its arguments by value: the shared pointers and its own
// token copy stay valid after the accept loop has ended.
Task<void> handle_snaptrade_callback(std::shared_ptr<tcp::socket> socket, std::shared_ptr<IdSlot> slot,
                                     std::string token, std::shared_ptr<Clock> clock,
                                     std::chrono::milliseconds read_limit) {
  std::array<char, 8192> buffer{};
  std::size_t n = 0;
  {
    // A client that sends nothing is cut off at the read limit.
    auto ex = socket->get_executor();
    // The close is posted to the socket's executor, so it does not overlap the coroutine's use of
    // the socket, whichever thread the clock fires on. The captured pointer keeps the socket alive
    // until then.
    auto timer = clock->schedule(clock->steady_now() + read_limit, [socket, ex] {
      asio::post(ex, [socket] {
        boost::system::error_code ignored;
        socket->close(ignored);
      });
    });
    auto [ec, got] = co_await socket->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    clock->cancel(timer);
    // A close by the timer ends the read with an error and the connection gets no reply. End of
    // file is let through: with no bytes read, the empty request is answered as a bad request.
    if (ec && ec != asio::error::eof) {
      boost::system::error_code ignored;
      socket->close(ignored);
      co_return;
    }
    n = got;
  }
  auto request = parse_callback_request(std::string_view(buffer.data(), n), token);
  std::string reply;
  switch (request.kind) {
    case CallbackRequest::Kind::BadRequest: reply = kBadRequestReply; break;
    case CallbackRequest::Kind::Favicon: reply = kNoContentReply; break;
    case CallbackRequest::Kind::NotFound: reply = kNotFoundReply; break;
    case CallbackRequest::Kind::Callback: reply = callback_ok_reply(); break;
  }
  // A failed write is stored here but not acted on, so the id is still delivered when the browser
  // has already gone.
  boost::system::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  if (request.kind == CallbackRequest::Kind::Callback) {
    callback_log()->info("[SnapTradeCallback] Broker connected! authorizationId='{}'",
                         text::log_safe(request.authorization_id));
    // Ends the sending side before waiting for the lock, so the browser sees the end of the reply
    // without that wait.
    socket->shutdown(tcp::socket::shutdown_send, ec);
    auto guard = co_await slot->mutex.lock();
    if (slot->sender) {
      // The slot is emptied while the lock is held, so a reloaded page that gets the lock next
      // finds no sender and cannot deliver a second id.
      auto sender = std::move(*slot->sender);
      slot->sender.reset();
      (void)sender.send(std::move(request.authorization_id));
    }
  }
  socket->close(ec);
}

Task<void> run_snaptrade_callback_server(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<IdSlot> slot,
                                         std::string token, std::shared_ptr<Clock> clock,
                                         std::chrono::milliseconds limit, std::chrono::milliseconds read_limit) {
  // Set before the acceptor is closed, so the failed accept below can tell the time limit from a
  // real error. It is atomic because the clock may fire on another thread than the loop's.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto ex = acceptor->get_executor();
  auto timer = clock->schedule(clock->steady_now() + limit, [acceptor, ex, timed_out] {
    timed_out->store(true);
    // Closing the acceptor makes the pending accept complete with an error, which is what ends the
    // loop.
    asio::post(ex, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });
  for (;;) {
    // The new socket gets a strand of its own, which its read, its reply and the close from its
    // timer all share.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (timed_out->load()) {
        callback_log()->info("[SnapTradeCallback] Timeout after {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      } else {
        callback_log()->warn("[SnapTradeCallback] accept error: {}", ec.message());
      }
      break;
    }
    auto conn = std::make_shared<tcp::socket>(std::move(socket));
    auto conn_ex = conn->get_executor();
    // Not awaited, so a client that is slow to send does not hold up the next accept.
    spawn_detached(conn_ex, handle_snaptrade_callback(conn, slot, token, clock, read_limit));
  }
  // Matters after an accept error: the timer would otherwise stay scheduled and hold the acceptor
  // until the limit.
  clock->cancel(timer);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace callback_detail

using namespace callback_detail;

// Built on the first call and shared from then on. Style, icon and script are inline because the
// listener serves no other page or asset.
const std::string& broker_connected_page() {
  static const std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kelo - Broker Connected</title>
<style>
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: linear-gradient(135deg, #0f172a, #1e293b); color: #e2e8f0;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; }
.card { text-align: center; padding: 3rem 2.5rem; background: rgba(255,255,255,0.05);
  border: 1px solid rgba(255,255,255,0.1); border-radius: 1rem; max-width: 400px; }
h1 { font-size: 1.5rem; font-weight: 600; }
p { color: #94a3b8; font-size: 0.95rem; line-height: 1.5; }
.hint { font-size: 0.85rem; color: #64748b; margin-top: 1.5rem; }
</style>
</head>
<body>
<div class="card">
<svg width="64" height="64" viewBox="0 0 24 24" fill="none" stroke="#10b981" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="10"/><path d="M8 12.5l2.5 2.5L16 9.5"/></svg>
<h1>Broker Connected</h1>
<p>Your broker account has been linked to Kelo.<br>Return to the app to continue.</p>
<p class="hint">You can close this tab.</p>
</div>
<script>setTimeout(function() { window.close(); }, 3000);</script>
</body>
</html>
)";
  return page;
}

// The length must be the page's size in bytes, as size() gives it; a smaller number would cut the
// page short.
std::string callback_ok_reply() {
  const auto& page = broker_connected_page();
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      page.size(), page);
}

// Decodes what lies between the first '?' and a following '#': of "/x?a=1&b=2#top" only "a=1&b=2"
// is read. Without a '?' the map is empty.
std::map<std::string, std::string> parse_query_string(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Kept in a variable because items() only refers to its object: a temporary made in the loop
  // header could be gone before the loop reads it.
  const auto decoded = decode_query(rest);
  for (const auto& [key, value] : decoded.items()) out.emplace(key, value.get<std::string>());
  return out;
}

// A value already found wins even when it is an empty text; the second name is tried only when the
// first was missing.
std::optional<std::string> query_param_authorization_id_fallback(std::optional<std::string> found,
                                                                 const std::map<std::string, std::string>& query) {
  if (found) return found;
  if (auto it = query.find("authorization_id"); it != query.end()) return it->second;
  return std::nullopt;
}

// Checks the method first, then the path: a line that does not start with "GET " is a bad request,
// a target under the callback prefix must carry the token, and the rest is the favicon or not
// found. With the token "abc", the prefix followed by "/abc?authorizationId=42" gives a callback
// with the id "42".
CallbackRequest parse_callback_request(std::string_view bytes, std::string_view token) {
  // Invalid bytes read as U+FFFD; only the request line counts.
  std::string decoded;
  decoded.reserve(bytes.size());
  // decode_utf8 moves pos past the bytes it read, so the loop has no step of its own.
  for (std::size_t pos = 0; pos < bytes.size();) text::append_utf8(decoded, text::decode_utf8(bytes, pos));
  std::string_view all(decoded);
  // Without a newline, find gives npos and the whole text is taken as the line.
  std::string_view line = all.substr(0, all.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  CallbackRequest r;
  if (!line.starts_with("GET ")) {
    r.kind = CallbackRequest::Kind::BadRequest;
    return r;
  }
  text::WordCursor words(line);
  std::string_view method, target;
  words.next_word(method);
  // A bare "GET " has no second word and is read as a request for "/".
  if (!words.next_word(target)) target = "/";
  std::string_view path = target.substr(0, target.find('?'));
  if (target.starts_with(kCallbackPrefix)) {
    std::string expected = std::string(kCallbackPrefix) + "/" + std::string(token);
    // With an empty token, the prefix and a slash alone would match, so that case is refused
    // outright. A wrong token gets the same reply as an unknown path.
    if (token.empty() || !same_token(path, expected)) {
      r.kind = CallbackRequest::Kind::NotFound;
      return r;
    }
    auto query = parse_query_string(target);
    std::optional<std::string> found;
    if (auto it = query.find("authorizationId"); it != query.end()) found = it->second;
    r.kind = CallbackRequest::Kind::Callback;
    r.authorization_id = query_param_authorization_id_fallback(std::move(found), query).value_or("");
    return r;
  }
  // The whole target is compared, so "/favicon.ico?v=1" is not found.
  r.kind = target == "/favicon.ico" ? CallbackRequest::Kind::Favicon : CallbackRequest::Kind::NotFound;
  return r;
}

void log_callback_listening(std::uint16_t port) { callback_log()->info("[SnapTradeCallback] Listening on localhost:{}", port); }

// Returns once the port is bound and the accept loop is spawned, without waiting for a callback;
// the id arrives later through `ids`. A failed bind is returned as an error before anything is
// spawned.
Task<Result<CallbackListener>> start_snaptrade_callback_server(const Services& services) {
  auto ex = co_await asio::this_coro::executor;
  // The acceptor and its loop share this strand, so the close posted by the timer cannot overlap
  // an accept.
  auto strand = asio::make_strand(ex);
  const auto& s = services.settings;
  // Both ends count: 5000 to 5004 gives 5 ports. A reversed range gives 0 instead of a wrapped
  // unsigned number.
  const auto count = s.callback_last_port >= s.callback_first_port
                         ? static_cast<std::uint16_t>(s.callback_last_port - s.callback_first_port + 1)
                         : std::uint16_t{0};
  auto bound = loopback::bind_first_free(
      strand, s.callback_first_port, count,
      fmt::format("Could not bind SnapTrade callback server to any port in {}-{}", s.callback_first_port,
                  s.callback_last_port));
  if (!bound) co_return Error{bound.error()};
  auto acceptor = std::move(bound->acceptor);
  CallbackListener out;
  out.port = bound->port;
  out.token = models::new_secret_token();
  out.redirect_url = fmt::format("http://localhost:{}{}/{}", out.port, kCallbackPrefix, out.token);
  log_callback_listening(out.port);
  auto [tx, rx] = make_oneshot<std::string>();
  auto slot = std::make_shared<IdSlot>();
  // The sender must be in the slot before the server is spawned, or an early callback could find
  // it empty and its id would be lost.
  slot->sender.emplace(std::move(tx));
  out.ids = std::move(rx);
  spawn_detached(strand, run_snaptrade_callback_server(acceptor, slot, out.token, services.clock,
                                                       services.callback_limit, services.callback_read_limit));
  co_return out;
}

}  // namespace kelo::snaptrade
