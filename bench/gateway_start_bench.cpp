// The pinned gateway's start, as Kelo configures it and as the package comes:
// seconds from the start to a WebSocket connection it accepts, with every
// cache empty (cold) and then again on the caches that start left (warm), and
// the resident memory of the gateway's process tree: its peak just after the
// cold start, and what it holds once the warm one has settled.
// Kelo's configuration goes through Kelo's launcher (its openclaw.json, its
// folders, its environment); the package's default is the same gateway with
// no configuration file, its caches in a temporary folder of its own. Each
// gateway starts alone. Built only with the tests, whose fixtures find the
// gateway and free ports; skipped where set-up installed no gateway.
// KELO_BENCH_FULL=1 runs both, and watches the settled memory for at least
// 30 s, the figure the memory target is set for. A default run starts Kelo's
// configuration alone (the package's default spends most of a minute of one
// core compiling on its cold start) and watches for at least 10 s, so its
// settled_MB can be higher. Counter `settle_s` is how long the watch took.
#if defined(KELO_TEST_SUPPORT)

#include "bench_size.hpp"
#include "default_gateway.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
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
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace gateway_start_bench {

namespace fs = std::filesystem;
using namespace kelo;
using Seconds = std::chrono::duration<double>;

constexpr std::chrono::seconds kReadyLimit{300};

// Resident memory of every process in group `pgid`, in MB.
double group_rss_mb(pid_t pgid) {
  double kb = 0;
  bench::for_each_in_group(pgid, [&](const fs::path& proc, const std::vector<std::string>&) {
    std::ifstream status(proc / "status");
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("VmRSS:", 0) == 0) kb += std::stod(l.substr(6));
    }
  });
  return kb / 1024.0;
}

struct Memory {
  double peak_mb = 0;     // the most it held while watched
  double settled_mb = 0;  // what it holds once settled (the last sample)
  double watched_s = 0;   // how long it was watched
};

// Watches the group's memory every 250 ms. A started gateway holds its most
// for the first half minute or so (compiling, then garbage the collector
// gives back only once the process is idle), so `settle` watches until at
// least 30 s have passed and the last 10 s stayed within 2 % (at most 90 s);
// a default run's watch is a third of that: 10 s, the last 3.5 s, 30 s.
// Without `settle` it watches 3 s, for the peak just after the start.
Memory watch_memory(pid_t pgid, bool settle) {
  using namespace std::chrono_literals;
  const auto least = bench::sized(30s, 10s), most = bench::sized(90s, 30s);
  const std::size_t samples = bench::sized<std::size_t>(40, 14);  // the last 10 s (3.5 s)
  const auto begun = std::chrono::steady_clock::now();
  std::deque<double> window;
  Memory m;
  for (;;) {
    const double now = group_rss_mb(pgid);
    m.peak_mb = std::max(m.peak_mb, now);
    m.settled_mb = now;
    window.push_back(now);
    if (window.size() > samples) window.pop_front();
    const auto elapsed = std::chrono::steady_clock::now() - begun;
    m.watched_s = Seconds(elapsed).count();
    if (!settle && elapsed >= 3s) break;
    if (settle && elapsed >= most) break;
    if (settle && elapsed >= least && window.size() == samples) {
      auto [lo, hi] = std::minmax_element(window.begin(), window.end());
      if (*hi - *lo <= 0.02 * *hi) break;
    }
    std::this_thread::sleep_for(250ms);
  }
  return m;
}

struct Figures {
  double ready_s = 0;
  Memory memory;
};

struct Gateway {
  fs::path node;
  fs::path package;
};

// One start through Kelo's launcher with `data` as Kelo's data folder; ended
// cleanly afterwards, as Kelo's warm-up does, so that Node keeps its code.
Result<Figures> kelo_start(test::TestRuntime& rt, const Gateway& gw, const fs::path& root, const fs::path& data,
                           bool settle) {
  openclaw::LaunchOptions o;
  o.clock = make_system_clock(rt.rt.executor());
  o.blocking = &rt.rt.blocking_pool();
  o.node_exe = gw.node;
  o.home = root / "home";
  o.data_dir = data;
  o.ready_timeout = kReadyLimit;
  auto cfg = openclaw::GatewayConfig::make_default();
  cfg.port = test::free_gateway_port();
  const auto t0 = std::chrono::steady_clock::now();
  auto started = rt.run(openclaw::start_gateway(gw.package, cfg, o), kReadyLimit + std::chrono::seconds(60));
  if (!started) return Error{started.error()};
  Figures f;
  f.ready_s = Seconds(std::chrono::steady_clock::now() - t0).count();
  auto& p = **started;
  f.memory = watch_memory(*p.child, settle);
  rt.run(openclaw::stop_gateway(p));
  return f;
}

// One start of the gateway with no configuration file, its temporary folder
// (and so its caches) in `tmp`; ended with SIGTERM.
Result<Figures> default_start(test::TestRuntime& rt, const Gateway& gw, const fs::path& root, const fs::path& tmp,
                              bool settle) {
  const auto port = test::free_gateway_port();
  const std::string token = openclaw::new_gateway_token();
  const auto t0 = std::chrono::steady_clock::now();
  const auto spawned = bench::spawn_default_gateway(gw.node, gw.package, root, tmp, port, token);
  if (spawned.pid < 0) return Error{"could not start the gateway"};
  const pid_t pid = spawned.pid;
  const std::string& out = spawned.log;
  Figures f;
  const auto listening = bench::wait_until_listening(rt, pid, port, out, t0, kReadyLimit, [&] {
    f.ready_s = Seconds(std::chrono::steady_clock::now() - t0).count();
    f.memory = watch_memory(pid, settle);
  });
  bench::end_gateway_group(pid);
  if (!listening) return Error{listening.error()};
  return f;
}

// Argument 0: Kelo's configuration; 1: the package's default.
void BM_GatewayStart(benchmark::State& state) {
  auto installed = test::installed_real_gateway();
  if (!installed) {
    state.SkipWithError("the agent gateway is not installed (bash scripts/gateway/install.sh)");
    return;
  }
  const Gateway gw{installed->first, installed->second};
  const bool kelo = state.range(0) == 0;
  state.SetLabel(kelo ? "Kelo's configuration" : "the package's default");
  for (auto _ : state) {
    test::TempDir root;
    test::TestRuntime rt;
    auto caches = root.path() / (kelo ? "data" : "tmp");
    auto run = [&](bool settle) {
      return kelo ? kelo_start(rt, gw, root.path(), caches, settle) : default_start(rt, gw, root.path(), caches, settle);
    };
    auto cold = run(false);
    if (!cold) {
      state.SkipWithError(("cold start: " + cold.error()).c_str());
      break;
    }
    auto warm = run(true);
    if (!warm) {
      state.SkipWithError(("warm start: " + warm.error()).c_str());
      break;
    }
    state.SetIterationTime(cold->ready_s);
    state.counters["cold_s"] = cold->ready_s;
    state.counters["warm_s"] = warm->ready_s;
    // Just after the cold start, and once the warm one settled.
    state.counters["cold_peak_MB"] = cold->memory.peak_mb;
    state.counters["settled_MB"] = warm->memory.settled_mb;
    state.counters["settle_s"] = warm->memory.watched_s;
  }
}
// Goal on two cores with Kelo's configuration: cold at most 5 s, warm at most
// 3 s, at most 380 MB per gateway.
BENCHMARK(BM_GatewayStart)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Arg(0);
      if (bench::full_size()) b->Arg(1);
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace gateway_start_bench

#endif
