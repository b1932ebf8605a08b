// The agent's bank tools under the user's domain firewall: a blocked bank
// host is never contacted and the agent hears why, instead of an empty list.
// The front-end's own bank commands stay outside the firewall.
#include "bank_rig.hpp"
#include "safety/firewall.hpp"
#include "safety/firewall_gate.hpp"
#include "teller/tools.hpp"

namespace kelo::test {
namespace {

struct FirewalledBank : BankRig {
  FirewalledBank() {
    env->agent_gate = safety::agent_request_gate(folder.home);
    run(teller::register_teller_tools(vault, env, skills));
    store_client_identity();
    bank.add_login("tok", {account("acc1", "1234", "Bank")});
    store_logins({BankRig::login("e1", "tok", "Bank")});
  }
  Result<json> call(const std::string& name, json args = json::object()) {
    return run(skills::find_tool(*skills, name, std::move(args)));
  }
  void block_bank() {
    ASSERT_TRUE(safety::save_firewall_config(
        folder.home, models::FirewallConfig{"allow", {{"no-bank", "127.0.0.1", "block", "2026-01-01T00:00:00Z"}}}));
  }
};

TEST(TellerFirewall, EveryBankToolIsRefusedBeforeItsFirstRequest) {
  FirewalledBank rig;
  rig.block_bank();
  const std::string refusal = "Request refused: '127.0.0.1' is blocked by the domain firewall (rule 'no-bank')";
  const std::pair<const char*, json> calls[] = {
      {"teller.list_accounts", json::object()},
      {"teller.get_balance", {{"account_id", "acc1"}}},
      {"teller.get_account_details", {{"account_id", "acc1"}}},
      {"teller.get_transactions", json::object()},
      {"teller.analyze_spending", json::object()},
      {"teller.detect_recurring", json::object()},
      {"teller.detect_suspicious", json::object()},
  };
  for (const auto& [tool, args] : calls) {
    auto got = rig.call(tool, args);
    ASSERT_FALSE(got) << tool << ": " << got->dump();
    EXPECT_EQ(got.error(), refusal) << tool;
  }
  // The goals live in the vault; only the balance beside them is unknown.
  auto goals = rig.call("teller.list_goals");
  ASSERT_TRUE(goals) << goals.error();
  EXPECT_TRUE((*goals)["current_depository_balance"].is_null());
  EXPECT_TRUE(rig.bank.requests().empty()) << "a refused request reached the bank";
}

TEST(TellerFirewall, AllowedBankAndTheFrontEndsOwnCommandsStillReachTheBank) {
  FirewalledBank rig;
  auto listed = rig.call("teller.list_accounts");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["accounts"].size(), 1u);
  const auto by_agent = rig.bank.requests().size();
  EXPECT_GT(by_agent, 0u);

  rig.block_bank();
  auto page = rig.run(teller::teller_get_accounts(rig.handles()));
  ASSERT_TRUE(page) << page.error();
  EXPECT_GT(rig.bank.requests().size(), by_agent);
}

}  // namespace
}  // namespace kelo::test
