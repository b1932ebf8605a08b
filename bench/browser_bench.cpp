// An open and its first read in the user's browser: the agent's (a scripted
// model through the real gateway, every call judged by Kelo, Debian's
// Chromium attached through the extension and Kelo's browser guard) against
// a bare open and read of the same page over the browser's own debugging
// port, in the same browser and run. The agent's figure is timed at the
// model, from the request answered with the open to the one that carries
// the page read: it holds two model turns and the gateway's own work beside
// Kelo's. The test site sits on an address of a test network of its own (a
// private namespace, as the browser tests run): the benchmark runs itself
// there. Five opens of each kind after one start (the start, the browser's
// and the gateway's, is most of its time). Target: the agent at most twice
// the bare figure. Built only with the tests, whose rig it uses.
#if defined(KELO_TEST_SUPPORT)

#include "gateway_real/browser_rig.hpp"
#include "support/test_net.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace browser_bench {

using namespace kelo::test::browsing;
using kelo::test::ModelServer;
using kelo::test::RecordedRequest;
using kelo::test::Reply;

constexpr int kOpens = 5;
// Set inside the test network: where the figures go.
constexpr const char* kFiguresTo = "KELO_BENCH_BROWSER_FIGURES";

// The judge's plan (the browser, to read) and the agent's "VISIT <url>":
// open the page, read it, answer.
Reply visit(const RecordedRequest& req) {
  auto body = req.json();
  if (!body.is_object() || body.value("model", "") != "m1") {
    return ModelServer::openai_text(kelo::test::judge_plan(json::array({{{"step_number", 1},
                                                                         {"tool", "browser"},
                                                                         {"description", "read a page"},
                                                                         {"args", json::object()},
                                                                         {"sites", json::array()},
                                                                         {"safety", "safe"}}})),
                                    "gpt-judge");
  }
  const auto read = results_so_far(body).size();
  const auto url = task_of(last_user_text(body)).second;
  auto call = [](json args) { return ModelServer::openai_tool_call_stream("browser", std::move(args), "m1"); };
  if (read == 0) return call({{"action", "open"}, {"url", url}});
  if (read == 1) return call({{"action", "snapshot"}, {"snapshotFormat", "ai"}, {"refs", "role"}});
  return ModelServer::openai_stream("Visited.", "m1");
}

// Inside the test network: the medians, "<agent ms> <bare ms>", or what
// went wrong, written to `out`.
void measure(const std::string& out) {
  std::ofstream figures(out);
  BrowserRig b;
  if (auto skip = b.setup(); !skip.empty()) {
    figures << "skip " << skip;
    return;
  }
  Site news(kNewsAddress, "news.kelo.test");
  serve_news(news);
  OpenToFirstRead times;
  answer_timed(b, times, visit);
  if (!b.rig.start()) {
    figures << "skip Kelo did not start";
    return;
  }
  if (auto failed = b.attach(); !failed.empty() || !b.relay_attached(120s)) {
    figures << "skip the browser did not attach " << failed;
    return;
  }
  for (int i = 0; i < kOpens; ++i) {
    const std::string task = "VISIT " + news.url("/day-" + std::to_string(i));
    b.run(task);
    auto results = b.every_result(task);
    if (results.size() < 2 || results[1].find("The news of") == std::string::npos) {
      figures << "skip the agent did not read the page: " << (results.empty() ? std::string() : results.back());
      return;
    }
  }
  auto [bare, failed] = bare_opens_and_reads(b, news.url("/day-bare"), kOpens);
  if (!failed.empty()) {
    figures << "skip the bare open failed: " << failed;
    return;
  }
  figures << times.median_ms() << " " << median(bare);
}

void BM_OpenToFirstRead(benchmark::State& state) {
  if (const char* out = std::getenv(kFiguresTo)) {
    // The run inside the test network.
    measure(out);
    for (auto _ : state) state.SetIterationTime(0);
    return;
  }
  kelo::test::TempDir dir;
  const auto figures = dir.path() / "figures";
  auto env = kelo::test::current_env();
  env[kFiguresTo] = figures.string();
  double agent = 0, bare = 0;
  for (auto _ : state) {
    auto run = kelo::test::run_in_test_net(
        {kelo::test::this_program(), "--benchmark_filter=^BM_OpenToFirstRead/"}, env,
        kHosts, 300);
    std::ifstream in(figures);
    std::string first;
    in >> first;
    if (run.status && *run.status == 125) {
      state.SkipWithError("this machine allows no private network namespace for the test site");
      return;
    }
    if (first.empty() || first == "skip") {
      std::string rest;
      std::getline(in, rest);
      state.SkipWithError(first.empty() ? ("no figures: " + run.report().substr(0, 1500)).c_str() : rest.c_str());
      return;
    }
    agent = std::stod(first);
    in >> bare;
    state.SetIterationTime(agent / 1000);
  }
  state.counters["agent_ms"] = agent;
  state.counters["bare_cdp_ms"] = bare;
  state.counters["ratio"] = bare > 0 ? agent / bare : 0;
  state.counters["opens"] = kOpens;
}
BENCHMARK(BM_OpenToFirstRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace browser_bench

#endif
