// A trading conversation as the planner plans it, with the real trading tools
// against the brokerage fake: the order that waits for confirmation, the
// user's "cancel" run as a guarded step before the run, and what a later
// "confirm" or a new order then finds.
#include "plan_rig.hpp"
#include "snaptrade/broker_rig.hpp"

namespace kelo::test {
namespace {

struct TradingConversation {
  // The broker first: the registry of the runner's rig holds its tools.
  ToolRig broker;
  PlanRig rig;
  int tasks = 0;

  TradingConversation() {
    broker.fake.set_positions("acc-1", json::array({{{"symbol", {{"symbol", "AAPL"}}}, {"units", 4}}}));
    rig.rt.run(snaptrade::register_snaptrade_tools(broker.vault, broker.tokens, rig.registry, broker.services));
  }

  // One user turn planned as the one step `tool`; the message the agent got.
  std::string turn(const std::string& instruction, const std::string& tool, json args = json::object()) {
    rig.model.reply_text(planner_reply("allow", json::array({{{"tool", tool}, {"args", std::move(args)}}})));
    std::string id = "t" + std::to_string(++tasks);
    auto answer = rig.plan(id, instruction);
    EXPECT_TRUE(answer) << instruction << ": " << answer.error();
    auto sends = rig.chat_sends();
    if (sends.size() != static_cast<std::size_t>(tasks)) {
      ADD_FAILURE() << instruction << ": no message to the agent";
      return {};
    }
    std::string message = sends.back()["message"].get<std::string>();
    // The run ends before the next turn, as the gateway's end frame would end it.
    EXPECT_TRUE(rig.end_run("kelo-plan-" + id).empty());
    return message;
  }
  bool order_waits() { return broker.vault_get("snaptrade.pending_order").has_value(); }
  static json buy_two() { return json{{"symbol", "AAPL"}, {"action", "BUY"}, {"quantity", 2}, {"order_type", "Market"}}; }
};

TEST(PendingOrder, CancelDiscardsItAndAConfirmAfterwardsPlacesNothing) {
  TradingConversation c;
  auto shown = c.turn("buy 2 AAPL", "snaptrade.place_order", TradingConversation::buy_two());
  EXPECT_NE(shown.find("\"status\": \"CONFIRMATION_REQUIRED\""), std::string::npos) << shown;
  ASSERT_TRUE(c.order_waits());

  auto cancelled = c.turn("cancel", "snaptrade.discard_pending_order");
  EXPECT_NE(cancelled.find("**snaptrade.discard_pending_order**:\n```json\n"), std::string::npos) << cancelled;
  EXPECT_NE(cancelled.find("\"status\": \"cancelled\""), std::string::npos) << cancelled;
  EXPECT_FALSE(c.order_waits());

  auto confirmed = c.turn("confirm", "snaptrade.execute_pending_order");
  EXPECT_NE(confirmed.find("**snaptrade.execute_pending_order** error: No pending order to execute"),
            std::string::npos)
      << confirmed;
  EXPECT_TRUE(c.broker.prompts().empty()) << "nothing left to ask the user about";
  EXPECT_EQ(c.broker.fake.placed(), 0u);
  EXPECT_TRUE(c.broker.requests_to("/trade/place").empty());

  // The next order asks for confirmation instead of meeting the old one.
  auto next = c.turn("sell my AAPL", "snaptrade.close_position", json{{"symbol", "AAPL"}});
  EXPECT_NE(next.find("\"status\": \"CONFIRMATION_REQUIRED\""), std::string::npos) << next;
  EXPECT_EQ(next.find("already awaiting your confirmation"), std::string::npos) << next;
  EXPECT_EQ((*c.broker.vault_get("snaptrade.pending_order"))["action"], "SELL");
}

}  // namespace
}  // namespace kelo::test
