// The runner's costs: planning a task up to its chat.send against instant
// fakes (next to the bare planner call and chat.send round trip it makes),
// composing the agent's prompt (next to copying its bytes once), and how
// long a running task's agent_message waits while another task plans.
// Built only with the tests, whose fakes it uses.
#if defined(KELO_TEST_SUPPORT)

#include "agent/agent_prompts.hpp"
#include "agent/plan_rig.hpp"
#include "agent/system_prompt.hpp"
#include "agent/event_relay.hpp"
#include "queue/queue_runs.hpp"

#include "bench_timing.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace agent_bench {

using namespace std::chrono_literals;
using kelo::Result;
using kelo::test::planner_reply;
using kelo::test::PlanRig;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

using kelo::bench::median;
using kelo::bench::ms_since;

// What plan_and_run waits for anyway: one planner call and one chat.send.
kelo::Task<bool> bare_round_trips(PlanRig* rig, std::string id) {
  std::optional<kelo::safety::PlannerResponse> plan;
  {
    auto lock = co_await rig->guardian->mutex.lock();
    std::string instruction = "open the news";
    plan = co_await kelo::safety::plan_and_evaluate(rig->guardian->guardian, std::move(instruction), json::array(),
                                                     json::object(), {});
  }
  std::string method = "chat.send";
  json params{{"idempotencyKey", "bare-" + id}, {"message", "x"}, {"sessionKey", "s"}};
  auto reply = co_await rig->executor->request(std::move(method), std::move(params), 15);
  co_return plan.has_value() && reply.has_value();
}

void BM_PlanAndRunToChatSend(benchmark::State& state) {
  PlanRig rig;
  rig.relay(true);
  // Acknowledged with the run's id and its start, then nothing more: each
  // run is ended below as the relay ends it.
  rig.chat_mode("open");
  const std::string reply = planner_reply("allow", json::array({{{"tool", "browser.navigate"}}}));
  std::vector<double> full, bare;
  int n = 0;
  for (auto _ : state) {
    std::string id = "b" + std::to_string(++n);
    rig.model.reply_text(reply);
    auto t0 = Steady::now();
    if (!rig.rt.run(bare_round_trips(&rig, id))) {
      state.SkipWithError("bare round trips failed");
      break;
    }
    bare.push_back(ms_since(t0));
    rig.model.reply_text(reply);
    auto t1 = Steady::now();
    auto started = rig.plan(id, "open the news");
    full.push_back(ms_since(t1));
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    // The tables of a finished run, as the relay leaves them, and the
    // gateway free for the next.
    rig.end_run(*started);
    state.SetIterationTime(full.back() / 1000);
  }
  state.counters["plan_and_run_ms"] = median(full);
  state.counters["bare_ms"] = median(bare);
  // Target: at most 5 ms.
  state.counters["overhead_ms"] = median(full) - median(bare);
}
BENCHMARK(BM_PlanAndRunToChatSend)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AgentPrompt(benchmark::State& state) {
  std::vector<kelo::storage::RecentTask> recent;
  for (int i = 0; i < 5; ++i) recent.push_back({"q", "an earlier task " + std::to_string(i), std::string("done"), 0});
  std::vector<kelo::agent::RememberedTurn> turns;
  for (int i = 0; i < 20; ++i) turns.push_back({i % 2 ? "assistant" : "user", std::string(2000, 'w'), 0});
  std::vector<kelo::safety::PlanStep> steps(6);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].step_number = static_cast<std::uint32_t>(i + 1);
    steps[i].tool = i % 2 ? "browser.click" : "browser.navigate";
    steps[i].description = "step description " + std::to_string(i);
  }
  json prefs{{"user_profile", {{"name", "Ada"}, {"city", "Paris"}, {"phone", "+33 1 00 00 00 00"}}}};
  const std::vector<std::string> constraints = {"no purchases", "read only"};
  auto build = [&] {
    return kelo::agent::build_agent_system_prompt("find flights to Lisbon", steps, constraints, true, prefs,
                                                  std::nullopt, recent, turns);
  };
  const std::string bytes = build();
  std::vector<double> built, copied;
  for (auto _ : state) {
    auto t0 = Steady::now();
    auto p = build();
    benchmark::DoNotOptimize(p.data());
    built.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    auto t1 = Steady::now();
    std::string once;
    once.reserve(bytes.size());
    once.append(bytes);
    benchmark::DoNotOptimize(once.data());
    copied.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t1).count());
  }
  state.counters["prompt_us"] = median(built);
  state.counters["copy_us"] = median(copied);
  // Target: at most 2.
  state.counters["ratio"] = median(copied) > 0 ? median(built) / median(copied) : 0;
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_AgentPrompt)->Iterations(2000);

void BM_AgentMessageWhilePlanning(benchmark::State& state) {
  PlanRig rig;
  rig.relay(true);
  rig.chat_mode("open");
  kelo::EventRelayHandles h;
  h.app = rig.sink;
  h.runner = rig.runner;
  h.registry = rig.registry;
  h.queue_runs = std::make_shared<kelo::QueueRuns>();
  h.queue_run_texts = std::make_shared<kelo::QueueRunTexts>();
  h.database = rig.db;
  h.leases = rig.leases;
  h.sentinel = rig.sentinel;
  h.clock = rig.clock;
  kelo::spawn_event_relay(rig.rt.rt.executor(), rig.executor, std::move(h));
  // A task running on the gateway as run-0.
  rig.r().start_running("t0");
  rig.r().record_run("run-0", "t0");

  std::vector<double> delays;
  int n = 0;
  for (auto _ : state) {
    // Another task plans for 2 s, holding the runner's lock: the ten frames
    // below take a few milliseconds each unless they wait for the planning.
    kelo::test::Reply slow = kelo::test::ModelServer::openai_text(planner_reply("allow", json::array({{{"tool", "browser"}}})));
    slow.delay = 2000ms;
    rig.model.reply(slow);
    auto planning = rig.plan_async("p" + std::to_string(++n), "plan slowly");
    std::this_thread::sleep_for(200ms);  // well inside the planner's wait
    for (int i = 0; i < 10; ++i) {
      std::string text = "chunk " + std::to_string(n) + "-" + std::to_string(i);
      rig.clock->advance(1s);  // past the touch interval, so every frame touches
      auto t0 = Steady::now();
      rig.gateway.send({{"cmd", "event"},
                        {"event", "agent"},
                        {"payload", {{"runId", "run-0"}, {"stream", "assistant"}, {"data", {{"delta", text}}}}}});
      bool seen = false;
      while (!seen && ms_since(t0) < 10000) {
        for (const auto& p : rig.sink->payloads("agent_message")) seen = seen || p.value("content", "") == text;
        if (!seen) std::this_thread::sleep_for(100us);
      }
      delays.push_back(ms_since(t0));
    }
    auto started = planning.get();
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    rig.end_run(*started);
    rig.sink->clear();
  }
  // Target: median under 10 ms (it waited for the whole planning before).
  state.counters["median_delay_ms"] = median(delays);
  state.counters["max_delay_ms"] = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
  rig.executor->close_events();
}
BENCHMARK(BM_AgentMessageWhilePlanning)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace agent_bench

#endif
