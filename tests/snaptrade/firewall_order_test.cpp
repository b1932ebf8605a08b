// A confirmed order that the user's domain firewall stops before it is sent
// is known not to be placed: it stays for a later confirmation.
#include "broker_rig.hpp"
#include "safety/firewall.hpp"
#include "safety/firewall_gate.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;

TEST(BrokerFirewall, AnOrderRefusedBeforeSendingStaysPending) {
  ToolRig r;
  r.services->agent_gate = safety::agent_request_gate(r.folder.home);
  ASSERT_TRUE(r.call("snaptrade.place_order",
                     json{{"symbol", "AAPL"}, {"action", "BUY"}, {"quantity", 2}, {"order_type", "Market"}}));
  ASSERT_TRUE(r.vault_get("snaptrade.pending_order"));
  const models::FirewallConfig blocked{"allow", {{"no-broker", "127.0.0.1", "block", "2026-01-01T00:00:00Z"}}};
  ASSERT_TRUE(safety::save_firewall_config(r.folder.home, blocked));

  auto refused = r.start("snaptrade.execute_pending_order");
  r.answer(1, true);
  auto first = refused.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Request refused: '127.0.0.1' is blocked by the domain firewall (rule 'no-broker')");
  EXPECT_EQ(r.fake.placed(), 0u);
  EXPECT_TRUE(r.vault_get("snaptrade.pending_order"));

  ASSERT_TRUE(safety::save_firewall_config(r.folder.home, models::FirewallConfig::default_config()));
  auto placed = r.start("snaptrade.execute_pending_order");
  r.answer(2, true);
  auto second = placed.get();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(r.fake.placed(), 1u);
  EXPECT_FALSE(r.vault_get("snaptrade.pending_order"));
}

}  // namespace
}  // namespace kelo::test
