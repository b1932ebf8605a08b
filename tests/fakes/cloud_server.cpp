#include "fakes/cloud_server.hpp"

#include "core/url.hpp"
#include "platform/gtk_shell.hpp"

namespace kelo::test {

CloudServer::CloudServer() {
  http_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

void CloudServer::add_account(const std::string& token, nlohmann::json account) {
  std::lock_guard lk(m_);
  accounts_[token] = std::move(account);
}

void CloudServer::script(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lk(m_);
  scripted_[method + " " + path] = std::move(reply);
}

void CloudServer::oauth_callback(const std::string& state, const std::string& code) {
  std::lock_guard lk(m_);
  oauth_codes_[state] = code;
}

Reply CloudServer::oauth_poll(const RecordedRequest& r) {
  auto query = url::parse_query_string(r.target);
  auto it = query.find("state");
  auto code = it == query.end() ? oauth_codes_.end() : oauth_codes_.find(it->second);
  Reply reply = code == oauth_codes_.end() ? Reply::json(404, {{"detail", "Not found"}})
                                           : Reply::json(200, {{"code", code->second}, {"state", code->first}});
  if (r.header("origin") == std::optional<std::string>(kAssetOrigin)) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", kAssetOrigin);
    reply.headers.emplace_back("Vary", "Origin");
  }
  return reply;
}

RecordedRequest CloudServer::last() const {
  auto all = http_.requests();
  return all.empty() ? RecordedRequest{} : all.back();
}

Reply CloudServer::answer(const RecordedRequest& r) {
  std::lock_guard lk(m_);
  if (auto it = scripted_.find(r.method + " " + r.path()); it != scripted_.end()) return it->second;
  if (r.method == "GET" && r.path() == "/oauth/poll") return oauth_poll(r);
  if (r.method == "GET" && r.path() == "/auth/me") {
    auto auth = r.header("authorization").value_or("");
    const std::string prefix = "Bearer ";
    if (auth.rfind(prefix, 0) == 0) {
      if (auto it = accounts_.find(auth.substr(prefix.size())); it != accounts_.end()) {
        return Reply::json(200, it->second);
      }
    }
    return Reply::json(401, {{"detail", "Invalid token"}});
  }
  return Reply::json(200, {{"ok", true}});
}

}  // namespace kelo::test

// ---- the relay endpoint ----

#include "core/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace kelo::test {

namespace fake_relay_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The token as the desktop meant it: the query value percent-decoded.
std::string query_token(const std::string& target) {
  auto q = target.find("?token=");
  if (q == std::string::npos) return {};
  std::string raw = target.substr(q + 7);
  raw = raw.substr(0, raw.find('&'));
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace fake_relay_detail

struct FakeRelay::Impl : std::enable_shared_from_this<FakeRelay::Impl> {
  asio::io_context io;
  fake_relay_detail::tcp::acceptor acceptor{io};
  std::unique_ptr<fake_relay_detail::ssl::context> tls;
  std::string token;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  Mode mode = Mode::Accept;
  std::size_t connections = 0;
  std::size_t sessions = 0;
  std::vector<std::string> targets;
  std::vector<std::string> frames;
  std::size_t pings = 0;
  std::vector<std::string> pongs;
  bool stopped = false;
  std::set<std::shared_ptr<fake_relay_detail::tcp::socket>> open;
  // Sends on the current session (run on the io thread); empty when none.
  std::function<asio::awaitable<bool>(int kind, std::string data)> current;

  void note(std::function<void()> change) {
    {
      std::lock_guard lk(m);
      change();
    }
    cv.notify_all();
  }
  template <class P>
  bool wait(std::chrono::milliseconds limit, P pred) const {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, pred);
  }

  template <class WS>
  static asio::awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<WS> ws,
                                       fake_relay_detail::bhttp::request<fake_relay_detail::bhttp::string_body> req) {
    using namespace fake_relay_detail;
    error_code ec;
    ws->control_callback([self](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) self->note([&] { ++self->pings; });
      if (kind == websocket::frame_type::pong) self->note([&] { self->pongs.emplace_back(payload); });
    });
    co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Mode mode;
    {
      std::lock_guard lk(self->m);
      mode = self->mode;
    }
    self->note([&] { ++self->sessions; });
    if (mode == Mode::AcceptThenClose) {
      co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    {
      std::lock_guard lk(self->m);
      self->current = [ws](int kind, std::string data) -> asio::awaitable<bool> {
        error_code e;
        if (kind == 0 || kind == 1) {
          ws->text(kind == 0);
          co_await ws->async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, e));
        } else if (kind == 2) {
          co_await ws->async_ping(websocket::ping_data(data.c_str()), asio::redirect_error(asio::use_awaitable, e));
        } else {
          co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, e));
        }
        co_return !e;
      };
    }
    for (;;) {
      beast::flat_buffer buf;
      co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      self->note([&] { self->frames.push_back(beast::buffers_to_string(buf.data())); });
    }
  }

  template <class Stream>
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, Stream& stream, std::function<void()> keep_alive) {
    using namespace fake_relay_detail;
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    error_code ec;
    co_await bhttp::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string target(req.target());
    self->note([&] { self->targets.push_back(target); });
    Mode mode;
    {
      std::lock_guard lk(self->m);
      mode = self->mode;
    }
    if (mode == Mode::Stall) {
      // Not a word until the fake stops.
      asio::steady_timer t(self->io);
      for (;;) {
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lk(self->m);
        if (self->stopped) co_return;
      }
    }
    bool ok = mode != Mode::Refuse && query_token(target) == self->token && req["X-Client"] == "desktop";
    if (!ok) {
      bhttp::response<bhttp::string_body> res{bhttp::status::unauthorized, req.version()};
      res.body() = "unauthorized";
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    (void)keep_alive;
    auto ws = std::make_shared<websocket::stream<Stream&>>(stream);
    co_await session(self, ws, std::move(req));
  }

  static asio::awaitable<void> connection(std::shared_ptr<Impl> self, std::shared_ptr<fake_relay_detail::tcp::socket> sock) {
    using namespace fake_relay_detail;
    if (!self->tls) {
      co_await serve(self, *sock, [] {});
    } else {
      ssl::stream<tcp::socket&> s(*sock, *self->tls);
      error_code ec;
      co_await s.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await serve(self, s, [] {});
    }
    {
      std::lock_guard lk(self->m);
      self->current = nullptr;
    }
    error_code ignore;
    sock->close(ignore);
    std::lock_guard lk(self->m);
    self->open.erase(sock);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    using namespace fake_relay_detail;
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(self->io);
      error_code ec;
      co_await self->acceptor.async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lk(self->m);
        if (self->stopped) co_return;
        self->open.insert(sock);
      }
      self->note([&] { ++self->connections; });
      asio::co_spawn(self->io, connection(self, sock), asio::detached);
    }
  }

  bool send(int kind, std::string data) {
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    asio::co_spawn(
        io,
        [self = shared_from_this(), kind, data = std::move(data)]() -> asio::awaitable<bool> {
          std::function<asio::awaitable<bool>(int, std::string)> f;
          {
            std::lock_guard lk(self->m);
            f = self->current;
          }
          if (!f) co_return false;
          co_return co_await f(kind, data);
        },
        [done](std::exception_ptr, bool ok) { done->set_value(ok); });
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
    return fut.get();
  }

  void start() {
    using namespace fake_relay_detail;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(shared_from_this()), asio::detached);
    thread = std::thread([self = shared_from_this()] { self->io.run(); });
  }
};

FakeRelay::FakeRelay(std::string token) : impl_(std::make_shared<Impl>()) {
  impl_->token = std::move(token);
  impl_->start();
}

FakeRelay::FakeRelay(std::string token, std::string cert_chain_pem, std::string key_pem)
    : impl_(std::make_shared<Impl>()) {
  namespace ssl = fake_relay_detail::ssl;
  impl_->token = std::move(token);
  impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  impl_->tls->use_certificate_chain(boost::asio::buffer(cert_chain_pem));
  impl_->tls->use_private_key(boost::asio::buffer(key_pem), ssl::context::pem);
  impl_->start();
}

FakeRelay::~FakeRelay() { stop(); }

void FakeRelay::stop() {
  {
    std::lock_guard lk(impl_->m);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  {
    std::lock_guard lk(impl_->m);
    for (const auto& s : impl_->open) s->close(ec);
    impl_->current = nullptr;
  }
  // The closed sockets end every session; letting them run to their end
  // frees what they hold (each holds the fake), or it would outlive us.
  impl_->io.restart();
  impl_->io.run_for(std::chrono::seconds(10));
}

std::uint16_t FakeRelay::port() const { return impl_->port; }
std::string FakeRelay::url(const std::string& host) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port) + "/desktop/relay";
}
void FakeRelay::set_mode(Mode mode) {
  std::lock_guard lk(impl_->m);
  impl_->mode = mode;
}
std::size_t FakeRelay::connections() const {
  std::lock_guard lk(impl_->m);
  return impl_->connections;
}
std::size_t FakeRelay::sessions() const {
  std::lock_guard lk(impl_->m);
  return impl_->sessions;
}
std::vector<std::string> FakeRelay::targets() const {
  std::lock_guard lk(impl_->m);
  return impl_->targets;
}
std::vector<std::string> FakeRelay::frames() const {
  std::lock_guard lk(impl_->m);
  return impl_->frames;
}
std::size_t FakeRelay::pings() const {
  std::lock_guard lk(impl_->m);
  return impl_->pings;
}
std::vector<std::string> FakeRelay::pongs() const {
  std::lock_guard lk(impl_->m);
  return impl_->pongs;
}
bool FakeRelay::wait_frames(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->frames.size() >= n; });
}
bool FakeRelay::wait_sessions(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->sessions >= n; });
}
bool FakeRelay::wait_connections(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->connections >= n; });
}
bool FakeRelay::wait_pings(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->pings >= n; });
}
bool FakeRelay::wait_pongs(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->pongs.size() >= n; });
}
bool FakeRelay::send_text(const std::string& text) { return impl_->send(0, text); }
bool FakeRelay::send_binary(const std::string& bytes) { return impl_->send(1, bytes); }
bool FakeRelay::send_ping(const std::string& payload) { return impl_->send(2, payload); }
bool FakeRelay::close_session() { return impl_->send(3, {}); }

// ---- test certificates ----

namespace fake_relay_detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() { return Key(EVP_EC_gen("P-256")); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::string& dns, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_subject_alt_name, ("DNS:" + dns).c_str());
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// What one of OpenSSL's PEM writers puts into a memory buffer.
template <class Write>
std::string pem_text(Write write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}
std::string pem(X509* cert) { return pem_text([cert](BIO* b) { PEM_write_bio_X509(b, cert); }); }
std::string pem(EVP_PKEY* key) {
  return pem_text([key](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace fake_relay_detail

TestCerts make_test_certs(const std::string& host, bool self_signed) {
  using namespace fake_relay_detail;
  auto ca_key = new_key();
  auto ca = make_cert(ca_key.get(), "Kelo Test CA", nullptr, nullptr, true, "", 1);
  auto key = new_key();
  auto server = self_signed ? make_cert(key.get(), host, nullptr, nullptr, false, host, 2)
                            : make_cert(key.get(), host, ca.get(), ca_key.get(), false, host, 2);
  return TestCerts{pem(ca.get()), pem(server.get()), pem(key.get())};
}

}  // namespace kelo::test
