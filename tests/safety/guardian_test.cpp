#include "fakes/model_server.hpp"
#include "support/log_capture.hpp"
#include "safety/guardian.hpp"
#include "safety/guardian_prompts.hpp"
#include "safety/pii.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

namespace kelo::safety {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ModelServer;
using test::Reply;

class GuardianTest : public ::testing::Test {
 protected:
  ~GuardianTest() override {
    // Close hanging connections first so abandoned transfers end at once.
    server.http().stop();
    pool.join();
  }

  Guardian make(std::optional<models::LLMConfig> target) {
    return Guardian(std::move(target), client, llm::ModelServiceAddresses::all_at(server.base_url()), clock);
  }

  template <class T>
  std::future<T> start(Task<T> task) {
    return asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  }

  // Waits (bounded, real time) until the evaluation sits on its time limit.
  void wait_for_timer() {
    for (int i = 0; i < 1000 && clock->pending_timers() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(clock->pending_timers(), 0u);
  }

  boost::asio::thread_pool pool{2};
  Runtime rt{2, 1};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ModelServer server;
  std::shared_ptr<http::HttpClient> client = std::make_shared<http::HttpClient>(pool);
  const models::LLMConfig openai{"openai", "gpt-x", "sk-test-key", std::nullopt};
  const json catalogue = json::array({{{"name", "browser"}, {"description", "d"}}});
};

TEST_F(GuardianTest, WithoutConfigurationOrKeyNothingIsAsked) {
  test::LogCapture logs("kelo_lib::safety::guardian");
  for (auto target : {std::optional<models::LLMConfig>{}, std::optional<models::LLMConfig>{{"openai", "m", "", {}}}}) {
    auto g = make(target);
    EXPECT_EQ(start(g.evaluate("anything", catalogue, json::object(), {})).get(), GuardianVerdict::allow());
    EXPECT_FALSE(start(plan_and_evaluate(g, "anything", catalogue, json::object(), {})).get().has_value());
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(logs.contains("debug Guardian: no LLM config, falling back to Allow"));
  EXPECT_TRUE(logs.contains("debug Planner: no LLM config, falling back to legacy flow"));
}

TEST_F(GuardianTest, GuardianSendsItsPromptAndTheRedactedInstruction) {
  auto g = make(openai);
  server.reply_text(R"({"decision":"partial","risk_level":"medium","constraints":["max_recipients:2"]})");
  auto v = start(g.evaluate("call 555-123-4567", catalogue, json::object(), {{"user", "hi"}})).get();
  EXPECT_EQ(v.decision, SafetyDecision::Partial);
  EXPECT_EQ(v.constraints, std::vector<std::string>{"max_recipients:2"});
  auto body = server.last_request().json();
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["messages"][0]["content"], std::string(kGuardianSystemPrompt));
  EXPECT_EQ(body["messages"][1]["content"],
            "Task instruction (sanitized): call ***-***-4567\n\nRecent conversation:\nuser: hi\n\nAvailable tools: " +
                outside_data(kToolCatalogueSource, "[{\"description\":\"d\",\"name\":\"browser\"}]", {}) +
                "\n\nUser preferences: {}");
}

TEST_F(GuardianTest, GuardianFailuresAllow) {
  struct Case {
    const char* name;
    Reply reply;
    const char* log_piece;
  };
  const std::vector<Case> cases = {
      {"status error", ModelServer::error(500, "boom"), "warning Guardian LLM call failed: OpenAI-compat API error 500"},
      {"not json", ModelServer::openai_text("I refuse"), "warning Guardian: failed to parse LLM response: "},
  };
  auto g = make(openai);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs("kelo_lib::safety::guardian");
    server.reply(c.reply);
    EXPECT_EQ(start(g.evaluate("x", catalogue, json::object(), {})).get(), GuardianVerdict::allow());
    EXPECT_TRUE(logs.contains(c.log_piece));
  }
}

TEST_F(GuardianTest, HangingServiceFallsBackAtThirtyAndFortyFiveSeconds) {
  auto g = make(openai);
  {
    test::LogCapture logs("kelo_lib::safety::guardian");
    server.reply(Reply::hanging());
    auto verdict = start(g.evaluate("x", catalogue, json::object(), {}));
    ASSERT_TRUE(server.http().wait_for_requests(1));
    wait_for_timer();
    clock->advance(29s);
    EXPECT_EQ(verdict.wait_for(50ms), std::future_status::timeout);
    clock->advance(1s);
    EXPECT_EQ(verdict.get(), GuardianVerdict::allow());
    EXPECT_TRUE(logs.contains("warning Guardian LLM call timed out (30s). Falling back to Allow."));
  }
  {
    test::LogCapture logs("kelo_lib::safety::guardian");
    server.reply(Reply::hanging());
    auto plan = start(plan_and_evaluate(g, "x", catalogue, json::object(), {}));
    ASSERT_TRUE(server.http().wait_for_requests(2));
    wait_for_timer();
    clock->advance(44s);
    EXPECT_EQ(plan.wait_for(50ms), std::future_status::timeout);
    clock->advance(1s);
    EXPECT_FALSE(plan.get().has_value());
    EXPECT_TRUE(logs.contains("warning [planner-llm] LLM call timed out (45s). Falling back to legacy flow."));
  }
}

TEST_F(GuardianTest, PlannerOutcomes) {
  auto g = make(models::LLMConfig{"anthropic", "claude-x", "sk-ant-key", std::nullopt});
  {
    test::LogCapture logs("kelo_lib::safety::guardian");
    server.reply_text("```json\n{\"decision\":\"allow\",\"steps\":[{\"tool\":\"browser\",\"args\":{\"goal\":\"g\"}}]}\n```");
    auto plan = start(plan_and_evaluate(g, "x", catalogue, json::object(), {})).get();
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->steps.size(), 1u);
    EXPECT_EQ(plan->steps[0].args, json({{"goal", "g"}}));
    EXPECT_TRUE(logs.contains("info [planner-llm] parsed OK: decision=Allow risk=Low steps=1"));
    auto body = server.last_request().json();
    EXPECT_EQ(body["max_tokens"], 2048);
    EXPECT_EQ(body["system"], std::string(kPlannerSystemPrompt));
  }
  {
    // A block without steps is a block, not a failure that falls to the guardian.
    server.reply_text(R"({"decision":"block","risk_level":"critical","steps":[]})");
    auto plan = start(plan_and_evaluate(g, "x", catalogue, json::object(), {})).get();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->decision, SafetyDecision::Block);
  }
  {
    test::LogCapture logs("kelo_lib::safety::guardian");
    server.reply_text(R"({"decision":"allow","steps":[], "note":"card 4111111111111111"})");
    EXPECT_FALSE(start(plan_and_evaluate(g, "x", catalogue, json::object(), {})).get());
    EXPECT_TRUE(logs.contains("warning [planner-llm] parse failed: Planner response contains no steps."));
    EXPECT_TRUE(logs.contains("warning [planner-llm] raw response was: "));
    // Model text reaches the log only through the redactor.
    EXPECT_FALSE(logs.contains("4111111111111111"));
  }
  {
    test::LogCapture logs("kelo_lib::safety::guardian");
    server.reply(ModelServer::error(401, "invalid x-api-key sk-ant-key"));
    EXPECT_FALSE(start(plan_and_evaluate(g, "x", catalogue, json::object(), {})).get());
    EXPECT_TRUE(logs.contains("warning [planner-llm] LLM call failed: Anthropic API error 401 Unauthorized"));
    EXPECT_FALSE(logs.contains("sk-ant-key"));
  }
}

TEST(GuardianLogHead, CutsAtTheLastWholeCharacter) {
  std::string reply(499, 'a');
  reply += "\u00e9tail";  // é occupies bytes 499 and 500
  EXPECT_EQ(log_head(reply), std::string(499, 'a'));
  std::string exact(500, 'b');
  EXPECT_EQ(log_head(exact + "c"), exact);
  EXPECT_EQ(log_head("short"), "short");
}

}  // namespace
}  // namespace kelo::safety
