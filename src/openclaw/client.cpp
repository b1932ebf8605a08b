#include "openclaw/client.hpp"

#include "core/as_continuation.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "safety/pii.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>

namespace kelo::openclaw {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct WsConnection {
  explicit WsConnection(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), ws(strand) {}
  asio::strand<asio::any_io_executor> strand;
  // Straight on the socket: no layer of per-operation time limits, which no
  // step here sets (the handshake's bounds close the socket instead).
  websocket::stream<tcp::socket> ws;
  // The device identity this connection presented: a node names itself by
  // it in every answer to a tool call.
  std::string device_id;

  // Ends whatever operation is pending on the socket, from any thread.
  static void close_socket(const std::shared_ptr<WsConnection>& c) {
    asio::post(c->strand, [c] {
      error_code ec;
      c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      c->ws.next_layer().close(ec);
    });
  }
};

// How an awaited request's wait for its answer ended.
enum class ReplyEnd { Answered, Dropped, TimedOut, Cancelled };

// One awaited request's answer. The reader hands the frame over and the
// waiting request resumes at once on the reader's thread, as that thread's
// next step: nothing goes through the scheduler's queue between the answer
// and its caller. The time limit, the caller's cancellation and an emptied
// table end the wait from elsewhere, and resume it through its executor's
// queue. Whichever comes first decides; the others find it decided.
struct OpenClawClient::ReplySlot {
  struct Waiter {
    virtual ~Waiter() = default;
    // `at_once`: run the waiter here when this thread is one of its
    // executor's; otherwise queue it there.
    virtual void resume(ReplyEnd end, bool at_once) = 0;
  };

  std::mutex m;
  std::optional<ReplyEnd> end;
  std::optional<ResponseFrame> frame;
  std::unique_ptr<Waiter> waiter;
  Clock* clock = nullptr;
  Clock::TimerId timer = 0;

  static void finish(const std::shared_ptr<ReplySlot>& s, ReplyEnd how, std::optional<ResponseFrame> answer,
                     bool at_once) {
    std::unique_ptr<Waiter> w;
    Clock* clock = nullptr;
    Clock::TimerId timer = 0;
    {
      std::lock_guard lk(s->m);
      if (s->end) return;
      s->end = how;
      s->frame = std::move(answer);
      w = std::move(s->waiter);
      clock = std::exchange(s->clock, nullptr);
      timer = s->timer;
    }
    if (clock && how != ReplyEnd::TimedOut) clock->cancel(timer);
    if (w) w->resume(how, at_once);
  }
  static void deliver(const std::shared_ptr<ReplySlot>& s, ResponseFrame f) {
    finish(s, ReplyEnd::Answered, std::move(f), true);
  }
  static void drop(const std::shared_ptr<ReplySlot>& s) { finish(s, ReplyEnd::Dropped, std::nullopt, false); }

  std::optional<ReplyEnd> decided() {
    std::lock_guard lk(m);
    return end;
  }
  std::optional<ResponseFrame> take_frame() {
    std::lock_guard lk(m);
    return std::exchange(frame, std::nullopt);
  }
};

OpenClawClient::Pending::~Pending() { drop_all(); }

void OpenClawClient::Pending::drop_all() {
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> dropped;
  {
    std::lock_guard lk(m);
    dropped.swap(slots);
  }
  for (auto& [id, slot] : dropped) ReplySlot::drop(slot);
}

namespace client_detail {

auto logger() { return log::get("kelo_lib::openclaw::client"); }

using ReplySlot = OpenClawClient::ReplySlot;

template <class Handler>
struct ReplyWaiter final : ReplySlot::Waiter {
  explicit ReplyWaiter(Handler h)
      : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  void resume(ReplyEnd end, bool at_once) override {
    auto ex = asio::get_associated_executor(handler);
    auto run = [h = std::move(handler), end, w = std::move(work)]() mutable { std::move(h)(end); };
    if (at_once) {
      asio::dispatch(ex, std::move(run));
    } else {
      asio::post(ex, std::move(run));
    }
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

// Waits until the slot is decided; a deadline of none waits without a limit.
Task<ReplyEnd> wait_for_reply(std::shared_ptr<ReplySlot> slot, Clock& clock,
                              std::optional<Clock::Steady::time_point> deadline) {
  // An answer that came while the frame was still being flushed is taken
  // without suspending.
  if (auto end = slot->decided()) co_return *end;
  auto token = asio::use_awaitable;
  // A stateless initiation with its inputs as arguments: once the waiter is
  // visible, the request may resume on another thread and destroy the frame
  // that holds the initiation while this is still returning.
  co_return co_await asio::async_initiate<decltype(token), void(ReplyEnd)>(
      [](auto handler, std::shared_ptr<ReplySlot> s, Clock* clk, std::optional<Clock::Steady::time_point> dl) {
        using H = decltype(handler);
        auto cancel_slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_unique<ReplyWaiter<H>>(std::move(handler));
        std::weak_ptr<ReplySlot> weak = s;
        // Armed before the waiter is visible: once it is, another thread
        // may resume the request.
        if (cancel_slot.is_connected()) {
          cancel_slot.assign([weak](asio::cancellation_type) {
            if (auto live = weak.lock()) ReplySlot::finish(live, ReplyEnd::Cancelled, std::nullopt, false);
          });
        }
        Clock::TimerId timer = 0;
        if (dl) {
          timer = clk->schedule(*dl, [weak] {
            if (auto live = weak.lock()) ReplySlot::finish(live, ReplyEnd::TimedOut, std::nullopt, false);
          });
        }
        std::unique_lock lk(s->m);
        if (s->end) {
          ReplyEnd end = *s->end;
          lk.unlock();
          if (dl) clk->cancel(timer);
          waiter->resume(end, false);
          return;
        }
        s->waiter = std::move(waiter);
        if (dl) {
          s->clock = clk;
          s->timer = timer;
        }
      },
      token, std::move(slot), &clock, deadline);
}

enum class MessageKind { Text, Binary };

// Socket operations run on the connection's strand, so the reader and the
// writer never touch the stream from two threads at once.
Task<error_code> open_on_strand(std::shared_ptr<WsConnection> c, std::uint16_t port) {
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  co_await c->ws.next_layer().async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  c->ws.next_layer().set_option(tcp::no_delay(true), ec);
  ec = {};
  co_await c->ws.async_handshake("127.0.0.1:" + std::to_string(port), "/",
                                 asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The browser relay's debugging socket, which takes the relay's token.
Task<error_code> open_relay_on_strand(std::shared_ptr<WsConnection> c, std::uint16_t port, std::string token) {
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  co_await c->ws.next_layer().async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  c->ws.set_option(websocket::stream_base::decorator(
      [token = std::move(token)](websocket::request_type& req) { req.set("x-openclaw-relay-token", token); }));
  co_await c->ws.async_handshake("127.0.0.1:" + std::to_string(port), "/cdp",
                                 asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

struct ReadOutcome {
  error_code ec;
  MessageKind kind = MessageKind::Text;
  std::string data;
};

Task<ReadOutcome> read_on_strand(std::shared_ptr<WsConnection> c) {
  ReadOutcome out;
  beast::flat_buffer buf;
  co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, out.ec));
  if (!out.ec) {
    out.kind = c->ws.got_text() ? MessageKind::Text : MessageKind::Binary;
    out.data = beast::buffers_to_string(buf.data());
  }
  co_return out;
}

Task<error_code> write_on_strand(std::shared_ptr<WsConnection> c, std::string text) {
  error_code ec;
  c->ws.text(true);
  co_await c->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The same write from a coroutine of another executor: it steps onto the
// strand and writes there with every step of the write bound to the strand,
// without a coroutine of its own for the write. The write's completion is
// the writer's own next step: queued as a continuation of the thread that
// wrote, it wakes no other thread of the pool.
Task<error_code> write_through_strand(std::shared_ptr<WsConnection> c, std::string text) {
  error_code ec;
  const asio::any_io_executor strand = c->strand;
  co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
  c->ws.text(true);
  // Named first: g++ 12 destroys a brace-built temporary inside a co_await
  // expression twice, and this one holds an executor.
  auto token = AsContinuation{asio::bind_executor(strand, asio::redirect_error(asio::use_awaitable, ec))};
  co_await c->ws.async_write(asio::buffer(text), std::move(token));
  co_return ec;
}

Task<error_code> ping_on_strand(std::shared_ptr<WsConnection> c) {
  error_code ec;
  websocket::ping_data empty;
  co_await c->ws.async_ping(empty, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class T>
Task<T> on_strand(const std::shared_ptr<WsConnection>& c, Task<T> op) {
  co_return co_await asio::co_spawn(c->strand, std::move(op), asio::use_awaitable);
}

bool is_end_of_stream(const error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout;
}

// Closes the socket when a handshake step outlives its time limit.
class StepDeadline {
 public:
  StepDeadline(std::shared_ptr<Clock> clock, std::shared_ptr<WsConnection> conn, std::chrono::seconds limit)
      : clock_(std::move(clock)), fired_(std::make_shared<std::atomic<bool>>(false)) {
    auto fired = fired_;
    id_ = clock_->schedule(clock_->steady_now() + limit, [fired, conn] {
      fired->store(true);
      WsConnection::close_socket(conn);
    });
  }
  ~StepDeadline() { clock_->cancel(id_); }
  bool fired() const { return fired_->load(); }

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<std::atomic<bool>> fired_;
  Clock::TimerId id_ = 0;
};

struct HandshakeTexts {
  const char* open_failed;
  const char* closed_before_challenge;
  const char* error_challenge;  // prefix before ": {}"
  const char* missing_nonce;
  const char* closed_during;
  const char* error_during;
  const char* rejected;
  bool reconnect;
};

const HandshakeTexts kConnectTexts{"Failed to connect to OpenClaw gateway",
                                   "WebSocket closed before challenge",
                                   "WebSocket error during challenge",
                                   "connect.challenge missing nonce",
                                   "WebSocket closed during handshake",
                                   "WebSocket error during handshake",
                                   "OpenClaw connect rejected",
                                   false};
const HandshakeTexts kReconnectTexts{"Failed to reconnect to OpenClaw gateway",
                                     "WS closed before challenge during reconnect",
                                     "WS error during reconnect challenge",
                                     "connect.challenge missing nonce on reconnect",
                                     "WS closed during reconnect handshake",
                                     "WS error during reconnect handshake",
                                     "OpenClaw reconnect rejected",
                                     true};

std::string trim_unicode_space(const std::string& s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    std::size_t p = begin;
    if (!text::is_white_space(text::decode_utf8(s, p))) break;
    begin = p;
  }
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!text::is_white_space(text::decode_utf8(s, p))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string nonce_of(const json& payload, bool trim) {
  if (!payload.is_object()) return {};
  auto it = payload.find("nonce");
  if (it == payload.end() || !it->is_string()) return {};
  std::string nonce = it->get<std::string>();
  return trim ? trim_unicode_space(nonce) : nonce;
}

std::uint64_t wall_ms(const Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count());
}

struct HandshakeRequest {
  std::shared_ptr<Clock> clock;
  std::chrono::seconds limit;
  std::uint16_t port;
  std::string token;
  std::string role;
  std::vector<std::string> caps;
  std::vector<std::string> commands;
  std::shared_ptr<const DeviceIdentity> identity;
};

std::string timeout_text(const char* what, std::chrono::seconds limit) {
  return fmt::format("OpenClaw gateway did not answer within {}s ({})", limit.count(), what);
}

// Opens a socket and runs the challenge handshake on it. The record is not
// touched: the caller decides what to do with the accepted connection.
Task<Result<std::shared_ptr<WsConnection>>> open_and_handshake(HandshakeRequest req, const HandshakeTexts& t) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<WsConnection>(ex);
  {
    StepDeadline deadline(req.clock, conn, req.limit);
    auto ec = co_await on_strand(conn, open_on_strand(conn, req.port));
    if (deadline.fired()) {
      logger()->warn("{}: timed out", t.open_failed);
      co_return Error{timeout_text("opening the connection", req.limit)};
    }
    if (ec) {
      logger()->debug("{}: {}", t.open_failed, ec.message());
      co_return Error{t.open_failed};
    }
  }

  std::string nonce;
  {
    StepDeadline deadline(req.clock, conn, req.limit);
    for (;;) {
      auto r = co_await on_strand(conn, read_on_strand(conn));
      if (deadline.fired()) co_return Error{timeout_text("waiting for connect.challenge", req.limit)};
      if (r.ec) {
        if (r.ec == websocket::error::closed || is_end_of_stream(r.ec)) co_return Error{t.closed_before_challenge};
        co_return Error{std::string(t.error_challenge) + ": " + r.ec.message()};
      }
      if (r.kind != MessageKind::Text) continue;
      auto frame = parse_incoming_frame(r.data);
      if (!frame) continue;
      auto* ev = std::get_if<EventFrame>(&*frame);
      if (!ev || ev->event != "connect.challenge") continue;
      if (!t.reconnect) logger()->debug("Received connect.challenge: {}", ev->payload.dump());
      nonce = nonce_of(ev->payload, !t.reconnect);
      if (nonce.empty()) co_return Error{t.missing_nonce};
      break;
    }
  }

  ConnectParams params;
  params.client = client_info_for_role(req.role);
  params.role = req.role;
  params.scopes = connect_scopes();
  params.auth = ConnectAuth{req.token, std::nullopt};
  // A device identity on every connection: the gateway grants an operator
  // without one no scopes at all. The instance's own, when given, keeps it
  // one paired device across connections and starts.
  const DeviceIdentity identity = req.identity ? *req.identity : DeviceIdentity::generate();
  params.device = sign_device_auth(identity, params.client.id, params.client.mode, req.role, connect_scopes(),
                                   req.token, nonce, wall_ms(*req.clock));
  if (!t.reconnect) {
    logger()->info("Device identity: id={}, pubkey={}", identity.device_id(), identity.public_key());
  }
  conn->device_id = identity.device_id();
  if (!req.caps.empty()) params.caps = req.caps;
  if (!req.commands.empty()) params.commands = req.commands;

  auto text = RequestFrame::to_text(RequestFrame::make("connect-1", "connect", params.to_json()));
  if (auto ec = co_await on_strand(conn, write_on_strand(conn, std::move(text))); ec) {
    co_return Error{ec.message()};
  }

  {
    StepDeadline deadline(req.clock, conn, req.limit);
    for (;;) {
      auto r = co_await on_strand(conn, read_on_strand(conn));
      if (deadline.fired()) co_return Error{timeout_text("waiting for the connect reply", req.limit)};
      if (r.ec) {
        if (r.ec == websocket::error::closed || is_end_of_stream(r.ec)) co_return Error{t.closed_during};
        co_return Error{std::string(t.error_during) + ": " + r.ec.message()};
      }
      if (r.kind != MessageKind::Text) continue;
      auto frame = parse_incoming_frame(r.data);
      if (!frame) continue;
      auto* res = std::get_if<ResponseFrame>(&*frame);
      if (!res || res->id != "connect-1") continue;
      if (!res->ok) co_return Error{std::string(t.rejected) + ": " + debug_protocol_error(res->error)};
      break;
    }
  }
  if (t.reconnect) {
    logger()->info("OpenClaw reconnect handshake complete (role={})", req.role);
  } else {
    logger()->info("OpenClaw handshake complete");
  }
  co_return conn;
}

// The gateway takes an answer only from the node the call went to: besides
// the call's id, `ok` and the payload, the answer names the node by the
// device id it connected with (members in ascending key order).
json invoke_result_params(std::string invoke_id, const std::string& node_id, bool ok_flag, json payload) {
  json params = json::object();
  params["id"] = std::move(invoke_id);
  if (!node_id.empty()) params["nodeId"] = node_id;
  params["ok"] = ok_flag;
  params["payload"] = std::move(payload);
  return params;
}

// A refusal carries its reason twice: under `error`, where the gateway reads
// it, and as the payload {error}. The gateway refuses an `error` with an
// empty member, and the call would then wait out its time unanswered.
json invoke_error_params(std::string invoke_id, const std::string& node_id, InvokeError error) {
  if (error.code.empty()) error.code = kInvokeUnavailable;
  if (error.message.empty()) error.message = "tool call refused";
  json params = invoke_result_params(std::move(invoke_id), node_id, false, json{{"error", error.message}});
  params["error"] = json{{"code", std::move(error.code)}, {"message", std::move(error.message)}};
  return params;
}

// The refusal of a tool call the queue could not take. Written without
// waiting for the gateway's reply: the reader that calls this is what
// delivers replies.
Task<void> refuse_invoke(std::shared_ptr<OpenClawClient::SocketWriter> writer, std::string request_id,
                         std::string invoke_id) {
  auto g = co_await writer->lock.lock();
  auto conn = writer->conn;
  if (!conn) co_return;
  auto params = invoke_error_params(std::move(invoke_id), conn->device_id, {kInvokeUnavailable, kInvokeQueueFull});
  auto text = RequestFrame::to_text(RequestFrame::make(std::move(request_id), "node.invoke.result", std::move(params)));
  (void)co_await on_strand(conn, write_on_strand(conn, std::move(text)));
}

// Queues a tool call for the dispatcher, or answers it at once when the
// queue is full, so that every call gets exactly one answer.
void take_invoke(const OpenClawClient::InvokeIntake& intake, const EventFrame& frame,
                 const asio::any_io_executor& ex) {
  EventFrame copy = frame;
  if (intake.queue->try_push(copy)) return;
  auto text_member = [&](const char* key) {
    if (!frame.payload.is_object()) return std::string();
    auto it = frame.payload.find(key);
    return it != frame.payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string invoke_id = text_member("id");
  // The call's names come from the agent: redacted as every such log line.
  logger()->warn("Tool call refused: task={} tool={} — {} (invoke {})", safety::redact_for_log(text_member("task_id")),
                 safety::redact_for_log(text_member("command")), kInvokeQueueFull, invoke_id);
  std::string request_id = "fire-" + std::to_string(intake.next_request_id->fetch_add(1));
  spawn_detached(ex, refuse_invoke(intake.writer, std::move(request_id), std::move(invoke_id)));
}

Task<void> read_loop(std::shared_ptr<WsConnection> conn, std::shared_ptr<OpenClawClient::ReaderControl> ctl,
                     std::shared_ptr<OpenClawClient::Pending> pending, std::shared_ptr<Broadcast<EventFrame>> events,
                     std::shared_ptr<OpenClawClient::InvokeIntake> invokes, std::shared_ptr<std::atomic<bool>> connected,
                     bool reconnected) {
  auto log = logger();
  if (!reconnected) {
    conn->ws.control_callback([log](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) log->trace("OpenClaw ping: {} bytes", payload.size());
    });
  } else {
    conn->ws.control_callback();
  }
  // One buffer for every message: it keeps its room, and a frame is parsed
  // where it lies. Room left by a rare large message is given back.
  constexpr std::size_t kKeptRoom = 64 * 1024;
  beast::flat_buffer buf;
  for (;;) {
    buf.consume(buf.size());
    if (buf.capacity() > kKeptRoom) buf.shrink_to_fit();
    error_code ec;
    co_await conn->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ctl->aborted.load()) co_return;  // replaced by a reconnect: the record is no longer ours
    if (ec) {
      if (ec == websocket::error::closed) {
        log->info(reconnected ? "OpenClaw WebSocket closed by server (after reconnect)"
                              : "OpenClaw WebSocket closed by server");
      } else if (!(ec == beast::http::error::end_of_stream || ec == asio::error::eof)) {
        log->error(fmt::runtime(reconnected ? "OpenClaw WebSocket error after reconnect: {}" : "OpenClaw WebSocket error: {}"),
                   ec.message());
      }
      break;
    }
    if (!conn->ws.got_text()) continue;
    auto frame = parse_incoming_frame(
        std::string_view(static_cast<const char*>(buf.cdata().data()), buf.cdata().size()));
    if (!frame) {
      log->warn(fmt::runtime(reconnected ? "Failed to parse OpenClaw frame after reconnect: {}" : "Failed to parse OpenClaw frame: {}"),
                frame.error());
      continue;
    }
    if (auto* res = std::get_if<ResponseFrame>(&*frame)) {
      std::shared_ptr<ReplySlot> slot;
      {
        std::lock_guard lk(pending->m);
        auto it = pending->slots.find(res->id);
        if (it != pending->slots.end()) {
          slot = std::move(it->second);
          pending->slots.erase(it);
        }
      }
      // Handed over without the table's lock: the request resumes right here
      // and may well make its next entry.
      if (slot) ReplySlot::deliver(slot, std::move(*res));
      continue;
    }
    auto& event = std::get<EventFrame>(*frame);
    if (event.event == "node.invoke.request") take_invoke(*invokes, event, conn->strand.get_inner_executor());
    events->send(std::move(event));
  }
  connected->store(false);
  // No answer can come on a connection that has ended: the requests waiting
  // on it fail now rather than at their time limits. One made from here on
  // fails on the closed socket.
  pending->drop_all();
  // The subscribers learn at once that no end frame will come for the runs
  // this connection carried.
  events->send(EventFrame{"event", std::string(kConnectionClosedEvent), json::object(), std::nullopt});
}

// Removes a request's entry however its wait ends, the caller giving up included.
struct PendingEntryGuard {
  std::shared_ptr<OpenClawClient::Pending> pending;
  std::string id;
  ~PendingEntryGuard() {
    std::lock_guard lk(pending->m);
    pending->slots.erase(id);
  }
};

}  // namespace client_detail

std::string gateway_url(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port); }

Task<Result<std::shared_ptr<OpenClawClient>>> OpenClawClient::connect(ConnectOptions options) {
  using namespace client_detail;
  // Named first: gcc 12 mishandles brace-built temporaries inside co_await.
  HandshakeRequest req{options.clock, options.handshake_timeout, options.port, options.token, options.role,
                       options.caps, options.commands, options.identity};
  auto conn = co_await open_and_handshake(std::move(req), kConnectTexts);
  if (!conn) co_return Error{conn.error()};

  std::shared_ptr<OpenClawClient> client(new OpenClawClient());
  client->clock_ = options.clock;
  client->handshake_timeout_ = options.handshake_timeout;
  client->port_ = options.port;
  client->role_ = options.role;
  client->caps_ = options.caps;
  client->identity_ = options.identity;
  client->commands_->list = std::move(options.commands);
  client->invoke_queue_ = std::make_shared<InvokeQueue>(options.invoke_queue_capacity);
  client->socket_writer_->conn = *conn;
  client->connected_->store(true);
  auto ctl = std::make_shared<ReaderControl>();
  ctl->conn = *conn;
  {
    std::lock_guard lk(client->reader_m_);
    client->reader_ = ctl;
  }
  asio::co_spawn((*conn)->strand,
                 read_loop(*conn, ctl, client->pending_, client->events_, client->invoke_intake(), client->connected_, false), asio::detached);
  co_return client;
}

Task<Status> OpenClawClient::reconnect(std::uint16_t port, std::string token) {
  using namespace client_detail;
  std::vector<std::string> commands;
  {
    auto g = co_await commands_->lock.lock();
    commands = commands_->list;
  }
  HandshakeRequest req{clock_, handshake_timeout_, port, std::move(token), role_, caps_, std::move(commands), identity_};
  auto conn = co_await open_and_handshake(std::move(req), kReconnectTexts);
  if (!conn) {
    logger()->error("OpenClaw reconnect failed (role={}): {}", role_, conn.error());
    co_return Error{conn.error()};
  }
  {
    std::lock_guard lk(reader_m_);
    abort_reader_locked();
  }
  {
    auto g = co_await socket_writer_->lock.lock();
    socket_writer_->conn = *conn;
  }
  pending_->drop_all();  // every waiting request fails now
  connected_->store(true);
  auto ctl = std::make_shared<ReaderControl>();
  ctl->conn = *conn;
  asio::co_spawn((*conn)->strand, read_loop(*conn, ctl, pending_, events_, invoke_intake(), connected_, true), asio::detached);
  {
    std::lock_guard lk(reader_m_);
    reader_ = ctl;
  }
  co_return ok();
}

void OpenClawClient::abort_reader_locked() {
  if (!reader_) return;
  reader_->aborted.store(true);
  if (reader_->conn) WsConnection::close_socket(reader_->conn);
  reader_.reset();
}

OpenClawClient::~OpenClawClient() {
  std::lock_guard lk(reader_m_);
  abort_reader_locked();
}

Task<Status> OpenClawClient::write_text(std::string text) {
  // Uncontended, the lock is taken without a trip through the scheduler.
  auto g = socket_writer_->lock.try_lock();
  if (!g) {
    auto locked = co_await socket_writer_->lock.lock();
    g.emplace(std::move(locked));
  }
  auto conn = socket_writer_->conn;
  if (!conn) co_return Error{"not connected"};
  auto ec = co_await client_detail::write_through_strand(conn, std::move(text));
  if (ec) co_return Error{ec.message()};
  co_return ok();
}

Task<Result<json>> OpenClawClient::request(std::string method, json params, std::uint64_t timeout_secs) {
  std::string id = "req-" + std::to_string(next_request_id_->fetch_add(1));
  std::string text = RequestFrame::text(id, method, params);
  auto slot = std::make_shared<ReplySlot>();
  std::shared_ptr<ReplySlot> replaced;
  {
    std::lock_guard lk(pending_->m);
    auto [it, fresh] = pending_->slots.try_emplace(id, slot);
    if (!fresh) replaced = std::exchange(it->second, slot);
  }
  if (replaced) ReplySlot::drop(replaced);
  client_detail::PendingEntryGuard guard{pending_, std::move(id)};
  auto st = co_await write_text(std::move(text));
  if (!st) co_return Error{st.error()};

  // A limit beyond any plausible wait means no limit.
  constexpr std::uint64_t kNoLimit = 100ull * 365 * 24 * 3600;
  std::optional<Clock::Steady::time_point> deadline;
  if (timeout_secs < kNoLimit) deadline = clock_->steady_now() + std::chrono::seconds(timeout_secs);
  ReplyEnd end = co_await client_detail::wait_for_reply(slot, *clock_, deadline);
  if (end == ReplyEnd::Cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (end == ReplyEnd::TimedOut) {
    co_return Error{fmt::format("OpenClaw request '{}' timed out after {}s", method, timeout_secs)};
  }
  auto frame = slot->take_frame();
  if (end == ReplyEnd::Dropped || !frame) {
    co_return Error{fmt::format("OpenClaw response channel dropped for '{}'", method)};
  }
  if (frame->ok) co_return frame->payload ? std::move(*frame->payload) : json();
  std::string reason = frame->error ? frame->error->code + ": " + frame->error->message : "Unknown error";
  co_return Error{"OpenClaw error: " + reason};
}

Task<Status> OpenClawClient::notify(std::string method, json params) {
  std::string id = "fire-" + std::to_string(next_request_id_->fetch_add(1));
  co_return co_await write_text(RequestFrame::text(id, method, params));
}

std::shared_ptr<OpenClawClient::InvokeIntake> OpenClawClient::invoke_intake() const {
  return std::make_shared<InvokeIntake>(InvokeIntake{invoke_queue_, socket_writer_, next_request_id_});
}

Task<std::string> OpenClawClient::node_id() const {
  auto g = co_await socket_writer_->lock.lock();
  co_return socket_writer_->conn ? socket_writer_->conn->device_id : std::string();
}

// The parameters are named before they are awaited on: g++ 12 destroys some
// temporaries inside a co_await expression twice.
Task<Status> OpenClawClient::send_invoke_result(std::string id, json payload) {
  std::string node = co_await node_id();
  json params = client_detail::invoke_result_params(std::move(id), node, true, std::move(payload));
  co_return co_await send_invoke_params(std::move(params));
}

Task<Status> OpenClawClient::send_invoke_error(std::string id, InvokeError error) {
  std::string node = co_await node_id();
  json params = client_detail::invoke_error_params(std::move(id), node, std::move(error));
  co_return co_await send_invoke_params(std::move(params));
}

Task<Status> OpenClawClient::send_invoke_params(json params) {
  std::string method = "node.invoke.result";
  auto r = co_await request(std::move(method), std::move(params), 120);
  if (!r) co_return Error{r.error()};
  co_return ok();
}

Task<Status> OpenClawClient::ping() {
  if (!connected_->load()) co_return Error{"not connected"};
  auto g = co_await socket_writer_->lock.lock();
  auto conn = socket_writer_->conn;
  if (!conn) co_return Error{"not connected"};
  auto ec = co_await client_detail::on_strand(conn, client_detail::ping_on_strand(conn));
  if (ec) {
    client_detail::logger()->debug("WebSocket ping failed: {}", ec.message());
    co_return Error{"WebSocket ping failed"};
  }
  co_return ok();
}

Task<void> OpenClawClient::set_commands(std::vector<std::string> commands) {
  auto g = co_await commands_->lock.lock();
  commands_->list = std::move(commands);
}

std::size_t OpenClawClient::pending_count() const {
  std::lock_guard lk(pending_->m);
  return pending_->slots.size();
}

}  // namespace kelo::openclaw

namespace kelo::openclaw {

Task<Status> probe_gateway_socket(std::shared_ptr<Clock> clock, std::uint16_t port, std::chrono::seconds limit) {
  using namespace client_detail;
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<WsConnection>(ex);
  error_code ec;
  {
    StepDeadline deadline(clock, conn, limit);
    ec = co_await on_strand(conn, open_on_strand(conn, port));
    if (deadline.fired()) co_return Error{"connection attempt timed out"};
  }
  if (ec) co_return Error{ec.message()};
  WsConnection::close_socket(conn);
  co_return ok();
}

Task<Result<json>> relay_cdp_command(std::shared_ptr<Clock> clock, std::uint16_t port, std::string token,
                                     std::string method, json params, std::chrono::seconds limit,
                                     std::string session) {
  using namespace client_detail;
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<WsConnection>(ex);
  StepDeadline deadline(clock, conn, limit);
  struct Closed {
    std::shared_ptr<WsConnection> conn;
    ~Closed() { WsConnection::close_socket(conn); }
  } closed{conn};
  auto ec = co_await on_strand(conn, open_relay_on_strand(conn, port, std::move(token)));
  if (deadline.fired()) co_return Error{"the browser relay did not answer in time"};
  if (ec) co_return Error{"the browser relay refused the connection: " + ec.message()};
  constexpr int kId = 1;
  // Named first: g++ 12 cannot keep some temporaries of a co_await
  // expression in the coroutine's frame.
  json frame_out{{"id", kId}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) frame_out["sessionId"] = session;
  std::string command = frame_out.dump();
  ec = co_await on_strand(conn, write_on_strand(conn, std::move(command)));
  for (;;) {
    if (deadline.fired()) co_return Error{"the browser relay did not answer in time"};
    if (ec) co_return Error{"the browser relay closed the connection: " + ec.message()};
    auto read = co_await on_strand(conn, read_on_strand(conn));
    ec = read.ec;
    if (ec) continue;
    // The relay's events come on the same socket: only the answer counts.
    auto frame = json::parse(read.data, nullptr, false);
    if (!frame.is_object() || !frame.contains("id") || frame["id"] != kId) continue;
    if (frame.contains("error")) {
      auto error = frame["error"];
      co_return Error{error.is_object() ? error.value("message", error.dump()) : error.dump()};
    }
    co_return frame.value("result", json::object());
  }
}

RelayWatch::RelayWatch(asio::any_io_executor ex, std::shared_ptr<Clock> clock, std::uint16_t port, TokenFn token,
                       EventFn on_event)
    : ex_(std::move(ex)), clock_(std::move(clock)), port_(port), token_(std::move(token)), on_event_(std::move(on_event)) {}

std::shared_ptr<RelayWatch> RelayWatch::start(asio::any_io_executor ex, std::shared_ptr<Clock> clock, std::uint16_t port,
                                              TokenFn token, EventFn on_event) {
  auto watch = std::make_shared<RelayWatch>(ex, std::move(clock), port, std::move(token), std::move(on_event));
  spawn_detached(asio::make_strand(ex), watch->run(watch));
  return watch;
}

void RelayWatch::stop() {
  stopped_ = true;
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lock(mutex_);
    conn = conn_;
  }
  if (conn) WsConnection::close_socket(conn);
}

Task<void> RelayWatch::run(std::shared_ptr<RelayWatch> self) {
  using namespace client_detail;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!stopped_) {
    auto conn = std::make_shared<WsConnection>(ex_);
    {
      std::lock_guard lock(mutex_);
      conn_ = conn;
    }
    error_code ec;
    if (!stopped_) {
      std::string token = co_await token_();
      StepDeadline deadline(clock_, conn, std::chrono::seconds(10));
      ec = co_await on_strand(conn, open_relay_on_strand(conn, port_, std::move(token)));
      if (deadline.fired()) ec = asio::error::timed_out;
    }
    // Every tab the relay holds is told first, then each one it takes on.
    if (!ec && !stopped_) {
      std::string attach = json{{"id", 1},
                                {"method", "Target.setAutoAttach"},
                                {"params", {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}}}
                               .dump();
      ec = co_await on_strand(conn, write_on_strand(conn, std::move(attach)));
    }
    while (!ec && !stopped_) {
      auto read = co_await on_strand(conn, read_on_strand(conn));
      ec = read.ec;
      if (ec) break;
      auto frame = json::parse(read.data, nullptr, false);
      if (frame.is_object() && frame.contains("method") && on_event_) on_event_(frame);
    }
    WsConnection::close_socket(conn);
    if (stopped_) break;
    pause.expires_after(std::chrono::seconds(1));
    error_code ignore;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignore));
  }
  std::lock_guard lock(mutex_);
  conn_.reset();
}

}  // namespace kelo::openclaw
