#include "safety/browser_guard.hpp"

#include "../llm/command_bench.hpp"
#include "fakes/http_server.hpp"
#include "safety/firewall.hpp"
#include "support/async.hpp"
#include "support/raw_http.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

namespace kelo::safety {
namespace {

using asio::ip::make_address;
using nlohmann::json;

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

  // The guard keeps to `shared` (the rules the firewall's commands refresh),
  // else to rules of its own folder.
  explicit GuardRig(std::shared_ptr<FirewallRules> shared = nullptr) : rules(std::move(shared)) {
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
    o.decisions = [this](FirewallDecision d) {
      std::lock_guard lock(m);
      decisions.push_back(std::move(d));
    };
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

// The relay is the one loopback destination let through, as a plain request
// (sent on in origin form, its answer closing the connection) and as a
// tunnel; only while a connection to it is open does the guard say the
// relay is reached through it. Neither is logged.
TEST(BrowserGuard, TheRelayIsReachedThroughTheGuard) {
  GuardRig rig;
  ASSERT_TRUE(rig.guard);
  const std::string relay = "127.0.0.1:" + std::to_string(rig.relay.port());
  auto reply = rig.send(proxied_get("http://" + relay + "/json/version?x=1"));
  EXPECT_EQ(test::status_of(reply), "HTTP/1.1 200 OK") << reply;
  EXPECT_NE(reply.find("relay saw /json/version?x=1"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  ASSERT_EQ(rig.relay.request_count(), 1u);
  EXPECT_EQ(rig.relay.requests()[0].header("proxy-connection"), std::nullopt);

  // The plain request's connection ends with its answer.
  EXPECT_TRUE(test::eventually([&] { return !rig.guard->relay_reached(); }));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(rig.guard->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string tunnel = "CONNECT " + relay + " HTTP/1.1\r\n\r\nGET /extension/status HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, tunnel.data(), tunnel.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tunnel.size()));
  std::string got;
  char buf[4096];
  while (got.find("relay saw /extension/status") == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200 Connection established\r\n\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("relay saw /extension/status"), std::string::npos) << got;
  EXPECT_TRUE(rig.guard->relay_reached());
  ::close(fd);
  EXPECT_TRUE(test::eventually([&] { return !rig.guard->relay_reached(); }));
  EXPECT_TRUE(rig.logged().empty());
}

}  // namespace
}  // namespace kelo::safety
