#pragma once
// The runner with real neighbours for the task tests: the road rig's task
// database, lease holder and sentinel on a manual clock, and the Executor's
// operator connection to a fake gateway that records what it is sent.
#include "road_rig.hpp"
#include "agent/runner.hpp"
#include "agent/task_control.hpp"
#include "fakes/fake_gateway.hpp"
#include "models/task.hpp"
#include "openclaw/client.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

namespace kelo::test {

struct TaskRig : RoadRig {
  FakeGateway fake;
  std::shared_ptr<openclaw::OpenClawClient> client;

  TaskRig() {
    openclaw::ConnectOptions o;
    o.clock = clock;
    o.port = fake.port();
    o.token = fake.token();
    o.role = "operator";
    auto c = run(openclaw::OpenClawClient::connect(o));
    if (!c) throw std::runtime_error(c.error());
    client = *c;
    agent::RunnerHandles h = runner->runner.handles();
    h.executor = client;
    runner = std::make_shared<agent::RunnerCell>(h);
  }
  ~TaskRig() { let_gateway_go(fake, *client); }

  agent::AgentRunner& r() { return runner->runner; }

  // A task handed over as planning hands it: its tables, then its run sent
  // to the gateway, or queued behind the run on it. Runs stay open (the fake
  // gateway ends them only on an abort) until `end_run`.
  void hand_over(const std::string& id) {
    fake.send({{"cmd", "chat"}, {"mode", "open"}});
    add_running(id, agent::task_session_key(id));
    json params{{"idempotencyKey", "kelo-plan-" + id}, {"message", "do " + id}, {"sessionKey", agent::task_session_key(id)}};
    auto sent = run(r().hand_off(id, agent::task_session_key(id), std::move(params)));
    if (!sent) throw std::runtime_error(sent.error());
    run_begun();
  }
  // The relay's part at the lifecycle start the fake gateway sends with the
  // answer to a run it starts: the run on the gateway has begun.
  void run_begun() {
    if (auto g = r().gateway_run()) (void)r().note_run_started(g->run_id);
  }
  // The relay's part at a run's end frame; the next run sent has begun.
  std::vector<agent::FailedStart> end_run(const std::string& run_id) {
    r().forget_task(run_id);
    auto failed = run(r().gateway_run_ended(run_id));
    run_begun();
    return failed;
  }
  std::string on_gateway() {
    auto g = r().gateway_run();
    return g ? g->task_id : std::string();
  }
  // The runs a stop dropped before they reached the gateway.
  std::vector<std::string> dropped;
  void watch_dropped() {
    r().set_dropped_runs_sink([this](std::vector<std::string> runs) {
      dropped.insert(dropped.end(), runs.begin(), runs.end());
    });
  }

  // A task handed to the gateway under `session`: its tables, its run, its
  // lease, budget and stored verdict.
  void add_running(const std::string& id, const std::string& session = "") {
    auto now = clock->steady_now();
    auto task = models::Task::make("do " + id);
    task.id = id;
    r().running_tasks[id] = agent::RunningTask{now, now};
    r().task_records[id] = task;
    if (!session.empty()) r().task_sessions[id] = session;
    r().task_plans[id] = {plan_step(1, "gmail.search", json::object())};
    r().record_run("kelo-plan-" + id, id);
    leases->leases.issue_lease(id, {"gmail.search"}, {}, 1800);
    sentinel->sentinel.register_task_budget(id, models::ActionBudget::make());
    sentinel->sentinel.set_task_verdict(id, safety::GuardianVerdict::allow());
  }

  void add_suspended(const std::string& id, std::vector<models::TaskDependency> missing = {}) {
    auto now = clock->steady_now();
    agent::SuspendedTask s;
    s.task = models::Task::make("later " + id);
    s.task.id = id;
    s.missing = std::move(missing);
    r().suspended_tasks[id] = s;
    r().running_tasks[id] = agent::RunningTask{now, now};
    sentinel->sentinel.register_task_budget(id, models::ActionBudget::make());
  }

  bool has_lease(const std::string& id) const { return static_cast<bool>(leases->leases.check_lease(id, "gmail.search")); }
  bool has_budget(const std::string& id) const { return sentinel->sentinel.budget(id) != nullptr; }
  bool has_verdict(const std::string& id) const { return sentinel->sentinel.verdict(id) != nullptr; }

  // What the fake gateway was sent, once everything sent before has arrived
  // (one socket keeps the order, and the echo is answered after it).
  json gateway_state() {
    auto echoed = run(client->request("test.echo", json::object(), 10));
    if (!echoed) throw std::runtime_error(echoed.error());
    return fake.control().state();
  }
  json aborts() { return gateway_state()["aborts"]; }
};

}  // namespace kelo::test
