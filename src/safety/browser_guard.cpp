#include "safety/browser_guard.hpp"

#include "core/whatwg_url.hpp"

#include "core/text.hpp"
#include "core/logging.hpp"
#include "safety/firewall.hpp"
#include "safety/relay_frames.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <functional>
#include <optional>
#include <chrono>

namespace kelo::safety {

namespace browser_guard_detail {

using namespace asio::experimental::awaitable_operators;
using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::address_v6;
using asio::ip::tcp;

struct V4Range {
  std::uint32_t base;
  int bits;
  const char* reason;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// The IPv4 ranges no public page lives in. The documentation ranges are
// left out: they are routed nowhere, so no one's service can sit there.
constexpr std::array<V4Range, 13> kV4Ranges{{
    {v4(0, 0, 0, 0), 8, "an address of this network"},
    {v4(10, 0, 0, 0), 8, "a private address"},
    {v4(100, 64, 0, 0), 10, "a shared (carrier-grade NAT) address"},
    {v4(127, 0, 0, 0), 8, "a loopback address"},
    {v4(169, 254, 0, 0), 16, "a link-local address"},
    {v4(172, 16, 0, 0), 12, "a private address"},
    {v4(192, 0, 0, 0), 24, "a protocol assignment address"},
    {v4(192, 88, 99, 0), 24, "a relay anycast address"},
    {v4(192, 168, 0, 0), 16, "a private address"},
    {v4(198, 18, 0, 0), 15, "a benchmarking address"},
    {v4(224, 0, 0, 0), 4, "a multicast address"},
    {v4(255, 255, 255, 255), 32, "the broadcast address"},
    {v4(240, 0, 0, 0), 4, "a reserved address"},
}};

std::optional<std::string> v4_reason(const address_v4& a) {
  std::uint32_t n = a.to_uint();
  for (const auto& r : kV4Ranges) {
    std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((n & mask) == (r.base & mask)) return std::string(r.reason);
  }
  return std::nullopt;
}

address_v4 v4_at(const address_v6::bytes_type& b, std::size_t at) {
  return address_v4(address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

std::optional<std::string> v6_reason(const address_v6& a) {
  auto b = a.to_bytes();
  if (a.is_unspecified()) return "an address of this network";
  if (a.is_loopback()) return "a loopback address";
  if (a.is_v4_mapped()) return v4_reason(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
  // ::a.b.c.d, the old IPv4-compatible form.
  if (std::all_of(b.begin(), b.begin() + 12, [](unsigned char c) { return c == 0; })) return v4_reason(v4_at(b, 12));
  // 64:ff9b::/96 and 64:ff9b:1::/48 translate to the IPv4 address they end in.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) return v4_reason(v4_at(b, 12));
  // 2002::/16 (6to4) carries the IPv4 address in its next 32 bits.
  if (b[0] == 0x20 && b[1] == 0x02) return v4_reason(v4_at(b, 2));
  if ((b[0] & 0xfe) == 0xfc) return "a private (unique local) address";
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "a link-local address";
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return "a site-local address";
  if (b[0] == 0xff) return "a multicast address";
  // 100::/64 discards; 2001::/23 holds Teredo and the protocol assignments.
  if (b[0] == 0x01 && b[1] == 0x00 && std::all_of(b.begin() + 2, b.begin() + 8, [](unsigned char c) { return c == 0; })) {
    return "a discard address";
  }
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return "a protocol assignment address";
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host as the checks take it: lower case, without brackets or a
// trailing dot.
std::string normal_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (host.ends_with('.')) host.pop_back();
  return lower(host);
}

std::string refusal(std::string_view host, std::string_view why) {
  return fmt::format("Kelo's firewall blocked the browser's request for {}: {}", host, why);
}

void log_decision(const BrowserGuardOptions& o, const std::string& host, bool allowed, std::string reason) {
  if (o.decisions) o.decisions(FirewallDecision{host, allowed, std::move(reason), "browser"});
}

// Host and port of an authority "host:port" or "[v6]:port" (port 0 when
// missing or not a number).
std::pair<std::string, std::uint16_t> split_authority(std::string_view a, std::uint16_t default_port) {
  std::string_view host = a;
  std::string_view port;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return {std::string(a), 0};
    host = a.substr(0, close + 1);
    if (close + 1 < a.size() && a[close + 1] == ':') port = a.substr(close + 2);
  } else if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  if (port.empty()) return {std::string(host), default_port};
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc{} || end != port.data() + port.size() || n == 0 || n > 65535) return {std::string(host), 0};
  return {std::string(host), static_cast<std::uint16_t>(n)};
}

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::optional<RequestHead> parse_head(std::string_view text) {
  RequestHead h;
  auto line_end = text.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  h.version = std::string(line.substr(sp2 + 1));
  std::size_t at = line_end + 2;
  while (at < text.size()) {
    auto end = text.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    std::string_view field = text.substr(at, end - at);
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
    at = end + 2;
  }
  return h;
}

const std::string* header(const RequestHead& h, std::string_view name) {
  for (const auto& [k, v] : h.headers) {
    if (lower(k) == name) return &v;
  }
  return nullptr;
}

// A request that loads a page into a tab or frame (the browser marks those
// with their fetch mode, or, towards plain-HTTP sites, with its upgrade hint).
bool is_navigation(const RequestHead& h) {
  if (const auto* mode = header(h, "sec-fetch-mode")) return lower(*mode) == "navigate";
  return header(h, "upgrade-insecure-requests") != nullptr;
}

Task<void> write_text(tcp::socket& s, std::string text) {
  co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// The page the browser shows instead; its title is the reason too, which
// is what the agent's tool reports of a page it opened.
std::string refusal_response(std::string_view reason) {
  std::string body = fmt::format(
      "<!doctype html><html><head><title>{0}</title></head><body><h1>Blocked by Kelo</h1><p>{0}</p></body></html>",
      text::html_escape(reason));
  return fmt::format(
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// The time limit of a connection's current step: a watcher closes its
// sockets once the deadline passes; a step that makes progress moves it on.
struct Deadline {
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point at{};
  std::function<void()> expire;
  bool off = false;  // the connection is closed
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  // On the connection's strand. A nearer deadline wakes the watcher, which
  // waits for it instead.
  void set(std::chrono::milliseconds limit) {
    at = std::chrono::steady_clock::now() + limit;
    if (at < timer.expiry()) timer.cancel();
  }
};

Task<void> watch(Deadline& d) {
  for (;;) {
    d.timer.expires_at(d.at);
    co_await d.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (d.off) co_return;  // the connection ended first
    if (std::chrono::steady_clock::now() >= d.at) {
      d.expire();
      co_return;
    }
  }
}

// Carries one way of a connection; the extension's messages to the relay
// through `frames`, which adds the guard's own after some.
Task<void> pump(tcp::socket& from, tcp::socket& to, Deadline& idle, std::chrono::milliseconds limit,
                ExtensionFrames* frames = nullptr) {
  std::array<char, 16384> buf;
  std::string passed;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      idle.set(limit);
      auto out = asio::buffer(buf.data(), n);
      if (frames) {
        passed = frames->pass(std::string_view(buf.data(), n));
        out = asio::buffer(passed);
      }
      auto [wec, written] = co_await asio::async_write(to, out, asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (ec) break;
  }
  boost::system::error_code ignore;
  to.shutdown(tcp::socket::shutdown_send, ignore);
}

// Reads a request head into `in`, answering false at once for bytes that
// cannot begin one (a TLS hello sent down a tunnel, say), so such a
// connection is refused without waiting for its limit.
Task<std::optional<std::size_t>> read_head(tcp::socket& s, asio::streambuf& in) {
  for (;;) {
    std::string_view have(static_cast<const char*>(in.data().data()), in.size());
    if (!have.empty() && !std::isupper(static_cast<unsigned char>(have.front()))) co_return std::nullopt;
    if (auto end = have.find("\r\n\r\n"); end != std::string_view::npos) co_return end + 4;
    if (in.size() >= in.max_size()) co_return std::nullopt;
    auto [ec, n] = co_await s.async_read_some(in.prepare(std::min<std::size_t>(4096, in.max_size() - in.size())),
                                              asio::as_tuple(asio::use_awaitable));
    in.commit(n);
    if (ec && n == 0) co_return std::nullopt;
  }
}

// The host and port a redirect's Location leads to when it names one
// (absolute or scheme-relative); nothing for a path on the same host.
std::optional<std::pair<std::string, std::uint16_t>> redirect_target(std::string_view location) {
  std::string head = lower(location.substr(0, 8));
  std::uint16_t port = 80;
  std::string_view rest;
  if (head.starts_with("http://")) {
    rest = location.substr(7);
  } else if (head.starts_with("https://")) {
    rest = location.substr(8);
    port = 443;
  } else if (location.starts_with("//")) {
    rest = location.substr(2);
  } else {
    return std::nullopt;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return split_authority(authority, port);
}

// An answer's head passed on without what would keep the connection open:
// its status code, and where a redirect leads.
struct AnswerHead {
  std::string text;  // the head without its ending empty line
  int status = 0;
  std::string location;
};

AnswerHead answer_head(const std::string& answer) {
  AnswerHead h;
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    auto end = answer.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    std::string line = answer.substr(at, end - at);
    at = end + 2;
    if (first) {
      auto space = line.find(' ');
      if (space != std::string::npos) std::from_chars(line.data() + space + 1, line.data() + line.size(), h.status);
    }
    auto colon = line.find(':');
    auto name = lower(line.substr(0, colon));
    if (!first && name == "location" && colon != std::string::npos) {
      h.location = line.substr(colon + 1);
      h.location.erase(0, h.location.find_first_not_of(" \t"));
    }
    if (!first && (name == "connection" || name == "keep-alive" || name == "proxy-connection")) continue;
    h.text += line + "\r\n";
  }
  return h;
}

// Passes the origin's answer on, saying the connection ends with it, so the
// browser never sends another request down a connection opened for this
// one. Interim answers (100 Continue, 103 Early Hints) go on as they are,
// and the final one says the connection closes. A redirect to a place the
// guard refuses is answered with the refusal at once, in the same
// navigation: what the tab shows and what the agent's open reports is the
// refusal, not a page that was left.
Task<void> answer_closing(tcp::socket& upstream, tcp::socket& client, Deadline& idle, std::chrono::milliseconds limit,
                          const std::function<Task<std::string>(std::string, std::uint16_t)>& refuse_redirect) {
  asio::streambuf back(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(upstream, back, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    idle.set(limit);
    std::string answer(asio::buffers_begin(back.data()), asio::buffers_begin(back.data()) + static_cast<std::ptrdiff_t>(n));
    back.consume(n);
    auto head = answer_head(answer);
    if (head.status >= 100 && head.status < 200 && head.status != 101) {
      co_await write_text(client, head.text + "\r\n");
      continue;
    }
    if (head.status >= 300 && head.status < 400 && refuse_redirect) {
      if (auto target = redirect_target(head.location)) {
        std::string why = co_await refuse_redirect(target->first, target->second);
        if (!why.empty()) {
          log::get("kelo_lib::safety::browser_guard")->warn("[Firewall] {}", why);
          co_await write_text(client, refusal_response(why));
          co_return;
        }
      }
    }
    std::string out = head.text + "Connection: close\r\n\r\n";
    if (back.size() > 0) out.append(asio::buffers_begin(back.data()), asio::buffers_end(back.data()));
    co_await write_text(client, std::move(out));
    co_await pump(upstream, client, idle, limit);
    co_return;
  }
}

// Sends on the request's body, `length` bytes, starting with what came
// with its head; whatever the browser sends after it is never forwarded.
Task<void> send_body(tcp::socket& client, tcp::socket& upstream, asio::streambuf& in, std::uint64_t length) {
  std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(length, in.size()));
  if (now > 0) {
    auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(in.data().data(), now), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  length -= now;
  std::array<char, 16384> buf;
  while (length > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf.data(), want), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(upstream, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      length -= n;
    }
    if (ec) co_return;
  }
}

// The extension's own requests carry its origin, or say they come from no
// site (the browser's fetch metadata, which no page can set) without being
// a navigation: a page's requests always name the site they come from, and
// the agent's navigations are navigations.
// A request of the extension Kelo installed: its origin, which no page and
// no other extension can give; a request without one is nobody's.
bool from_extension(const RequestHead& h, const std::string& extension_origin) {
  const auto* origin = header(h, "origin");
  return origin && !extension_origin.empty() && lower(*origin) == lower(extension_origin);
}

constexpr std::string_view kRelayReason = "only the browser extension may reach the gateway's relay";

}  // namespace browser_guard_detail

std::optional<std::string> unreachable_address_reason(const asio::ip::address& a, const std::set<asio::ip::address>& own) {
  using namespace browser_guard_detail;
  auto reason = a.is_v4() ? v4_reason(a.to_v4()) : v6_reason(a.to_v6());
  if (reason) return reason;
  if (own.contains(a)) return "an address of this machine";
  if (a.is_v6() && a.to_v6().is_v4_mapped() && own.contains(address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6())))) return "an address of this machine";
  return std::nullopt;
}

std::set<asio::ip::address> own_addresses() {
  std::set<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.insert(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), b.begin());
      out.insert(asio::ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

Task<GuardVerdict> decide_browser_request(const BrowserGuardOptions& options, std::string raw_host, std::uint16_t port) {
  using namespace browser_guard_detail;
  GuardVerdict v;
  std::string host = normal_host(std::move(raw_host));
  if (host.empty() || port == 0) {
    v.refusal = refusal(host.empty() ? "an empty host" : host, "the address is not valid");
    co_return v;
  }
  boost::system::error_code parse_ec;
  auto literal = asio::ip::make_address(host, parse_ec);
  bool is_literal = !parse_ec;
  if (options.relay_port != 0 && port == options.relay_port &&
      (host == "localhost" || (is_literal && literal == address(address_v4::loopback())))) {
    v.relay = true;
    v.endpoints.emplace_back(address_v4::loopback(), port);
    co_return v;
  }
  // The rules in memory: no file is read on the way of a request.
  static const Result<FirewallConfig> kNoRules = Error{"firewall.json cannot be read (the browser guard has no rules)"};
  auto rules = options.rules ? options.rules->current() : nullptr;
  auto [by_rules, rule_reason] = judge_request_host(rules ? *rules : kNoRules, host);
  if (!by_rules) {
    v.refusal = refusal(host, by_rules.error());
    log_decision(options, host, false, rule_reason);
    co_return v;
  }
  std::vector<address> addresses;
  if (is_literal) {
    addresses.push_back(literal);
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (ec || results.empty()) {
      v.refusal = refusal(host, "the name does not resolve");
      log_decision(options, host, false, "the name does not resolve");
      co_return v;
    }
    for (const auto& r : results) addresses.push_back(r.endpoint().address());
  }
  std::set<address> own;
  if (options.pool) {
    own = co_await run_blocking(*options.pool, [] { return own_addresses(); });
  } else {
    own = own_addresses();
  }
  for (const auto& a : addresses) {
    if (auto why = unreachable_address_reason(a, own)) {
      std::string said = is_literal ? *why : fmt::format("it resolves to {}, {}", a.to_string(), *why);
      v.refusal = refusal(host, said);
      log_decision(options, host, false, said);
      co_return v;
    }
  }
  for (const auto& a : addresses) v.endpoints.emplace_back(a, port);
  log_decision(options, host, true, rule_reason);
  co_return v;
}

std::optional<WebDestination> web_destination(std::string_view url) {
  auto parsed = whatwg::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) return std::nullopt;
  WebDestination d;
  d.tunnel = parsed->scheme == "https";
  d.host = browser_guard_detail::normal_host(parsed->host);
  d.port = parsed->port.value_or(d.tunnel ? 443 : 80);
  return d;
}

BrowserGuard::BrowserGuard(asio::ip::tcp::acceptor acceptor, BrowserGuardOptions options)
    : acceptor_(std::move(acceptor)), options_(std::move(options)) {
  port_ = acceptor_.local_endpoint().port();
}

BrowserGuard::~BrowserGuard() {
  // The last owner is gone, so no accept is waiting on the listener.
  boost::system::error_code ignore;
  acceptor_.close(ignore);
}

void BrowserGuard::stop() {
  // A waiting accept runs on the executor's threads: the listener is closed
  // there, never beside it.
  asio::post(acceptor_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      boost::system::error_code ignore;
      self->acceptor_.close(ignore);
    }
  });
}

Result<std::shared_ptr<BrowserGuard>> BrowserGuard::start(asio::any_io_executor ex, std::uint16_t port,
                                                          BrowserGuardOptions options) {
  using asio::ip::tcp;
  boost::system::error_code ec;
  // The listener keeps to a strand of its own, where its accepts wait and
  // where `stop` closes it.
  tcp::acceptor acceptor(asio::make_strand(ex));
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{fmt::format("The browser guard cannot listen on 127.0.0.1:{}: {}", port, ec.message())};
  auto guard = std::make_shared<BrowserGuard>(std::move(acceptor), std::move(options));
  guard->connections_ = ex;
  if (guard->options_.rules) {
    guard->options_.rules->on_change([weak = std::weak_ptr<BrowserGuard>(guard)] {
      if (auto g = weak.lock()) g->rules_changed();
    });
  }
  spawn_detached(guard->acceptor_.get_executor(), guard->accept_loop(guard));
  log::get("kelo_lib::safety::browser_guard")->info("Browser guard listening on 127.0.0.1:{}", guard->port());
  return guard;
}

bool BrowserGuard::tunnel_opened(const std::string& destination) {
  std::lock_guard lock(tunnels_mutex_);
  return ++open_tunnels_[destination] == 1;
}

void BrowserGuard::tunnel_closed(const std::string& destination) {
  std::lock_guard lock(tunnels_mutex_);
  auto it = open_tunnels_.find(destination);
  if (it != open_tunnels_.end() && --it->second <= 0) open_tunnels_.erase(it);
}

Task<void> BrowserGuard::accept_loop(std::shared_ptr<BrowserGuard> self) {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor_.is_open()) co_return;
      continue;
    }
    // Each connection on a strand of its own, beside the listener's.
    spawn_detached(asio::make_strand(connections_), serve(self, std::move(socket)));
  }
}

// One connection of the browser's: its sockets, its time limit, and what
// the guard let it reach (set once, before it is listed as open).
struct BrowserGuard::Connection {
  asio::any_io_executor strand;
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket upstream;
  browser_guard_detail::Deadline deadline;
  std::string host;  // as the rules judge it
  bool relay = false;

  Connection(asio::any_io_executor ex, asio::ip::tcp::socket c)
      : strand(ex), client(std::move(c)), upstream(ex), deadline(ex) {
    deadline.expire = [this] { close(); };
  }
  // On the connection's strand.
  void close() {
    boost::system::error_code ignore;
    client.close(ignore);
    upstream.close(ignore);
    deadline.off = true;
    deadline.timer.cancel();
  }
};

void BrowserGuard::enlist(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(tunnels_mutex_);
  open_[c.get()] = c;
}

void BrowserGuard::delist(const Connection* c) {
  std::lock_guard lock(tunnels_mutex_);
  open_.erase(c);
}

void BrowserGuard::close_where(const std::function<bool(const Connection&)>& condemned) {
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lock(tunnels_mutex_);
    for (const auto& [key, weak] : open_) {
      if (auto c = weak.lock(); c && condemned(*c)) closing.push_back(std::move(c));
    }
  }
  for (auto& c : closing) {
    asio::post(c->strand, [weak = std::weak_ptr<Connection>(c)] {
      if (auto alive = weak.lock()) alive->close();
    });
  }
}

void BrowserGuard::rules_changed() {
  using namespace browser_guard_detail;
  static const Result<FirewallConfig> kNoRules = Error{"firewall.json cannot be read (the browser guard has no rules)"};
  auto rules = options_.rules ? options_.rules->current() : nullptr;
  {
    // What the new rules decide is logged afresh, and what the old ones
    // refused is no longer told.
    std::lock_guard lock(tunnels_mutex_);
    logged_in_scope_.clear();
    refusals_.clear();
  }
  close_where([&](const Connection& c) {
    if (c.relay) return false;
    auto [verdict, reason] = judge_request_host(rules ? *rules : kNoRules, c.host);
    if (verdict) return false;
    log::get("kelo_lib::safety::browser_guard")->info("A connection to {} ends: {}", c.host, verdict.error());
    return true;
  });
}

bool BrowserGuard::first_in_scope(const std::string& key) {
  std::string scope = options_.scope ? options_.scope() : std::string();
  std::lock_guard lock(tunnels_mutex_);
  if (scope != scope_) {
    scope_ = std::move(scope);
    logged_in_scope_.clear();
  }
  return logged_in_scope_.insert(key).second;
}

void BrowserGuard::note_refusal(const std::string& destination, const std::string& why) {
  std::string scope = options_.scope ? options_.scope() : std::string();
  std::lock_guard lock(tunnels_mutex_);
  if (scope != refused_scope_) {
    refused_scope_ = std::move(scope);
    refusals_.clear();
  }
  refusals_[destination] = why;
}

std::optional<std::string> BrowserGuard::refusal_met_at(const std::string& url) {
  auto d = web_destination(url);
  if (!d) return std::nullopt;
  std::string scope = options_.scope ? options_.scope() : std::string();
  std::lock_guard lock(tunnels_mutex_);
  if (scope != refused_scope_) return std::nullopt;
  auto it = refusals_.find(d->key());
  if (it == refusals_.end()) return std::nullopt;
  return it->second;
}

Task<std::string> BrowserGuard::refusal_for_navigation(std::string url) {
  using namespace browser_guard_detail;
  auto d = web_destination(url);
  if (!d) co_return std::string();
  BrowserGuardOptions options = options_;
  if (options.decisions) {
    // Only a refusal is logged here: an allowed place is logged when the
    // browser asks for it.
    options.decisions = [this, sink = options.decisions, tunnel = d->tunnel, key = d->key()](FirewallDecision decided) {
      if (decided.allowed || (tunnel && !first_in_scope("refused " + key))) return;
      sink(std::move(decided));
    };
  }
  auto verdict = co_await decide_browser_request(options, d->host, d->port);
  std::string why = std::move(verdict.refusal);
  if (verdict.relay) {
    // A page of the relay is the extension's alone, the agent's included.
    why = refusal(d->host, kRelayReason);
    if (first_in_scope("refused the relay")) log_decision(options_, d->host, false, std::string(kRelayReason));
  }
  if (!why.empty()) {
    log::get("kelo_lib::safety::browser_guard")->warn("[Firewall] {}", why);
    note_refusal(d->key(), why);
  }
  co_return why;
}

bool BrowserGuard::relay_held() {
  std::lock_guard lock(tunnels_mutex_);
  return std::chrono::steady_clock::now() < relay_held_until_;
}

void BrowserGuard::cut_relay() {
  {
    std::lock_guard lock(tunnels_mutex_);
    relay_held_until_ = std::chrono::steady_clock::now() + options_.relay_hold;
  }
  log::get("kelo_lib::safety::browser_guard")->info("The browser's connection to the relay is cut");
  close_where([](const Connection& c) { return c.relay; });
}

Task<void> BrowserGuard::serve(std::shared_ptr<BrowserGuard> self, asio::ip::tcp::socket client) {
  using namespace browser_guard_detail;
  auto c = std::make_shared<Connection>(co_await asio::this_coro::executor, std::move(client));
  struct Listed {
    BrowserGuard* guard;
    const Connection* c;
    ~Listed() { guard->delist(c); }
  } listed{this, c.get()};
  c->deadline.set(options_.head_limit);
  spawn_detached(c->strand, [](std::shared_ptr<Connection> held) -> Task<void> { co_await watch(held->deadline); }(c));
  co_await carry(c);
  c->close();
}

Task<void> BrowserGuard::carry(std::shared_ptr<Connection> c) {
  using namespace browser_guard_detail;
  using namespace asio::experimental::awaitable_operators;
  auto& client = c->client;
  auto& upstream = c->upstream;
  asio::streambuf in(64 * 1024);
  auto n = co_await read_head(client, in);
  if (!n) co_return;
  std::string head_text(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(*n));
  in.consume(*n);
  auto head = parse_head(head_text);
  if (!head) {
    co_await write_text(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    co_return;
  }
  bool tunnel = head->method == "CONNECT";
  std::string host;
  std::uint16_t port = 0;
  std::string origin_target;
  std::uint64_t body_length = 0;
  if (tunnel) {
    std::tie(host, port) = split_authority(head->target, 0);
  } else {
    // Only plain HTTP comes in absolute form; HTTPS and WebSockets tunnel.
    constexpr std::string_view scheme = "http://";
    if (!lower(head->target).starts_with(scheme)) {
      co_await write_text(client, refusal_response(refusal(head->target, "only web addresses are forwarded")));
      co_return;
    }
    std::string_view rest = std::string_view(head->target).substr(scheme.size());
    auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::tie(host, port) = split_authority(authority, 80);
    origin_target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (origin_target.front() != '/') origin_target.insert(origin_target.begin(), '/');
    // The body's end is where the connection's one request ends, so its
    // length must be known: a chunked body is not forwarded.
    if (header(*head, "transfer-encoding")) {
      co_await write_text(client, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      co_return;
    }
    if (const auto* length = header(*head, "content-length")) {
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), body_length);
      if (ec != std::errc{} || end != length->data() + length->size()) {
        co_await write_text(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        co_return;
      }
    }
  }
  // The log holds the browser's navigations, one line each: the pages it
  // loads over plain HTTP and every tunnel (what goes through one is not
  // seen). What a page loads besides (its images, scripts, beacons) is
  // decided alike and logged once for each host it reaches that no line
  // has named yet while the browser works for one task; what it is refused
  // is not logged.
  BrowserGuardOptions options = options_;
  const bool loaded_by_page = !tunnel && !is_navigation(*head);
  // The browser opens several tunnels to one host at once for a page and
  // what it loads; they are one decision, logged with the first that opens.
  struct HeldTunnel {
    BrowserGuard* guard = nullptr;
    std::string destination;
    ~HeldTunnel() {
      if (guard) guard->tunnel_closed(destination);
    }
  } held;
  if (tunnel) {
    held.destination = normal_host(host) + ":" + std::to_string(port);
    held.guard = this;
    if (!tunnel_opened(held.destination)) options.decisions = {};
  }
  if (options.decisions) {
    // The browser tries a refused tunnel again and again for one
    // navigation: one line for it while the browser works for one task.
    std::string refused_key = tunnel ? "refused " + held.destination : std::string();
    options.decisions = [this, sink = options.decisions, loaded_by_page,
                         refused_key = std::move(refused_key)](FirewallDecision d) {
      if (d.allowed) {
        bool first = first_in_scope("reached " + d.domain);
        if (loaded_by_page && !first) return;
      } else if (loaded_by_page || (!refused_key.empty() && !first_in_scope(refused_key))) {
        return;
      }
      sink(std::move(d));
    };
  }
  auto verdict = co_await decide_browser_request(options, host, port);
  if (!verdict.allowed()) {
    log::get("kelo_lib::safety::browser_guard")->warn("[Firewall] {}", verdict.refusal);
    note_refusal(normal_host(host) + ":" + std::to_string(port), verdict.refusal);
    co_await write_text(client, refusal_response(verdict.refusal));
    co_return;
  }
  // For the extension's WebSocket to the relay: the length of its request's
  // head, after which its messages come.
  std::optional<std::size_t> extension_socket;
  if (verdict.relay) {
    if (relay_held()) {
      // The extension's return after a cut, kept away for a while.
      co_await write_text(client, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      co_return;
    }
    // The relay is the extension's alone: a page's request for it, plain
    // or down a tunnel (whose first request is read here), is refused.
    bool extension = false;
    if (tunnel) {
      co_await write_text(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      std::string inner_text;
      if (auto inner_end = co_await read_head(client, in)) {
        inner_text.assign(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(*inner_end));
      }
      auto inner = parse_head(inner_text);
      extension = inner && from_extension(*inner, options_.extension_origin);
      // The extension's WebSocket to the relay: its messages are read on
      // the way, so that the relay hears where its tabs' pages went.
      if (extension) {
        const auto* upgrade = header(*inner, "upgrade");
        std::string_view path(inner->target);
        path = path.substr(0, path.find('?'));
        if (upgrade && lower(*upgrade) == "websocket" && path == "/extension") {
          extension_socket = inner_text.size();
        }
      }

    } else {
      // The extension looks whether the relay is up with a bare HEAD of
      // its root, sent without an origin: the guard answers it itself, as
      // the relay would (with nothing but its status), and forwards
      // nothing of it.
      if (head->method == "HEAD" && origin_target == "/" && !header(*head, "origin")) {
        co_await write_text(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        co_return;
      }
      // Its options page's check of the relay's token goes without an
      // origin too; no page can send that header without one.
      const bool token_check = head->method == "GET" && origin_target == "/json/version" && !header(*head, "origin") &&
                               header(*head, "x-openclaw-relay-token");
      extension = token_check || from_extension(*head, options_.extension_origin);
    }
    if (!extension) {
      std::string why = refusal(normal_host(host), kRelayReason);
      log::get("kelo_lib::safety::browser_guard")->warn("[Firewall] {}", why);
      // One line a task: a refused page asks for its icon there too.
      if (first_in_scope("refused the relay")) log_decision(options_, normal_host(host), false, std::string(kRelayReason));
      note_refusal(normal_host(host) + ":" + std::to_string(port), why);
      co_await write_text(client, refusal_response(why));
      co_return;
    }
    // Until Kelo has heard from its judge in the gateway, the browser is
    // not offered: the extension is kept from the relay, each new reason a
    // line of the Activity Log.
    if (options_.relay_refusal) {
      std::string shut = co_await options_.relay_refusal();
      bool fresh = false;
      {
        std::lock_guard lock(tunnels_mutex_);
        fresh = !shut.empty() && shut != relay_refused_;
        relay_refused_ = shut;
      }
      if (fresh) {
        log::get("kelo_lib::safety::browser_guard")->warn("[Firewall] The browser's relay is shut: {}", shut);
        log_decision(options_, normal_host(host), false, shut);
      }
      if (!shut.empty()) {
        co_await write_text(client, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        co_return;
      }
    }
  }
  c->host = normal_host(host);
  c->relay = verdict.relay;
  enlist(c);
  struct RelayCount {
    std::atomic<int>* count;
    explicit RelayCount(std::atomic<int>* c) : count(c) {
      if (count) ++*count;
    }
    ~RelayCount() {
      if (count) --*count;
    }
    RelayCount(const RelayCount&) = delete;
    RelayCount& operator=(const RelayCount&) = delete;
  } relay_count(verdict.relay ? &relay_connections_ : nullptr);
  // A cut or a change of the rules may have come while this one was
  // being decided; it holds for this connection too.
  if (verdict.relay && relay_held()) co_return;
  c->deadline.set(options_.connect_limit);
  auto [cec, endpoint] =
      co_await asio::async_connect(upstream, verdict.endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    if (!tunnel || !verdict.relay) {
      co_await write_text(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    co_return;
  }
  c->deadline.set(options_.idle_limit);
  if (verdict.relay && options_.on_relay_attached) options_.on_relay_attached();
  if (tunnel) {
    if (!verdict.relay) co_await write_text(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    std::unique_ptr<ExtensionFrames> frames;
    if (extension_socket) frames = std::make_unique<ExtensionFrames>();
    if (in.size() > 0) {
      std::string early(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
      if (frames) {
        // The request's head as it came, the messages after it read.
        const std::size_t head_size = std::min(*extension_socket, early.size());
        early = early.substr(0, head_size) + frames->pass(std::string_view(early).substr(head_size));
      }
      co_await write_text(upstream, std::move(early));
    }
    co_await (pump(client, upstream, c->deadline, options_.idle_limit, frames.get()) &&
              pump(upstream, client, c->deadline, options_.idle_limit));
    co_return;
  }
  std::string out = fmt::format("{} {} {}\r\n", head->method, origin_target, head->version);
  for (const auto& [k, v] : head->headers) {
    auto name = lower(k);
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive") {
      continue;
    }
    out += k + ": " + v + "\r\n";
  }
  // One request per connection: the answer's end is the connection's end.
  out += "Connection: close\r\n\r\n";
  co_await write_text(upstream, std::move(out));
  // Where a redirect leads is decided as the browser's next request would
  // be; only a refusal is logged here, since an allowed place is logged
  // when the browser asks for it.
  BrowserGuardOptions refusals = options;
  if (refusals.decisions) {
    refusals.decisions = [sink = refusals.decisions](FirewallDecision d) {
      if (!d.allowed) sink(std::move(d));
    };
  }
  auto refuse_redirect = [refusals](std::string to_host, std::uint16_t to_port) -> Task<std::string> {
    auto next = co_await decide_browser_request(refusals, to_host, to_port);
    if (!next.relay) co_return next.refusal;
    log_decision(refusals, normal_host(to_host), false, std::string(kRelayReason));
    co_return refusal(normal_host(to_host), kRelayReason);
  };
  auto limit = options_.idle_limit;
  co_await (send_body(client, upstream, in, body_length) &&
            answer_closing(upstream, client, c->deadline, limit, refuse_redirect));
}

}  // namespace kelo::safety
