#include "cloud/oauth_callback.hpp"

#include "core/logging.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/crypto.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace kelo::cloud {

namespace oauth_callback_detail {

using asio::ip::tcp;

auto logger() { return log::get("kelo_lib::cloud::oauth_callback"); }

// The sending side, taken by the first callback that hands a pair over; the
// state is spent with it.
struct SenderSlot {
  AsyncMutex mutex;
  // Empty once a callback has claimed it; the connection tasks look at it and take it only under
  // the mutex.
  std::optional<OneShotSender<TokenPair>> sender;
  // Set before the first accept and not changed afterwards, so it is read without the mutex.
  std::string state;
};

// Bytes as text, invalid UTF-8 replaced.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) text::append_utf8(out, text::decode_utf8(bytes, pos));
  return out;
}

Task<void> handle_oauth_callback_request(tcp::socket socket, std::shared_ptr<SenderSlot> slot) {
  std::array<char, 8192> buffer{};
  boost::system::error_code ec;
  std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec && ec != asio::error::eof) {
    socket.close(ec);
    co_return;
  }
  // A peer that closes without sending counts as an empty request, which has no method and so gets
  // the 400 reply.
  if (ec) n = 0;
  auto decision = decide_oauth_reply(std::string_view(buffer.data(), n), slot->state);
  std::optional<OneShotSender<TokenPair>> sender;
  if (decision.callback) {
    auto guard = co_await slot->mutex.lock();
    if (!slot->sender) {
      decision.reply = kBadRequestReply;  // the state was spent by an earlier hand-over
      decision.callback = false;
    } else if (!decision.tokens.access_token.empty()) {
      // The exchange matters: a plain move would leave the optional engaged, and the next callback
      // would find a spent sender. With an empty access token the sender stays, so a later
      // callback can still deliver.
      sender = std::exchange(slot->sender, std::nullopt);
    }
  }
  co_await asio::async_write(socket, asio::buffer(decision.reply.data(), decision.reply.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (decision.callback) socket.shutdown(tcp::socket::shutdown_send, ec);
  // Sent after the reply, so the page's answer is not held up by the receiver; a failed write does
  // not stop the hand-over.
  if (sender) (void)sender->send(std::move(decision.tokens));
  socket.close(ec);
}

Task<void> accept_oauth_callbacks(tcp::acceptor& acceptor, std::shared_ptr<SenderSlot> slot) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      logger()->warn("[OAuthCallback] accept error: {}", ec.message());
      co_return;
    }
    // Detached, so a client that connects and sends nothing does not hold up the next accept.
    spawn_detached(acceptor.get_executor(), handle_oauth_callback_request(std::move(socket), slot));
  }
}

Task<void> run_oauth_callback_server(std::shared_ptr<tcp::acceptor> acceptor, OneShotSender<TokenPair> sender,
                                     std::string state, std::shared_ptr<Clock> clock, std::uint64_t seconds) {
  using namespace asio::experimental::awaitable_operators;
  auto slot = std::make_shared<SenderSlot>();
  slot->sender.emplace(std::move(sender));
  slot->state = std::move(state);
  // Whichever ends first cancels the other: index 0 is the accept loop stopping on an error, index
  // 1 the timer. A hand-over ends neither, so requests are answered until the time is up.
  auto first_to_end = accept_oauth_callbacks(*acceptor, slot) ||
                      clock->sleep_for(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
  auto ended = co_await on_one_strand(std::move(first_to_end));
  if (ended.index() == 1) logger()->info("[OAuthCallback] Timeout after {}s, shutting down", seconds);
  boost::system::error_code ec;
  acceptor->close(ec);
}

}  // namespace oauth_callback_detail

// Only the first line counts: "GET /auth/callback?state=S&access_token=A HTTP/1.1" gives the
// method GET and the target up to the next space. With S expected, the result is the "ok" reply
// and a pair with access token A.
CallbackDecision decide_oauth_reply(std::string_view request, std::string_view expected_state) {
  std::string whole = oauth_callback_detail::lossy_utf8(request);
  std::string_view line = whole;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  text::WordCursor words(line);
  std::string_view method;
  std::string_view target = "/";
  std::string_view w;
  if (words.next_word(w)) method = w;
  if (words.next_word(w)) target = w;

  CallbackDecision d;
  if (method == "OPTIONS") {
    d.reply = kPreflightReply;
  } else if (method != "GET") {
    d.reply = kBadRequestReply;
  } else if (target == "/favicon.ico") {
    d.reply = kNoContentReply;
  } else if (target.rfind("/auth/callback", 0) != 0) {
    d.reply = kNotFoundReply;
  } else {
    auto query = url::parse_query_string(target);
    auto state = query.find("state");
    // An empty expected state is refused outright; otherwise a request with an empty "state" would
    // match it.
    if (state == query.end() || expected_state.empty() || !crypto::equal_secret(state->second, expected_state)) {
      d.reply = kBadRequestReply;
      return d;
    }
    d.reply = kCallbackReply;
    d.callback = true;
    if (auto it = query.find("access_token"); it != query.end()) d.tokens.access_token = it->second;
    if (auto it = query.find("refresh_token"); it != query.end()) d.tokens.refresh_token = it->second;
  }
  return d;
}

Result<OAuthListener> start_oauth_callback_server(asio::any_io_executor ex, std::shared_ptr<Clock> clock,
                                                  std::uint64_t seconds) {
  using tcp = asio::ip::tcp;
  std::shared_ptr<tcp::acceptor> acceptor;
  for (unsigned port = kOAuthFirstPort; port <= kOAuthLastPort; ++port) {
    // A fresh acceptor for each port, since a failed attempt may leave the old one open. An error
    // in one step skips the rest and moves on to the next port.
    auto a = std::make_shared<tcp::acceptor>(ex);
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
    a->open(at.protocol(), ec);
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind(at, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      acceptor = std::move(a);
      break;
    }
  }
  if (!acceptor) return Error{"Could not bind OAuth callback server to any port in 17343-17352"};
  boost::system::error_code ec;
  auto bound = acceptor->local_endpoint(ec);
  if (ec) {
    acceptor->close(ec);
    return Error{ec.message()};
  }
  oauth_callback_detail::logger()->info("[OAuthCallback] Listening on localhost:{}", bound.port());
  auto [sender, receiver] = make_oneshot<TokenPair>();
  OAuthListener out;
  out.port = bound.port();
  out.state = crypto::base64url(crypto::random_bytes(16));
  out.tokens = std::move(receiver);
  // The port is already listening here, so a browser that connects before the task first runs
  // waits in the backlog.
  spawn_detached(ex, oauth_callback_detail::run_oauth_callback_server(acceptor, std::move(sender), out.state, std::move(clock), seconds));
  return out;
}

}  // namespace kelo::cloud
