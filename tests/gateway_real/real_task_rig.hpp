#pragma once
// A task's road on the real gateway: Kelo's own start-up against the
// installed gateway pair, the judge and the gateway's agent model both on the
// loopback model server.
#include "agent/runner.hpp"
#include "agent_model.hpp"
#include "commands/registry.hpp"
#include "fakes/model_server.hpp"
#include "llm/settings_file.hpp"
#include "support/backend.hpp"
#include "support/command_answer.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

struct RealTaskRig {
  ModelServer model;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<Dispatcher> d;
  // The gateway's runtime and package folder, found before HOME moves.
  std::optional<std::pair<fs::path, fs::path>> real;
  std::optional<std::string> home_before;

  // Empty when the gateway is not installed.
  std::string setup() {
    real = installed_real_gateway();
    if (!real) return "the agent gateway is not installed (bash scripts/gateway/install.sh)";
    if (const char* h = std::getenv("HOME")) home_before = h;
    BackendSetup s;
    s.real_gateway = real;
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

  ~RealTaskRig() {
    model.http().stop();
    d.reset();
    backend.reset();
    if (home_before) ::setenv("HOME", home_before->c_str(), 1);
  }
};

// The message texts of a chat completion request, joined.
inline std::string request_text(const json& body) {
  std::string out;
  if (!body.contains("messages") || !body["messages"].is_array()) return out;
  for (const auto& m : body["messages"]) out += m.dump() + "\n";
  return out;
}

}  // namespace real_task_rig_detail

using real_task_rig_detail::RealTaskRig;
using real_task_rig_detail::request_text;

}  // namespace kelo::test
