#include "mcp/mcp_client.hpp"

#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/sync.hpp"
#include "mcp/oauth_discovery.hpp"
#include "openclaw/process.hpp"
#include "safety/pii.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <set>
#include <thread>

namespace kelo::mcp {

using nlohmann::json;
namespace fs = std::filesystem;

namespace mcp_client_detail {

std::shared_ptr<spdlog::logger> logger() { return log::get("kelo_lib::mcp::client"); }

std::string within(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

struct Pending {
  Notifier done;
  std::optional<Result<json>> value;
};

class StdioTransport final : public McpTransport, public std::enable_shared_from_this<StdioTransport> {
 public:
  StdioTransport(asio::any_io_executor ex, openclaw::PipedChild child, StdioLaunch launch)
      : ex_(ex),
        child_(std::move(child)),
        in_(ex, asio::local::stream_protocol(), child_.in_fd),
        out_(ex, child_.out_fd),
        err_(ex, child_.err_fd),
        launch_(std::move(launch)) {
    // Writes that would wait come back at once, to be awaited instead.
    boost::system::error_code ignored;
    in_.non_blocking(true, ignored);
  }

  ~StdioTransport() override { end_child(); }

  void start() {
    auto self = shared_from_this();
    spawn_detached(ex_, read_output(self));
    spawn_detached(ex_, read_errors(self));
  }

  Task<Result<json>> request(std::string method, json params, std::chrono::milliseconds timeout) override {
    auto pending = std::make_shared<Pending>();
    std::int64_t id = 0;
    {
      std::lock_guard lk(m_);
      if (ended_) co_return Error{*ended_};
      id = ++next_id_;
      pending_[id] = pending;
    }
    json message{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    if (Status written = co_await write_line(message.dump()); !written) {
      std::lock_guard lk(m_);
      pending_.erase(id);
      co_return Error{written.error()};
    }
    bool answered = co_await pending->done.wait_for(*launch_.clock, timeout);
    std::lock_guard lk(m_);
    pending_.erase(id);
    if (!answered || !pending->value) {
      if (fetch_failed_) co_return Error{not_downloaded()};
      co_return Error{fmt::format("MCP server did not answer {} within {}", method, within(timeout))};
    }
    co_return std::move(*pending->value);
  }

  Task<Status> notify(std::string method, json params) override {
    {
      std::lock_guard lk(m_);
      if (ended_) co_return Error{*ended_};
    }
    json message{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    std::string text = message.dump();
    co_return co_await write_line(std::move(text));
  }

  Task<void> close() override {
    end_child();
    co_return;
  }

  int process_id() const override {
    std::lock_guard lk(child_m_);
    return child_.pid;
  }

 private:
  // One line at a time, in full. The pipe usually takes a line at once: the
  // free lock and the write are then done here, without a trip through the
  // scheduler each; what the pipe does not take waits for it to drain.
  Task<Status> write_line(std::string line) {
    line += '\n';
    auto guard = write_mutex_.try_lock();
    if (!guard) guard = co_await write_mutex_.lock();
    boost::system::error_code ec;
    std::size_t written = 0;
    while (written < line.size()) {
      written += in_.write_some(asio::buffer(line.data() + written, line.size() - written), ec);
      if (ec) break;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      co_await asio::async_write(in_, asio::buffer(line.data() + written, line.size() - written),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return Error{"MCP server is gone: " + ec.message()};
    co_return ok();
  }

  // Every waiting call ends with `reason`, and so does every later one.
  void finish_all(const std::string& reason) {
    std::map<std::int64_t, std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard lk(m_);
      if (!ended_) ended_ = reason;
      waiting.swap(pending_);
      for (auto& [id, p] : waiting) p->value = Error{*ended_};
    }
    for (auto& [id, p] : waiting) p->done.notify();
  }

  void deliver(json message) {
    auto id = message.find("id");
    if (id == message.end()) return;  // a notification: nothing waits for it
    if (message.contains("method")) {
      answer_server_request(std::move(message));
      return;
    }
    if (!id->is_number_integer()) return;
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lk(m_);
      auto it = pending_.find(id->get<std::int64_t>());
      if (it == pending_.end()) return;  // a late reply to a call that gave up
      p = it->second;
      p->value = std::move(message);
    }
    p->done.notify();
  }

  // The server asks something of the client (roots, sampling, a ping): a
  // ping is answered, everything else is declined, so the server never waits.
  void answer_server_request(json message) {
    json reply{{"id", message["id"]}, {"jsonrpc", "2.0"}};
    if (message["method"] == "ping") {
      reply["result"] = json::object();
    } else {
      reply["error"] = json{{"code", -32601}, {"message", "Method not supported by this client"}};
    }
    auto self = shared_from_this();
    auto send = [](std::shared_ptr<StdioTransport> self, std::string text) -> Task<void> {
      (void)co_await self->write_line(std::move(text));
    };
    spawn_detached(ex_, send(self, reply.dump()));
  }

  std::string not_downloaded() const { return "could not download " + launch_.package; }

  static Task<void> read_output(std::shared_ptr<StdioTransport> self) {
    std::array<char, 16384> buf;
    std::string pending;
    std::string reason = "MCP server exited";
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await self->out_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      pending.append(buf.data(), n);
      bool broken = false;
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        auto message = read_message(line);
        if (!message) {
          reason = message.error();
          broken = true;
          break;
        }
        self->deliver(std::move(*message));
      }
      pending.erase(0, start);
      if (!broken && pending.size() > kMaxMessageBytes) {
        reason = "MCP message too large";
        broken = true;
      }
      if (broken) {
        // A server that speaks garbage can't be trusted with the next call.
        logger()->warn("[MCP] {}: {}", self->launch_.log_name, reason);
        self->finish_all(reason);
        self->end_child();
        break;
      }
      if (ec) {
        // Why a package runner ended may be in what it wrote last to its
        // standard error: that is read to its end first (it ends with the
        // process; a grandchild holding it open is not waited for long).
        if (!self->launch_.package.empty()) co_await self->errors_ended_.wait_for(std::chrono::seconds(2));
        if (self->fetch_failed_) reason = self->not_downloaded();
        break;
      }
    }
    self->finish_all(reason);
    boost::system::error_code ignored;
    self->out_.close(ignored);
  }

  static Task<void> read_errors(std::shared_ptr<StdioTransport> self) {
    std::array<char, 8192> buf;
    std::string pending;
    auto log = logger();
    auto emit = [&](std::string_view line) {
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
      if (!self->launch_.package.empty() && shows_fetch_failure(line)) self->fetch_failed_ = true;
      log->info("[MCP] {}: {}", self->launch_.log_name, safety::redact_for_log(line));
    };
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await self->err_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      pending.append(buf.data(), n);
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        emit(std::string_view(pending.data() + start, nl - start));
      }
      pending.erase(0, start);
      if (pending.size() > 64 * 1024) {
        emit(pending);
        pending.clear();
      }
      if (ec) break;
    }
    emit(pending);
    boost::system::error_code ignored;
    self->err_.close(ignored);
    self->errors_ended_.open();
  }

  // Ends the server's whole process group and reaps it; the output readers
  // then see the end of their pipes.
  void end_child() {
    std::lock_guard lk(child_m_);
    if (child_.pid <= 0) return;
    child_.group.close();
    while (::waitpid(child_.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    child_.pid = -1;
    std::lock_guard pl(m_);
    if (!ended_) ended_ = "MCP server stopped";
  }

  asio::any_io_executor ex_;
  mutable std::mutex child_m_;
  openclaw::PipedChild child_;
  asio::local::stream_protocol::socket in_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  StdioLaunch launch_;
  AsyncMutex write_mutex_;
  std::mutex m_;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::optional<std::string> ended_;
  std::int64_t next_id_ = 0;
  std::atomic<bool> fetch_failed_{false};
  ThreadLatch errors_ended_;
};

// What one POST or GET of the HTTP transport brought: the reply awaited (or
// why there is none), and where its event stream left off.
struct Streamed {
  long status = 0;
  bool stream = false;  // the body was an event stream
  std::optional<json> reply;
  std::optional<std::string> error;
  std::optional<std::string> last_event_id;
  std::optional<std::int64_t> retry_ms;
  std::optional<std::string> session;
  std::optional<std::string> www_authenticate;
  // The bearer token the request carried (empty: none).
  std::string bearer;
};

// The versions of the protocol Kelo speaks; a server answering another one
// is refused at the connect.
bool supported_protocol(std::string_view version) {
  return version == "2025-11-25" || version == "2025-06-18" || version == "2025-03-26";
}

// A session's standing event stream, read on a thread of its own: it lasts
// as long as the session does, and on the shared pool it would hold a thread
// the database and the vault need. The thread owns this; it ends soon after
// `stop` (the transfer checks the cancel flag at least once a second).
struct Standing {
  std::shared_ptr<http::HttpClient> client;
  http::CancelFlag cancel = http::make_cancel_flag();
  std::mutex m;
  std::condition_variable woken;
  void stop() {
    {
      std::lock_guard lk(m);
      cancel->store(true);
    }
    woken.notify_all();
    opened.open();
  }
  ThreadLatch ended;  // the thread has ended
  // The first GET's answer has its head (or the GET failed, the thread
  // ended, the stream was stopped): what the server sends from now on comes
  // on the open stream, and the session's next request need not wait.
  ThreadLatch opened;
  // Waits `d`; false when stopped meanwhile.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lk(m);
    return !woken.wait_for(lk, d, [this] { return cancel->load(); });
  }
};

class HttpTransport final : public McpTransport, public std::enable_shared_from_this<HttpTransport> {
 public:
  HttpTransport(std::shared_ptr<http::HttpClient> client, HttpEndpoint endpoint, HttpHooks hooks)
      : client_(std::move(client)), endpoint_(std::move(endpoint)), hooks_(std::move(hooks)) {}

  Task<Result<json>> request(std::string method, json params, std::chrono::milliseconds timeout) override {
    if (method == "initialize") {
      std::lock_guard lk(m_);
      initialize_params_ = params;
    }
    json message{{"id", next_id()}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    auto reply = co_await exchange(std::move(message), timeout, method != "initialize");
    if (!reply) co_return Error{reply.error()};
    if (method == "initialize") learn_protocol(*reply);
    co_return reply;
  }

  ~HttpTransport() override { stop_standing(); }

  Task<Status> notify(std::string method, json params) override {
    const bool initialized = method == "notifications/initialized";
    json message{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    auto sent = co_await send_one(std::move(message), std::chrono::milliseconds(30'000), std::nullopt);
    if (sent.error) co_return Error{*sent.error};
    if (initialized) co_await start_standing();
    co_return ok();
  }

  Task<void> close() override {
    std::string session;
    {
      std::lock_guard lk(m_);
      closed_ = true;
      session = std::exchange(session_, std::string());
    }
    if (auto standing = stop_standing()) {
      // Its thread ends within a second of the stop (the transfer's cancel
      // check): waited for, so that nothing of the session outlives its close.
      co_await standing->ended.wait_for(kStandingEndWait);
    }
    if (session.empty()) co_return;
    http::Request r;
    r.method = "DELETE";
    r.url = endpoint_.url;
    r.timeout = std::chrono::milliseconds(5'000);
    r.header("mcp-session-id", session);
    r.header("mcp-protocol-version", protocol());
    if (auto token = bearer(); !token.empty()) r.bearer(token);
    (void)co_await client_->send(std::move(r));
  }

 private:
  std::int64_t next_id() {
    std::lock_guard lk(m_);
    return ++next_id_;
  }
  std::string protocol() {
    std::lock_guard lk(m_);
    return protocol_;
  }
  std::string session() {
    std::lock_guard lk(m_);
    return session_;
  }
  std::string bearer() {
    std::lock_guard lk(m_);
    return endpoint_.bearer;
  }
  void learn_protocol(const json& reply) {
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return;
    auto version = result->find("protocolVersion");
    if (version == result->end() || !version->is_string()) return;
    std::lock_guard lk(m_);
    if (supported_protocol(version->get<std::string>())) protocol_ = version->get<std::string>();
  }

  // One request's road: its POST; a session the server ended (404) opened
  // again and the request repeated once; a stream that closed before the
  // reply resumed with a GET after the server's retry time.
  Task<Result<json>> exchange(json message, std::chrono::milliseconds timeout, bool may_reopen) {
    const auto id = message["id"].get<std::int64_t>();
    const std::string method = message["method"].get<std::string>();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool had_session = !session().empty();
    Awaiting awaiting(*this, id);
    Streamed got = co_await send_one(message, timeout, id);
    if (got.status == 401 && hooks_.refresh_bearer) {
      // An expired token is refreshed once and the request repeated. The
      // token rejected is the one the request carried: when another call
      // refreshed it meanwhile, the stored token comes back unrefreshed.
      const std::string rejected = got.bearer;
      auto fresh = co_await hooks_.refresh_bearer(rejected);
      if (fresh && *fresh != rejected) {
        {
          std::lock_guard lk(m_);
          endpoint_.bearer = *fresh;
        }
        logger()->info("[MCP] Token refreshed after the server rejected it; repeating {}", method);
        got = co_await send_one(message, remaining(deadline), id);
      } else if (!fresh) {
        // Why no new token came (a sign-in that ended says so).
        got.error = fresh.error();
      }
    }
    if (got.status == 404 && had_session && may_reopen) {
      logger()->info("[MCP] The server ended the session; opening a new one for {}", method);
      if (Status reopened = co_await reopen(timeout); !reopened) co_return Error{reopened.error()};
      got = co_await send_one(message, remaining(deadline), id);
    }
    if (got.error) co_return Error{*got.error};
    if (!got.reply) got.reply = take_arrived(id);
    for (int resumed = 0; !got.reply && got.stream && got.last_event_id && resumed < kMaxResumptions; ++resumed) {
      // The server's retry time, counted from the stream's end, and no more.
      auto wait = std::chrono::milliseconds(got.retry_ms.value_or(1'000));
      if (std::chrono::steady_clock::now() + wait >= deadline) break;
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if ((got.reply = take_arrived(id))) break;
      Streamed again = co_await resume_stream(*got.last_event_id, remaining(deadline), id);
      if (again.error) co_return Error{*again.error};
      got.reply = std::move(again.reply);
      got.stream = again.stream;
      if (again.last_event_id) got.last_event_id = again.last_event_id;
      if (again.retry_ms) got.retry_ms = again.retry_ms;
    }
    if (got.reply) co_return std::move(*got.reply);
    co_return Error{fmt::format("MCP server sent no reply to {}", method)};
  }

  static std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
  }

  // A new session: initialize with the first one's parameters, then
  // `notifications/initialized`.
  Task<Status> reopen(std::chrono::milliseconds timeout) {
    json params;
    {
      std::lock_guard lk(m_);
      session_.clear();
      params = initialize_params_;
    }
    if (params.is_null()) co_return Error{"MCP server ended the session"};
    json init{{"id", next_id()}, {"jsonrpc", "2.0"}, {"method", "initialize"}, {"params", std::move(params)}};
    auto reply = co_await exchange(std::move(init), timeout, false);
    if (!reply) co_return Error{reply.error()};
    if (auto result = reply_result(*reply); !result) co_return Error{result.error()};
    learn_protocol(*reply);
    json done{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", json::object()}};
    auto sent = co_await send_one(std::move(done), timeout, std::nullopt);
    if (sent.error) co_return Error{*sent.error};
    co_await start_standing();
    co_return ok();
  }

  http::Request base_request(std::string method, std::chrono::milliseconds timeout, std::string* carried = nullptr) {
    http::Request r;
    r.method = std::move(method);
    r.url = endpoint_.url;
    r.timeout = timeout;
    r.header("mcp-protocol-version", protocol());
    if (auto s = session(); !s.empty()) r.header("mcp-session-id", s);
    if (auto token = bearer(); !token.empty()) {
      r.bearer(token);
      if (carried) *carried = std::move(token);
    }
    return r;
  }

  // The POST of one message, its answer read as it arrives until the reply
  // to `awaited` came (none awaited: the whole answer).
  Task<Streamed> send_one(json message, std::chrono::milliseconds timeout, std::optional<std::int64_t> awaited) {
    std::string carried;
    http::Request r = base_request("POST", timeout, &carried);
    r.json_body(message);
    r.header("Accept", "application/json, text/event-stream");
    Streamed out = co_await stream(std::move(r), awaited);
    out.bearer = std::move(carried);
    co_return out;
  }

  Task<Streamed> resume_stream(const std::string& last_event_id, std::chrono::milliseconds timeout,
                               std::int64_t awaited) {
    http::Request r = base_request("GET", timeout);
    r.header("Accept", "text/event-stream");
    r.header("last-event-id", last_event_id);
    co_return co_await stream(std::move(r), awaited);
  }

  struct Reading {
    Streamed out;
    EventStreamReader events;
    std::string body;
    bool decided = false;
  };

  Task<Streamed> stream(http::Request r, std::optional<std::int64_t> awaited) {
    auto reading = std::make_shared<Reading>();
    std::weak_ptr<HttpTransport> weak = weak_from_this();
    r.on_body_piece = [reading, awaited, weak](const http::Response& head, std::string_view piece) {
      auto self = weak.lock();
      return self && self->take_piece(*reading, head, piece, awaited);
    };
    auto response = co_await client_->send(std::move(r));
    Streamed out = std::move(reading->out);
    if (!response) {
      if (!out.error) out.error = "MCP server unreachable: " + response.error();
      co_return out;
    }
    out.status = response->status;
    if (auto id = response->header("mcp-session-id")) {
      std::lock_guard lk(m_);
      session_ = *id;
    }
    if (response->status == 401) {
      out.error = fmt::format("Auth rejected ({}): token expired or revoked", http::status_line(response->status));
      co_return out;
    }
    if (response->status == 403) {
      auto challenge = read_bearer_challenge(response->header("www-authenticate").value_or(""));
      if (challenge.error == "insufficient_scope" && challenge.scope) {
        if (hooks_.wider_scope) hooks_.wider_scope(*challenge.scope);
        out.error = fmt::format(
            "The MCP server needs the permission \"{}\" for this: connect the provider again to grant it",
            *challenge.scope);
      } else {
        out.error = "MCP server refused the request (403 Forbidden)";
      }
      co_return out;
    }
    if (!response->success()) {
      if (!out.error) out.error = fmt::format("MCP server answered {}", http::status_line(response->status));
      co_return out;
    }
    if (out.error) co_return out;
    if (!out.stream && awaited && !reading->body.empty() && !out.reply) {
      auto message = read_message(reading->body);
      if (!message) {
        out.error = message.error();
      } else if (is_reply_to(*message, *awaited)) {
        out.reply = std::move(*message);
      }
    }
    co_return out;
  }

  // On the transfer's thread: one piece of an answer. False ends the
  // transfer (the reply came, or the stream broke).
  bool take_piece(Reading& reading, const http::Response& head, std::string_view piece,
                  std::optional<std::int64_t> awaited) {
    if (!reading.decided) {
      reading.decided = true;
      reading.out.stream = head.success() &&
                           head.header("content-type").value_or("").starts_with("text/event-stream");
    }
    if (!reading.out.stream) {
      if (reading.body.size() + piece.size() > kMaxMessageBytes) {
        reading.out.error = "MCP message too large";
        return false;
      }
      reading.body.append(piece);
      return true;
    }
    auto events = reading.events.feed(piece);
    if (!events) {
      reading.out.error = events.error();
      return false;
    }
    for (auto& event : *events) {
      if (event.id) reading.out.last_event_id = event.id;
      if (event.retry_ms) reading.out.retry_ms = event.retry_ms;
      // A priming event, a keep-alive: nothing to read.
      if (event.data.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      auto message = read_message(event.data);
      if (!message) {
        reading.out.error = message.error();
        return false;
      }
      if (message->contains("method")) {
        if (message->contains("id")) answer_server_request(head, *message);
        continue;  // a notification Kelo does not use
      }
      if (awaited && is_reply_to(*message, *awaited)) {
        reading.out.reply = std::move(*message);
        return false;
      }
      // A reply to another request of this session, sent on this stream.
      offer_arrived(std::move(*message));
    }
    return true;
  }

  // The ids of the requests waiting for their replies, and the replies that
  // came for them on another stream than their own.
  struct Awaiting {
    HttpTransport& t;
    std::int64_t id;
    Awaiting(HttpTransport& transport, std::int64_t awaited) : t(transport), id(awaited) {
      std::lock_guard lk(t.m_);
      t.awaiting_.insert(id);
    }
    ~Awaiting() {
      std::lock_guard lk(t.m_);
      t.awaiting_.erase(id);
      t.arrived_.erase(id);
    }
    Awaiting(const Awaiting&) = delete;
    Awaiting& operator=(const Awaiting&) = delete;
  };
  void offer_arrived(json message) {
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) return;
    std::lock_guard lk(m_);
    if (awaiting_.contains(id->get<std::int64_t>())) arrived_[id->get<std::int64_t>()] = std::move(message);
  }
  std::optional<json> take_arrived(std::int64_t id) {
    std::lock_guard lk(m_);
    auto it = arrived_.find(id);
    if (it == arrived_.end()) return std::nullopt;
    json message = std::move(it->second);
    arrived_.erase(it);
    return message;
  }

  // The session's standing stream: a GET of the endpoint that the server
  // keeps open for the requests and notifications that belong to no request
  // of Kelo's. Its requests are answered as a call's own stream's are. It
  // runs on a thread of its own, since it lasts as long as the session and
  // would otherwise hold a thread of the shared pool. A server that offers
  // none (405, or any other refusal) is left alone; a stream that ends is
  // opened again after the server's retry time, resuming at its last event.
  // Returns once the stream is open (its answer's head read) or refused, so
  // that no request of the session reaches the server before it: a server
  // that sends on the open stream what belongs to no request finds it there,
  // and never takes a later GET for one that resumes.
  Task<void> start_standing() {
    auto standing = std::make_shared<Standing>();
    standing->client = client_;
    std::shared_ptr<Standing> earlier;
    {
      std::lock_guard lk(m_);
      if (closed_) co_return;
      earlier = std::exchange(standing_, standing);
    }
    if (earlier) earlier->stop();
    std::thread(listen, weak_from_this(), standing).detach();
    // The stream's thread opens the latch, which never reaches a run time
    // that is gone.
    co_await standing->opened.wait_for(kStandingOpenWait);
  }

  std::shared_ptr<Standing> stop_standing() {
    std::shared_ptr<Standing> standing;
    {
      std::lock_guard lk(m_);
      standing = std::move(standing_);
    }
    if (standing) standing->stop();
    return standing;
  }

  // The standing stream's thread: one GET after another until the session
  // ends, the server refuses the stream, or it failed several times running.
  static void listen(std::weak_ptr<HttpTransport> weak, std::shared_ptr<Standing> standing) {
    struct Ended {
      Standing& s;
      ~Ended() {
        s.opened.open();
        s.ended.open();
      }
    } ended{*standing};
    std::optional<std::string> last_event_id;
    std::int64_t retry_ms = 1'000;
    int failures = 0;
    while (!standing->cancel->load()) {
      auto reading = std::make_shared<Reading>();
      http::Request r;
      {
        auto self = weak.lock();
        if (!self) return;
        r = self->base_request("GET", std::chrono::milliseconds(0));
      }
      r.timeout.reset();
      r.cancel = standing->cancel;
      r.header("Accept", "text/event-stream");
      if (last_event_id) r.header("last-event-id", *last_event_id);
      r.on_body_piece = [reading, weak, cancel = standing->cancel](const http::Response& head, std::string_view piece) {
        if (cancel->load()) return false;
        auto self = weak.lock();
        return self && self->take_piece(*reading, head, piece, std::nullopt);
      };
      r.on_head = [standing](const http::Response&) { standing->opened.open(); };
      auto response = standing->client->send_blocking(r);
      standing->opened.open();
      if (standing->cancel->load()) return;
      if (response && (!response->success() || !reading->out.stream)) return;  // the server keeps no such stream
      if (!response || reading->out.error) {
        if (++failures == kMaxStandingFailures) {
          logger()->info("[MCP] The session's event stream is gone: {}",
                         response ? *reading->out.error : response.error());
          return;
        }
      } else {
        failures = 0;
      }
      if (reading->out.last_event_id) last_event_id = reading->out.last_event_id;
      if (reading->out.retry_ms) retry_ms = *reading->out.retry_ms;
      if (!standing->wait(std::chrono::milliseconds(std::max<std::int64_t>(retry_ms, kMinStandingRetryMs)))) return;
    }
  }

  // The server asks something of the client mid-stream: a ping is answered,
  // every capability Kelo does not declare (sampling, elicitation, roots)
  // declined at once, so that the server never waits for an answer.
  void answer_server_request(const http::Response& head, const json& message) {
    json reply{{"id", message["id"]}, {"jsonrpc", "2.0"}};
    if (message["method"] == "ping") {
      reply["result"] = json::object();
    } else {
      reply["error"] = json{{"code", -32601}, {"message", "Method not found"}};
    }
    http::Request r = base_request("POST", std::chrono::milliseconds(10'000));
    if (auto id = head.header("mcp-session-id"); id && session().empty()) r.header("mcp-session-id", *id);
    r.json_body(reply);
    r.header("Accept", "application/json, text/event-stream");
    auto sent = client_->send_blocking(r);
    if (!sent || !sent->success()) {
      logger()->warn("[MCP] The answer to the server's {} was not taken: {}", message["method"].dump(),
                     sent ? http::status_line(sent->status) : sent.error());
    }
  }

  static constexpr int kMaxResumptions = 5;
  static constexpr int kMaxStandingFailures = 3;
  // How long a session's start waits for its standing stream to open before
  // it goes on without.
  static constexpr std::chrono::seconds kStandingOpenWait{10};
  // How long a close waits for the stream's thread to end.
  static constexpr std::chrono::milliseconds kStandingEndWait{1'500};
  static constexpr std::int64_t kMinStandingRetryMs = 250;

  std::shared_ptr<http::HttpClient> client_;
  HttpEndpoint endpoint_;
  HttpHooks hooks_;
  std::mutex m_;
  std::string session_;
  std::string protocol_{kMcpProtocolVersion};
  json initialize_params_;
  std::int64_t next_id_ = 0;
  bool closed_ = false;
  std::shared_ptr<Standing> standing_;
  std::set<std::int64_t> awaiting_;
  std::map<std::int64_t, json> arrived_;
};

}  // namespace mcp_client_detail

namespace mcd = mcp_client_detail;

Result<std::shared_ptr<McpTransport>> start_stdio_transport(asio::any_io_executor ex, StdioLaunch launch) {
  if (!launch.program.is_absolute()) return Error{"MCP server program must be an absolute path"};
  auto child = openclaw::spawn_piped_child(launch.program, launch.args, launch.cwd, launch.env);
  if (!child) return Error{fmt::format("Could not start {}: {}", launch.program.string(), child.error())};
  if (child->pid <= 0) return Error{fmt::format("Could not start {}", launch.program.string())};
  auto transport = std::make_shared<mcd::StdioTransport>(ex, std::move(*child), std::move(launch));
  transport->start();
  return std::shared_ptr<McpTransport>(std::move(transport));
}

std::shared_ptr<McpTransport> http_transport(std::shared_ptr<http::HttpClient> client, HttpEndpoint endpoint,
                                             HttpHooks hooks) {
  return std::make_shared<mcd::HttpTransport>(std::move(client), std::move(endpoint), std::move(hooks));
}

Task<Result<std::shared_ptr<McpSession>>> McpSession::open(std::shared_ptr<McpTransport> transport,
                                                          SessionLimits limits) {
  std::shared_ptr<McpSession> session(new McpSession(std::move(transport), limits));
  json params{{"capabilities", json::object()},
              {"clientInfo", json{{"name", "kelo"}, {"version", "1.0"}}},
              {"protocolVersion", std::string(kMcpProtocolVersion)}};
  auto reply = co_await session->transport_->request("initialize", std::move(params), limits.initialize);
  Result<json> result = reply ? reply_result(*reply) : Result<json>(Error{reply.error()});
  if (result && (!result->is_object() || !result->contains("protocolVersion"))) {
    result = Error{"MCP server sent an initialize result without a protocol version"};
  }
  if (result) {
    const auto& version = (*result)["protocolVersion"];
    if (!version.is_string() || !mcd::supported_protocol(version.get<std::string>())) {
      result = Error{fmt::format("MCP server speaks protocol version {}, which Kelo does not support", version.dump())};
    }
  }
  if (!result) {
    co_await session->transport_->close();
    co_return Error{result.error()};
  }
  session->server_info_ = result->value("serverInfo", json::object());
  if (Status sent = co_await session->transport_->notify("notifications/initialized", json::object()); !sent) {
    co_await session->transport_->close();
    co_return Error{sent.error()};
  }
  co_return session;
}

McpSession::~McpSession() = default;

Task<Result<std::vector<McpToolInfo>>> McpSession::list_tools() {
  std::vector<McpToolInfo> tools;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    if (page == limits_.max_pages) co_return Error{"MCP server listed more pages of tools than Kelo reads"};
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    auto reply = co_await transport_->request("tools/list", std::move(params), limits_.list);
    if (!reply) co_return Error{reply.error()};
    auto result = reply_result(*reply);
    if (!result) co_return Error{result.error()};
    auto read = read_tool_page(*result);
    if (!read) co_return Error{read.error()};
    for (auto& t : read->tools) tools.push_back(std::move(t));
    if (!read->next_cursor) break;
    if (cursor == read->next_cursor) co_return Error{"MCP server repeated its tools/list cursor"};
    cursor = std::move(read->next_cursor);
  }
  co_return tools;
}

Task<Result<json>> McpSession::call_tool(std::string name, json arguments) {
  if (!arguments.is_object()) arguments = json::object();
  json params{{"arguments", std::move(arguments)}, {"name", name}};
  auto reply = co_await transport_->request("tools/call", std::move(params), limits_.call);
  if (!reply) co_return Error{reply.error()};
  auto result = reply_result(*reply);
  if (!result) co_return Error{result.error()};
  co_return read_call_result(*result);
}

Task<void> McpSession::close() { co_await transport_->close(); }

bool shows_fetch_failure(std::string_view line) {
  // npm's error codes for a package it could not fetch, and uv's words.
  static constexpr std::string_view kSigns[] = {
      "code ECONNREFUSED", "code ENOTFOUND",  "code EAI_AGAIN",  "code ETIMEDOUT",   "code ECONNRESET",
      "code ENETUNREACH",  "code EHOSTUNREACH", "code E404",     "code ENOTCACHED",  "code ETARGET",
      "Failed to fetch",   "Failed to download", "error sending request", "not found in the package registry",
      "No solution found when resolving"};
  const bool npm = line.starts_with("npm error ") || line.starts_with("npm ERR! ");
  for (auto sign : kSigns) {
    if (line.find(sign) == std::string_view::npos) continue;
    if (sign.starts_with("code ") && !npm) continue;
    return true;
  }
  return false;
}

std::optional<fs::path> find_program(const std::string& name, std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  auto runnable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    fs::path p(name);
    if (!p.is_absolute()) return std::nullopt;  // relative to what the user can't see: refused
    return runnable(p) ? std::optional<fs::path>(p) : std::nullopt;
  }
  while (!path_list.empty()) {
    std::size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(std::string(dir)) / name;
      if (runnable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace kelo::mcp
