#pragma once
// A runner wired to real peers for planning tests: a fake gateway with its
// relay, a loopback model server as the judge, a task database file, a
// vault, and the sentinel, leases and registry on a manual clock.
#include "agent/browser_relay.hpp"
#include "agent/dependency_gate.hpp"
#include "agent/runner.hpp"
#include "agent/road_rig.hpp"
#include "fakes/fake_gateway.hpp"
#include "fakes/model_server.hpp"
#include "fakes/test_runtime.hpp"
#include "mcp/provider_registry.hpp"
#include "mcp/token_vault.hpp"
#include "openclaw/client.hpp"
#include "platform/data_protection.hpp"
#include "safety/guardian.hpp"
#include "safety/lease.hpp"
#include "safety/sentinel.hpp"
#include "skills/registry.hpp"
#include "storage/database.hpp"
#include "support/recording_sink.hpp"
#include "support/subprocess.hpp"
#include "vault/store.hpp"

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace kelo::test {

using nlohmann::json;

// A planner reply with the given decision and steps ({tool, safety, args}).
inline std::string planner_reply(const std::string& decision, const json& steps, json extra = json::object()) {
  json r{{"decision", decision},  {"risk_level", "medium"}, {"explanation", "because"},
         {"constraints", json::array({"stay polite"})}, {"reasoning", "the plan"}, {"steps", json::array()}};
  int n = 1;
  for (const auto& s : steps) {
    r["steps"].push_back({{"step_number", n++},
                          {"tool", s.at("tool")},
                          {"args", s.value("args", json::object())},
                          {"description", s.value("description", "do " + s.at("tool").get<std::string>())},
                          {"safety", s.value("safety", "safe")}});
  }
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r.dump();
}

struct PlanRig : RoadRig {
  // The judge's own pool, joined first at the end so that a call the judge
  // abandoned has finished before the run time goes.
  asio::thread_pool judge_pool{2};
  ModelServer model;
  FakeGateway gateway;
  std::shared_ptr<http::HttpClient> judge_client;
  std::shared_ptr<VaultCell> vault;
  std::shared_ptr<safety::GuardianCell> guardian;
  std::shared_ptr<openclaw::OpenClawClient> executor;
  std::shared_ptr<agent::PlanningServices> services = std::make_shared<agent::PlanningServices>();
  // The program's own provider catalogue: what a plan's tools may wait for.
  std::shared_ptr<mcp::ProviderRegistry> catalogue;

  // `judged`: the judge is configured (on the model server); otherwise the
  // planner and the guardian are unavailable and every task goes unplanned.
  explicit PlanRig(bool judged = true) {
    judge_client = std::make_shared<http::HttpClient>(judge_pool, http::ClientOptions{});
    VaultOptions o;
    o.home = dir.path();
    o.iterations = 1000;
    o.protection = std::make_shared<DataProtection>(dir.path() / "key");
    vault = std::make_shared<VaultCell>(Vault(o));
    std::optional<models::LLMConfig> config;
    if (judged) config = models::LLMConfig{"openai", "gpt-x", "sk-test-key", std::nullopt};
    guardian = std::make_shared<safety::GuardianCell>(safety::Guardian(
        config, judge_client, llm::ModelServiceAddresses::all_at(model.base_url()), clock));
    if (!gateway.control().wait_ready()) throw std::runtime_error("fake gateway not ready");
    auto client = rt.run(openclaw::OpenClawClient::connect(gateway.connect_options(clock, "operator")));
    if (!client) throw std::runtime_error(client.error());
    executor = *client;

    agent::RunnerHandles h;
    h.executor = executor;
    h.database = db;
    h.sentinel = sentinel;
    h.guardian = guardian;
    h.leases = leases;
    h.registry = registry;
    h.vault = vault;
    h.clock = clock;
    runner = std::make_shared<agent::RunnerCell>(h);
    services->relay.status_url = openclaw::relay_status_url(gateway.port());
    services->pool = &rt.rt.blocking_pool();
    services->app_home = dir.path();
    catalogue = mcp::ProviderRegistry::for_home(dir.path());
    catalogue->load();
    services->providers = agent::catalogue_providers(catalogue);
    runner->runner.set_app(sink);
    runner->runner.set_planning_services(services);
    runner->runner.set_dependency_gate(agent::resume_waiting_tasks);
  }

  ~PlanRig() {
    // A relay watcher waits on the manual clock forever: stop it and let it end.
    if (auto w = runner->runner.relay_watcher()) {
      auto watcher = std::static_pointer_cast<agent::RelayWatcher>(w);
      watcher->stop();
      for (int i = 0; i < 1000 && !watcher->ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // What the relay asked the gateway on its own (an aborted run's end)
    // must not still wait when the run time goes.
    let_gateway_go(gateway, *executor);
    model.http().stop();
    judge_pool.join();
  }

  agent::AgentRunner& r() { return runner->runner; }

  void chat_mode(const std::string& mode) { gateway.send({{"cmd", "chat"}, {"mode", mode}}); }
  void relay(bool connected) { gateway.send({{"cmd", "relay"}, {"connected", connected}}); }
  json chat_sends() { return gateway.control().state()["chat_sends"]; }
  std::uint64_t relay_requests() { return gateway.control().state()["relay_requests"].get<std::uint64_t>(); }

  // Plans a task under the runner's lock, as the task commands do.
  Result<std::string> plan(const std::string& id, const std::string& instruction,
                           agent::AgentRunner::Origin origin = agent::AgentRunner::Origin::Chat) {
    models::Task t;
    t.id = id;
    t.instruction = instruction;
    return rt.run(plan_locked(runner, std::move(t), origin));
  }
  // What the relay does at a run's end frame: the runner forgets the run's
  // task and the gateway takes the next waiting run. Answers the waiting
  // runs whose start failed.
  std::vector<agent::FailedStart> end_run(const std::string& run) {
    return rt.run([](std::shared_ptr<agent::RunnerCell> cell, std::string r) -> Task<std::vector<agent::FailedStart>> {
      auto lock = co_await cell->mutex.lock();
      cell->runner.forget_task(r);
      co_return co_await cell->runner.gateway_run_ended(r);
    }(runner, run));
  }
  // The same, answering at once.
  std::future<Result<std::string>> plan_async(const std::string& id, const std::string& instruction) {
    models::Task t;
    t.id = id;
    t.instruction = instruction;
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto fut = done->get_future();
    asio::co_spawn(rt.rt.executor(), TestRuntime::deliver(plan_locked(runner, std::move(t)), done), asio::detached);
    return fut;
  }
  static Task<Result<std::string>> plan_locked(std::shared_ptr<agent::RunnerCell> cell, models::Task t,
                                               agent::AgentRunner::Origin origin = agent::AgentRunner::Origin::Chat) {
    auto lock = co_await cell->mutex.lock();
    co_return co_await cell->runner.plan_and_run(std::move(t), origin);
  }

  std::shared_ptr<std::vector<json>> add_tool(const std::string& name, Result<json> answer = json{{"ok", true}}) {
    return add_recording_tool(name, std::move(answer));
  }
  std::size_t lease_count() {
    return rt.run([](std::shared_ptr<safety::LeaseCell> l) -> Task<std::size_t> {
      auto g = co_await l->mutex.lock();
      co_return l->leases.lease_count();
    }(leases));
  }
  bool has_budget(const std::string& task) {
    return rt.run([](std::shared_ptr<safety::SentinelCell> s, std::string t) -> Task<bool> {
      auto g = co_await s->mutex.lock();
      co_return s->sentinel.budget(t) != nullptr;
    }(sentinel, task));
  }
  bool has_verdict(const std::string& task) {
    return rt.run([](std::shared_ptr<safety::SentinelCell> s, std::string t) -> Task<bool> {
      auto g = co_await s->mutex.lock();
      co_return s->sentinel.verdict(t) != nullptr;
    }(sentinel, task));
  }

  // Waits (bounded, real time) for the client to sit on a manual-clock timer.
  void wait_for_timers(std::size_t n) {
    for (int i = 0; i < 2000 && clock->pending_timers() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

}  // namespace kelo::test
