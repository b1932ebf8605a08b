// Start-up to `backend_ready`: the whole initialisation (both fake gateway
// instances started through a fake `node`, operator and node connections, the
// application state over a real SQLite file and vault), timed from the start
// call to the readiness event, against its floor in the same run: the same
// two fake gateways started side by side through the same kind of `node`
// script, until each accepts a connection. Kelo's share is the difference of
// the medians. The sides alternate. Built only with the tests, whose fixture
// it uses. Three starts of each kind, five with KELO_BENCH_FULL=1 (each back
// end takes a second to end). Beside the times, the processor time the back
// end's threads took from the start call to readiness (user and system, all
// of this process's threads: nothing else of it runs meanwhile), which the
// gateways' own start competes with on a machine of two cores.
#if defined(KELO_TEST_SUPPORT)

#include "bench_size.hpp"
#include "support/backend.hpp"
#include "vault/store.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace startup_bench {

using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// This process's processor time so far, user and system, in milliseconds.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds until both gateways accept a connection, each polled every
// millisecond; a negative value when one did not within 60 s.
double bare_pair_start(const fs::path& root) {
  using namespace kelo::test;
  FakeNodeInstall node(root, "v22.5.0", {{"FAKE_GATEWAY_RELAY", "0"}});
  const std::uint16_t ports[2] = {free_gateway_port(), free_gateway_port()};
  Env env = current_env();
  env["OPENCLAW_GATEWAY_TOKEN"] = "0123456789abcdef0123456789abcdef";
  env.erase("OPENCLAW_STATE_DIR");
  auto t0 = Steady::now();
  std::vector<std::unique_ptr<Subprocess>> gateways;
  for (auto port : ports) {
    gateways.push_back(std::make_unique<Subprocess>(
        std::vector<std::string>{node.node.string(), (node.package_dir / "openclaw.mjs").string(), "gateway", "run",
                                 "--port", std::to_string(port)},
        env));
  }
  bool up[2] = {false, false};
  while (!(up[0] && up[1])) {
    if (Steady::now() - t0 > std::chrono::seconds(60)) return -1;
    for (int i = 0; i < 2; ++i) up[i] = up[i] || port_listens(ports[i]);
    if (!(up[0] && up[1])) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// The arguments: the vault's key-derivation count (the program's own, and
// the tests' cut-down one, to show what the derivation costs), and whether
// the data folder already holds the vault from an earlier start (every start
// but the first), so that the key kept for the stored passphrase is used.
void BM_StartupToReady(benchmark::State& state) {
  std::vector<double> kelo_ms, bare_ms, kelo_cpu;
  for (auto _ : state) {
    kelo::test::TempDir root;
    auto bare = bare_pair_start(root.path());
    if (bare < 0) {
      state.SkipWithError("the bare gateways did not listen within 60 s");
      break;
    }
    kelo::test::Backend backend;
    backend.options().state.vault_iterations = static_cast<unsigned>(state.range(0));
    if (state.range(1) != 0) {
      std::filesystem::create_directories(backend.app_home());
      auto earlier = kelo::open_vault_at_startup(backend.vault_options());
      if (!earlier || !earlier->finish_making() || !earlier->is_unlocked()) {
        state.SkipWithError("the earlier start's vault was not made");
        break;
      }
    }
    const double cpu0 = cpu_ms();
    auto t0 = Steady::now();
    bool ready = backend.start(std::chrono::seconds(60));
    std::chrono::duration<double> took = Steady::now() - t0;
    const double cpu = cpu_ms() - cpu0;
    if (!ready) {
      auto failed = backend.events().payloads("startup_failed");
      state.SkipWithError(failed.empty() ? "no backend_ready within 60 s" : failed[0].dump().c_str());
      break;
    }
    state.SetIterationTime(took.count());
    kelo_ms.push_back(took.count() * 1000);
    bare_ms.push_back(bare * 1000);
    kelo_cpu.push_back(cpu);
  }
  if (!kelo_ms.empty()) {
    state.counters["median_ms"] = median(kelo_ms);
    state.counters["bare_pair_ms"] = median(bare_ms);
    state.counters["kelo_share_ms"] = median(kelo_ms) - median(bare_ms);
    state.counters["kelo_cpu_ms"] = median(kelo_cpu);
  }
}
// Target: Kelo's share at most 100 ms with the program's own derivation. A
// first start makes the vault, deriving its key once, after readiness.
BENCHMARK(BM_StartupToReady)
    ->Args({kelo::kVaultKdfIterations, 1})
    ->Args({kelo::kVaultKdfIterations, 0})
    ->Args({1000, 0})
    ->ArgNames({"kdf_rounds", "later_start"})
    ->Iterations(kelo::bench::sized(5, 3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace startup_bench

#endif
