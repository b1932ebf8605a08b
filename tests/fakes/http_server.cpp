/*
 * Runs a scriptable HTTP or HTTPS server on one background thread and keeps a log of the requests
 * it gets. accept_loop starts one coroutine per connection; serve reads a request, has next_reply
 * record it and choose the answer, waits if the reply is delayed, hanging or held, and then writes
 * it or drops the connection. Tests call the public methods from other threads, so the queues, log
 * and sets of open sockets and timers are guarded by one mutex, with a condition variable to
 * announce changes. Sockets and timers are touched on the server's thread, which is why stop() and
 * release_held() post their work there.
 */
#include "fakes/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kelo::test {

namespace http_server_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can have.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace http_server_detail

using namespace http_server_detail;

// Without a '?' find gives npos and substr returns the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Stored names were put in lower case by serve, so only the wanted name needs it here. When a
// header is repeated the first value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto want = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

nlohmann::json RecordedRequest::json() const {
  // The false turns off exceptions: a body that doesn't parse is marked discarded and comes back
  // as a null value.
  auto v = nlohmann::json::parse(body, nullptr, false);
  return v.is_discarded() ? nlohmann::json() : v;
}

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

// The request is read and recorded but gets no answer; serve waits until stop() cancels the timer,
// then closes the connection.
Reply Reply::hanging() {
  Reply r;
  r.hang = true;
  return r;
}

// The connection is closed without a response once the request has been recorded, after the delay
// if one is set.
Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

// Keeps the given status, body and headers. The hold has no time limit, so a delay set on the same
// reply has no effect.
Reply Reply::held_until_released(Reply reply) {
  reply.held = true;
  return reply;
}

// The state shared by the public object, the server's thread and the connection coroutines. Each
// coroutine holds a shared_ptr to it, so it outlives whichever of them ends last.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  std::string address;
  asio::io_context io;
  // Null means plain HTTP; accept_loop, the hang-up watch and base_url() decide by it.
  std::unique_ptr<asio::ssl::context> tls;
  std::size_t handshake_failures = 0;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::deque<Reply> queue;
  // Entries for one path are used in the order they were added, and come before `queue`.
  std::deque<std::pair<std::string, Reply>> path_queue;
  Handler handler;
  std::vector<RecordedRequest> log;
  std::vector<RequestSpan> spans;  // beside `log`, one per request
  // Sockets that stop() must close to wake coroutines waiting on them, including the upstream ends
  // of forwarded connections.
  std::set<std::shared_ptr<tcp::socket>> open;
  // Pointers to timers that live in serve's coroutine frames, so serve must take each one out
  // before its timer goes out of scope.
  std::set<asio::steady_timer*> waits;
  std::set<asio::steady_timer*> held_waits;  // also in `waits`
  std::size_t hung_up_while_held = 0;
  std::map<std::string, std::uint16_t> upgrades;  // path -> loopback port
  // Set under `m` before stop() sweeps the two sets. Code that adds a socket or timer checks it
  // under the same lock, so nothing can slip in after the sweep.
  bool stopped = false;

  // The path is looked up without its query. An upgrade to a path that isn't registered is
  // answered like an ordinary request.
  std::optional<std::uint16_t> upgrade_port(const RecordedRequest& req) const {
    auto upgrade = req.header("upgrade");
    if (!upgrade || lower(*upgrade) != "websocket") return std::nullopt;
    std::lock_guard lock(m);
    auto it = upgrades.find(req.path());
    if (it == upgrades.end()) return std::nullopt;
    return it->second;
  }

  // One direction of the pipe. Each chunk is written in full before the next read, which keeps the
  // bytes in order and lets a slow receiver slow the sender. End of stream or an error on either
  // side ends it.
  template <class From, class To>
  static asio::awaitable<void> copy(From& from, To& to) {
    std::array<char, 16384> chunk;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await from.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await asio::async_write(to, asio::buffer(chunk.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // The rest of the connection as a pipe to the server on `port`: the
  // request as it came and what followed it, then both ways until either
  // side ends.
  template <class Stream>
  static asio::awaitable<void> forward(std::shared_ptr<Impl> self, Stream& stream,
                                       bhttp::request<bhttp::string_body>& req, beast::flat_buffer& buffer,
                                       std::uint16_t port) {
    using namespace asio::experimental::awaitable_operators;
    auto upstream = std::make_shared<tcp::socket>(self->io);
    {
      std::lock_guard lock(self->m);
      if (self->stopped) co_return;
      self->open.insert(upstream);
    }
    boost::system::error_code ec;
    co_await upstream->async_connect({asio::ip::make_address("127.0.0.1"), port},
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await bhttp::async_write(*upstream, req, asio::redirect_error(asio::use_awaitable, ec));
    // Reading the request may have taken in bytes that came after it. They sit in the buffer, not
    // the socket, so copy would never see them; they have to go first.
    if (!ec && buffer.size() > 0) {
      co_await asio::async_write(*upstream, buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
      buffer.consume(buffer.size());
    }
    // The || operator completes when one direction ends and cancels the other, so neither copy is
    // left waiting on a finished connection.
    if (!ec) co_await (copy(stream, *upstream) || copy(*upstream, stream));
    boost::system::error_code ignore;
    upstream->shutdown(tcp::socket::shutdown_both, ignore);
    upstream->close(ignore);
    std::lock_guard lock(self->m);
    self->open.erase(upstream);
  }

  // With `m` held.
  std::size_t record(const RecordedRequest& req) {
    // A request and its span are appended under one lock and so share an index. If request 0 is
    // unanswered and request 1 is done when request 2 arrives, request 2 gets open_beside = {0}.
    RequestSpan span;
    span.index = log.size();
    span.arrived = std::chrono::steady_clock::now();
    for (const auto& other : spans) {
      if (!other.ended) span.open_beside.push_back(other.index);
    }
    log.push_back(req);
    spans.push_back(std::move(span));
    cv.notify_all();
    return log.size() - 1;
  }

  // The request's span ends now (once); with `m` held.
  void end_span(std::size_t index, bool hung_up) {
    auto& span = spans.at(index);
    // The first end counts. A hang-up noted by watch_hang_up is kept when serve ends the same span
    // later with false.
    if (span.ended) return;
    span.ended = std::chrono::steady_clock::now();
    span.hung_up = hung_up;
    cv.notify_all();
  }

  // Picks the first queued reply for the path, then the head of the general queue, then the
  // handler, then a 404. `index` is set in every case, as serve needs it to end the span.
  Reply next_reply(const RecordedRequest& req, std::size_t& index) {
    Handler h;
    {
      std::lock_guard lock(m);
      index = record(req);
      auto for_path = std::find_if(path_queue.begin(), path_queue.end(),
                                   [&](const auto& p) { return p.first == req.path(); });
      if (for_path != path_queue.end()) {
        Reply r = std::move(for_path->second);
        path_queue.erase(for_path);
        return r;
      }
      if (!queue.empty()) {
        Reply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      h = handler;
    }
    // Called on a copy and without `m`, so a handler may use the server's own methods, which lock
    // it. It runs on the one server thread, so a slow handler holds up all connections.
    if (h) return h(req);
    return Reply::text(404, "no reply scripted");
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(self->io);
      boost::system::error_code ec;
      co_await self->acceptor.async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor in stop() makes the pending accept fail, which is how this loop ends.
      if (ec) co_return;
      {
        std::lock_guard lock(self->m);
        if (self->stopped) co_return;
        self->open.insert(sock);
      }
      // Replies leave at once: with Nagle's algorithm a reply written in two
      // pieces waits for the client's delayed acknowledgement.
      boost::system::error_code nodelay_ec;
      sock->set_option(tcp::no_delay(true), nodelay_ec);
      if (self->tls) {
        asio::co_spawn(self->io, serve_tls(self, sock), asio::detached);
      } else {
        asio::co_spawn(self->io, serve(self, sock, *sock, std::string()), asio::detached);
      }
    }
  }

  static asio::awaitable<void> serve_tls(std::shared_ptr<Impl> self, std::shared_ptr<tcp::socket> sock) {
    // The stream only refers to the socket; the shared_ptr parameter keeps that socket alive as
    // long as the stream.
    asio::ssl::stream<tcp::socket&> stream(*sock, *self->tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      {
        std::lock_guard lock(self->m);
        ++self->handshake_failures;
        // Wakes wait_until, so a test can wait for failed_handshakes() to change.
        self->cv.notify_all();
      }
      boost::system::error_code ignore;
      sock->close(ignore);
      std::lock_guard lock(self->m);
      self->open.erase(sock);
      co_return;
    }
    std::string subject;
    // Null when the client sent no certificate, which leaves the subject empty. The call hands
    // over a reference, hence the X509_free.
    if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
      char buf[512];
      X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
      subject = buf;
      X509_free(peer);
    }
    co_await serve(self, sock, stream, std::move(subject));
  }

  // Runs on the server's one thread beside a held reply's wait; `watching`
  // goes false (and the wait is cancelled) when the hold ends first.
  static asio::awaitable<void> watch_hang_up(std::shared_ptr<Impl> self, std::shared_ptr<tcp::socket> sock,
                                             asio::steady_timer* timer, std::shared_ptr<bool> watching,
                                             std::shared_ptr<bool> hung_up, std::size_t index) {
    boost::system::error_code ec;
    // Waits for readability without reading, so bytes of a next request stay in the socket for
    // serve.
    co_await sock->async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Must come before any use of `timer`: once the hold has ended, serve may have left the scope
    // that owns it. The flag is shared and so still valid.
    if (!*watching) co_return;
    boost::system::error_code avail_ec;
    if (!ec && sock->available(avail_ec) > 0 && !avail_ec) co_return;  // data, not a hang-up
    *hung_up = true;
    {
      // No longer held from here on: a test that sees the hang-up counted
      // finds the reply gone from the held ones too.
      std::lock_guard lock(self->m);
      self->held_waits.erase(timer);
      ++self->hung_up_while_held;
      self->end_span(index, true);
      self->cv.notify_all();
    }
    // Wakes serve, which sees *hung_up and closes the connection without sending the reply.
    timer->cancel();
  }

  template <class Stream>
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<tcp::socket> sock, Stream& stream,
                                     std::string subject) {
    // Kept across requests: a read may take in the start of the next request, which the next round
    // then finds here.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      co_await bhttp::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      // Covers a client that closed the connection as well as a request that can't be parsed.
      if (ec) break;
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      rec.client_subject = subject;
      if (auto port = self->upgrade_port(rec)) {
        {
          // Passed on, it is no request that waits for an answer here.
          std::lock_guard lock(self->m);
          // Ended at once, so that requests arriving later don't list it as still open beside
          // them.
          self->end_span(self->record(rec), false);
        }
        co_await forward(self, stream, req, buffer, *port);
        break;
      }
      std::size_t index = 0;
      Reply reply = self->next_reply(rec, index);
      // Whatever ends the request below ends its span, the client's hang-up
      // first when it came first.
      struct SpanEnd {
        std::shared_ptr<Impl> self;
        std::size_t index;
        // Runs on each way out of the loop body, after the response is written or at a break. It
        // takes `m`, so that lock must not be held in an enclosing scope there.
        ~SpanEnd() {
          std::lock_guard lock(self->m);
          self->end_span(index, false);
        }
      } span_end{self, index};
      if (reply.delay.count() > 0 || reply.hang || reply.held) {
        asio::steady_timer timer(self->io);
        if (reply.hang || reply.held) {
          // No expiry that can be reached: only a cancel from release_held(), stop() or the
          // hang-up watch ends this wait.
          timer.expires_at(asio::steady_timer::time_point::max());
        } else {
          timer.expires_after(reply.delay);
        }
        {
          std::lock_guard lock(self->m);
          // Without this check a timer added after stop() had swept `waits` would never be
          // cancelled, and stop() would wait for ever in join.
          if (self->stopped) break;
          self->waits.insert(&timer);
          if (reply.held) self->held_waits.insert(&timer);
          self->cv.notify_all();
        }
        // A held reply notices the client hang up (plain connections: the
        // socket turns readable with nothing to read).
        auto watching = std::make_shared<bool>(reply.held && !self->tls);
        auto hung_up = std::make_shared<bool>(false);
        if (*watching) {
          asio::co_spawn(self->io, watch_hang_up(self, sock, &timer, watching, hung_up, index), asio::detached);
        }
        // The error code isn't examined, since being cancelled is the normal end of a hold; the
        // flags and the socket's state below tell the cases apart.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (*watching) {
          *watching = false;
          boost::system::error_code ignore;
          // Ends the watcher's pending wait. The flag is cleared first, so the watcher returns
          // instead of taking the cancelled wait for a hang-up.
          sock->cancel(ignore);
        }
        {
          std::lock_guard lock(self->m);
          self->waits.erase(&timer);
          self->held_waits.erase(&timer);
          self->cv.notify_all();
        }
        // A released reply goes on to be sent. A closed socket here means that stop() ended the
        // wait.
        if (reply.hang || *hung_up || !sock->is_open()) break;
      }
      if (reply.drop) break;
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), req.version()};
      res.set(bhttp::field::content_type, reply.content_type);
      // set() replaces, so a reply's own headers can override the content type, and of two with
      // the same name the last one stays.
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      // Derives the length header from the body, so it has to follow the body assignment.
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) break;
    }
    // Every exit from the loop comes through here. The socket leaves `open` only after it is
    // closed.
    boost::system::error_code ignore;
    sock->shutdown(tcp::socket::shutdown_both, ignore);
    sock->close(ignore);
    std::lock_guard lock(self->m);
    self->open.erase(sock);
  }
};

HttpServer::HttpServer() : HttpServer(TlsOptions{}) {}

HttpServer::HttpServer(TlsOptions tls) : HttpServer(std::move(tls), "127.0.0.1") {}

HttpServer::HttpServer(TlsOptions tls, const std::string& address) : impl_(std::make_shared<Impl>()) {
  impl_->address = address;
  // TLS is used only when a certificate is given; otherwise `tls` stays null and the server speaks
  // plain HTTP.
  if (!tls.cert_pem.empty()) {
    namespace ssl = asio::ssl;
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(tls.cert_pem));
    ctx->use_private_key(asio::buffer(tls.key_pem), ssl::context::pem);
    if (!tls.client_ca_pem.empty()) {
      ctx->add_certificate_authority(asio::buffer(tls.client_ca_pem));
      // Both flags are needed to demand a client certificate: with verify_peer alone, a client
      // that sends none is still accepted.
      ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    impl_->tls = std::move(ctx);
  }
  // Port 0 lets the system choose a free port, read back below, so servers in parallel tests don't
  // collide.
  tcp::endpoint ep(asio::ip::make_address(address), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when the io_context has no work. The
  // socket is already listening, so clients may connect as soon as the constructor returns.
  asio::co_spawn(impl_->io, Impl::accept_loop(impl_), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

HttpServer::~HttpServer() { stop(); }

// Joins the server's thread, so it must not be called from a handler, which runs on that thread. A
// repeated call returns at once.
void HttpServer::stop() {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Closing the sockets and cancelling the waits lets every connection's
  // coroutine finish, after which the io_context runs out of work.
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ignore;
    impl->acceptor.close(ignore);
    std::lock_guard lock(impl->m);
    for (const auto& s : impl->open) {
      s->shutdown(tcp::socket::shutdown_both, ignore);
      s->close(ignore);
    }
    for (auto* t : impl->waits) t->cancel();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Read without the lock, as the port is set before the thread starts and doesn't change
// afterwards.
std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://" + impl_->address + ":" + std::to_string(impl_->port);
}

std::size_t HttpServer::failed_handshakes() const {
  std::lock_guard lock(impl_->m);
  return impl_->handshake_failures;
}

void HttpServer::enqueue(Reply reply) {
  std::lock_guard lock(impl_->m);
  impl_->queue.push_back(std::move(reply));
}

void HttpServer::enqueue_for(std::string path, Reply reply) {
  std::lock_guard lock(impl_->m);
  impl_->path_queue.emplace_back(std::move(path), std::move(reply));
}

// Affects requests that reach next_reply later; one that has already copied the old handler still
// finishes with it.
void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->handler = std::move(handler);
}

std::size_t HttpServer::held_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->held_waits.size();
}

// A running total, unlike held_count(), which falls again when a hold ends.
std::size_t HttpServer::hung_up_while_held() const {
  std::lock_guard lock(impl_->m);
  return impl_->hung_up_while_held;
}

bool HttpServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  // `done` reads the server through its own calls: checked unlocked.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      // One last look, so a condition that came true just as the time ran out still counts.
      return done();
    }
  }
}

// Returns how many replies were held at the time of the call. The cancelling happens later on the
// server's thread, so held_count() may not have dropped yet when this returns.
std::size_t HttpServer::release_held() {
  std::size_t n;
  {
    std::lock_guard lock(impl_->m);
    n = impl_->held_waits.size();
  }
  // Cancelled on the server's thread, which the waits belong to.
  asio::post(impl_->io, [impl = impl_] {
    std::lock_guard lock(impl->m);
    // cancel() only queues the wake-up, so serve doesn't erase from the set while this loop walks
    // it.
    for (auto* t : impl->held_waits) t->cancel();
  });
  return n;
}

// `path` is compared without a query, and a second call for the same path replaces the port.
void HttpServer::forward_upgrades(const std::string& path, std::uint16_t port) {
  std::lock_guard lock(impl_->m);
  impl_->upgrades[path] = port;
}

// Returns a copy, which stays valid and unchanged while the server goes on recording.
std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->log;
}

std::vector<RequestSpan> HttpServer::spans() const {
  std::lock_guard lock(impl_->m);
  return impl_->spans;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->log.size();
}

// Counts from the server's start, so it returns true at once when n requests are already logged,
// and false if the limit passes first. record() sends the wake-up.
bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->log.size() >= n; });
}

}  // namespace kelo::test
