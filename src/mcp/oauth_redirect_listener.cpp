/*
 * Serves the loopback page a browser returns to at the end of a sign-in. open() binds the port,
 * starts one Run and spawns accept_loop; each accepted socket goes to serve_connection, which
 * parses the request, asks the two handlers and answers with a small HTML page. mutex_ guards the
 * current Run and the handlers, while the acceptor is touched on the Run's strand. The object must
 * be owned by a shared_ptr, since the timer, the loop and the connections take weak or shared
 * references to it.
 */
#include "mcp/oauth_redirect_listener.hpp"

#include "core/text.hpp"
#include "core/logging.hpp"
#include "core/loopback.hpp"
#include "platform/deep_link.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

namespace kelo::mcp {

namespace redirect_listener_detail {

using tcp = asio::ip::tcp;

constexpr std::size_t kMaxRequestBytes = 16 * 1024;

std::shared_ptr<spdlog::logger> listener_log() { return log::get("kelo_lib::mcp::oauth_redirect"); }

// Both arguments go into the HTML as they are, so a caller must escape text from outside first.
// Doubled braces in the template are fmt's escape for the literal CSS braces.
std::string page(std::string_view title, std::string_view message) {
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Kelo - {0}</title>
<style>body {{ font-family: -apple-system, "Segoe UI", Roboto, sans-serif; background: #0f172a; color: #e2e8f0;
display: flex; align-items: center; justify-content: center; min-height: 100vh; margin: 0; }}
.card {{ text-align: center; max-width: 420px; padding: 2.5rem; }} p {{ color: #94a3b8; }}</style></head>
<body><div class="card"><h1>{0}</h1><p>{1}</p></div></body>
</html>
)",
                     title, message);
}

// Content-Length counts bytes, not characters: a "…" in the UTF-8 body adds 3.
std::string reply(std::string_view status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, body.size(), body);
}

std::string not_found() { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"; }

std::string unknown_state() {
  return reply("400 Bad Request",
               page("Authorization not recognised",
                    "This sign-in link has expired or was already used. Start the connection again in Kelo."));
}

std::string connected() {
  return reply("200 OK", page("Connected", "The provider is connected to Kelo. You can close this tab."));
}

// What failed, in the connect's own words, after the general advice.
std::string failed(std::string_view why) {
  // The reason can quote a provider's answer, so it is escaped here before page() inserts it.
  return reply("400 Bad Request",
               page("Connection failed", "The provider could not be connected: " + text::html_escape(why) +
                                             ". Return to Kelo and try again."));
}

}  // namespace redirect_listener_detail

namespace rld = redirect_listener_detail;
using tcp = asio::ip::tcp;

// Splits the target by hand: "/oauth/callback?code=a&state=b#x" gives the path "/oauth/callback"
// and the query "code=a&state=b". State and code may already be filled when the result is a
// BadRequest, so callers must look at kind first.
RedirectRequest route_redirect_request(std::string_view method, std::string_view target) {
  RedirectRequest out;
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (method != "GET" || path != kRedirectPath) return out;
  // From here the path matches, so each early return below reports BadRequest instead of the
  // default NotFound.
  out.kind = RedirectRequest::Kind::BadRequest;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  auto params = decode_query(query);
  auto state = params.find("state");
  auto code = params.find("code");
  if (state == params.end() || code == params.end()) return out;
  out.state = state->get<std::string>();
  out.code = code->get<std::string>();
  if (auto iss = params.find("iss"); iss != params.end() && iss->is_string()) out.iss = iss->get<std::string>();
  // "state=&code=x" has both keys but still isn't a callback.
  if (out.state.empty() || out.code.empty()) return out;
  out.kind = RedirectRequest::Kind::Callback;
  return out;
}

// One listening period, from a successful bind to its close. A closed Run is not reopened; the
// next open() makes a new one.
struct OAuthRedirectListener::Run {
  std::shared_ptr<tcp::acceptor> acceptor;
  // Every use of the acceptor — the accept loop and the close — runs on this
  // strand: an acceptor may not be closed on one thread while another
  // accepts on it.
  explicit Run(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  std::uint16_t port = 0;
  Clock::TimerId timer{};
  // Guarded by mutex_. Set before the posted close has run, so the listener counts as closed
  // slightly before its socket is.
  bool closed = false;
};

OAuthRedirectListener::OAuthRedirectListener(RedirectListenerOptions options) : options_(std::move(options)) {}

OAuthRedirectListener::~OAuthRedirectListener() {
  std::lock_guard lk(mutex_);
  close_locked();
}

void OAuthRedirectListener::set_handlers(StateKnown known, CompleteAuthorization complete) {
  std::lock_guard lk(mutex_);
  known_ = std::move(known);
  complete_ = std::move(complete);
}

bool OAuthRedirectListener::is_open() const {
  std::lock_guard lk(mutex_);
  return run_ && !run_->closed;
}

std::uint16_t OAuthRedirectListener::port() const {
  std::lock_guard lk(mutex_);
  return run_ && !run_->closed ? run_->port : 0;
}

Result<std::string> OAuthRedirectListener::open() {
  std::lock_guard lk(mutex_);
  auto arm = [this](const std::shared_ptr<Run>& run) {
    std::weak_ptr<OAuthRedirectListener> weak = weak_from_this();
    std::weak_ptr<Run> weak_run = run;
    // The callback locks mutex_, which open() holds here, so the clock must not run it inside
    // schedule().
    run->timer = options_.clock->schedule(options_.clock->steady_now() + options_.lifetime, [weak, weak_run] {
      // Declared before the lock so that it is destroyed after it: if this is the last reference,
      // the destructor locks the same mutex_.
      auto self = weak.lock();
      auto r = weak_run.lock();
      if (!self || !r) return;
      std::lock_guard lk(self->mutex_);
      // A timer left from an earlier Run must not close the one that replaced it.
      if (self->run_ == r) {
        rld::listener_log()->info("[OAuthCallback] Timeout after {}s", self->options_.lifetime.count());
        self->close_locked();
      }
    });
  };
  if (run_ && !run_->closed) {
    // A new start: the listener lives on for a full lifetime from now.
    options_.clock->cancel(run_->timer);
    // With a 600 s lifetime, starts at 0 s and 400 s make the listener close at 1000 s, not 600 s.
    arm(run_);
    return fmt::format("http://localhost:{}{}", run_->port, kRedirectPath);
  }
  auto bound = loopback::bind_first_free(options_.executor, options_.port, 1,
                                         fmt::format("Port {} is not free for the OAuth callback", options_.port));
  // run_ is untouched on failure, so a later open() can try the bind again.
  if (!bound) return Error{bound.error()};
  auto run = std::make_shared<Run>(asio::make_strand(options_.executor));
  run->acceptor = bound->acceptor;
  run->port = bound->port;
  run_ = run;
  arm(run);
  rld::listener_log()->info("[OAuthCallback] Listening on localhost:{}", run->port);
  spawn_detached(run->strand, accept_loop(run));
  return fmt::format("http://localhost:{}{}", run->port, kRedirectPath);
}

// True needs no action, because open() has already bound the port and armed the timer.
void OAuthRedirectListener::set_in_use(bool in_use) {
  if (in_use) return;
  std::lock_guard lk(mutex_);
  if (run_ && !run_->closed) rld::listener_log()->info("[OAuthCallback] No authorization waits: closing");
  close_locked();
}

// The caller holds mutex_. Repeated calls do nothing. The posted close owns its own reference to
// the acceptor, so it still works after the listener is destroyed.
void OAuthRedirectListener::close_locked() {
  if (!run_ || run_->closed) return;
  run_->closed = true;
  options_.clock->cancel(run_->timer);
  auto acceptor = run_->acceptor;
  asio::post(run_->strand, [acceptor] {
    boost::system::error_code ignore;
    acceptor->close(ignore);
  });
}

// Holds the listener only weakly while waiting, so a pending accept doesn't keep it alive. The
// close posted by close_locked() ends that accept with an error, which leaves the loop.
Task<void> OAuthRedirectListener::accept_loop(std::shared_ptr<Run> run) {
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<OAuthRedirectListener> weak = weak_from_this();
  for (;;) {
    tcp::socket socket(asio::make_strand(ex));
    boost::system::error_code ec;
    co_await run->acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto self = weak.lock();
    if (!self) break;
    // Taken beforehand because the next call moves the socket, and the order in which arguments
    // are evaluated is unspecified.
    auto conn_ex = socket.get_executor();
    spawn_detached(conn_ex, self->serve_connection(std::move(socket)));
  }
  boost::system::error_code ignore;
  run->acceptor->close(ignore);
}

Task<void> OAuthRedirectListener::serve_connection(tcp::socket socket) {
  // Keeps the listener alive across the awaits below, even if its owner drops it meanwhile.
  auto self = shared_from_this();
  loopback::HttpRequest request;
  auto read = co_await loopback::read_http_request(socket, *options_.clock, options_.request_timeout,
                                                   rld::kMaxRequestBytes, request);
  if (read != loopback::ReadOutcome::Complete) {
    co_await loopback::write_and_close(socket, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    co_return;
  }
  auto routed = route_redirect_request(request.method, request.target);
  StateKnown known;
  CompleteAuthorization complete;
  {
    // The handlers are copied and called without the lock: a completion may lead back to
    // set_in_use(), which locks mutex_ itself.
    std::lock_guard lk(mutex_);
    known = known_;
    complete = complete_;
  }
  std::string answer;
  if (routed.kind == RedirectRequest::Kind::NotFound) {
    answer = rld::not_found();
  } else if (routed.kind == RedirectRequest::Kind::BadRequest || !known || !complete) {
    answer = rld::unknown_state();
  } else if (!co_await known(routed.state)) {
    // The state is checked before complete is called, so an unknown one never reaches the code
    // exchange.
    rld::listener_log()->warn("[OAuthCallback] Callback for an unknown state ignored");
    answer = rld::unknown_state();
  } else {
    // Copied because the call below moves the original, and the error text must be searched for it
    // afterwards.
    const std::string code = routed.code;
    auto done = co_await complete(routed.state, std::move(routed.code), std::move(routed.iss));
    if (done) {
      answer = rld::connected();
    } else {
      // The page never shows the code, not even where a provider's answer quoted it.
      std::string why = done.error();
      // With the code "abc", "bad code abc" becomes "bad code …". An empty code is skipped, as
      // find() would match it forever. This runs before failed() escapes the text, since escaping
      // could alter the code and hide it from the search.
      for (std::size_t at; !code.empty() && (at = why.find(code)) != std::string::npos;) why.replace(at, code.size(), "…");
      answer = rld::failed(why);
    }
  }
  // Closing the acceptor during the completion doesn't affect this accepted socket, so the answer
  // can still be sent.
  co_await loopback::write_and_close(socket, std::move(answer));
  boost::system::error_code ignore;
  socket.close(ignore);
}

}  // namespace kelo::mcp
