#pragma once
// The agent's browser reaches the web only through this loopback forward
// proxy (the browser is started with it as its proxy and with loopback taken
// out of the proxy's bypass list). Every request the browser makes, whether
// the agent asked for the page, a link or redirect led there or the page's
// own script sent it, is decided here before any byte leaves the machine:
// the domain firewall's rules first, then every address the name resolves
// to, and the connection goes to the address that was checked, so a name
// cannot resolve once for the check and again for the connection. Loopback,
// private, shared, link-local, multicast and reserved addresses and the
// machine's own addresses are never reached; the one loopback destination
// let through is the gateway's browser relay, and only for the extension
// inside the browser that Kelo installed (told apart by its origin, which no
// page nor other extension can claim), whose messages to it are read on the
// way (`ExtensionFrames`: the relay hears where its tabs' pages went).
// A plain-HTTP connection carries exactly one request; every connection has
// time limits, and a change of the rules ends what the new rules refuse.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "safety/firewall.hpp"
#include "safety/firewall_gate.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::safety {

// Why `address` is one the agent's browser must never reach ("a loopback
// address", "a private address", ...), or nothing for a public one.
// IPv4 addresses written as IPv6 (mapped, NAT64, 6to4) are judged as the
// IPv4 address they carry. `own` are the machine's interface addresses.
std::optional<std::string> unreachable_address_reason(const asio::ip::address& address,
                                                      const std::set<asio::ip::address>& own = {});

// The addresses of the machine's network interfaces, read afresh (a query
// of the kernel: the guard makes it on the blocking pool).
std::set<asio::ip::address> own_addresses();

struct BrowserGuardOptions {
  // The firewall's rules in memory, which its commands refresh on every
  // change; none: every domain is blocked.
  std::shared_ptr<const FirewallRules> rules;
  asio::thread_pool* pool = nullptr;  // where the machine's addresses are read; none: inline
  std::uint16_t relay_port = 0;       // the gateway's browser relay on 127.0.0.1
  // The origin of the extension Kelo installed ("chrome-extension://<id>"),
  // the only one let through to the relay; empty: none.
  std::string extension_origin;
  FirewallDecisionSink decisions;     // each decision, as a "browser" decision
  // The task the browser works for now (empty: none), which the log's
  // once-only lines are counted within.
  std::function<std::string()> scope;
  // How long the browser may take to send a request's head, how long a
  // connection to a site may take, and how long a connection or tunnel may
  // stay silent before the guard closes it.
  std::chrono::milliseconds head_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_limit{std::chrono::minutes(2)};
  // After `cut_relay`, how long the extension is kept from the relay: longer
  // than the relay waits for it to come back before failing the browser
  // command it holds (three seconds), so a stopped action cannot resume.
  std::chrono::milliseconds relay_hold{std::chrono::seconds(10)};
  // Why the browser may not reach the relay now (empty: it may): until Kelo
  // has heard from its judge in the gateway, the browser is not offered.
  // Each new reason is a line of the Activity Log.
  std::function<Task<std::string>()> relay_refusal;
  // Told of each connection of the extension's to the relay, once made:
  // the browser is attached (again). It must not block.
  std::function<void()> on_relay_attached;
};

// One request's verdict: the checked addresses to connect to, or the refusal
// in words the agent reads on the page it gets instead.
struct GuardVerdict {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::string refusal;  // empty when allowed
  bool relay = false;   // the relay exception: neither resolved nor logged
  bool allowed() const { return refusal.empty(); }
};

// Decides a request for `host` (a name or an address literal, brackets
// allowed) at `port`.
Task<GuardVerdict> decide_browser_request(const BrowserGuardOptions& options, std::string host, std::uint16_t port);

// Where the browser connects for a web address: its host and port, and
// whether it goes there through a tunnel (HTTPS); nothing for an address
// the guard does not forward (about:, data:, file:, ...).
struct WebDestination {
  std::string host;  // as the checks take it
  std::uint16_t port = 0;
  bool tunnel = false;
  std::string key() const { return host + ":" + std::to_string(port); }
};
std::optional<WebDestination> web_destination(std::string_view url);

class BrowserGuard : public std::enable_shared_from_this<BrowserGuard> {
 public:
  // Listens on 127.0.0.1 at `port` (0: a free one).
  static Result<std::shared_ptr<BrowserGuard>> start(asio::any_io_executor ex, std::uint16_t port,
                                                     BrowserGuardOptions options);
  std::uint16_t port() const { return port_; }
  // Whether a connection to the relay passes through the guard now: the
  // extension's lasting connection to it shows its browser uses the guard.
  bool relay_reached() const { return relay_connections_.load() > 0; }
  // Cuts the browser's action in progress: closes the extension's
  // connections to the relay at once, so no command the gateway still sends
  // reaches a page, and keeps the extension away for `relay_hold`. Any
  // thread may call it; the browser attaches again by itself afterwards.
  void cut_relay();
  // The agent's own open of, or navigation to, `url`, judged before the
  // browser asks for it, as the browser's request for it will be: the
  // refusal in words the agent reads, logged as the browser's request would
  // be (a refused tunnel once while the browser works for one task), or
  // empty where the browser may go or the guard forwards no such address.
  Task<std::string> refusal_for_navigation(std::string url);
  // The refusal the browser met where `url` leads (its host and port),
  // while it works for the current task and under the rules of now: what
  // the agent is told of a tab that went there (Chromium shows its own error
  // page for a refused tunnel, and the gateway may lose a tab that a page
  // led elsewhere by itself).
  std::optional<std::string> refusal_met_at(const std::string& url);
  // Closes the listener, on the listener's own executor (any thread may ask).
  void stop();
  ~BrowserGuard();

  BrowserGuard(asio::ip::tcp::acceptor acceptor, BrowserGuardOptions options);

 private:
  struct Connection;
  Task<void> accept_loop(std::shared_ptr<BrowserGuard> self);
  Task<void> serve(std::shared_ptr<BrowserGuard> self, asio::ip::tcp::socket client);
  Task<void> carry(std::shared_ptr<Connection> c);
  // The connections open now, for the rules' changes and `cut_relay`.
  void enlist(const std::shared_ptr<Connection>& c);
  void delist(const Connection* c);
  // Closes each open connection `condemned` names, on its own strand.
  void close_where(const std::function<bool(const Connection&)>& condemned);
  void rules_changed();
  bool relay_held();
  // True the first time `key` is asked within the current scope.
  bool first_in_scope(const std::string& key);
  // Counts the tunnels to `destination` ("host:port") the browser holds;
  // true for the first one open.
  bool tunnel_opened(const std::string& destination);
  void tunnel_closed(const std::string& destination);

  asio::ip::tcp::acceptor acceptor_;
  asio::any_io_executor connections_;
  BrowserGuardOptions options_;
  std::uint16_t port_ = 0;
  std::atomic<int> relay_connections_{0};
  std::mutex tunnels_mutex_;
  std::map<std::string, int> open_tunnels_;
  std::map<const Connection*, std::weak_ptr<Connection>> open_;  // under tunnels_mutex_
  std::chrono::steady_clock::time_point relay_held_until_{};       // under tunnels_mutex_
  std::string relay_refused_;                                      // under tunnels_mutex_: the last reason logged
  std::string scope_;                                              // under tunnels_mutex_
  std::set<std::string> logged_in_scope_;                          // under tunnels_mutex_
  // What the browser was refused while it works for the task of
  // `refused_scope_`, by destination ("host:port"): the refusals.
  std::string refused_scope_;                                      // under tunnels_mutex_
  std::map<std::string, std::string> refusals_;                    // under tunnels_mutex_
  void note_refusal(const std::string& destination, const std::string& why);
};

// The guard's port for a gateway at `gateway_port`: beside the relay.
inline std::uint16_t browser_guard_port_for(std::uint16_t gateway_port) {
  return static_cast<std::uint16_t>(gateway_port + 4);
}

}  // namespace kelo::safety
