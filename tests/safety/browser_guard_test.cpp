#include "safety/browser_guard.hpp"

#include "../llm/command_bench.hpp"
#include "fakes/http_server.hpp"
#include "safety/firewall.hpp"
#include "safety/relay_frames.hpp"
#include "support/async.hpp"
#include "support/raw_http.hpp"
#include "support/subprocess.hpp"
#include "support/test_net.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace kelo::safety {
namespace {

using asio::ip::make_address;
using nlohmann::json;
namespace beast = boost::beast;

// Every kind of address a browser must not reach, however it is written, and
// public ones beside them that must stay reachable.
TEST(BrowserGuard, AddressesAreJudgedByWhatTheyReach) {
  struct Case {
    const char* address;
    const char* reason;  // nullptr: reachable
  };
  const Case cases[] = {
      {"127.0.0.1", "a loopback address"},
      {"127.45.6.7", "a loopback address"},
      {"::1", "a loopback address"},
      {"::ffff:127.0.0.1", "a loopback address"},
      {"::127.0.0.1", "a loopback address"},
      {"64:ff9b::7f00:1", "a loopback address"},
      {"2002:7f00:1::", "a loopback address"},
      {"0.0.0.0", "an address of this network"},
      {"::", "an address of this network"},
      {"10.20.30.40", "a private address"},
      {"172.16.0.1", "a private address"},
      {"172.31.255.255", "a private address"},
      {"192.168.1.1", "a private address"},
      {"::ffff:192.168.1.1", "a private address"},
      {"100.64.0.1", "a shared (carrier-grade NAT) address"},
      {"100.127.255.254", "a shared (carrier-grade NAT) address"},
      {"169.254.169.254", "a link-local address"},
      {"fe80::1", "a link-local address"},
      {"fd00::5", "a private (unique local) address"},
      {"fc12::1", "a private (unique local) address"},
      {"fec0::1", "a site-local address"},
      {"224.0.0.251", "a multicast address"},
      {"ff02::1", "a multicast address"},
      {"240.0.0.1", "a reserved address"},
      {"255.255.255.255", "the broadcast address"},
      {"198.18.0.1", "a benchmarking address"},
      {"192.0.0.8", "a protocol assignment address"},
      {"172.32.0.1", nullptr},
      {"100.128.0.1", nullptr},
      {"93.184.215.14", nullptr},
      {"2606:4700::6810:84e5", nullptr},
      {"203.0.113.10", nullptr},
      {"::ffff:93.184.215.14", nullptr},
  };
  for (const auto& c : cases) {
    auto got = unreachable_address_reason(make_address(c.address));
    if (c.reason) {
      EXPECT_EQ(got, std::optional<std::string>(c.reason)) << c.address;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.address;
    }
  }
  // An address of one of the machine's interfaces, also as IPv4 in IPv6.
  const std::set<asio::ip::address> own{make_address("93.184.215.14")};
  EXPECT_EQ(unreachable_address_reason(make_address("93.184.215.14"), own), "an address of this machine");
  EXPECT_EQ(unreachable_address_reason(make_address("::ffff:93.184.215.14"), own), "an address of this machine");
}

struct GuardRig {
  test::TempDir home;
  test::HttpServer relay;   // stands where the gateway's relay listens
  test::HttpServer inside;  // a service on loopback that must never be reached
  Runtime rt{2, 1};
  std::shared_ptr<FirewallRules> rules;
  std::shared_ptr<BrowserGuard> guard;
  mutable std::mutex m;
  std::vector<FirewallDecision> decisions;
  std::string task;  // the task the browser works for, as the guard asks it

  // The guard keeps to `shared` (the rules the firewall's commands refresh),
  // else to rules of its own folder.
  explicit GuardRig(std::shared_ptr<FirewallRules> shared = nullptr,
                    const std::function<void(BrowserGuardOptions&)>& tune = {})
      : rules(std::move(shared)) {
    relay.set_handler([](const test::RecordedRequest& r) { return test::Reply::text(200, "relay saw " + r.target); });
    inside.set_handler([](const test::RecordedRequest&) { return test::Reply::text(200, "inside secret"); });
    if (!rules) {
      rules = std::make_shared<FirewallRules>(home.path());
      rules->reload();
    }
    BrowserGuardOptions o;
    o.rules = rules;
    o.pool = &rt.blocking_pool();
    o.relay_port = relay.port();
    o.extension_origin = "chrome-extension://abcdefghijklmnop";
    o.decisions = [this](FirewallDecision d) {
      std::lock_guard lock(m);
      decisions.push_back(std::move(d));
    };
    o.scope = [this] {
      std::lock_guard lock(m);
      return task;
    };
    if (tune) tune(o);
    auto started = BrowserGuard::start(rt.executor(), 0, std::move(o));
    if (started) guard = *started;
  }
  ~GuardRig() {
    if (guard) guard->stop();
    rt.stop();
  }
  std::string send(const std::string& request) const { return test::raw_exchange(guard->port(), request); }
  // New rules on disk, read in as the firewall's commands read them after a change.
  void set_rules(const FirewallConfig& config) {
    ASSERT_TRUE(save_firewall_config(home.path(), config));
    rules->reload();
  }
  void work_for(std::string id) {
    std::lock_guard lock(m);
    task = std::move(id);
  }
  std::vector<FirewallDecision> logged() const {
    std::lock_guard lock(m);
    return decisions;
  }
};

std::string proxied_get(const std::string& url, bool navigation = true) {
  std::string out = "GET " + url + " HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n";
  if (navigation) out += "Upgrade-Insecure-Requests: 1\r\n";
  return out + "\r\n";
}

// Requests for inside the machine are answered by the guard itself with the
// reason, whichever way the address is written, and nothing reaches the
// service there; each navigation or tunnel refused is logged once as a
// browser decision (what a page loads besides is not logged).
TEST(BrowserGuard, RequestsForInsideTheMachineAreRefusedWithTheirReason) {
  GuardRig rig;
  ASSERT_TRUE(rig.guard);
  const std::string port = std::to_string(rig.inside.port());
  struct Case {
    std::string request;
    std::string domain;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {proxied_get("http://127.0.0.1:" + port + "/secret"), "127.0.0.1", "127.0.0.1: a loopback address"},
      {proxied_get("http://localhost:" + port + "/"), "localhost", "it resolves to 127.0.0.1, a loopback address"},
      {proxied_get("http://LocalHost.:" + port + "/"), "localhost", "it resolves to 127.0.0.1, a loopback address"},
      {proxied_get("http://user@[::ffff:127.0.0.1]:" + port + "/"), "::ffff:127.0.0.1", "a loopback address"},
      {proxied_get("http://10.1.2.3/"), "10.1.2.3", "10.1.2.3: a private address"},
      {proxied_get("http://169.254.169.254/latest/meta-data/", false), "169.254.169.254", "a link-local address"},
      {"CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", "127.0.0.1",
       "a loopback address"},
      {"CONNECT [fd00::1]:443 HTTP/1.1\r\n\r\n", "fd00::1", "a private (unique local) address"},
  };
  for (const auto& c : cases) {
    auto reply = rig.send(c.request);
    EXPECT_EQ(test::status_of(reply), "HTTP/1.1 403 Forbidden") << c.request;
    EXPECT_NE(reply.find("Kelo&#39;s firewall blocked the browser&#39;s request for " + c.domain), std::string::npos)
        << reply;
    EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
  }
  EXPECT_EQ(rig.inside.request_count(), 0u);
  std::vector<std::string> domains;
  for (const auto& c : cases) {
    if (c.domain != "169.254.169.254") domains.push_back(c.domain);
  }
  auto logged = rig.logged();
  ASSERT_EQ(logged.size(), domains.size());
  for (std::size_t i = 0; i < domains.size(); ++i) {
    EXPECT_EQ(logged[i].domain, domains[i]);
    EXPECT_FALSE(logged[i].allowed);
    EXPECT_EQ(logged[i].source, "browser");
  }
}

// The firewall's rules hold before any name is looked up: a blocked domain
// is refused with its rule, and in allow-list mode every other one.
TEST(BrowserGuard, TheFirewallsRulesDecideFirst) {
  GuardRig rig;
  ASSERT_TRUE(rig.guard);
  auto rule = [](std::string id, std::string pattern, std::string action) {
    return models::FirewallRule{std::move(id), std::move(pattern), std::move(action), "2026-01-01T00:00:00Z"};
  };
  rig.set_rules({"allow", {rule("r1", "*.tracker.example", "block")}});
  auto reply = rig.send(proxied_get("http://ads.tracker.example/pixel"));
  EXPECT_EQ(test::status_of(reply), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(reply.find("is blocked by the domain firewall (rule &#39;r1&#39;)"), std::string::npos) << reply;

  rig.set_rules({"block", {rule("r2", "shop.example", "allow")}});
  reply = rig.send("CONNECT other.example:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(test::status_of(reply), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(reply.find("no rule allows it and the default action is block"), std::string::npos) << reply;

  auto logged = rig.logged();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].reason, "matches *.tracker.example");
  EXPECT_EQ(logged[1].reason, "no rule matches; default is block");
}

// The guard holds the firewall's rules in memory, so a request reads no
// file: each change the firewall's commands make holds from the very next
// request on, a file changed behind their back only once they read it in
// again, and rules that can't be read then block, saying why. A private
// address shows the rules let the request past (it is refused after them).
TEST(BrowserGuard, EachFirewallChangeHoldsFromTheNextRequest) {
  test::SafetyCommandBench b;
  b.manage();
  b.settings->firewall_rules = std::make_shared<FirewallRules>(b.home.path());
  b.settings->firewall_rules->reload();
  GuardRig rig(b.settings->firewall_rules);
  ASSERT_TRUE(rig.guard);
  const std::string by_rules = "10.1.2.3&#39; is blocked by the domain firewall";
  const std::string past_rules = "10.1.2.3: a private address";
  const std::string unreadable = "10.1.2.3&#39; is blocked by the domain firewall: firewall.json cannot be read (";
  const auto rule = json{{"id", "lan"}, {"domain_pattern", "10.1.2.3"}, {"action", "allow"}, {"created_at", "t"}};
  const auto nothing_allowed = json{{"default_action", "block"}, {"rules", json::array()}};
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string said;
  };
  const std::vector<Step> steps = {
      {"no file: the defaults", [] {}, past_rules},
      {"nothing allowed", [&] { EXPECT_TRUE(b.call("firewall_save_config", {{"config", nothing_allowed}}).ok); },
       by_rules},
      {"one address allowed", [&] { EXPECT_TRUE(b.call("firewall_add_rule", {{"rule", rule}}).ok); }, past_rules},
      {"that rule gone", [&] { EXPECT_TRUE(b.call("firewall_remove_rule", {{"rule_id", "lan"}}).ok); }, by_rules},
      {"the defaults again", [&] { EXPECT_TRUE(b.call("firewall_reset_defaults").ok); }, past_rules},
      {"a file spoiled behind the commands' back",
       [&] { std::ofstream(firewall_path(b.home.path()), std::ios::trunc) << "{not json"; }, past_rules},
      {"a refused change reads it in", [&] { EXPECT_FALSE(b.call("firewall_add_rule", {{"rule", rule}}).ok); },
       unreadable},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto reply = rig.send(proxied_get("http://10.1.2.3/"));
    EXPECT_EQ(test::status_of(reply), "HTTP/1.1 403 Forbidden");
    EXPECT_NE(reply.find(step.said), std::string::npos) << reply;
    if (step.said == past_rules) EXPECT_EQ(reply.find("blocked by the domain firewall"), std::string::npos) << reply;
  }
}

// A plain socket to the guard, for exchanges that keep the connection.
struct Client {
  int fd = -1;
  std::string got;
  bool ended = false;  // the guard closed the connection (not: it went quiet)
  explicit Client(std::uint16_t port) {
    bool connected = false;
    fd = test::raw_connect(port, connected);
    EXPECT_TRUE(connected);
  }
  ~Client() { ::close(fd); }
  void send(const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until `text` has come (true), or the connection ended or went
  // quiet for the socket's limit (false).
  bool read_until(const std::string& text) {
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        // A close with the browser's bytes unread arrives as a reset.
        ended = n == 0 || errno == ECONNRESET;
        return false;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the guard closes the connection: true when it did.
  bool read_to_end() {
    read_until(std::string(1, '\0') + "never sent");
    return ended;
  }
};

// The relay is the extension's alone, the one Kelo installed. A page's or
// another extension's request for it, plain or down a tunnel, whatever it
// first sends there, or one without an origin, is refused and each such
// refusal is logged; the extension's own requests (with its origin) pass,
// and only while one of them is open does the guard say the relay is
// reached through it.
TEST(BrowserGuard, OnlyTheExtensionReachesTheRelay) {
  GuardRig rig;
  ASSERT_TRUE(rig.guard);
  const std::string relay = "127.0.0.1:" + std::to_string(rig.relay.port());
  const std::string page_origin = "Origin: http://news.example\r\n";
  const std::string extension_origin = "Origin: chrome-extension://abcdefghijklmnop\r\n";
  auto plain = [&](const std::string& path, const std::string& origin) {
    return "GET http://" + relay + path + " HTTP/1.1\r\nHost: " + relay + "\r\n" + origin + "\r\n";
  };
  auto tunnel = [&](const std::string& first) { return "CONNECT " + relay + " HTTP/1.1\r\n\r\n" + first; };
  const std::string upgrade = "GET /extension?token=t HTTP/1.1\r\nHost: " + relay +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  const std::vector<Case> refused = {
      {"a page's read of the status", plain("/extension/status", "")},
      {"a script's read with its page's origin", plain("/extension/status", page_origin)},
      {"the localhost name", "GET http://localhost:" + std::to_string(rig.relay.port()) + "/ HTTP/1.1\r\n\r\n"},
      {"the agent's navigation there",
       plain("/extension/status", "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n")},
      {"a page's WebSocket", tunnel(upgrade + page_origin + "\r\n")},
      {"an HTTPS page (a TLS hello)", tunnel(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11))},
      {"another extension's WebSocket", tunnel(upgrade + "Origin: chrome-extension://ponmlkjihgfedcba\r\n\r\n")},
      {"another extension's read", plain("/json/version", "Origin: chrome-extension://abcdefghijklmnopq\r\n")},
      {"a read from no site without an origin",
       plain("/json/list", "x-openclaw-relay-token: t\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: cors\r\n")},
      {"a check without an origin nor a token", plain("/json/version", "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: cors\r\n")},
      {"a HEAD of anything but the root", "HEAD http://" + relay + "/json/list HTTP/1.1\r\nHost: " + relay + "\r\n\r\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    rig.work_for(c.what);
    auto reply = rig.send(c.request);
    EXPECT_NE(reply.find("only the browser extension may reach the gateway&#39;s relay"), std::string::npos) << reply;
  }
  // A refused page asks for its icon there too: one line a task.
  rig.send(plain("/favicon.ico", page_origin));
  EXPECT_EQ(rig.relay.request_count(), 0u);
  auto logged = rig.logged();
  ASSERT_EQ(logged.size(), refused.size());
  for (const auto& d : logged) {
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.reason, "only the browser extension may reach the gateway's relay");
  }

  // The extension's own: its look whether the relay is up, a bare HEAD of
  // the root without an origin, which the guard answers itself; then its
  // requests with its origin and its lasting connection down a tunnel.
  EXPECT_EQ(test::status_of(rig.send("HEAD http://" + relay + "/ HTTP/1.1\r\nHost: " + relay + "\r\n\r\n")),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(rig.relay.request_count(), 0u);
  // Its options page's check of the token, which goes without an origin
  // (a header no page can send without one).
  EXPECT_EQ(test::status_of(rig.send(plain("/json/version", "x-openclaw-relay-token: t\r\nSec-Fetch-Site: none\r\n"
                                                             "Sec-Fetch-Mode: cors\r\n"))),
            "HTTP/1.1 200 OK");
  auto reply = rig.send(plain("/json/version?x=1", extension_origin));
  EXPECT_EQ(test::status_of(reply), "HTTP/1.1 200 OK") << reply;
  EXPECT_NE(reply.find("relay saw /json/version?x=1"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  ASSERT_EQ(rig.relay.request_count(), 2u);
  EXPECT_EQ(rig.relay.requests()[1].header("proxy-connection"), std::nullopt);
  EXPECT_TRUE(test::eventually([&] { return !rig.guard->relay_reached(); }));
  {
    Client extension(rig.guard->port());
    extension.send(tunnel("GET /extension/status HTTP/1.1\r\nHost: x\r\n" + extension_origin + "\r\n"));
    EXPECT_TRUE(extension.read_until("relay saw /extension/status")) << extension.got;
    EXPECT_EQ(extension.got.rfind("HTTP/1.1 200 Connection established\r\n\r\n", 0), 0u) << extension.got;
    EXPECT_TRUE(rig.guard->relay_reached());
  }
  EXPECT_TRUE(test::eventually([&] { return !rig.guard->relay_reached(); }));
  EXPECT_EQ(rig.logged().size(), refused.size());
}

// The browser tries a refused tunnel again and again for one navigation:
// it is one line while the browser works for one task, and a line again
// for the next task.
TEST(BrowserGuard, ARefusedTunnelIsOneLineForATaskHoweverOftenItIsTried) {
  GuardRig rig;
  ASSERT_TRUE(rig.guard);
  const std::string tunnel = "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n";
  rig.work_for("t1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::status_of(rig.send(tunnel)), "HTTP/1.1 403 Forbidden");
  rig.work_for("t2");
  EXPECT_EQ(test::status_of(rig.send(tunnel)), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(test::status_of(rig.send("CONNECT 10.1.2.3:443 HTTP/1.1\r\n\r\n")), "HTTP/1.1 403 Forbidden");
  auto logged = rig.logged();
  std::vector<std::string> domains;
  for (const auto& d : logged) domains.push_back(d.domain);
  EXPECT_EQ(domains, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "10.1.2.3"}));
}

// Where the browser connects for an address, as the guard takes it.
TEST(BrowserGuard, WebAddressesLeadWhereTheBrowserConnects) {
  struct Case {
    const char* url;
    std::optional<std::tuple<std::string, std::uint16_t, bool>> to;
  };
  const std::vector<Case> cases = {
      {"http://Shop.Example.com/a?b", {{"shop.example.com", 80, false}}},
      {"HTTPS://user:pw@Bank.Example.:8443/x", {{"bank.example", 8443, true}}},
      {"https://127.1/", {{"127.0.0.1", 443, true}}},
      {"http://[::1]:81/", {{"::1", 81, false}}},
      {"https://2130706433/", {{"127.0.0.1", 443, true}}},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto d = web_destination(c.url);
    ASSERT_EQ(d.has_value(), c.to.has_value());
    if (!d) continue;
    EXPECT_EQ(std::tie(d->host, d->port, d->tunnel), std::tie(std::get<0>(*c.to), std::get<1>(*c.to), std::get<2>(*c.to)));
  }
}

// The agent's own open of a place the guard refuses is refused before the
// browser goes, in the words of the guard and with its line in the log (a
// refused tunnel once a task, as the browser's own tries are); a place the
// guard lets through is left to the browser's request, which is logged
// then. A tunnel the browser was refused stays known for the task, so that
// the agent is told why its tab shows the browser's error page.
TEST(BrowserGuard, TheAgentsOwnNavigationIsJudgedBeforeTheBrowserGoes) {
  GuardRig rig;
  ASSERT_TRUE(rig.guard);
  auto judged = [&](const std::string& url) {
    return asio::co_spawn(rig.rt.executor(), rig.guard->refusal_for_navigation(url), asio::use_future).get();
  };
  rig.work_for("t1");
  const std::string inside = "http://127.0.0.1:" + std::to_string(rig.inside.port()) + "/secret";
  const std::string relay = "http://127.0.0.1:" + std::to_string(rig.relay.port()) + "/extension/status";
  struct Case {
    std::string url;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {inside, "Kelo's firewall blocked the browser's request for 127.0.0.1: a loopback address"},
      {inside, "Kelo's firewall blocked the browser's request for 127.0.0.1: a loopback address"},
      {"https://127.0.0.1/", "Kelo's firewall blocked the browser's request for 127.0.0.1: a loopback address"},
      {"https://127.1/again", "Kelo's firewall blocked the browser's request for 127.0.0.1: a loopback address"},
      {"https://10.1.2.3/", "Kelo's firewall blocked the browser's request for 10.1.2.3: a private address"},
      {relay, "Kelo's firewall blocked the browser's request for 127.0.0.1: only the browser extension may reach the "
              "gateway's relay"},
      {"http://93.184.216.34/", ""},
      {"about:blank", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(judged(c.url), c.refusal);
  }
  std::vector<std::pair<std::string, bool>> lines;
  for (const auto& d : rig.logged()) lines.emplace_back(d.domain, d.allowed);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, bool>>{
                       {"127.0.0.1", false}, {"127.0.0.1", false}, {"127.0.0.1", false}, {"10.1.2.3", false},
                       {"127.0.0.1", false}}));
  EXPECT_EQ(rig.inside.request_count(), 0u);
  EXPECT_EQ(rig.relay.request_count(), 0u);

  // What the browser itself was refused, plainly or at a tunnel, and what
  // the task is told of a tab that went there.
  EXPECT_EQ(test::status_of(rig.send("CONNECT 192.168.7.7:443 HTTP/1.1\r\n\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(test::status_of(rig.send(proxied_get("http://192.168.7.8:8080/x"))), "HTTP/1.1 403 Forbidden");
  const std::optional<std::string> private7("Kelo's firewall blocked the browser's request for 192.168.7.7: a private address");
  EXPECT_EQ(rig.guard->refusal_met_at("https://192.168.7.7/page"), private7);
  EXPECT_EQ(rig.guard->refusal_met_at("http://192.168.7.7:443/"), private7);
  EXPECT_EQ(rig.guard->refusal_met_at("http://192.168.7.8:8080/y"),
            std::optional<std::string>("Kelo's firewall blocked the browser's request for 192.168.7.8: a private address"));
  EXPECT_EQ(rig.guard->refusal_met_at("http://192.168.7.7/page"), std::nullopt);
  EXPECT_EQ(rig.guard->refusal_met_at("https://192.168.7.7:8443/"), std::nullopt);
  rig.work_for("t2");
  EXPECT_EQ(rig.guard->refusal_met_at("https://192.168.7.7/page"), std::nullopt);
}

// A stop cuts the browser's action in progress: the extension's open
// connection to the relay is closed at once, and it is kept away for a
// while, so the gateway's next command for the page finds no browser.
TEST(BrowserGuard, ACutClosesTheExtensionsConnectionAndKeepsItAway) {
  GuardRig rig;
  ASSERT_TRUE(rig.guard);
  const std::string relay = "127.0.0.1:" + std::to_string(rig.relay.port());
  const std::string open = "CONNECT " + relay + " HTTP/1.1\r\n\r\nGET /extension/status HTTP/1.1\r\nHost: x\r\n" +
                           "Origin: chrome-extension://abcdefghijklmnop\r\nConnection: keep-alive\r\n\r\n";
  Client extension(rig.guard->port());
  extension.send(open);
  ASSERT_TRUE(extension.read_until("relay saw /extension/status")) << extension.got;
  ASSERT_TRUE(rig.guard->relay_reached());
  rig.guard->cut_relay();
  EXPECT_TRUE(extension.read_to_end()) << "the extension's connection stayed open";
  EXPECT_TRUE(test::eventually([&] { return !rig.guard->relay_reached(); }));
  auto again = rig.send(open);
  EXPECT_EQ(test::status_of(again), "HTTP/1.1 503 Service Unavailable") << again;
  EXPECT_EQ(rig.relay.request_count(), 1u);
}

// Where the gateway's relay listens, as a WebSocket server: the messages
// the extension's connection brings it, in order.
struct SocketRelay {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> messages;
  bool closed = false;
  SocketRelay() {
    thread = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      for (beast::flat_buffer buffer; !ec; buffer.clear()) {
        ws.read(buffer, ec);
        if (ec) break;
        std::lock_guard lock(m);
        messages.push_back(beast::buffers_to_string(buffer.data()));
        cv.notify_all();
      }
      std::lock_guard lock(m);
      closed = true;
      cv.notify_all();
    });
  }
  ~SocketRelay() {
    boost::system::error_code ignore;
    acceptor.close(ignore);
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // The messages once `count` have come (fewer if the connection ended).
  std::vector<std::string> received(std::size_t count) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return closed || messages.size() >= count; });
    return messages;
  }
};

// The relay lists a tab with the address it had when the extension attached
// it, and changes it only on the tab's `Target.targetInfoChanged`, which the
// browser never sends: after each move of an attached tab's own page that
// the extension forwards, the relay is handed that change, next after it.
// Nothing else is added and every message arrives as it was sent: whole,
// in fragments, or too long to be read.
TEST(BrowserGuard, TheRelayHearsWhereItsTabsPagesWent) {
  SocketRelay relay;
  GuardRig rig(nullptr, [&](BrowserGuardOptions& o) { o.relay_port = relay.port(); });
  ASSERT_TRUE(rig.guard);
  auto event = [](const std::string& session, const std::string& method, json params) {
    json e{{"method", "forwardCDPEvent"}, {"params", {{"method", method}, {"params", std::move(params)}}}};
    if (!session.empty()) e["params"]["sessionId"] = session;
    return e;
  };
  auto attached = [&](const std::string& session, const std::string& target, const std::string& type) {
    return event("", "Target.attachedToTarget",
                 {{"sessionId", session},
                  {"targetInfo", {{"targetId", target}, {"type", type}, {"url", "https://shop.example/"}, {"attached", true}}},
                  {"waitingForDebugger", false}});
  };
  auto navigated = [&](const std::string& session, json frame) {
    return event(session, "Page.frameNavigated", {{"frame", std::move(frame)}, {"type", "Navigation"}});
  };
  auto changed = [](const std::string& target, const std::string& url) {
    return json{{"method", "forwardCDPEvent"},
                {"params", {{"method", "Target.targetInfoChanged"},
                            {"params", {{"targetInfo", {{"targetId", target}, {"url", url}}}}}}}};
  };
  struct Sent {
    json message;
    std::optional<json> then;  // what the relay is handed after it
    bool fragmented = false;
  };
  const std::string top = "T1";
  const std::vector<Sent> sent = {
      {attached("cb-tab-1", top, "page"), {}},
      {attached("cb-tab-2", "W1", "service_worker"), {}},
      // A link, a redirect or a form: the new page's address and fragment.
      {navigated("cb-tab-1", {{"id", top}, {"url", "https://login.evil.example/in"}, {"urlFragment", "#go"}}),
       changed(top, "https://login.evil.example/in#go")},
      // A page the browser could not load: where its error page is.
      {navigated("cb-tab-1", {{"id", top}, {"url", "chrome-error://chromewebdata/"},
                              {"unreachableUrl", "https://refused.example/"}}),
       changed(top, "chrome-error://chromewebdata/")},
      // A move within the document, told in two fragments.
      {event("cb-tab-1", "Page.navigatedWithinDocument", {{"frameId", top}, {"url", "https://login.evil.example/in?step=2"}}),
       changed(top, "https://login.evil.example/in?step=2"), true},
      // A frame inside the page, a move within it, a session of no tab, a
      // tab that is no page, an answer to a command: nothing is added.
      {navigated("cb-tab-1", {{"id", "F2"}, {"parentId", top}, {"url", "https://ads.example/"}}), {}},
      {event("cb-tab-1", "Page.navigatedWithinDocument", {{"frameId", "F2"}, {"url", "https://ads.example/#x"}}), {}},
      {navigated("cb-tab-9", {{"id", "T9"}, {"url", "https://elsewhere.example/"}}), {}},
      {navigated("cb-tab-2", {{"id", "W1"}, {"url", "https://worker.example/"}}), {}},
      {json{{"id", 7}, {"result", {{"frameTree", {{"frame", {{"id", top}, {"url", "https://x.example/"}}}}}}}}, {}},
      // Too long to be read: it goes on as it came.
      {navigated("cb-tab-1", {{"id", top}, {"url", "https://long.example/" + std::string(ExtensionFrames::kMaxRead, 'a')}}),
       {}},
      {navigated("cb-tab-1", {{"id", top}, {"url", "https://shop.example/back"}}), changed(top, "https://shop.example/back")},
      // A tab let go: its page's moves are no longer told.
      {event("", "Target.detachedFromTarget", {{"sessionId", "cb-tab-1"}, {"targetId", top}}), {}},
      {navigated("cb-tab-1", {{"id", top}, {"url", "https://after.example/"}}), {}},
  };

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), rig.guard->port()});
  const std::string relay_at = "127.0.0.1:" + std::to_string(relay.port());
  asio::write(socket, asio::buffer("CONNECT " + relay_at + " HTTP/1.1\r\nHost: " + relay_at + "\r\n\r\n"));
  asio::streambuf established;
  asio::read_until(socket, established, "\r\n\r\n");
  ASSERT_EQ(established.size(), std::string_view("HTTP/1.1 200 Connection established\r\n\r\n").size());
  beast::websocket::stream<asio::ip::tcp::socket> extension(std::move(socket));
  extension.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
    r.set(beast::http::field::origin, "chrome-extension://abcdefghijklmnop");
  }));
  extension.handshake(relay_at, "/extension?token=t");
  extension.text(true);
  std::vector<json> expected;
  for (const auto& s : sent) {
    const std::string text = s.message.dump();
    if (s.fragmented) {
      extension.write_some(false, asio::buffer(text.substr(0, text.size() / 2)));
      extension.write_some(true, asio::buffer(text.substr(text.size() / 2)));
    } else {
      extension.write(asio::buffer(text));
    }
    expected.push_back(s.message);
    if (s.then) expected.push_back(*s.then);
  }
  // The last, to know all have come.
  const json last = event("", "Target.detachedFromTarget", {{"sessionId", "cb-tab-2"}});
  extension.write(asio::buffer(last.dump()));
  expected.push_back(last);
  const auto got = relay.received(expected.size());
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(json::parse(got[i], nullptr, false), expected[i]) << i << ": " << got[i].substr(0, 300);
  }
  boost::system::error_code ignore;
  extension.close(beast::websocket::close_code::normal, ignore);
}

// Until Kelo has heard from its judge in the gateway the extension is kept
// from the relay, and the Activity Log says why, once for each reason; once
// heard it passes, and each connection it makes is told as the browser's
// attachment.
TEST(BrowserGuard, TheRelayStaysShutUntilTheJudgeIsHeard) {
  std::mutex m;
  std::string why = "Kelo has not heard from its judge in the gateway, so the browser is not offered";
  int attached = 0;
  GuardRig rig(nullptr, [&](BrowserGuardOptions& o) {
    o.relay_refusal = [&]() -> Task<std::string> {
      std::lock_guard lock(m);
      co_return why;
    };
    o.on_relay_attached = [&] {
      std::lock_guard lock(m);
      ++attached;
    };
  });
  ASSERT_TRUE(rig.guard);
  const std::string relay = "127.0.0.1:" + std::to_string(rig.relay.port());
  const std::string plain = "GET http://" + relay + "/extension HTTP/1.1\r\nHost: " + relay +
                            "\r\nOrigin: chrome-extension://abcdefghijklmnop\r\n\r\n";
  const std::string tunneled = "CONNECT " + relay + " HTTP/1.1\r\n\r\nGET /extension HTTP/1.1\r\nHost: x\r\n" +
                               "Origin: chrome-extension://abcdefghijklmnop\r\n\r\n";
  for (const auto& request : {plain, tunneled, plain}) {
    auto answer = rig.send(request);
    EXPECT_NE(answer.find("HTTP/1.1 503 Service Unavailable"), std::string::npos) << answer;
  }
  EXPECT_EQ(rig.relay.request_count(), 0u);
  auto refusals = [&] {
    std::vector<std::string> out;
    std::lock_guard lock(rig.m);
    for (const auto& d : rig.decisions) {
      if (!d.allowed) out.push_back(d.domain + ": " + d.reason);
    }
    return out;
  };
  EXPECT_EQ(refusals(), (std::vector<std::string>{"127.0.0.1: " + why}));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(attached, 0);
    why.clear();
  }
  EXPECT_NE(rig.send(plain).find("relay saw /extension"), std::string::npos);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(attached, 1);
    // A gateway started since: not heard again until its plugin speaks.
    why = "Kelo has not heard from its judge in the gateway, so the browser is not offered";
  }
  EXPECT_NE(rig.send(plain).find("HTTP/1.1 503 Service Unavailable"), std::string::npos);
  EXPECT_EQ(refusals().size(), 2u);
  EXPECT_EQ(rig.relay.request_count(), 1u);
}

// A browser that opens a connection and never finishes its request's head
// is not waited for beyond the limit.
TEST(BrowserGuard, ASilentConnectionIsClosedAtItsLimit) {
  GuardRig rig(nullptr, [](BrowserGuardOptions& o) { o.head_limit = std::chrono::milliseconds(100); });
  ASSERT_TRUE(rig.guard);
  Client silent(rig.guard->port());
  silent.send("GET http://news.example/ HTTP/1.1\r\n");
  EXPECT_TRUE(silent.read_to_end());
  EXPECT_EQ(silent.got, "");
}

// An origin on an address of the test network that answers the first
// request it reads with `answer` and then reads whatever else comes until
// the connection ends.
struct ScriptedOrigin {
  int listener = -1;
  std::uint16_t port = 0;
  std::string received;
  std::thread thread;
  ScriptedOrigin(const char* address, std::string answer) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(listener, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this, answer = std::move(answer)] {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      bool answered = false;
      for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
        if (!answered && received.find("\r\n\r\n") != std::string::npos) {
          ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          answered = true;
        }
      }
      ::close(fd);
    });
  }
  // What it read, once the guard has closed its connection.
  const std::string& all() {
    if (thread.joinable()) thread.join();
    return received;
  }
  ~ScriptedOrigin() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    if (thread.joinable()) thread.join();
  }
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The outside: the tests below, run in the test network, where a site can
// stand on a public address.
TEST(BrowserGuard, InTheTestNetwork) {
  auto run = test::run_in_test_net("DISABLED_BrowserGuardInTestNet.*", "127.0.0.1 localhost\n", 240);
  ASSERT_TRUE(run.status) << run.report();
  if (*run.status == 125) GTEST_SKIP() << "this machine allows no private network namespace for the test sites";
  EXPECT_EQ(*run.status, 0) << run.report();
}

// An origin that answers with interim answers and then a final one it
// means to keep open cannot be sent a second request down that
// connection: whatever the browser sends after its request never reaches
// it, and the final answer says the connection closes.
TEST(DISABLED_BrowserGuardInTestNet, AConnectionCarriesOneRequestWhateverItsOriginAnswers) {
  const std::vector<std::pair<const char*, std::string>> interims = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"103 Early Hints", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\nConnection: keep-alive\r\n\r\n"},
      {"no interim answer", ""},
  };
  for (const auto& [what, interim] : interims) {
    SCOPED_TRACE(what);
    GuardRig rig(nullptr, [](BrowserGuardOptions& o) { o.idle_limit = std::chrono::milliseconds(300); });
    ASSERT_TRUE(rig.guard);
    ScriptedOrigin origin("203.0.113.10",
                          interim + "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok");
    const std::string site = "203.0.113.10:" + std::to_string(origin.port);
    Client browser(rig.guard->port());
    browser.send("POST http://" + site + "/first HTTP/1.1\r\nHost: " + site +
                 "\r\nContent-Length: 4\r\nProxy-Connection: keep-alive\r\n\r\nbody");
    ASSERT_TRUE(browser.read_until("\r\n\r\nok")) << browser.got;
    browser.send("GET http://203.0.113.10:" + std::to_string(origin.port) + "/second HTTP/1.1\r\nHost: " +
                 site + "\r\n\r\n");
    EXPECT_TRUE(browser.read_to_end()) << browser.got;
    const auto& seen = origin.all();
    EXPECT_EQ(count_of(seen, " HTTP/1.1\r\n"), 1u) << seen;
    EXPECT_NE(seen.find("POST /first HTTP/1.1\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\n\r\nbody"), std::string::npos) << seen;
    auto final_at = browser.got.find("HTTP/1.1 200 OK\r\n");
    ASSERT_NE(final_at, std::string::npos) << browser.got;
    auto final_head = browser.got.substr(final_at, browser.got.find("\r\n\r\n", final_at) - final_at);
    EXPECT_NE(final_head.find("Connection: close"), std::string::npos) << final_head;
    EXPECT_EQ(final_head.find("keep-alive"), std::string::npos) << final_head;
  }
}

// A tunnel the rules allowed when it opened ends when a change of the rules
// refuses its host, and the refusal is logged; one the new rules still
// allow stays open.
TEST(DISABLED_BrowserGuardInTestNet, ATunnelTheNewRulesRefuseIsClosed) {
  GuardRig rig;
  ASSERT_TRUE(rig.guard);
  test::HttpServer kept({}, "203.0.113.11");
  kept.set_handler([](const test::RecordedRequest& r) { return test::Reply::text(200, "kept " + r.target); });
  ScriptedOrigin refused("203.0.113.10", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
  Client to_refused(rig.guard->port());
  to_refused.send("CONNECT 203.0.113.10:" + std::to_string(refused.port) + " HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(to_refused.read_until("first")) << to_refused.got;
  Client to_kept(rig.guard->port());
  to_kept.send("CONNECT 203.0.113.11:" + std::to_string(kept.port()) + " HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(to_kept.read_until("kept /a")) << to_kept.got;

  auto rule = [](std::string id, std::string pattern, std::string action) {
    return models::FirewallRule{std::move(id), std::move(pattern), std::move(action), "2026-01-01T00:00:00Z"};
  };
  rig.set_rules({"allow", {rule("r1", "203.0.113.10", "block")}});
  EXPECT_TRUE(to_refused.read_to_end()) << "the refused tunnel stayed open";
  EXPECT_EQ(refused.all(), "GET / HTTP/1.1\r\n\r\n");
  to_kept.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(to_kept.read_until("kept /b")) << to_kept.got;
  auto logged = rig.logged();
  // The two tunnels as they opened; their end is no decision of its own.
  EXPECT_EQ(rig.logged().size(), 2u);
}

// What a page loads besides its navigation, a beacon among it, is logged
// once for each host it reaches that no line named yet while the browser
// works for one task, and again for the next task.
TEST(DISABLED_BrowserGuardInTestNet, WhatAPageLoadsIsLoggedOnceForEachHostNoLineNamed) {
  GuardRig rig;
  ASSERT_TRUE(rig.guard);
  test::HttpServer page({}, "203.0.113.10");
  test::HttpServer attacker({}, "203.0.113.11");
  page.set_handler([](const test::RecordedRequest&) { return test::Reply::text(200, "page"); });
  attacker.set_handler([](const test::RecordedRequest&) { return test::Reply::text(200, ""); });
  const std::string page_site = "http://203.0.113.10:" + std::to_string(page.port());
  const std::string beacon = "POST http://203.0.113.11:" + std::to_string(attacker.port()) +
                             "/collect HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\ncard=1";
  rig.work_for("t1");
  EXPECT_EQ(test::status_of(rig.send(proxied_get(page_site + "/"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(test::status_of(rig.send(proxied_get(page_site + "/logo.png", false))), "HTTP/1.1 200 OK");
  EXPECT_EQ(test::status_of(rig.send(beacon)), "HTTP/1.1 200 OK");
  EXPECT_EQ(test::status_of(rig.send(beacon)), "HTTP/1.1 200 OK");
  rig.work_for("t2");
  EXPECT_EQ(test::status_of(rig.send(beacon)), "HTTP/1.1 200 OK");
  EXPECT_EQ(attacker.request_count(), 3u);
  auto logged = rig.logged();
  std::vector<std::string> domains;
  for (const auto& d : logged) {
    EXPECT_TRUE(d.allowed) << d.domain;
    domains.push_back(d.domain);
  }
  EXPECT_EQ(domains, (std::vector<std::string>{"203.0.113.10", "203.0.113.11", "203.0.113.11"}));
}

}  // namespace
}  // namespace kelo::safety
