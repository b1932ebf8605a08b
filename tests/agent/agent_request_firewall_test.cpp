// The user's domain firewall on the requests Kelo makes for the agent: calls
// arrive from the fake gateway as the agent's would, pass the real
// dispatcher (lease, registry, sentinel) and run the real mail and broker
// tools against their loopback fakes. The fakes listen on 127.0.0.1, so the
// rules name that host.
#include "agent/tool_dispatch.hpp"

#include "fakes/fake_gateway.hpp"
#include "fakes/plaid_server.hpp"
#include "mcp/gateway_fixture.hpp"
#include "mcp/gmail_tools.hpp"
#include "mcp/plaid_tools.hpp"
#include "openclaw/client.hpp"
#include "safety/firewall.hpp"
#include "safety/firewall_gate.hpp"
#include "safety/firewall_log.hpp"
#include "storage/database.hpp"
#include "safety/lease.hpp"
#include "safety/sentinel.hpp"
#include "snaptrade/broker_rig.hpp"
#include "snaptrade/order_gate.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace kelo {
namespace agent_request_firewall_test {

using nlohmann::json;
using namespace std::chrono_literals;

// The node connection against the fake gateway and the dispatcher serving
// it from `registry`; task-1's lease holds `tools`, which the sentinel lets
// through without a prompt.
class AgentCalls {
 public:
  AgentCalls(test::TestRuntime& rt, std::shared_ptr<skills::SkillRegistryCell> registry,
             const std::set<std::string>& tools) {
    auto clock = std::make_shared<ManualClock>();
    auto c = rt.run(openclaw::OpenClawClient::connect(fake_.connect_options(clock, "node")));
    if (!c) throw std::runtime_error(c.error());
    node_ = *c;

    models::PolicyConfig policy;
    for (const auto& t : tools) policy.consent_overrides[t] = models::ConsentMode::Observe;
    DispatchHandles h;
    h.node = node_;
    h.skills = std::move(registry);
    h.sentinel = std::make_shared<safety::SentinelCell>(safety::Sentinel(policy, clock));
    h.leases = std::make_shared<safety::LeaseCell>(clock);
    h.leases->leases.issue_lease("task-1", tools, {}, safety::kLeaseTtlSecs);
    h.app = std::make_shared<test::RecordingSink>();
    h.consent_waiters = std::make_shared<ConsentWaiters>();
    h.consent_gate = std::make_shared<Semaphore>(1, 1);
    h.clock = clock;
    done_ = asio::co_spawn(rt.rt.executor(), dispatch_tool_calls(std::move(h)), asio::use_future);
  }
  ~AgentCalls() {
    node_->close_invoke_requests();
    done_.wait_for(10s);
  }

  // The gateway's answer to one call of task-1.
  json call(const std::string& tool, json params) {
    const std::string id = "call-" + std::to_string(++calls_);
    json cmd{{"cmd", "invoke"}, {"id", id}, {"command", tool}, {"params", std::move(params)}, {"task_id", "task-1"}};
    auto sent = fake_.send(cmd);
    EXPECT_EQ(sent["sent_to"], 1) << sent.dump();
    json found;
    bool answered = test::eventually(
        [&] {
          const json state = fake_.control().state();
          for (const auto& r : state["invoke_results"]) {
            if (r["id"] == id) {
              found = r;
              return true;
            }
          }
          return false;
        },
        120s);
    EXPECT_TRUE(answered) << "no answer to " << tool;
    return found;
  }

 private:
  test::FakeGateway fake_;
  std::shared_ptr<openclaw::OpenClawClient> node_;
  std::future<void> done_;
  int calls_ = 0;
};

// The refusal text the agent hears, or empty when the call succeeded.
std::string refusal_of(const json& answer) {
  if (answer.value("ok", false)) return {};
  const json* payload = answer.contains("payload") ? &answer["payload"] : nullptr;
  if (payload && payload->contains("error") && (*payload)["error"].is_string()) return (*payload)["error"];
  return "(no reason) " + answer.dump();
}

models::FirewallRule rule(std::string id, std::string pattern, std::string action) {
  return {std::move(id), std::move(pattern), std::move(action), "2026-01-01T00:00:00Z"};
}

void write_rules(const std::filesystem::path& home, std::optional<models::FirewallConfig> config) {
  if (config) {
    ASSERT_TRUE(safety::save_firewall_config(home, *config));
  } else {
    std::filesystem::remove(safety::firewall_path(home));
  }
}

http::ClientOptions gated(const std::filesystem::path& home) {
  http::ClientOptions o;
  o.gate = safety::agent_request_gate(home);
  return o;
}

// A connected mailbox whose tools reach the fake through the gated client,
// as the application builds it; the token refresh has a client of its own.
// With `logged`, the gate's verdicts go into the decision log of a real task
// database in the same folder, as the application's do.
struct GatedMail : test::GatewayFixture {
  std::shared_ptr<storage::Database> db;

  explicit GatedMail(bool logged = false) {
    http::ClientOptions options = gated(folder.home);
    if (logged) {
      auto opened = rt.run(storage::Database::open_file(folder.home / "kelo.db", rt.rt.blocking_pool(), clock));
      if (!opened) throw std::runtime_error(opened.error());
      db = *opened;
      options.gate = safety::agent_request_gate(folder.home, safety::record_decisions(db, rt.rt.executor()));
    }
    context->gmail_http = std::make_shared<http::HttpClient>(rt.rt.blocking_pool(), options);
    rt.run(mcp::register_gmail_tools(gateway.skills, tokens, context));
  }

  json decision_log() {
    auto entries = rt.run(db->firewall_log(50));
    if (!entries) throw std::runtime_error(entries.error());
    return *entries;
  }
};

// One dispatcher for the whole table: the rules are rewritten between calls
// and each call is judged by the file as it is then.
TEST(AgentRequestFirewall, MailToolRequestsFollowTheRulesInForceAtEachCall) {
  test::LogCapture logs("kelo_lib::safety::firewall");
  GatedMail mail;
  mail.store(test::stored_connection("google-workspace", "gmail-access", "refresh-1"));
  AgentCalls agent(mail.rt, mail.gateway.skills, {"gmail.search"});
  struct Case {
    const char* name;
    std::optional<models::FirewallConfig> rules;
    std::string refusal;  // empty: the request goes out
  };
  const Case cases[] = {
      {"no firewall file: everything is allowed", std::nullopt, ""},
      {"a block rule names the host",
       models::FirewallConfig{"allow",
                              {rule("mail-api", "mail.example.com", "block"), rule("no-loopback", "127.0.0.1", "block")}},
       "Request refused: '127.0.0.1' is blocked by the domain firewall (rule 'no-loopback')"},
      {"allow-list mode without the host",
       models::FirewallConfig{"block", {rule("google", "*.googleapis.com", "allow")}},
       "Request refused: '127.0.0.1' is blocked by the domain firewall (no rule allows it and the default action is "
       "block)"},
      {"allow-list mode with the host", models::FirewallConfig{"block", {rule("fake", "127.0.0.1", "allow")}}, ""},
      {"the first matching rule decides",
       models::FirewallConfig{"allow", {rule("first", "127.0.0.1", "block"), rule("second", "127.0.0.1", "allow")}},
       "Request refused: '127.0.0.1' is blocked by the domain firewall (rule 'first')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_rules(mail.folder.home, c.rules);
    const auto before = mail.gmail.api_requests().size();
    json answer = agent.call("gmail.search", {{"query", "is:unread"}});
    EXPECT_EQ(refusal_of(answer), c.refusal) << answer.dump();
    if (c.refusal.empty()) {
      EXPECT_EQ(answer["payload"], (json{{"messages", json::array()}, {"resultSizeEstimate", 0}}));
      EXPECT_EQ(mail.gmail.api_requests().size(), before + 1);
    } else {
      EXPECT_EQ(mail.gmail.api_requests().size(), before) << "a refused request reached the service";
      EXPECT_TRUE(logs.contains("warning [Firewall] Request for the agent refused: " +
                                c.refusal.substr(http::kRequestRefused.size())));
    }
  }
}

// Every verdict on the agent's requests lands in the decision log, newest
// first, with the rule's pattern or the default action as its reason; the
// front-end reads it through its command.
TEST(AgentRequestFirewall, TheDecisionLogKeepsEveryVerdictOnTheAgentsRequests) {
  GatedMail mail(true);
  mail.store(test::stored_connection("google-workspace", "gmail-access", "refresh-1"));
  AgentCalls agent(mail.rt, mail.gateway.skills, {"gmail.search"});
  const std::pair<std::optional<models::FirewallConfig>, bool> calls[] = {
      {std::nullopt, true},
      {models::FirewallConfig{"allow", {rule("no-loopback", "127.0.0.1", "block")}}, false},
      {models::FirewallConfig{"block", {rule("fake", "127.0.0.*", "allow")}}, false},
      {models::FirewallConfig{"block", {rule("fake", "*.0.0.1", "allow")}}, true},
  };
  std::size_t made = 0;
  for (const auto& [rules, allowed] : calls) {
    write_rules(mail.folder.home, rules);
    EXPECT_EQ(refusal_of(agent.call("gmail.search", {{"query", "is:unread"}})).empty(), allowed);
    // Each write is awaited before the next call, so the log's order is the calls'.
    ++made;
    ASSERT_TRUE(test::eventually([&] { return mail.decision_log().size() == made; }, 30s)) << mail.decision_log().dump();
  }
  json log = mail.decision_log();
  for (auto& e : log) {
    EXPECT_EQ(e["time"], test::kClockStart) << "the database's clock stamps each decision";
    e.erase("time");
  }
  EXPECT_EQ(log, json::parse(R"([
    {"domain": "127.0.0.1", "allowed": true, "reason": "matches *.0.0.1", "source": "tool"},
    {"domain": "127.0.0.1", "allowed": false, "reason": "no rule matches; default is block", "source": "tool"},
    {"domain": "127.0.0.1", "allowed": false, "reason": "matches 127.0.0.1", "source": "tool"},
    {"domain": "127.0.0.1", "allowed": true, "reason": "no rule matches; default is allow", "source": "tool"}
  ])"));
  EXPECT_EQ(mail.gmail.api_requests().size(), 2u);
}

// Rules that can't be read are no permission: the agent's request is
// refused, as by a firewall that blocks everything, and never goes out.
TEST(AgentRequestFirewall, AnUnreadableFirewallFileBlocksTheAgentsRequests) {
  GatedMail mail;
  mail.store(test::stored_connection("google-workspace", "gmail-access", "refresh-1"));
  AgentCalls agent(mail.rt, mail.gateway.skills, {"gmail.search"});
  for (const char* text : {"{not json", R"({"default_action":"allow"})"}) {
    SCOPED_TRACE(text);
    std::ofstream(safety::firewall_path(mail.folder.home), std::ios::trunc) << text;
    json answer = agent.call("gmail.search", {{"query", "is:unread"}});
    EXPECT_TRUE(refusal_of(answer).starts_with(
        "Request refused: '127.0.0.1' is blocked by the domain firewall: firewall.json cannot be read ("))
        << answer.dump();
    EXPECT_TRUE(mail.gmail.api_requests().empty());
  }
}

// The inline refresh of the mail token is Kelo's own request: it still goes,
// while the agent's request that needed it is refused.
TEST(AgentRequestFirewall, TheMailTokenRefreshIsNotTheAgentsRequest) {
  GatedMail mail;
  mail.deploy_google_client("client-secret");
  mail.store(test::stored_connection("google-workspace", "stale-access", "refresh-1",
                                     models::UtcTime{test::kClockStart - 10, 0}));
  write_rules(mail.folder.home, models::FirewallConfig{"allow", {rule("no-loopback", "127.0.0.1", "block")}});
  AgentCalls agent(mail.rt, mail.gateway.skills, {"gmail.search"});
  json answer = agent.call("gmail.search", {{"query", "is:unread"}});
  EXPECT_EQ(refusal_of(answer), "Request refused: '127.0.0.1' is blocked by the domain firewall (rule 'no-loopback')");
  EXPECT_EQ(mail.gmail.token_requests().size(), 1u);
  EXPECT_TRUE(mail.gmail.api_requests().empty());
}

// A Plaid tool hears the firewall's reason, not the masked send failure
// its other transport errors give.
TEST(AgentRequestFirewall, APlaidToolHearsWhyItsRequestWasRefused) {
  test::GatewayFixture f;
  test::PlaidServer plaid;
  f.context->addresses.plaid_sandbox = plaid.environment_url("sandbox");
  f.context->plaid_http = std::make_shared<http::HttpClient>(f.rt.rt.blocking_pool(), gated(f.folder.home));
  f.store(test::stored_connection(
      "plaid", R"({"client_id":"plaid-client-id","environment":"sandbox","secret":"plaid-secret-value"})"));
  f.rt.run(mcp::register_plaid_tools(f.tokens, f.gateway.skills, f.cell, f.context));
  AgentCalls agent(f.rt, f.gateway.skills, {"plaid.search_institutions"});

  write_rules(f.folder.home, models::FirewallConfig{"block", {rule("mail-only", "*.googleapis.com", "allow")}});
  EXPECT_EQ(refusal_of(agent.call("plaid.search_institutions", {{"query", "First Bank"}})),
            "Request refused: '127.0.0.1' is blocked by the domain firewall (no rule allows it and the default action "
            "is block)");
  EXPECT_EQ(plaid.server.request_count(), 0u);

  write_rules(f.folder.home, std::nullopt);
  EXPECT_EQ(refusal_of(agent.call("plaid.search_institutions", {{"query", "First Bank"}})), "");
  EXPECT_EQ(plaid.server.request_count(), 1u);
}

// Every broker tool that reaches the brokerage is refused before its first
// request when the rules block the host, and works when they don't.
TEST(AgentRequestFirewall, EveryBrokerToolIsRefusedBeforeItsFirstRequest) {
  test::ToolRig broker;
  broker.services->agent_gate = safety::agent_request_gate(broker.folder.home);
  const std::pair<const char*, json> calls[] = {
      {"snaptrade.list_accounts", json::object()},
      {"snaptrade.get_positions", json::object()},
      {"snaptrade.get_orders", json::object()},
      {"snaptrade.get_quote", {{"symbol", "AAPL"}}},
      {"snaptrade.place_order", {{"symbol", "AAPL"}, {"action", "BUY"}, {"quantity", 1}, {"order_type", "Market"}}},
      {"snaptrade.cancel_order", {{"account_id", "acc-1"}, {"order_id", "o-1"}}},
      {"snaptrade.cancel_order_by_symbol", {{"symbol", "AAPL"}}},
      {"snaptrade.analyze_trades", json::object()},
      {"snaptrade.detect_patterns", json::object()},
      {"snaptrade.close_position", {{"symbol", "AAPL"}}},
  };
  std::set<std::string> tools;
  for (const auto& [tool, args] : calls) tools.insert(tool);
  AgentCalls agent(broker.rt, broker.registry, tools);

  write_rules(broker.folder.home, models::FirewallConfig{"allow", {rule("no-broker", "127.0.0.1", "block")}});
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(refusal_of(agent.call(tool, args)),
              "Request refused: '127.0.0.1' is blocked by the domain firewall (rule 'no-broker')");
  }
  EXPECT_TRUE(broker.fake.api_requests().empty()) << "a refused request reached the brokerage";
  EXPECT_FALSE(broker.vault_get(std::string(snaptrade::kPendingOrderPath)))
      << "an order whose accounts could not be read was kept for confirmation";

  write_rules(broker.folder.home, models::FirewallConfig{"allow", {rule("elsewhere", "*.example.com", "block")}});
  json listed = agent.call("snaptrade.list_accounts", json::object());
  EXPECT_EQ(refusal_of(listed), "");
  EXPECT_EQ(listed["payload"]["accounts"].size(), 2u);
  EXPECT_FALSE(broker.fake.api_requests().empty());
}

}  // namespace agent_request_firewall_test
}  // namespace kelo
