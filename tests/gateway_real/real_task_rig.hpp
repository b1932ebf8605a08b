#pragma once
// A task's road on the real gateway: Kelo's own start-up against the
// installed gateway pair, the judge and the gateway's agent model both on the
// loopback model server.
#include "agent/runner.hpp"
#include "core/logging.hpp"
#include "agent_model.hpp"
#include "commands/registry.hpp"
#include "fakes/model_server.hpp"
#include "llm/settings_file.hpp"
#include "support/backend.hpp"
#include "support/command_answer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo::test {

namespace real_task_rig_detail {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Warnings of these loggers on the test's output, for a failure's story.
inline void show_warnings(std::initializer_list<const char*> names = {"openclaw"}) {
  for (const char* name : names) {
    auto out = log::get(name);
    out->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    out->set_level(spdlog::level::warn);
  }
}

// The tool results of a request, by the name of the tool called (the
// gateway gives the calls ids of its own).
inline std::map<std::string, std::string> tool_results(const json& request) {
  std::map<std::string, std::string> tool_of_call, out;
  for (const auto& m : request.value("messages", json::array())) {
    for (const auto& call : m.value("tool_calls", json::array())) {
      tool_of_call[call.value("id", "")] = call["function"].value("name", "");
    }
    if (m.value("role", "") != "tool") continue;
    const auto& content = m["content"];
    out[tool_of_call[m.value("tool_call_id", "")]] = content.is_string() ? content.get<std::string>() : content.dump();
  }
  return out;
}

// The message texts of a chat completion request, joined.
inline std::string request_text(const json& body) {
  std::string out;
  if (!body.contains("messages") || !body["messages"].is_array()) return out;
  for (const auto& m : body["messages"]) out += m.dump() + "\n";
  return out;
}

// The judge's answer: allowed, with `steps` to run before the hand-over.
inline std::string judge_plan(json steps = json::array(), const std::string& reasoning = "just answer") {
  return json{{"decision", "allow"},
              {"risk_level", "low"},
              {"explanation", "harmless"},
              {"constraints", json::array()},
              {"reasoning", reasoning},
              {"steps", std::move(steps)}}
      .dump();
}

// The judge's plan of one native step: a click at (40, 30) to press OK.
inline std::string click_plan() {
  return judge_plan(json::array({{{"step_number", 1},
                                  {"tool", "desktop.click"},
                                  {"args", {{"x", 40}, {"y", 30}}},
                                  {"description", "press OK"},
                                  {"safety", "safe"}}}),
                    "press the OK button");
}

struct RealTaskRig {
  ModelServer model;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<Dispatcher> d;
  // The gateway's runtime and package folder, found before HOME moves.
  std::optional<std::pair<fs::path, fs::path>> real;
  std::optional<std::string> home_before;
  // Only the Executor carries the agent's road; a test of the pair sets this
  // before setup().
  bool with_orchestrator = false;
  // What runs the gateways in place of the installed runtime (a test's
  // wrapper around it), set before setup().
  std::optional<fs::path> runtime_instead;

  // Empty when the gateway is not installed.
  std::string setup() {
    real = installed_real_gateway();
    if (!real) return "the agent gateway is not installed (bash scripts/gateway/install.sh)";
    if (const char* h = std::getenv("HOME")) home_before = h;
    BackendSetup s;
    s.real_gateway = real;
    if (runtime_instead) s.real_gateway->first = *runtime_instead;
    s.orchestrator = with_orchestrator;
    s.ready_timeout = openclaw::LaunchOptions{}.ready_timeout;  // a cold start on a busy machine
    backend = std::make_unique<Backend>(s);
    ::setenv("HOME", backend->home().c_str(), 1);
    backend->options().state.services = llm::ModelServiceAddresses::all_at(model.base_url());
    fs::create_directories(backend->app_home());
    json llm{{"power", {{"provider", "openai"}, {"model", "gpt-judge"}, {"api_key", "sk-judge-test"}}}};
    auto written = llm::write_llm_config_json(backend->app_home(), llm, *backend->options().state.protection);
    if (!written) return "llm_config.json: " + written.error();
    fs::create_directories(executor_state());
    std::ofstream(executor_state() / "openclaw.json") << agent_model_config(model.base_url()).dump(2);
    return {};
  }

  // The Executor's state folder, where its openclaw.json lies.
  fs::path executor_state() const { return backend->home() / ".openclaw"; }

  bool start() {
    if (!backend->start(240s)) return false;
    d = std::make_unique<Dispatcher>(backend->runtime().executor(), backend->states());
    commands::register_all(*d);
    return true;
  }

  // Nothing of any task is left in the runner.
  std::size_t left_in_runner() {
    return backend->run([](std::shared_ptr<agent::RunnerCell> cell) -> Task<std::size_t> {
      auto guard = co_await cell->mutex.lock();
      const auto& r = cell->runner;
      co_return r.running_snapshot().size() + r.task_records.size() + r.task_sessions.size() + r.task_plans.size() +
          r.pending_native_steps.size() + r.suspended_tasks.size();
    }(backend->state()->runner));
  }

  CommandAnswer call(const std::string& name, json args) { return call_command(*d, name, std::move(args), 180s); }

  // The requests the gateway's agent made (the judge asks for another model).
  std::vector<json> agent_requests() const {
    std::vector<json> out;
    for (const auto& r : model.requests()) {
      auto body = r.json();
      if (body.is_object() && body.value("model", "") == "m1") out.push_back(body);
    }
    return out;
  }

  // The judge answers `plan`; the agent calls the node with `invoke` until a
  // request of its holds `until`, then answers `done` (after three calls it
  // gives up with `given_up`).
  void script_node_calls(std::string plan, json invoke, std::string until, std::string done, std::string given_up) {
    auto tries = std::make_shared<std::atomic<int>>(0);
    model.http().set_handler([=](const RecordedRequest& req) -> Reply {
      auto body = req.json();
      if (!body.is_object() || body.value("model", "") != "m1") return ModelServer::openai_text(plan, "gpt-judge");
      if (request_text(body).find(until) != std::string::npos) return ModelServer::openai_stream(done, "m1");
      if (tries->fetch_add(1) >= 3) return ModelServer::openai_stream(given_up, "m1");
      return ModelServer::openai_tool_call_stream("nodes", invoke, "m1");
    });
  }

  // Starts a task with the front-end's command and waits for its end; its id,
  // or empty when it did not start or end.
  std::string run_task(const std::string& instruction) {
    using namespace std::chrono_literals;
    auto started = call("start_task", {{"instruction", instruction}});
    EXPECT_TRUE(started.ok) << started;
    if (!started.ok || started.value.value("status", "") != "started") {
      ADD_FAILURE() << started.value;
      return {};
    }
    if (!backend->events().wait_for("task_finished", 1, 180s)) {
      ADD_FAILURE() << "no task_finished; model requests: " << model.request_count();
      return {};
    }
    return started.value.value("task_id", "");
  }

  ~RealTaskRig() {
    model.http().stop();
    d.reset();
    backend.reset();
    if (home_before) ::setenv("HOME", home_before->c_str(), 1);
  }
};

}  // namespace real_task_rig_detail

using real_task_rig_detail::RealTaskRig;
using real_task_rig_detail::click_plan;
using real_task_rig_detail::judge_plan;
using real_task_rig_detail::request_text;
using real_task_rig_detail::show_warnings;
using real_task_rig_detail::tool_results;

}  // namespace kelo::test
