// Gateway client speed: a request round trip to the fake gateway on loopback
// against a bare Beast client's round trip of the same frame to the same
// fake, in alternating batches, and the fan-out of one event to four
// subscribers.
#include "bare_gateway_client.hpp"
#include "core/channels.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_gateway.hpp"
#include "openclaw/client.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace gateway_bench {

namespace fs = std::filesystem;
using namespace kelo;
using namespace kelo::openclaw;
using Steady = std::chrono::steady_clock;

constexpr int kBatch = 200;

Task<std::string> kelo_batch(std::shared_ptr<OpenClawClient> c, int count) {
  for (int i = 0; i < count; ++i) {
    nlohmann::json params = {{"payload", 1}};
    auto r = co_await c->request("test.echo", std::move(params), 15);
    if (!r) co_return r.error();
  }
  co_return std::string();
}

// The frame Kelo's client writes for the same request.
std::string echo_frame(std::uint64_t id) {
  return fmt::format(R"({{"id":"req-{}","method":"test.echo","params":{{"payload":1}},"type":"req"}})", id);
}

void bare_batch(bench::BareGatewayClient& bare, int count, std::uint64_t& next_id) {
  for (int i = 0; i < count; ++i) {
    bare.write(echo_frame(next_id++));
    benchmark::DoNotOptimize(bare.read_size());
  }
}

void bare_async_batch(bench::BareGatewayClient& bare, int count, std::uint64_t& next_id) {
  for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(bare.async_round_trip(echo_frame(next_id++)));
}

// The fake gateway's own cost is on every side; the ratio is Kelo's client
// (its request frame, pending table, strand and time limit) over the floor.
// A third side makes the same trips on a second bare connection through its
// asynchronous operations on one thread, waiting in epoll as Kelo's workers
// wait: beside the blocking floor it shows what the way of waiting costs by
// itself (on two cores the kernel wakes a thread blocked in a read on the
// core of the process that answered it, and one waiting in epoll on the core
// it slept on).
void BM_RequestRoundTrip(benchmark::State& state) {
  if (!fs::exists(test::fake_gateway_program())) {
    state.SkipWithError("fake gateway not built");
    return;
  }
  test::FakeGateway gateway("0123456789abcdef0123456789abcdef", {{"FAKE_GATEWAY_RELAY", "0"}});
  Runtime rt(static_cast<unsigned>(state.range(0)), 1);
  auto clock = make_system_clock(rt.executor());
  auto [client, error_text] = bench::connect_kelo_client(rt, gateway.connect_options(clock, "operator"));
  if (!client) {
    state.SkipWithError(error_text.c_str());
    return;
  }
  bench::BareGatewayClient bare(gateway.port(), gateway.token(), "operator");
  bench::BareGatewayClient bare_async(gateway.port(), gateway.token(), "operator");
  std::uint64_t bare_id = 1;
  double kelo_secs = 0, bare_secs = 0, bare_async_secs = 0;
  std::string error;
  for (auto _ : state) {
    auto t0 = Steady::now();
    error = asio::co_spawn(rt.executor(), kelo_batch(client, kBatch), asio::use_future).get();
    auto t1 = Steady::now();
    bare_batch(bare, kBatch, bare_id);
    auto t2 = Steady::now();
    // On a thread of its own, so that the blocking floor's thread waits
    // only as it always has; timed there, without the thread's start.
    double async_secs = 0;
    std::thread([&] {
      try {
        auto a0 = Steady::now();
        bare_async_batch(bare_async, kBatch, bare_id);
        async_secs = std::chrono::duration<double>(Steady::now() - a0).count();
      } catch (const std::exception& e) {
        error = std::string("the asynchronous bare client failed: ") + e.what();
      }
    }).join();
    if (!error.empty()) break;
    double k = std::chrono::duration<double>(t1 - t0).count();
    kelo_secs += k;
    bare_secs += std::chrono::duration<double>(t2 - t1).count();
    bare_async_secs += async_secs;
    state.SetIterationTime(k);
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  const double n = double(state.iterations()) * kBatch;
  if (n > 0 && bare_secs > 0) {
    state.counters["kelo_us"] = 1e6 * kelo_secs / n;
    state.counters["bare_us"] = 1e6 * bare_secs / n;
    state.counters["vs_bare"] = kelo_secs / bare_secs;
    state.counters["bare_epoll_us"] = 1e6 * bare_async_secs / n;
    state.counters["vs_bare_epoll"] = bare_async_secs > 0 ? kelo_secs / bare_async_secs : 0;
  }
}
// Each iteration is one batch of each side. The argument is the run time's
// worker count: one, two, and 0 for what the program runs, its default on the
// cores the benchmark may use (one worker when pinned to one core, as the
// timing runs are). Two workers on one core stays to show what a second
// worker there costs. Target: vs_bare at most 2.
BENCHMARK(BM_RequestRoundTrip)->Arg(1)->Arg(2)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EventFanOutToFour(benchmark::State& state) {
  Broadcast<EventFrame> events(OpenClawClient::kEventCapacity);
  std::vector<BroadcastReceiver<EventFrame>> subs;
  for (int i = 0; i < 4; ++i) subs.push_back(events.subscribe());
  EventFrame frame;
  frame.event = "agent";
  frame.payload = {{"runId", "r-1"}, {"stream", "assistant"}, {"data", {{"delta", "some text"}}}};
  for (auto _ : state) {
    events.send(frame);
    for (auto& s : subs) benchmark::DoNotOptimize(s.poll());
  }
}
BENCHMARK(BM_EventFanOutToFour);

}  // namespace gateway_bench
