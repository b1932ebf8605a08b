// Cost of one command call: name lookup, task start, body, answer. Runs the
// run time on the benchmark's own thread, so it measures one core.
#include "core/dispatcher.hpp"

#include <benchmark/benchmark.h>

namespace {

void BM_DispatchTrivialCommand(benchmark::State& state) {
  boost::asio::io_context io;
  auto states = std::make_shared<kelo::StateRegistry>();
  kelo::Dispatcher d(io.get_executor(), states);
  // The name list gives "n" for the handler's one parameter, the same key the calls below carry in
  // their JSON object. The handler is a coroutine, so its answer comes through a task.
  d.add("echo_number", {"n"},
        [](std::int64_t n) -> kelo::Task<kelo::Result<kelo::json>> { co_return kelo::json(n + 1); });
  std::int64_t answered = 0;
  for (auto _ : state) {
    // A successful call adds 42 (41 + 1) to the sum, a failed one adds 0. The resolver holds a
    // reference to the local sum, so it must run before this function returns.
    kelo::CommandCall call{"echo_number", kelo::json{{"n", 41}},
                           kelo::Resolver([&](bool ok, kelo::json v) { answered += ok ? v.get<std::int64_t>() : 0; })};
    d.dispatch(call);
    // Runs whatever the dispatch left ready on this thread, without blocking for more.
    io.poll();
    // A poll that runs out of work leaves the context stopped; without the restart, the next
    // iteration's poll would run nothing.
    io.restart();
  }
  benchmark::DoNotOptimize(answered);
  state.SetItemsProcessed(state.iterations());
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DispatchTrivialCommand);

void BM_DispatchInlineCommand(benchmark::State& state) {
  boost::asio::io_context io;
  auto states = std::make_shared<kelo::StateRegistry>();
  kelo::Dispatcher d(io.get_executor(), states);
  // The handler is a plain function returning JSON, with no task to start.
  d.add_inline("is_backend_ready", [] { return kelo::json(false); });
  int answered = 0;
  for (auto _ : state) {
    kelo::CommandCall call{"is_backend_ready", kelo::json::object(), kelo::Resolver([&](bool, kelo::json) { ++answered; })};
    // The context is never polled here, so the loop times only what happens inside dispatch
    // itself.
    d.dispatch(call);
  }
  benchmark::DoNotOptimize(answered);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DispatchInlineCommand);

}  // namespace
