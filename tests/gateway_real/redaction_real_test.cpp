// What the gateway's agent model is handed, seen from that model's side:
// Kelo's start-up against the installed gateway pair, the judge and the
// agent's model both on the loopback model server.
#include "agent_model.hpp"
#include "commands/registry.hpp"
#include "core/logging.hpp"
#include "fakes/model_server.hpp"
#include "llm/settings_file.hpp"
#include "support/backend.hpp"
#include "support/command_answer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kelo {
namespace redaction_real_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// HOME points into the back end's folders while it runs (the gateway's
// state lives under it), and back where it was afterwards.
struct HomeGuard {
  std::optional<std::string> before;
  HomeGuard() {
    if (const char* h = std::getenv("HOME")) before = h;
  }
  ~HomeGuard() {
    if (before) ::setenv("HOME", before->c_str(), 1);
  }
};

// A planned step whose tool returns a card number, a social security number,
// a secret key and a phone number: the agent's model gets the task with the
// step's result in its prompt, and none of them in the clear.
TEST(RealGatewayRedaction, APlannedStepsResultReachesTheAgentsModelMasked) {
  const std::string card = "4111 1111 1111 1111", ssn = "123-45-6789", key = "sk-abcdefghijklmnopqrstuvwx",
                    phone = "555-123-4567";
  auto real = test::installed_real_gateway();
  if (!real) GTEST_SKIP() << "the agent gateway is not installed (bash scripts/gateway/install.sh)";
  HomeGuard home;
  test::ModelServer model;
  test::BackendSetup setup;
  setup.real_gateway = real;
  setup.ready_timeout = 120s;
  auto backend = std::make_unique<test::Backend>(setup);
  ::setenv("HOME", backend->home().c_str(), 1);
  backend->options().state.services = llm::ModelServiceAddresses::all_at(model.base_url());
  fs::create_directories(backend->app_home());
  json llm{{"power", {{"provider", "openai"}, {"model", "gpt-judge"}, {"api_key", "sk-judge-test"}}}};
  ASSERT_TRUE(llm::write_llm_config_json(backend->app_home(), llm, *backend->options().state.protection));
  fs::create_directories(backend->home() / ".openclaw");
  std::ofstream(backend->home() / ".openclaw" / "openclaw.json") << test::agent_model_config(model.base_url()).dump(2);

  auto statement = [card, ssn, key, phone](json) -> Task<Result<json>> {
    co_return json{{"card", card}, {"holder_ssn", ssn}, {"note", "api key " + key}, {"phone", phone}, {"balance", 12.5}};
  };
  backend->options().extra_tools.push_back({"bank.statement", "test", json{{"description", "The latest statement"}},
                                            skills::make_handler(statement), 0});
  model.reply_text(json{{"decision", "allow"},
                        {"risk_level", "low"},
                        {"explanation", "reading own statement"},
                        {"constraints", json::array()},
                        {"reasoning", "read the statement"},
                        {"steps", json::array({{{"step_number", 1},
                                                {"tool", "bank.statement"},
                                                {"args", json::object()},
                                                {"description", "read the statement"},
                                                {"safety", "safe"}}})}}
                       .dump());
  model.set_default_text("Your balance is 12.50.");

  ASSERT_TRUE(backend->start(240s)) << backend->events().payloads("startup_failed").at(0).dump();
  Dispatcher d(backend->runtime().executor(), backend->states());
  commands::register_all(d);
  auto started = test::call_command(d, "start_task", {{"instruction", "What does my statement say?"}}, 180s);
  ASSERT_TRUE(started.ok) << started;
  ASSERT_EQ(started.value["status"], "started") << started.value;
  ASSERT_TRUE(backend->events().wait_for("task_finished", 1, 180s)) << "model requests: " << model.request_count();

  std::vector<std::string> agent_texts;
  for (const auto& r : model.requests()) {
    auto body = r.json();
    if (body.is_object() && body.value("model", "") == "m1") agent_texts.push_back(body.dump());
  }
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
  model.http().stop();
}

}  // namespace redaction_real_test
}  // namespace kelo
