// The processor time a start of the pinned gateway costs, as Kelo configures
// it and as the package comes: CPU-seconds of the gateway's process group
// (user and system, its ended children included) from the start until it has
// settled (less than 20 ms in a second), with every cache empty (cold) and
// then again on the caches that start left (warm); the share spent before it
// accepted a WebSocket connection beside it. Kelo's configuration goes through
// Kelo's launcher (its openclaw.json, folders and environment); the package's
// default is the same gateway with no configuration file, its temporary
// folder (and so its caches) kept from the cold start to the warm one. Built
// only with the tests, whose fixtures find the gateway and free ports; skipped
// where set-up installed no gateway.
#if defined(KELO_TEST_SUPPORT)

#include "bench_size.hpp"
#include "default_gateway.hpp"
#include "core/clock.hpp"
#include "fakes/fake_gateway.hpp"
#include "fakes/test_runtime.hpp"
#include "openclaw/client.hpp"
#include "openclaw/process.hpp"
#include "support/backend.hpp"
#include "support/subprocess.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace gateway_cpu_bench {

namespace fs = std::filesystem;
using namespace kelo;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kReadyLimit{300};

// CPU-seconds of every process in group `pgid`: user and system time, with
// that of the children each has waited for.
double group_cpu_s(pid_t pgid) {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  bench::for_each_in_group(pgid, [&](const fs::path&, const std::vector<std::string>& f) {
    if (f.size() < 15) return;
    for (int i = 11; i <= 14; ++i) total += std::stod(f[i]);
  });
  return total / ticks;
}

struct Figures {
  double ready_cpu_s = 0;    // when it first accepted a connection
  double settled_cpu_s = 0;  // once it has settled
};

// Watches the group until its time grows by less than 20 ms in a second (at
// most 30 s after it was ready).
double settled_cpu(pid_t pgid) {
  double last = group_cpu_s(pgid);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(1s);
    const double now = group_cpu_s(pgid);
    if (now - last < 0.02) return now;
    last = now;
  }
  return last;
}

struct Gateway {
  fs::path node;
  fs::path package;
};

// One start through Kelo's launcher with `data` as Kelo's data folder.
Result<Figures> kelo_start(test::TestRuntime& rt, const Gateway& gw, const fs::path& root, const fs::path& data) {
  openclaw::LaunchOptions o;
  o.clock = make_system_clock(rt.rt.executor());
  o.blocking = &rt.rt.blocking_pool();
  o.node_exe = gw.node;
  o.home = root / "home";
  o.data_dir = data;
  o.ready_timeout = kReadyLimit;
  auto cfg = openclaw::GatewayConfig::make_default();
  cfg.port = test::free_gateway_port();
  auto started = rt.run(openclaw::start_gateway(gw.package, cfg, o), kReadyLimit + 60s);
  if (!started) return Error{started.error()};
  auto& p = **started;
  Figures f;
  f.ready_cpu_s = group_cpu_s(*p.child);
  f.settled_cpu_s = settled_cpu(*p.child);
  rt.run(openclaw::stop_gateway(p));
  return f;
}

// One start of the gateway with no configuration file, its temporary folder
// in `tmp`; ended with SIGTERM.
Result<Figures> default_start(test::TestRuntime& rt, const Gateway& gw, const fs::path& root, const fs::path& tmp) {
  const auto port = test::free_gateway_port();
  const auto spawned = bench::spawn_default_gateway(gw.node, gw.package, root, tmp, port,
                                                  openclaw::new_gateway_token());
  if (spawned.pid < 0) return Error{"could not start the gateway"};
  const pid_t pid = spawned.pid;
  const std::string& out = spawned.log;
  Figures f;
  const auto listening = bench::wait_until_listening(rt, pid, port, out, std::chrono::steady_clock::now(), kReadyLimit, [&] {
    f.ready_cpu_s = group_cpu_s(pid);
    f.settled_cpu_s = settled_cpu(pid);
  });
  bench::end_gateway_group(pid);
  if (!listening) return Error{listening.error()};
  return f;
}

// Argument 0: Kelo's configuration; 1: the package's default. Each iteration
// is a cold start and a warm one on fresh folders; the counters are the
// iterations' means.
void BM_GatewayStartCpu(benchmark::State& state) {
  auto installed = test::installed_real_gateway();
  if (!installed) {
    state.SkipWithError("the agent gateway is not installed (bash scripts/gateway/install.sh)");
    return;
  }
  const Gateway gw{installed->first, installed->second};
  const bool kelo = state.range(0) == 0;
  state.SetLabel(kelo ? "Kelo's configuration" : "the package's default");
  Figures cold_sum, warm_sum;
  for (auto _ : state) {
    test::TempDir root;
    test::TestRuntime rt;
    const auto caches = root.path() / (kelo ? "data" : "tmp");
    auto run = [&] { return kelo ? kelo_start(rt, gw, root.path(), caches) : default_start(rt, gw, root.path(), caches); };
    auto cold = run();
    if (!cold) {
      state.SkipWithError(("cold start: " + cold.error()).c_str());
      return;
    }
    auto warm = run();
    if (!warm) {
      state.SkipWithError(("warm start: " + warm.error()).c_str());
      return;
    }
    state.SetIterationTime(warm->settled_cpu_s);
    cold_sum.ready_cpu_s += cold->ready_cpu_s;
    cold_sum.settled_cpu_s += cold->settled_cpu_s;
    warm_sum.ready_cpu_s += warm->ready_cpu_s;
    warm_sum.settled_cpu_s += warm->settled_cpu_s;
  }
  const auto mean = benchmark::Counter::kAvgIterations;
  state.counters["cold_cpu_s"] = benchmark::Counter(cold_sum.settled_cpu_s, mean);
  state.counters["cold_cpu_at_ready_s"] = benchmark::Counter(cold_sum.ready_cpu_s, mean);
  state.counters["warm_cpu_s"] = benchmark::Counter(warm_sum.settled_cpu_s, mean);
  state.counters["warm_cpu_at_ready_s"] = benchmark::Counter(warm_sum.ready_cpu_s, mean);
}
// The iteration's time is the warm start's CPU-seconds. A default run starts
// Kelo's configuration once; the package's default, whose cold start compiles
// every bundled plugin (some fifty CPU-seconds), and three rounds of each need
// KELO_BENCH_FULL=1.
BENCHMARK(BM_GatewayStartCpu)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Arg(0);
      if (bench::full_size()) b->Arg(1);
      b->Iterations(bench::sized(3, 1));
    })
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace gateway_cpu_bench

#endif
