// Serving the embedded front-end: every request decompresses its entry, so
// the cost per request is what the window waits for on each page load.
#include "platform/app_context.hpp"
#include "platform/asset_server.hpp"

#include <benchmark/benchmark.h>

namespace {

void serve(benchmark::State& state, const char* path) {
  const auto& table = kelo::embedded_assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = kelo::serve_asset(table, path, kelo::kContentSecurityPolicy, "kelo-app://localhost");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
  state.counters["bytes"] = double(bytes);
}

// The largest script of the table: the front-end's main bundle.
const char* largest_script() {
  static std::string key = [] {
    const auto& t = kelo::embedded_assets();
    std::string best = "/index.html";
    std::uint32_t size = 0;
    for (std::size_t i = 0; i < t.count; ++i) {
      std::string_view k = t.entries[i].key;
      if (k.ends_with(".js") && t.entries[i].size > size) {
        size = t.entries[i].size;
        best = k;
      }
    }
    return best;
  }();
  return key.c_str();
}

void BM_ServeEntryPage(benchmark::State& state) { serve(state, "/"); }
void BM_ServeRouteFallback(benchmark::State& state) { serve(state, "/kelo-settings/appearance"); }
void BM_ServeMainScript(benchmark::State& state) { serve(state, largest_script()); }

void BM_AssetLookupMiss(benchmark::State& state) {
  const auto& table = kelo::embedded_assets();
  for (auto _ : state) benchmark::DoNotOptimize(table.find("/no/such/asset.png"));
}

}  // namespace

BENCHMARK(BM_ServeEntryPage);
BENCHMARK(BM_ServeRouteFallback);
BENCHMARK(BM_ServeMainScript);
BENCHMARK(BM_AssetLookupMiss);
