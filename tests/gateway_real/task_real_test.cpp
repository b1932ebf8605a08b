// A task from the front-end's start command to its end on the real gateway:
// Kelo's own start-up against the installed gateway pair, the judge and the
// gateway's agent model both on the loopback model server.
#include "agent/runner.hpp"
#include "commands/registry.hpp"
#include "core/logging.hpp"
#include "fakes/model_server.hpp"
#include "llm/settings_file.hpp"
#include "support/backend.hpp"
#include "support/command_answer.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <fstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The gateway's agent runs on the fake provider's model; Kelo's writer of
// openclaw.json keeps both members.
json agent_model_config(const std::string& base_url) {
  json model{{"id", "m1"},
             {"name", "M1"},
             {"reasoning", false},
             {"input", json::array({"text"})},
             {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
             {"contextWindow", 100000},
             {"maxTokens", 4096}};
  return {{"agents", {{"defaults", {{"model", {{"primary", "fake/m1"}}}}}}},
          {"models",
           {{"mode", "merge"},
            {"providers",
             {{"fake",
               {{"baseUrl", base_url + "/v1"},
                {"apiKey", "fake-key"},
                {"api", "openai-completions"},
                {"models", json::array({model})}}}}}}}};
}

struct RealTaskRig {
  test::ModelServer model;
  std::unique_ptr<test::Backend> backend;
  std::unique_ptr<Dispatcher> d;

  // Empty when the gateway is not installed.
  std::string setup() {
    auto real = test::installed_real_gateway();
    if (!real) return "the agent gateway is not installed (bash scripts/gateway/install.sh)";
    test::BackendSetup s;
    s.real_gateway = real;
    s.ready_timeout = 120s;  // a cold start on a busy machine
    backend = std::make_unique<test::Backend>(s);
    ::setenv("HOME", backend->home().c_str(), 1);
    backend->options().state.services = llm::ModelServiceAddresses::all_at(model.base_url());
    fs::create_directories(backend->app_home());
    json llm{{"power", {{"provider", "openai"}, {"model", "gpt-judge"}, {"api_key", "sk-judge-test"}}}};
    auto written = llm::write_llm_config_json(backend->app_home(), llm, *backend->options().state.protection);
    if (!written) return "llm_config.json: " + written.error();
    fs::create_directories(backend->home() / ".openclaw");
    std::ofstream(backend->home() / ".openclaw" / "openclaw.json") << agent_model_config(model.base_url()).dump(2);
    return {};
  }

  bool start() {
    if (!backend->start(240s)) return false;
    d = std::make_unique<Dispatcher>(backend->runtime().executor(), backend->states());
    commands::register_all(*d);
    return true;
  }

  test::CommandAnswer call(const std::string& name, json args) { return test::call_command(*d, name, std::move(args), 180s); }

  // The requests the gateway's agent made (the judge asks for another model).
  std::vector<json> agent_requests() const {
    std::vector<json> out;
    for (const auto& r : model.requests()) {
      auto body = r.json();
      if (body.is_object() && body.value("model", "") == "m1") out.push_back(body);
    }
    return out;
  }

  ~RealTaskRig() { model.http().stop(); }
};

TEST(RealGatewayTask, StartTaskEndsCompletedWithTheAgentsReply) {
  auto out = log::get("openclaw");
  out->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  out->set_level(spdlog::level::warn);
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  // The judge plans nothing to run before the hand-over; the agent answers.
  rig.model.reply_text(json{{"decision", "allow"},
                            {"risk_level", "low"},
                            {"explanation", "harmless"},
                            {"constraints", json::array()},
                            {"reasoning", "just answer"},
                            {"steps", json::array()}}
                           .dump());
  const std::string reply = "Hello from the fake model — olá";
  rig.model.set_default_text(reply);
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  auto started = rig.call("start_task", {{"instruction", "Say hello to me"}});
  ASSERT_TRUE(started.ok) << started;
  const json& answer = started.value;
  ASSERT_EQ(answer["status"], "started") << answer;
  const std::string task_id = answer["task_id"];

  auto& events = rig.backend->events();
  ASSERT_TRUE(events.wait_for("task_finished", 1, 180s)) << "model requests: " << rig.model.request_count();
  auto finished = events.payloads("task_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], (json{{"state", "COMPLETED"}, {"task_id", task_id}}));

  std::string relayed;
  for (const auto& m : events.payloads("agent_message")) {
    if (m.value("task_id", "") == task_id) relayed += m.value("content", "");
  }
  EXPECT_NE(relayed.find(reply), std::string::npos) << relayed;

  auto requests = rig.agent_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].value("stream", false), true);
  EXPECT_NE(requests[0].dump().find("Say hello to me"), std::string::npos);

  // Nothing of the task is left in the runner once the run has ended.
  auto runner = rig.backend->state()->runner;
  auto left = rig.backend->run([](std::shared_ptr<agent::RunnerCell> cell) -> Task<std::size_t> {
    auto guard = co_await cell->mutex.lock();
    const auto& r = cell->runner;
    co_return r.running_snapshot().size() + r.task_records.size() + r.task_sessions.size() + r.task_plans.size() +
        r.pending_native_steps.size() + r.suspended_tasks.size();
  }(runner));
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(events.payloads("task_finished").size(), 1u);
}

}  // namespace
}  // namespace kelo
