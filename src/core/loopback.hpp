#pragma once
// The short-lived HTTP listeners on 127.0.0.1 that a browser comes back to at
// the end of a sign-in or linking flow: bind the first free port of a range,
// race a lifetime timer against the accept loop, one task per connection, and
// read each request whole within bounds of size and time.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelo::loopback {

using tcp = asio::ip::tcp;

struct Bound {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
};

// The first port of [first, first + count) that binds; `none_free` is the
// error when none does.
Result<Bound> bind_first_free(asio::any_io_executor ex, std::uint16_t first, std::uint16_t count,
                              std::string_view none_free);

struct ServeOptions {
  std::shared_ptr<Clock> clock;
  std::chrono::seconds lifetime{300};
  std::string log_target;  // e.g. "kelo_lib::teller::callback"
  std::string log_prefix;  // e.g. "[TellerCallback]"
  // At most this many connections at a time (0: no bound); one beyond them
  // is closed as it is accepted.
  std::size_t max_connections = 0;
  // A failed accept (no descriptor left, say) ends the listener, unless it
  // is to outlive it: then it tries again a moment later.
  bool outlive_accept_errors = false;
};

using ConnectionFn = std::function<Task<void>(tcp::socket)>;

// Accepts until the lifetime ends ("{prefix} Timeout after {}s") or an accept
// fails ("{prefix} accept error: {}"; see `outlive_accept_errors`), each connection in a detached task of
// its own; then closes the listener. Run it on a strand. `on_connection` and what it holds are
// released when the loop ends; running connections finish on their own.
Task<void> serve(Bound bound, ServeOptions options, ConnectionFn on_connection);

// One request as read from a connection.
struct HttpRequest {
  std::string method;
  std::string target;
  std::string body;
};

enum class ParseState { Incomplete, Complete, Bad };

// What the bytes received so far make of a request: its line, headers and a
// body of its Content-Length; more than `max_bytes` in all, a chunked body, or
// a malformed or repeated Content-Length is Bad.
ParseState parse_http_request(std::string_view bytes, std::size_t max_bytes, HttpRequest& out);

enum class ReadOutcome { Complete, Bad, Closed, TimedOut };

// Reads one request: at most `max_bytes`, all of it within `limit`.
Task<ReadOutcome> read_http_request(tcp::socket& socket, Clock& clock, Clock::Steady::duration limit,
                                    std::size_t max_bytes, HttpRequest& out);

// Writes the whole text, ignoring errors, then shuts the sending side.
Task<void> write_and_close(tcp::socket& socket, std::string text);

}  // namespace kelo::loopback
