// Start-up to `backend_ready`: the whole initialisation (both fake gateway
// instances started through a fake `node`, operator and node connections, the
// application state over a real SQLite file and vault), timed from the start
// call to the readiness event. Each start spawns two processes, so few runs.
// Built only with the tests, whose fixture it uses.
#if defined(KELO_TEST_SUPPORT)

#include "support/backend.hpp"
#include "vault/store.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace startup_bench {

// The argument is the vault's key-derivation count: the program's own, and
// the tests' cut-down one, to show what the derivation costs.
void BM_StartupToReady(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    kelo::test::Backend backend;
    backend.options().state.vault_iterations = static_cast<unsigned>(state.range(0));
    auto t0 = std::chrono::steady_clock::now();
    bool ready = backend.start(std::chrono::seconds(60));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    if (!ready) {
      auto failed = backend.events().payloads("startup_failed");
      state.SkipWithError(failed.empty() ? "no backend_ready within 60 s" : failed[0].dump().c_str());
      break;
    }
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
  }
}
// Target: median under 1 s.
BENCHMARK(BM_StartupToReady)
    ->Arg(kelo::kVaultKdfIterations)
    ->Arg(1000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace startup_bench

#endif
