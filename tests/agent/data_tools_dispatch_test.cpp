// The data tools called from the agent's side: a planned task's lease holds
// the vault, bank and brokerage reads, and the gateway's invokes of them pass
// the dispatcher's lease, registry and sentinel (the task's budget included)
// and come back with the data, from the loopback bank and broker.
#include "agent/plan_rig.hpp"
#include "core/base64.hpp"
#include "agent/tool_dispatch.hpp"
#include "skills/builtin_tools.hpp"
#include "snaptrade/broker_rig.hpp"
#include "teller/bank_rig.hpp"
#include "teller/tools.hpp"

#include <gtest/gtest.h>

namespace kelo {
namespace data_tools_dispatch_test {

using nlohmann::json;
using namespace std::chrono_literals;

struct DataToolsRig : test::PlanRig {
  test::TellerServer bank;
  test::SnapTradeServer broker;
  std::shared_ptr<teller::TellerEnv> teller_env = std::make_shared<teller::TellerEnv>();
  std::shared_ptr<snaptrade::Services> broker_services = std::make_shared<snaptrade::Services>();
  std::shared_ptr<TokenVault> tokens;
  std::shared_ptr<openclaw::OpenClawClient> node;
  std::future<void> dispatcher;

  DataToolsRig() {
    auto& v = vault->vault();
    if (!v.create("pass") || !v.set("user_profile", json{{"name", "Ada"}})) throw std::runtime_error("vault");
    skills::register_builtin_tools(registry->registry, nullptr, vault);

    // The bank: this client's identity and one login with one account.
    const auto& pki = test::test_pki();
    (void)v.set("teller.app_id", "app_test_123");
    (void)v.set("teller.cert_pem", base64::encode(pki.client.cert_pem));
    (void)v.set("teller.key_pem", test::BankRig::protected_b64(pki.client.key_pem));
    (void)v.set("teller.enrollments", json::array({test::BankRig::login("e1", "tok", "Bank")}));
    bank.add_login("tok", {test::account("a1", "1234", "Bank")});
    teller_env->settings.api_base = bank.base_url();
    teller_env->settings.connect_host = bank.connect_host();
    teller_env->settings.extra_ca_pem = test::TellerServer::ca_pem();
    teller_env->blocking = &rt.rt.blocking_pool();
    teller_env->clock = make_system_clock(rt.rt.executor());
    rt.run(teller::register_teller_tools(vault, teller_env, registry));

    // The broker: application credentials, a registered user, two accounts.
    tokens = new_token_vault(vault);
    auto save = [this](const std::string& provider, const json& text) {
      auto c = snaptrade::brokerage_connection(provider, text.dump(), {1'700'000'000, 0}, {1'700'000'000, 0});
      if (!rt.run(tokens->save_connection(std::move(c)))) throw std::runtime_error("token vault");
    };
    save("snaptrade", {{"client_id", "KELO"}, {"consumer_key", "consumer-key"}});
    save("snaptrade_user", {{"user_id", "u1"}, {"user_secret", "s3cret"}});
    broker.add_user("u1", "s3cret");
    broker.set_accounts(test::two_accounts());
    broker_services->settings.base_url = broker.base_url();
    broker_services->pool = &rt.rt.blocking_pool();
    broker_services->clock = make_system_clock(rt.rt.executor());
    broker_services->request_timeout = 10s;
    broker_services->consent_waiters = std::make_shared<ConsentWaiters>();
    broker_services->app = sink;
    rt.run(snaptrade::register_snaptrade_tools(vault, tokens, registry, broker_services));

    // Kelo's node on the gateway, served by the dispatcher.
    auto c = rt.run(openclaw::OpenClawClient::connect(gateway.connect_options(clock, "node")));
    if (!c) throw std::runtime_error(c.error());
    node = *c;
    DispatchHandles h{node,  registry, sentinel, leases, sink, std::make_shared<ConsentWaiters>(),
                      std::make_shared<Semaphore>(1, 1), clock};
    h.task_of_call = [r = runner](const std::string& named) { return r->runner.task_of_tool_call(named); };
    dispatcher = asio::co_spawn(rt.rt.executor(), dispatch_tool_calls(std::move(h)), asio::use_future);
  }

  ~DataToolsRig() {
    node->close_invoke_requests();
    dispatcher.wait_for(10s);
  }

  // The gateway's answer to one invoke of `tool` for the task.
  json invoke(const std::string& id, const std::string& tool, json params) {
    auto sent = gateway.send(
        {{"cmd", "invoke"}, {"id", id}, {"command", tool}, {"params", std::move(params)}, {"task_id", "t1"}, {"count", 1}});
    EXPECT_EQ(sent["sent_to"], 1) << sent.dump();
    for (int i = 0; i < 5000; ++i) {
      const json state = gateway.control().state();
      for (const auto& r : state["invoke_results"]) {
        if (r["id"] == id) return r;
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no answer for " << tool;
    return nullptr;
  }
};

// Before the hand-over the planned reads run and spend the budget, as the
// agent's own calls of them do afterwards; none is refused for want of a
// limit (the budget named none of these tools).
TEST(DataToolsDispatch, VaultBankAndBrokerReadsRunInsideTheirLease) {
  DataToolsRig rig;
  rig.model.reply_text(test::planner_reply("allow", json::array({{{"tool", "vault.read"}, {"args", {{"key", "user_profile"}}}},
                                                                 {{"tool", "teller.list_accounts"}},
                                                                 {{"tool", "snaptrade.list_accounts"}}})));
  auto started = rig.plan("t1", "show my money");
  ASSERT_TRUE(started) << started.error();

  json profile = rig.invoke("c1", "vault.read", {{"key", "user_profile"}});
  EXPECT_EQ(profile, (json{{"id", "c1"}, {"ok", true}, {"payload", {{"value", {{"name", "Ada"}}}}}}));

  json bank = rig.invoke("c2", "teller.list_accounts", json::object());
  ASSERT_EQ(bank["ok"], true) << bank.dump();
  ASSERT_EQ(bank["payload"]["accounts"].size(), 1u) << bank.dump();
  EXPECT_EQ(bank["payload"]["accounts"][0]["id"], "a1");

  json broker = rig.invoke("c3", "snaptrade.list_accounts", json::object());
  ASSERT_EQ(broker["ok"], true) << broker.dump();
  EXPECT_NE(broker["payload"].dump().find("acc-1"), std::string::npos) << broker.dump();

  // A tool the plan did not name stays outside the lease.
  json order = rig.invoke("c4", "snaptrade.place_order", {{"symbol", "AAPL"}});
  EXPECT_EQ(order["ok"], false) << order.dump();

  auto counts = rig.rt.run([](std::shared_ptr<safety::SentinelCell> s) -> Task<std::map<std::string, std::uint32_t>> {
    auto g = co_await s->mutex.lock();
    co_return s->sentinel.budget("t1")->counts;
  }(rig.sentinel));
  EXPECT_EQ(counts, (std::map<std::string, std::uint32_t>{
                        {"snaptrade.list_accounts", 2}, {"teller.list_accounts", 2}, {"vault.read", 2}}));
}

}  // namespace data_tools_dispatch_test
}  // namespace kelo
