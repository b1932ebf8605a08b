/*
 * Keeps one WebSocket connection to the relay up from start to stop and answers the phone's
 * commands over it. Starting saves the token, settles the device id and spawns one coroutine on a
 * strand, which connects, serves and waits in turn. Within a connection the reader, the ticker and
 * the delivery checks only push events into a queue; the serving loop pops them one by one and
 * does the writing. A control object shared with the slot lets a stop reach whichever socket,
 * timer or queue is current. Parsing and building frames is kept in functions without state.
 */
#include "cloud/mobile_relay.hpp"

#include "core/atomic_file.hpp"
#include "core/kept_copy.hpp"
#include "core/base64.hpp"
#include "core/flags.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "models/cloud.hpp"
#include "platform/data_protection.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <unistd.h>

namespace kelo::cloud {

namespace mobile_relay_detail {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

auto logger() { return log::get("kelo_lib::cloud::mobile_relay"); }

// A window runs from the first request admitted in it, not from the clock's minute.
constexpr auto kWindow = std::chrono::seconds(60);
constexpr std::uint32_t kPerClient = 30;
// Two clients at their full rate use this up: 2 × 30 = 60.
constexpr std::uint32_t kPerRelay = 60;
constexpr auto kPingPeriod = std::chrono::seconds(3);
constexpr auto kSteadyConnection = std::chrono::seconds(30);
constexpr std::uint64_t kMaxBackoff = 30;
constexpr std::size_t kReadChunk = 64 * 1024;

// What the connection's reader and its ticker hand the loop, in arrival order.
struct Event {
  // Send: a frame a delivery's check finished beside the loop, for the loop
  // to write (the socket has one writer).
  enum class Kind { Tick, Message, Oversized, End, Send } kind = Kind::Tick;
  std::string data;  // Oversized: the message's first bytes; Send: the frame
  error_code ec;     // End: none for a clean end
  std::uint64_t size = 0;  // Oversized: the whole message's length
};

// Many coroutines push, one loop pops. The mutex is needed because a stop may push from outside
// the connection's strand.
class EventQueue {
 public:
  void push(Event e) {
    {
      std::lock_guard lk(m_);
      q_.push_back(std::move(e));
    }
    ready_.notify();
  }
  // Looks at the queue again after each wake, since a notification says only that something was
  // pushed. The lock ends with the inner block, so it is not held across the co_await.
  Task<Event> pop() {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (!q_.empty()) {
          Event e = std::move(q_.front());
          q_.pop_front();
          co_return e;
        }
      }
      co_await ready_.wait();
    }
  }

 private:
  std::mutex m_;
  std::deque<Event> q_;
  Notifier ready_;
};

// The running task's off switch: closes the open connection, ends the wait.
struct RelayControl {
  // Set before anything is closed and checked again after the waits, so that a connection broken
  // by the stop is not taken for an error to retry.
  std::atomic<bool> stopped{false};
  std::mutex m;
  // Set while a connection is opening or open, and null between connections. While set it keeps
  // the stream alive.
  std::function<void()> close_connection;
  std::shared_ptr<Timer> wait;
  std::shared_ptr<EventQueue> events;

  // Copies the three handles under the lock and uses them after releasing it, so none of them is
  // called with the mutex held. Each may be null, depending on whether the task is connecting,
  // serving or waiting.
  void stop() {
    stopped = true;
    std::function<void()> close;
    std::shared_ptr<Timer> timer;
    std::shared_ptr<EventQueue> queue;
    {
      std::lock_guard lk(m);
      close = close_connection;
      timer = wait;
      queue = events;
    }
    if (close) close();
    if (timer) timer->cancel();
    // Wakes a loop that is blocked in pop. The loop checks the stopped flag before the event's
    // kind, so this error code is not reported.
    if (queue) queue->push(Event{Event::Kind::End, {}, asio::error::operation_aborted});
  }
};

// The host is kept without IPv6 brackets, the form the resolver and the certificate check take;
// host_header puts them back.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

Result<Target> split_url(const std::string& url) {
  Target t;
  std::string_view rest = url;
  if (rest.rfind("wss://", 0) == 0) {
    t.tls = true;
    rest.remove_prefix(6);
  } else if (rest.rfind("ws://", 0) == 0) {
    rest.remove_prefix(5);
  } else {
    return Error{"relay address is not a ws:// or wss:// URL"};
  }
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  t.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A query may follow the host directly, but an HTTP request target has to begin with a slash.
  if (!t.target.empty() && t.target.front() == '?') t.target.insert(0, "/");
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error{"relay address has a malformed host"};
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') t.port = std::string(authority.substr(close + 2));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(authority.substr(0, colon));
    t.port = std::string(authority.substr(colon + 1));
  } else {
    t.host = std::string(authority);
  }
  if (t.host.empty()) return Error{"relay address has no host"};
  // Covers both no port and an empty one, as in "host:".
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  return t;
}

// Leaves out the scheme's default port: host "::1" over TLS gives "[::1]" for port 443 and
// "[::1]:8443" for port 8443.
std::string host_header(const Target& t) {
  bool v6 = t.host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + t.host + "]" : t.host;
  bool default_port = (t.tls && t.port == "443") || (!t.tls && t.port == "80");
  return default_port ? h : h + ":" + t.port;
}

// Without a protection key nothing is written, rather than the token in clear text. The sealed
// bytes are stored as base64, in a file written with the Secret mode.
Status write_relay_token(const CloudFiles& files, const std::string& token) {
  const auto path = files.relay_token_file();
  if (!files.protection) return unsaved_file("the relay token", path, "no data protection key is available");
  auto sealed = files.protection->protect(json{{"auth_token", token}}.dump());
  if (!sealed) return unsaved_file("the relay token", path, sealed.error());
  if (auto st = atomic_file::write_file(path, base64::encode(*sealed), atomic_file::Mode::Secret); !st) {
    return unsaved_file("the relay token", path, st.error());
  }
  return ok();
}

// Adds up to a quarter of the wait at random, so that many desktops cut off together do not all
// return together: 4 seconds become 4000 to 5000 ms. The generator is per thread because it is not
// made for shared use.
std::uint64_t jittered_ms(std::uint64_t seconds) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> extra(0, seconds * 250);
  return seconds * 1000 + extra(rng);
}

// The state one relay task keeps across its connections.
struct RelayTask {
  RelayOptions o;
  std::shared_ptr<RelayControl> control;
  std::string device_id;
  std::string device_name;
  // Kept here and not per connection, so that reconnecting does not hand out a fresh allowance.
  RelayRateLimiter limits;
};

enum class End { Clean, Error };
// The error text goes with End::Error, and greeted_at means something only when greeted is set.
struct ConnectionEnd {
  End how = End::Clean;
  std::string error;
  bool greeted = false;
  Clock::Steady::time_point greeted_at{};
};

// Reads messages piece by piece, so that one over the limit is read to its
// end and dropped (keeping its head) while the connection stays up; the
// WebSocket layer's own limit would fail the connection instead.
template <class WS>
Task<void> read_frames(std::shared_ptr<WS> ws, std::shared_ptr<EventQueue> events) {
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    std::string message;
    std::uint64_t size = 0;
    error_code ec;
    do {
      auto n = co_await ws->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      size += n;
      // `size` counts the whole message while `message` keeps only what is still useful. The piece
      // that crosses the limit is not appended; what was gathered is cut to the req_id window
      // once, and later pieces only raise `size`.
      if (size <= kMaxInboundBytes) {
        message.append(chunk.data(), n);
      } else if (message.size() > kReqIdWindowBytes) {
        message.resize(kReqIdWindowBytes);
        message.shrink_to_fit();
      }
    } while (!ws->is_message_done());
    if (ec) {
      // A WebSocket close and a plain end of the stream count as clean and carry no code. Any
      // other error keeps its code, which makes the loop report an error.
      bool clean = ec == websocket::error::closed || ec == beast::http::error::end_of_stream ||
                   ec == asio::error::eof;
      events->push(Event{Event::Kind::End, {}, clean ? error_code{} : ec});
      co_return;
    }
    if (size > kMaxInboundBytes) {
      events->push(Event{Event::Kind::Oversized, std::move(message), {}, size});
    } else {
      events->push(Event{Event::Kind::Message, std::move(message), {}});
    }
  }
}

// Deadlines advance from the previous deadline and not from the moment of waking, so delays do not
// add up: ticks are due 3, 6 and 9 s after the start. A false wait, as after a cancel, ends the
// coroutine.
Task<void> tick(std::shared_ptr<Clock> clock, std::shared_ptr<Timer> timer, std::shared_ptr<EventQueue> events) {
  auto next = clock->steady_now();
  for (;;) {
    next += kPingPeriod;
    if (!co_await timer->wait_until(next)) co_return;
    events->push(Event{Event::Kind::Tick, {}, {}});
  }
}

// A WebSocket stream allows one write at a time, so only the serving loop's coroutine may call
// this. The buffer merely points at `text`, which has to live until the write has finished.
template <class WS>
Task<error_code> send_text(WS& ws, const std::string& text) {
  error_code ec;
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// One delivery handed to its service beside the connection's loop; the
// result frame goes back through the loop's queue.
Task<void> judge_delivery(WebhookDeliveries deliveries, json params, std::shared_ptr<EventQueue> events) {
  json result;
  try {
    // This coroutine runs detached, so an exception would reach nobody; as a refused result it
    // still answers the delivery.
    result = co_await deliveries(params);
  } catch (const std::exception& e) {
    result = {{"status", "refused"}, {"error", e.what()}};
  }
  // The connection may have ended by now. The shared queue is then still alive, but nobody pops it
  // and the frame goes with it.
  events->push(Event{Event::Kind::Send, delivery_result_frame(params, result), {}});
}

// The greeted connection's loop: one event at a time.
template <class WS>
Task<ConnectionEnd> serve(RelayTask& t, std::shared_ptr<WS> ws) {
  ConnectionEnd end;
  auto events = std::make_shared<EventQueue>();
  // Pong frames carry text the phone may mean as a command.
  ws->control_callback([events](websocket::frame_type kind, beast::string_view payload) {
    // The loop's own pings have no payload, so their pongs come back empty and are skipped here.
    if (kind == websocket::frame_type::pong && !payload.empty()) {
      events->push(Event{Event::Kind::Message, std::string(payload), {}});
    }
  });
  // Sent before the reader and the ticker exist, so hello is the first frame out and no other
  // event can come before it.
  if (auto ec = co_await send_text(*ws, hello_frame(t.device_id, t.device_name)); ec) {
    co_return ConnectionEnd{End::Error, ec.message()};
  }
  end.greeted = true;
  end.greeted_at = t.o.clock->steady_now();
  logger()->info("[MobileRelay] connected, sent hello (device_id={})", t.device_id);
  auto ticker = std::make_shared<Timer>(t.o.clock);
  {
    // A stop that lands before this finds no queue to push to. The closed socket or the next tick
    // still wakes the loop, which then sees the stopped flag.
    std::lock_guard lk(t.control->m);
    t.control->events = events;
  }
  auto ex = co_await asio::this_coro::executor;
  // The reader and the ticker are detached and may outlast this function by a moment, so they
  // share ownership of the stream, the timer and the queue.
  asio::co_spawn(ex, read_frames(ws, events), asio::detached);
  asio::co_spawn(ex, tick(t.o.clock, ticker, events), asio::detached);
  // However the loop ends, the ticker stops and the socket closes, which
  // ends the reader.
  struct Stopper {
    std::shared_ptr<Timer> ticker;
    std::shared_ptr<WS> ws;
    ~Stopper() {
      ticker->cancel();
      error_code ec;
      // Shuts the TCP socket without a WebSocket close handshake, so leaving does not wait for the
      // relay. A stop may already have closed it, hence the ignored errors.
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws).socket().close(ec);
    }
  } stop_ticks{ticker, ws};

  for (;;) {
    Event e = co_await events->pop();
    // Checked before the event's kind, so commands still queued at a stop are not run.
    if (t.control->stopped) co_return end;
    if (e.kind == Event::Kind::End) {
      if (e.ec) {
        end.how = End::Error;
        end.error = e.ec.message();
      }
      co_return end;
    }
    if (e.kind == Event::Kind::Send) {
      // A failed write leaves `how` at Clean, so after a steady connection the task reconnects at
      // once instead of backing off.
      if (auto ec = co_await send_text(*ws, e.data); ec) co_return end;
      continue;
    }
    if (e.kind == Event::Kind::Tick) {
      error_code ec;
      // No deadline is kept for the pong: a dead peer shows as a failed write here or as the
      // reader's End event.
      co_await ws->async_ping(websocket::ping_data{}, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return end;
      continue;
    }
    auto in = e.kind == Event::Kind::Oversized ? read_oversized(e.data, e.size) : read_inbound(e.data);
    if (in.kind == Inbound::Kind::Ignore) {
      logger()->warn("[MobileRelay] dropped a frame with no req_id to answer ({})", in.problem);
      continue;
    }
    if (in.kind == Inbound::Kind::Invalid) {
      logger()->warn("[MobileRelay] answered a malformed frame with an error ({})", in.problem);
      (void)co_await send_text(*ws, error_frame(in.command.req_id, in.problem));
      continue;
    }
    // Answered before the limiter is asked, so pings use up none of a client's allowance; the same
    // goes for the malformed frames above.
    if (in.kind == Inbound::Kind::Ping) {
      (void)co_await send_text(*ws, std::string(R"({"type":"pong"})"));
      continue;
    }
    if (in.kind == Inbound::Kind::Delivery) {
      // Outside deliveries share the relay's limit under one client of their own.
      json result;
      // As a client like any other, deliveries get at most 30 a window, and each admitted one also
      // counts toward the relay's 60.
      if (!t.limits.admit("webhook-deliveries", t.o.clock->steady_now())) {
        result = {{"status", "refused"}, {"error", "rate_limit_exceeded"}};
      } else if (!t.o.deliveries) {
        result = {{"status", "refused"}, {"error", "webhooks are not served here"}};
      } else {
        // The guardian's check of a delivery takes up to its time limit: it
        // runs beside the loop, which reads and answers the phone meanwhile;
        // its result comes back as a frame for the loop to write.
        asio::co_spawn(ex, judge_delivery(t.o.deliveries, std::move(in.command.params), events), asio::detached);
        continue;
      }
      // Only the refusals above come this far. The branch that spawned the check has moved params
      // away and gone on to the next event.
      if (auto ec = co_await send_text(*ws, delivery_result_frame(in.command.params, result)); ec) co_return end;
      continue;
    }
    if (!t.limits.admit(in.command.client_id, t.o.clock->steady_now())) {
      (void)co_await send_text(*ws, refusal_frame(in.command.req_id));
      continue;
    }
    // Awaited inside the loop: later frames, ticks and delivery results stay queued until the
    // command is done, so commands run one at a time and are answered in the order they came.
    json data = co_await t.o.commands(in.command.cmd, in.command.params);
    if (t.control->stopped) co_return end;  // abandoned without a reply
    if (auto ec = co_await send_text(*ws, reply_frame(data, in.command.req_id)); ec) co_return end;
  }
}

// Installs what a stop calls. The stop may come from another thread, so the closure only posts the
// close to the connection's executor, where the socket's other work runs. `keep` owns the stream,
// so the reference to its lowest layer stays valid even when the connection ends before the posted
// close runs.
template <class Lowest>
void on_close(RelayTask& t, std::shared_ptr<void> keep, Lowest& lowest, asio::any_io_executor ex) {
  std::lock_guard lk(t.control->m);
  t.control->close_connection = [keep, &lowest, ex] {
    asio::post(ex, [keep, &lowest] {
      error_code ec;
      lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
      lowest.socket().close(ec);
    });
  };
}

// Connects the stream's socket, runs `secure` (the TLS handshake, or nothing),
// then the WebSocket handshake, and serves the connection. Each handshake
// step ends within the handshake bound.
template <class WS, class Secure>
Task<ConnectionEnd> open_and_serve(RelayTask& t, std::shared_ptr<WS> ws, const Target& target,
                                   const tcp::resolver::results_type& endpoints, Secure secure) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  auto& lowest = beast::get_lowest_layer(*ws);
  // Registered before connecting, so that a stop can also break off the connect and the
  // handshakes.
  on_close(t, ws, lowest, ex);
  // One deadline covers the TCP connect and the TLS handshake together; the WebSocket handshake
  // gets its own of the same length below.
  lowest.expires_after(t.o.handshake_timeout);
  co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ConnectionEnd{End::Error, ec.message()};
  ec = co_await secure(*ws);
  if (ec) co_return ConnectionEnd{End::Error, ec.message()};
  // The WebSocket layer has its own timeouts. A deadline left on the TCP stream would later cut
  // off a healthy connection.
  lowest.expires_never();
  // The reader bounds what it keeps of a message itself (kMaxInboundBytes).
  ws->read_message_max(0);
  // Only the handshake is timed. There is no idle timeout, since a phone may be silent for long,
  // and no automatic ping, since the ticker sees to that.
  ws->set_option(websocket::stream_base::timeout{t.o.handshake_timeout, websocket::stream_base::none(), false});
  // The decorator adds its header to the upgrade request, so it has to be set before the
  // handshake.
  ws->set_option(
      websocket::stream_base::decorator([](websocket::request_type& req) { req.set("X-Client", "desktop"); }));
  co_await ws->async_handshake(host_header(target), target.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ConnectionEnd{End::Error, ec.message()};
  co_return co_await serve(t, ws);
}

Task<ConnectionEnd> connect_once(RelayTask& t) {
  auto target = split_url(relay_connect_url(t.o.url, t.o.token));
  if (!target) co_return ConnectionEnd{End::Error, target.error()};
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  error_code ec;
  // Resolved anew for each connection, so a relay that has moved is found at the next attempt.
  auto endpoints = co_await resolver.async_resolve(target->host, target->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ConnectionEnd{End::Error, ec.message()};

  if (!target->tls) {
    using WS = websocket::stream<beast::tcp_stream>;
    auto plain = [](WS&) -> Task<error_code> { co_return error_code{}; };
    co_return co_await open_and_serve(t, std::make_shared<WS>(ex), *target, endpoints, plain);
  }

  using WS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  // The stream lives as long as its last user; its context with it.
  struct Tls {
    explicit Tls(asio::any_io_executor ex) : ctx(ssl::context::tls_client), ws(ex, ctx) {}
    // Declared before the stream, which is built from it; members are destroyed in reverse, so the
    // context also outlives the stream.
    ssl::context ctx;
    WS ws;
  };
  auto holder = std::make_shared<Tls>(ex);
  auto& ctx = holder->ctx;
  ctx.set_default_verify_paths(ec);
  // A configured CA file is added to the default certificates and does not replace them. One that
  // cannot be loaded fails the attempt.
  if (!t.o.ca_file.empty()) {
    ctx.load_verify_file(t.o.ca_file, ec);
    if (ec) co_return ConnectionEnd{End::Error, "could not load the relay's CA file: " + ec.message()};
  }
  // Points at the stream but shares ownership of the whole holder, which keeps the context alive
  // too.
  auto ws = std::shared_ptr<WS>(holder, &holder->ws);
  // The stream took the context's settings when it was made: the check is
  // switched on for the stream itself.
  ws->next_layer().set_verify_mode(ssl::verify_peer);
  auto* native = ws->next_layer().native_handle();
  // Names the host in the TLS greeting, so that a server with several certificates can choose the
  // right one.
  SSL_set_tlsext_host_name(native, target->host.c_str());
  // A wildcard in a certificate may stand for a whole label, as in "*", but not for part of one,
  // as in "re*".
  SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Verifying the peer alone accepts a valid certificate for any name; this ties it to the relay's
  // host.
  if (SSL_set1_host(native, target->host.c_str()) != 1) {
    co_return ConnectionEnd{End::Error, "could not set the relay's host name for the certificate check"};
  }
  auto tls = [](WS& s) -> Task<error_code> {
    error_code e;
    co_await s.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, e));
    co_return e;
  };
  co_return co_await open_and_serve(t, ws, *target, endpoints, tls);
}

// Owns the task through its parameter, so the references that connect_once and serve take stay
// valid for the whole run.
Task<void> run_mobile_relay(std::shared_ptr<RelayTask> t) {
  t->device_name = device_display_name(t->o.env);
  std::uint64_t backoff = 1;
  while (!t->control->stopped) {
    logger()->info("[MobileRelay] connecting to {}", t->o.url);
    ConnectionEnd end;
    // An exception becomes an ordinary connection error, so one bad attempt is retried and does
    // not end the task.
    try {
      end = co_await connect_once(*t);
    } catch (const std::exception& e) {
      end = ConnectionEnd{End::Error, e.what()};
    }
    {
      // A stop must not act on a finished connection, and close_connection would otherwise keep
      // the old stream alive through the wait.
      std::lock_guard lk(t->control->m);
      t->control->close_connection = nullptr;
      t->control->events = nullptr;
    }
    if (t->control->stopped) break;
    // Counted from the hello and not from the start of the attempt, so a slow handshake does not
    // help a connection pass as steady.
    bool steady = end.greeted && t->o.clock->steady_now() - end.greeted_at >= kSteadyConnection;
    if (end.how == End::Clean && steady) {
      logger()->info("[MobileRelay] connection closed cleanly — reconnecting immediately");
      backoff = 1;
      continue;
    }
    // A relay that accepts and closes at once must not make the desktop spin.
    std::string why = end.how == End::Clean ? "closed within 30 s of connecting" : end.error;
    logger()->warn("[MobileRelay] connection error: {} — retrying in {}s", why, backoff);
    auto timer = std::make_shared<Timer>(t->o.clock);
    {
      // Published before the flag is checked again. A stop sets the flag first and reads the timer
      // afterwards, so it is either seen on the next check or finds the timer to cancel.
      std::lock_guard lk(t->control->m);
      t->control->wait = timer;
    }
    if (t->control->stopped) break;
    co_await timer->wait_for(std::chrono::milliseconds(jittered_ms(backoff)));
    {
      std::lock_guard lk(t->control->m);
      t->control->wait = nullptr;
    }
    // Waits run 1, 2, 4, 8, 16 and then 30 s, since 32 is cut to the maximum, each with its jitter
    // on top. Only a clean end after a steady connection returns to 1.
    backoff = std::min<std::uint64_t>(backoff * 2, kMaxBackoff);
  }
}

}  // namespace mobile_relay_detail

// A fixed window: with 30 requests counted, the next one is refused until 60 s have passed since
// the window began. A refusal changes nothing, so asking again does not prolong it. A `now` before
// the window's start counts as no time elapsed.
bool mobile_rate_limit_check(RateLimitEntry& entry, Clock::Steady::time_point now) {
  auto elapsed = now > entry.window_start
                     ? std::chrono::duration_cast<std::chrono::seconds>(now - entry.window_start)
                     : std::chrono::seconds(0);
  if (elapsed >= mobile_relay_detail::kWindow) {
    entry.window_start = now;
    entry.count = 1;
    return true;
  }
  if (entry.count >= mobile_relay_detail::kPerClient) return false;
  ++entry.count;
  return true;
}

// The relay's total is checked first but counted last, once the client has passed as well. A
// client refused at its own limit therefore takes nothing from the shared 60.
bool RelayRateLimiter::admit(const std::string& client_id, Clock::Steady::time_point now) {
  namespace d = mobile_relay_detail;
  // Expired windows hold nothing a later check would use.
  if (now - last_sweep_ >= d::kWindow) {
    // Client ids come from the frames, so without this the map would grow with each new one. The
    // sweep runs at most once a window to spare the other requests the walk.
    for (auto it = clients_.begin(); it != clients_.end();) {
      it = now - it->second.window_start >= d::kWindow ? clients_.erase(it) : std::next(it);
    }
    last_sweep_ = now;
  }
  // The zero count marks the very first request, when window_start has not been set to a real time
  // yet.
  bool relay_new_window = now - relay_.window_start >= d::kWindow || relay_.count == 0;
  if (!relay_new_window && relay_.count >= d::kPerRelay) return false;
  // Leaves a known client's entry alone. A new one starts at 0 and the check below raises it to 1.
  auto [it, added] = clients_.try_emplace(client_id, RateLimitEntry{now, 0});
  if (!mobile_rate_limit_check(it->second, now)) return false;
  if (relay_new_window) {
    relay_.window_start = now;
    relay_.count = 1;
  } else {
    ++relay_.count;
  }
  return true;
}

namespace mobile_relay_detail {

// Follows the parse of a JSON text until the root object's "req_id" has a
// value (kept when it is a non-empty string or a number), the root ends, or
// the text breaks.
struct ReqIdFinder {
  // The number of open objects and arrays; 1 means directly inside the root object.
  int depth = 0;
  // True from the root's "req_id" key until its value; the next key clears it.
  bool at_req_id = false;
  json found;

  // What a handler returns tells the parser whether to read on. The value of req_id ends the
  // parse, and so does a root that is a bare scalar.
  bool scalar() { return depth > 0 && !at_req_id; }
  bool keep(json v) {
    if (at_req_id) found = std::move(v);
    return scalar();
  }
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t n) { return keep(n); }
  bool number_unsigned(json::number_unsigned_t n) { return keep(n); }
  bool number_float(json::number_float_t n, const std::string&) { return keep(n); }
  bool binary(json::binary_t&) { return scalar(); }
  // An empty req_id is not kept, yet it still ends the parse, which leaves `found` null.
  bool string(std::string& s) { return s.empty() ? scalar() : keep(std::move(s)); }
  bool start_object(std::size_t) {
    // A req_id that is an object or an array cannot be used, so the parse ends with nothing found.
    if (at_req_id) return false;
    ++depth;
    return true;
  }
  bool start_array(std::size_t) {
    if (at_req_id || depth == 0) return false;
    ++depth;
    return true;
  }
  // Closing the root brings the depth to 0, which ends the parse.
  bool end_object() { return --depth > 0; }
  bool end_array() { return --depth > 0; }
  bool key(std::string& k) {
    // The depth test skips a "req_id" nested deeper, such as one inside params.
    at_req_id = depth == 1 && k == "req_id";
    return true;
  }
  // Text that breaks off is expected here. What was found earlier stays: {"req_id":7,"data":"ab
  // gives 7, because the parse stopped at the number.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The same rule ReqIdFinder applies, so a whole frame and a damaged one accept the same ids.
bool usable_req_id(const json& v) {
  return v.is_number() || (v.is_string() && !v.get_ref<const std::string&>().empty());
}

// An error answer when the text still shows whom to answer, else nothing.
Inbound invalid(std::string_view text, std::string problem) {
  Inbound out;
  out.command.req_id = find_req_id(text);
  out.kind = out.command.req_id.is_null() ? Inbound::Kind::Ignore : Inbound::Kind::Invalid;
  out.problem = std::move(problem);
  return out;
}

}  // namespace mobile_relay_detail

// Parses as a stream, because the text may be cut short or malformed further on and a full parse
// would then yield nothing. Null means no usable id was found.
json find_req_id(std::string_view text) {
  mobile_relay_detail::ReqIdFinder finder;
  (void)json::sax_parse(text.begin(), text.end(), &finder);
  return finder.found;
}

// Only the head is searched, so a req_id that comes after the window counts as absent and the
// frame is logged, not answered.
Inbound read_oversized(std::string_view head, std::uint64_t size) {
  return mobile_relay_detail::invalid(head.substr(0, kReqIdWindowBytes),
                                      fmt::format("frame_too_large: {} bytes, the limit is {}", size, kMaxInboundBytes));
}

Inbound read_inbound(std::string_view payload) {
  namespace d = mobile_relay_detail;
  if (!text::is_valid_utf8(payload)) return d::invalid(payload, "invalid_frame: not valid UTF-8");
  // With exceptions switched off, broken text comes back as a discarded value.
  auto v = json::parse(payload, nullptr, false);
  if (v.is_discarded()) return d::invalid(payload, "invalid_frame: not JSON");
  Inbound out;
  if (!v.is_object()) {
    out.problem = "not a JSON object";
    return out;
  }
  auto type = v.find("type");
  // The type is looked at before req_id, because pings and deliveries do not need one.
  if (type != v.end() && type->is_string() && *type == "ping") {
    out.kind = Inbound::Kind::Ping;
    return out;
  }
  if (type != v.end() && type->is_string() && *type == "webhook_delivery") {
    out.kind = Inbound::Kind::Delivery;
    // The whole frame becomes the params, which is where delivery_result_frame later looks for
    // delivery_id.
    out.command.params = std::move(v);
    return out;
  }
  auto req_id = v.find("req_id");
  auto cmd = v.find("cmd");
  auto params = v.find("params");
  if (req_id == v.end() || !d::usable_req_id(*req_id)) {
    // A frame that names a command is answered, with a null id, so the phone
    // hears why; one that is no command at all is only logged.
    out.problem = "invalid_frame: req_id must be a non-empty string or a number";
    if (cmd != v.end()) out.kind = Inbound::Kind::Invalid;
    return out;
  }
  out.command.req_id = *req_id;
  // Set ahead of the checks, so that an early return below is already an answerable error; only a
  // frame that passes them all becomes a Command.
  out.kind = Inbound::Kind::Invalid;
  if (cmd == v.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    out.problem = "invalid_frame: cmd must be a non-empty string";
    return out;
  }
  // A null "params" is no parameters, as an absent one is.
  if (params != v.end() && !params->is_object() && !params->is_null()) {
    out.problem = "invalid_frame: params must be an object";
    return out;
  }
  out.command.cmd = cmd->get<std::string>();
  out.command.params = params == v.end() ? json::object() : *params;
  // Phones that send no client_id text all share the one allowance of "default".
  out.command.client_id = v.contains("client_id") && v["client_id"].is_string() ? v["client_id"].get<std::string>()
                                                                                 : std::string("default");
  out.kind = Inbound::Kind::Command;
  return out;
}

std::string hello_frame(const std::string& device_id, const std::string& device_name) {
  return json{{"device_id", device_id}, {"device_name", device_name}, {"type", "hello"}}.dump();
}

// Replies and errors have the same three keys, with the unused one of data and error null.
std::string reply_frame(const json& data, const json& req_id) {
  return json{{"data", data}, {"error", nullptr}, {"req_id", req_id}}.dump();
}

std::string error_frame(const json& req_id, const std::string& error) {
  return json{{"data", nullptr}, {"error", error}, {"req_id", req_id}}.dump();
}

// Repeats the delivery's own id so that the service can match the result; an id that is missing or
// not a string goes out as null.
std::string delivery_result_frame(const json& delivery, const json& result) {
  auto id = delivery.find("delivery_id");
  return json{{"delivery_id", id != delivery.end() && id->is_string() ? *id : json(nullptr)},
              {"result", result},
              {"type", "webhook_result"}}
      .dump();
}

std::string refusal_frame(const json& req_id) { return error_frame(req_id, "rate_limit_exceeded"); }

// Encoding keeps characters such as "&" in the token from splitting the query. The base must not
// have a query of its own, since "?" is added regardless.
std::string relay_connect_url(const std::string& base, const std::string& token) {
  return base + "?token=" + url::encode_query_value(token);
}

// A usable file gives its id, and a missing one leads to a new id without a warning. A file that
// cannot be read, is not UTF-8 or does not parse is moved aside, reported and replaced.
Result<std::string> load_device_id(const CloudFiles& files) {
  const auto path = files.device_file();
  auto text = atomic_file::read_file_if_present(path);
  std::string why;
  if (!text) {
    why = text.error();
  } else if (*text && !text::is_valid_utf8(**text)) {
    why = "it is not UTF-8 text";
  } else if (*text) {
    auto device = models::DeviceFile::from_text(**text);
    if (device) return device->device_id;
    why = device.error();
  }
  // A fresh id is the only way on; the old file is kept under a dated name.
  if (!why.empty()) {
    auto kept = kept_copy::move_dated(path, "damaged");
    std::string text =
        kept ? fmt::format("The phone relay's device file {} cannot be used ({}): it was kept as {}, and a new device "
                           "id replaces it",
                           path.string(), why, kept->string())
             : fmt::format("The phone relay's device file {} cannot be used ({}) and could not be kept ({}); a new "
                           "device id replaces it",
                           path.string(), why, kept.error());
    // Logged first, because the next call moves the text away.
    mobile_relay_detail::logger()->warn("[Cloud] {}", text);
    flags::add_startup_warning(std::move(text));
  }
  auto fresh = models::DeviceFile::make();
  // An id that is not on disk would be another device at the next start.
  if (auto st = atomic_file::write_file(path, fresh.to_text()); !st) {
    return Error{unsaved_file("the device id", path, st.error()).error()};
  }
  return fresh.device_id;
}

// Tries the two variables, then the system's host name, then a fixed name. Names that are not
// UTF-8 are passed over, because the hello frame is JSON and dumping such text would throw.
std::string device_display_name(const EnvLookup& env) {
  EnvLookup lookup = env ? env : EnvLookup(paths::process_env);
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto v = lookup(name); v && text::is_valid_utf8(*v)) return *v;
  }
  char host[256] = {0};
  // The last byte of the zeroed buffer is held back, so a name that fills it is still terminated.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && text::is_valid_utf8(host)) return host;
  return "Kelo Desktop";
}

// The handshake timeout and the environment lookup are not set here and keep the defaults of
// RelayOptions.
RelayOptions relay_options_for(const CloudState& s, std::string token, MobileCommands commands,
                               WebhookDeliveries deliveries, std::shared_ptr<Clock> clock) {
  RelayOptions o;
  o.url = s.settings.cloud_relay_url;
  o.ca_file = s.settings.relay_ca_file;
  o.token = std::move(token);
  o.commands = std::move(commands);
  o.deliveries = std::move(deliveries);
  o.clock = std::move(clock);
  o.files = s.files;
  return o;
}

// The token and the device id are settled before the slot is marked as running, so a failure in
// either leaves it stopped and the start can be tried again.
Status start_mobile_relay(RelaySlot& slot, asio::any_io_executor ex, RelayOptions options) {
  namespace d = mobile_relay_detail;
  // A running relay is left as it is: the new options, token included, are ignored until it has
  // been stopped.
  if (slot.stop) return ok();
  d::logger()->info("[MobileRelay] starting relay task");
  if (Status written = d::write_relay_token(options.files, options.token); !written) return written;
  auto device_id = load_device_id(options.files);
  if (!device_id) return Error{device_id.error()};
  auto task = std::make_shared<d::RelayTask>();
  task->device_id = std::move(*device_id);
  task->o = std::move(options);
  task->control = std::make_shared<d::RelayControl>();
  auto control = task->control;
  slot.stop = [control] { control->stop(); };
  // The loop, the reader, the ticker and the posted close all run on this strand, so they do not
  // touch the socket at the same time even when the executor has several threads.
  auto strand = asio::make_strand(ex);
  auto live = slot.live;
  // Counts tasks that have not finished. It is raised before the spawn and lowered by the
  // completion handler, which holds its own copy of the pointer and so does not need the slot.
  ++*live;
  asio::co_spawn(strand, d::run_mobile_relay(std::move(task)), [live](std::exception_ptr e) {
    --*live;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      d::logger()->error("[MobileRelay] relay task ended: {}", x.what());
    }
  });
  return ok();
}

// Empties the slot first, so a second stop does nothing and a new start is possible at once. It
// does not wait for the old coroutine, which stays counted in `live` until it has ended.
void stop_mobile_relay(RelaySlot& slot) {
  auto stop = std::exchange(slot.stop, nullptr);
  if (!stop) return;
  stop();
  mobile_relay_detail::logger()->info("[MobileRelay] relay task stopped");
}

}  // namespace kelo::cloud
