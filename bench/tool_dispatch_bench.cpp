// One tool call through the dispatcher: the fake gateway sends an invoke
// request on the node connection and times until its result comes back
// (lease, registry, sentinel, a trivial tool, output redaction, the answer).
// The fake sends each call when the one before is answered. In alternating
// chains the same fake sends the same calls to a bare Beast node that reads
// each call's id and arguments and answers them as the trivial tool would:
// the floor, with the fake's own cost on both sides.
#include "bare_gateway_client.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "agent/tool_dispatch.hpp"
#include "fakes/fake_gateway.hpp"
#include "openclaw/client.hpp"
#include "platform/event_sink.hpp"
#include "safety/lease.hpp"
#include "safety/sentinel.hpp"
#include "skills/registry.hpp"

#include "bench_timing.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace tool_dispatch_bench {

namespace fs = std::filesystem;
using namespace kelo;
using nlohmann::json;

constexpr int kChain = 50;

struct NoEvents : EventSink {
  void emit(std::string_view, const json&) override {}
};

Task<Result<json>> trivial_tool(json args) { co_return json{{"echo", std::move(args)}}; }

// Answers `count` calls, skipping the gateway's replies to its answers.
void bare_node_answers(bench::BareGatewayClient& node, int count, std::uint64_t& next_id) {
  for (int answered = 0; answered < count;) {
    auto frame = json::parse(node.read());
    if (frame.value("event", "") != "node.invoke.request") continue;
    const json& call = frame["payload"];
    json params{{"id", call["id"]},
                {"nodeId", node.device_id()},
                {"ok", true},
                {"payload", {{"echo", json::parse(call.value("paramsJSON", "{}"))}}}};
    node.write(json{{"id", "req-" + std::to_string(next_id++)},
                    {"method", "node.invoke.result"},
                    {"params", std::move(params)},
                    {"type", "req"}}
                   .dump());
    ++answered;
  }
}

// The chain's mean microseconds per call, appended to `micros`; an error
// text when the chain failed.
std::string run_chain(const test::FakeGateway& gateway, const json& chain, std::vector<double>& micros, double& sum) {
  auto r = gateway.send(chain);
  if (!r.value("ok", false)) return r.dump();
  for (const auto& m : r["micros"]) {
    double v = m.get<double>();
    if (v < 0) return "a tool call was not answered";
    micros.push_back(v);
    sum += v;
  }
  return {};
}

using kelo::bench::median;

void BM_ToolCallThroughDispatcher(benchmark::State& state) {
  if (!fs::exists(test::fake_gateway_program())) {
    state.SkipWithError("fake gateway not built");
    return;
  }
  test::FakeGateway gateway("0123456789abcdef0123456789abcdef", {{"FAKE_GATEWAY_RELAY", "0"}});
  Runtime rt(2, 1);
  auto clock = make_system_clock(rt.executor());
  auto [node, error_text] = bench::connect_kelo_client(rt, gateway.connect_options(clock, "node"));
  if (!node) {
    state.SkipWithError(error_text.c_str());
    return;
  }
  // Connected second: the fake's node 1.
  bench::BareGatewayClient bare(gateway.port(), gateway.token(), "node");
  models::PolicyConfig policy;
  policy.consent_overrides["bench.echo"] = models::ConsentMode::Observe;
  policy.velocity_overrides["bench.echo"] = 1'000'000'000;
  auto skills = std::make_shared<skills::SkillRegistryCell>();
  skills->registry.register_tool(
      skills::RegisteredTool{"bench.echo", "bench", json::object(), skills::make_handler(trivial_tool), 0});
  auto leases = std::make_shared<safety::LeaseCell>(clock);
  leases->leases.issue_lease("bench-task", {"bench.echo"}, {}, safety::kLeaseTtlSecs);
  DispatchHandles h{node,
                    skills,
                    std::make_shared<safety::SentinelCell>(safety::Sentinel(policy, clock)),
                    leases,
                    std::make_shared<NoEvents>(),
                    std::make_shared<ConsentWaiters>(),
                    std::make_shared<Semaphore>(1, 1),
                    clock};
  spawn_dispatch(rt.executor(), h);
  json chain{{"cmd", "invoke_chain"},
             {"count", kChain},
             {"command", "bench.echo"},
             {"params", {{"text", "hello"}}},
             {"task_id", "bench-task"}};
  json bare_chain = chain;
  bare_chain["node"] = 1;
  std::string error;
  std::vector<double> kelo_micros, bare_micros;
  double kelo_sum = 0, bare_sum = 0;
  std::uint64_t bare_id = 1;
  for (auto _ : state) {
    double before = kelo_sum;
    error = run_chain(gateway, chain, kelo_micros, kelo_sum);
    if (!error.empty()) break;
    std::thread answers([&] { bare_node_answers(bare, kChain, bare_id); });
    error = run_chain(gateway, bare_chain, bare_micros, bare_sum);
    answers.join();
    if (!error.empty()) break;
    state.SetIterationTime((kelo_sum - before) / 1e6);
  }
  node->close_invoke_requests();
  if (!kelo_micros.empty() && bare_sum > 0) {
    state.counters["median_us"] = median(kelo_micros);
    state.counters["bare_median_us"] = median(bare_micros);
    state.counters["vs_bare"] = kelo_sum / bare_sum;
    state.counters["calls"] = static_cast<double>(kelo_micros.size());
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
}
// Each iteration is one chain of each side. Target: vs_bare at most 3.
BENCHMARK(BM_ToolCallThroughDispatcher)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace tool_dispatch_bench
