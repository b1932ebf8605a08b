#include "core/loopback.hpp"

#include "core/logging.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <charconv>

namespace kelo::loopback {

namespace loopback_detail {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Runs one connection, counted among those the listener holds.
Task<void> counted(std::shared_ptr<std::atomic<std::size_t>> held, Task<void> connection) {
  // The destructor gives the slot back however the connection ends, by return or by exception.
  // Sharing the counter lets a connection finish after serve itself has returned.
  struct Release {
    std::shared_ptr<std::atomic<std::size_t>> held;
    ~Release() { held->fetch_sub(1); }
  } release{std::move(held)};
  co_await std::move(connection);
}

constexpr std::chrono::milliseconds kAcceptRetry{100};

}  // namespace loopback_detail

namespace ld = loopback_detail;

Result<Bound> bind_first_free(asio::any_io_executor ex, std::uint16_t first, std::uint16_t count,
                              std::string_view none_free) {
  // With first 8000 and count 3 this tries 8000, 8001 and 8002; a count of 0 goes straight to the
  // error. The range must end by 65535, since the sum is narrowed to 16 bits.
  for (unsigned i = 0; i < count; ++i) {
    auto port = static_cast<std::uint16_t>(first + i);
    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor->open(ep.protocol(), ec);
    // Closed connections of an earlier listener on the port (time-wait) must
    // not keep a new one from it; a port someone listens on stays taken.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // Any failed step, not just a port in use, moves on to the next port; dropping the last
    // reference to the acceptor closes it.
    if (ec) continue;
    auto local = acceptor->local_endpoint(ec);
    if (ec) {
      acceptor->close(ec);
      return Error{ec.message()};
    }
    return Bound{std::move(acceptor), local.port()};
  }
  return Error{std::string(none_free)};
}

Task<void> serve(Bound bound, ServeOptions options, ConnectionFn on_connection) {
  auto log = log::get(options.log_target);
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = bound.acceptor;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // Weak, so that a scheduled callback doesn't keep the listener open once the loop is gone.
  std::weak_ptr<tcp::acceptor> weak = acceptor;
  auto timer = options.clock->schedule(options.clock->steady_now() + options.lifetime, [weak, fired, ex] {
    // Set before the close is posted, so the accept which that close aborts finds it true. The
    // close itself runs on the loop's executor, as the acceptor must not be used from two threads
    // at once.
    fired->store(true);
    asio::post(ex, [weak] {
      if (auto a = weak.lock()) {
        boost::system::error_code ignore;
        a->close(ignore);
      }
    });
  });
  auto held = std::make_shared<std::atomic<std::size_t>>(0);
  bool refusing = false;  // said once until a connection is taken again
  for (;;) {
    // Each connection on a strand of its own: its deadline and its reads
    // never run at the same time.
    tcp::socket socket(asio::make_strand(ex));
    boost::system::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Tested before ec, because the timer's close makes the accept fail and would otherwise be
    // logged as an accept error. A connection accepted just as the time runs out is dropped here
    // too.
    if (fired->load()) {
      log->info("{} Timeout after {}s", options.log_prefix, options.lifetime.count());
      break;
    }
    if (ec && options.outlive_accept_errors && acceptor->is_open() && ec != asio::error::operation_aborted) {
      // Out of descriptors, say, while others hold them: the next accept
      // a moment later, once some are given back.
      if (!refusing) log->warn("{} accept error: {}; accepting again", options.log_prefix, ec.message());
      refusing = true;
      asio::steady_timer pause(ex, ld::kAcceptRetry);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec) {
      log->warn("{} accept error: {}", options.log_prefix, ec.message());
      break;
    }
    // With a bound of 2 and two held, a third is accepted and closed without reaching
    // on_connection. Only this loop raises the count, so it can't pass the bound between this
    // check and the increment.
    if (options.max_connections && held->load() >= options.max_connections) {
      if (!refusing) log->warn("{} {} connections held: those beyond are closed", options.log_prefix, options.max_connections);
      refusing = true;
      socket.close(ec);
      continue;
    }
    refusing = false;
    held->fetch_add(1);
    // Fetched before the socket is moved from; it is the connection's own strand, on which its
    // task has to run.
    auto conn_ex = socket.get_executor();
    spawn_detached(conn_ex, ld::counted(held, on_connection(std::move(socket))));
  }
  options.clock->cancel(timer);
  boost::system::error_code ignore;
  acceptor->close(ignore);
  // Connections may still be running now, so their tasks must own what they use rather than reach
  // into the callback's captures.
  on_connection = nullptr;
}

// Keeps no state between calls: each call parses all bytes from the start, and `out` is written
// only on Complete. If the blank line is found at 40, the body starts at 44; a Content-Length of 5
// then needs 49 bytes, and 47 give Incomplete.
ParseState parse_http_request(std::string_view bytes, std::size_t max_bytes, HttpRequest& out) {
  if (bytes.size() > max_bytes) return ParseState::Bad;
  auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return ParseState::Incomplete;
  std::string_view head = bytes.substr(0, head_end);
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return ParseState::Bad;
  auto sp2 = line.find(' ', sp1 + 1);
  // For "GET /cb HTTP/1.1" the spaces are at 3 and 7, giving "GET" and "/cb". What follows the
  // second space is not checked.
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return ParseState::Bad;
  std::optional<std::size_t> length;
  std::string_view headers = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!headers.empty()) {
    auto e = headers.find("\r\n");
    std::string_view h = headers.substr(0, e);
    headers = e == std::string_view::npos ? std::string_view() : headers.substr(e + 2);
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return ParseState::Bad;
    std::string_view name = h.substr(0, colon);
    std::string_view value = ld::trim_ows(h.substr(colon + 1));
    if (ld::iequals(name, "transfer-encoding")) return ParseState::Bad;
    if (ld::iequals(name, "content-length")) {
      std::size_t n = 0;
      auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must fill the whole value: "12a" leaves p short of the end, and a number too
      // large sets err.
      if (err != std::errc() || p != value.data() + value.size() || value.empty()) return ParseState::Bad;
      // The same length given twice passes; two that differ would leave the end of the body in
      // doubt.
      if (length && *length != n) return ParseState::Bad;
      length = n;
    }
  }
  std::size_t body_len = length.value_or(0);
  std::size_t body_start = head_end + 4;
  // Testing body_len by itself first keeps a huge length from wrapping the sum.
  if (body_len > max_bytes || body_start + body_len > max_bytes) return ParseState::Bad;
  if (bytes.size() < body_start + body_len) return ParseState::Incomplete;
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  out.body = std::string(bytes.substr(body_start, body_len));
  return ParseState::Complete;
}

Task<ReadOutcome> read_http_request(tcp::socket& socket, Clock& clock, Clock::Steady::duration limit,
                                    std::size_t max_bytes, HttpRequest& out) {
  auto ex = co_await asio::this_coro::executor;
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  // The deadline closes the socket, which ends a pending read.
  auto* sock = &socket;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto timer = clock.schedule(clock.steady_now() + limit, [timed_out, alive, sock, ex] {
    timed_out->store(true);
    asio::post(ex, [alive, sock] {
      if (!alive->load()) return;
      boost::system::error_code ignore;
      // Cancelling ends the pending read but leaves the socket open, so the caller can still
      // answer after TimedOut.
      sock->cancel(ignore);
    });
  });
  std::string bytes;
  char buf[4096];
  ReadOutcome outcome = ReadOutcome::Closed;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (timed_out->load()) {
      outcome = ReadOutcome::TimedOut;
      break;
    }
    if (ec) {
      outcome = ReadOutcome::Closed;
      break;
    }
    bytes.append(buf, n);
    auto state = parse_http_request(bytes, max_bytes, out);
    if (state == ParseState::Complete) {
      outcome = ReadOutcome::Complete;
      break;
    }
    if (state == ParseState::Bad) {
      outcome = ReadOutcome::Bad;
      break;
    }
  }
  clock.cancel(timer);
  // The socket lives on with the caller; a late timer must not touch it.
  co_await asio::post(ex, asio::use_awaitable);
  // On a strand, a cancel queued before the hop above has run by now; one queued later finds this
  // false and leaves the socket alone.
  alive->store(false);
  std::fill(bytes.begin(), bytes.end(), '\0');
  co_return outcome;
}

// Taking the text by value keeps it in the coroutine's frame until the write is done, since
// asio::buffer doesn't copy. The socket stays open for receiving until its owner closes it.
Task<void> write_and_close(tcp::socket& socket, std::string text) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace kelo::loopback
