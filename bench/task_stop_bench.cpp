// How long the task commands take to answer while another task is being
// planned: the planner's reply is held on the loopback model server until
// the commands have answered, then released. `stop_ms` is stop_task (of a
// task that is not the one planned), `active_ms` active_tasks, `kill_ms` the
// kill switch, which also ends the task being planned. Built only with the
// tests, whose fakes it uses.
#if defined(KELO_TEST_SUPPORT)

#include "agent/plan_rig.hpp"
#include "commands/registry.hpp"
#include "core/dispatcher.hpp"
#include "support/command_answer.hpp"

#include "bench_timing.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace task_stop_bench {

using namespace std::chrono_literals;
using kelo::test::ModelServer;
using kelo::test::planner_reply;
using kelo::test::PlanRig;
using kelo::test::Reply;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

using kelo::bench::median;
using kelo::bench::ms_since;

struct CommandRig : PlanRig {
  std::shared_ptr<kelo::StateRegistry> states = std::make_shared<kelo::StateRegistry>();
  kelo::Dispatcher d{rt.rt.executor(), states};
  CommandRig() {
    kelo::commands::register_all(d);
    states->manage<kelo::agent::RunnerCell>(runner);
  }
  kelo::test::CommandAnswer call(const std::string& name, json args) {
    return kelo::test::call_command(d, name, std::move(args));
  }
  // No start is in progress any more (bounded).
  bool settle() {
    auto idle = [](std::shared_ptr<kelo::agent::RunnerCell> cell) -> kelo::Task<bool> {
      auto guard = co_await cell->mutex.lock();
      co_return cell->runner.starting_tasks().empty();
    };
    for (int i = 0; i < 2000; ++i) {
      if (rt.run(idle(runner))) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

void BM_TaskCommandsWhileAnotherTaskPlans(benchmark::State& state) {
  CommandRig rig;
  rig.relay(true);
  const std::string plan = planner_reply("allow", json::array({{{"tool", "browser.navigate"}}}));
  std::vector<double> stop, active, kill;
  for (auto _ : state) {
    rig.model.reply(Reply::held_until_released(ModelServer::openai_text(plan, "gpt-x")));
    if (!rig.call("start_task", {{"instruction", "open the news"}}).ok) {
      state.SkipWithError("start_task failed");
      break;
    }
    if (!rig.model.http().wait_until([&] { return rig.model.http().held_count() == 1; }, 10s)) {
      state.SkipWithError("the planner was never asked");
      break;
    }
    auto t0 = Steady::now();
    bool ok = rig.call("stop_task", {{"task_id", "not-this-one"}}).ok;
    stop.push_back(ms_since(t0));
    t0 = Steady::now();
    ok = rig.call("active_tasks", json::object()).ok && ok;
    active.push_back(ms_since(t0));
    t0 = Steady::now();
    ok = rig.call("kill_switch", json::object()).ok && ok;
    kill.push_back(ms_since(t0));
    const bool answered_first = rig.model.http().held_count() == 1;
    rig.model.http().release_held();
    if (!ok) {
      state.SkipWithError("a task command failed");
      break;
    }
    if (!answered_first) {
      state.SkipWithError("a command waited for the planner");
      break;
    }
    if (!rig.settle()) {
      state.SkipWithError("the stopped start did not end");
      break;
    }
    state.SetIterationTime((stop.back() + active.back() + kill.back()) / 1000);
  }
  state.counters["stop_ms"] = median(stop);
  state.counters["active_ms"] = median(active);
  state.counters["kill_ms"] = median(kill);
}
BENCHMARK(BM_TaskCommandsWhileAnotherTaskPlans)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace task_stop_bench

#endif
