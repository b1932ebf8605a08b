// What the gateway's agent model is handed, seen from that model's side:
// Kelo's start-up against the installed gateway pair, the judge and the
// agent's model both on the loopback model server.
#include <gtest/gtest.h>

#include "real_task_rig.hpp"

namespace kelo {
namespace redaction_real_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A planned step whose tool returns a card number, a social security number,
// a secret key and a phone number: the agent's model gets the task with the
// step's result in its prompt, and none of them in the clear.
TEST(RealGatewayRedaction, APlannedStepsResultReachesTheAgentsModelMasked) {
  const std::string card = "4111 1111 1111 1111", ssn = "123-45-6789", key = "sk-abcdefghijklmnopqrstuvwx",
                    phone = "555-123-4567";
  test::RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  auto statement = [card, ssn, key, phone](json) -> Task<Result<json>> {
    co_return json{
        {"card", card}, {"holder_ssn", ssn}, {"note", "api key " + key}, {"phone", phone}, {"balance", 12.5}};
  };
  rig.backend->options().extra_tools.push_back(
      {"bank.statement", "test", json{{"description", "The latest statement"}}, skills::make_handler(statement), 0});
  rig.model.reply_text(test::judge_plan(json::array({{{"step_number", 1},
                                                     {"tool", "bank.statement"},
                                                     {"args", json::object()},
                                                     {"description", "read the statement"},
                                                     {"safety", "safe"}}}),
                                       "read the statement"));
  rig.model.set_default_text("Your balance is 12.50.");

  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();
  ASSERT_FALSE(rig.run_task("What does my statement say?").empty());

  std::vector<std::string> agent_texts;
  for (const auto& body : rig.agent_requests()) agent_texts.push_back(body.dump());
  ASSERT_FALSE(agent_texts.empty());
  // The request body is JSON: the prompt's quotes and line breaks are escaped in it.
  const std::string& first = agent_texts.front();
  EXPECT_NE(first.find("## Retrieved Data"), std::string::npos) << first;
  for (const auto& masked : {"****-****-****-1111", "***-**-6789", "api key [REDACTED]", "***-***-4567", "12.5"}) {
    EXPECT_NE(first.find(masked), std::string::npos) << masked;
  }
  for (const auto& text : agent_texts) {
    for (const auto& raw : {card, ssn, key, phone}) EXPECT_EQ(text.find(raw), std::string::npos) << raw;
  }
}

}  // namespace redaction_real_test
}  // namespace kelo
