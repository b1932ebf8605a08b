// The provider catalogue: a load of the compiled text against a plain
// nlohmann::json::parse of the same text in the same run (target: at most
// 2.5 times the parse, and under 5 ms), a lookup by alias (median under
// 2 µs) and a listing of the 203 entries (under 200 µs).
#include "mcp/provider_catalog_data.hpp"
#include "mcp/provider_registry.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace {

using Steady = std::chrono::steady_clock;

const std::filesystem::path& no_user_file() {
  static const std::filesystem::path p = std::filesystem::temp_directory_path() / "kelo-bench-no-such-dir" / "mcp_providers.json";
  return p;
}

void BM_CatalogueLoadVsPlainParse(benchmark::State& state) {
  const auto text = kelo::mcp::embedded_provider_catalog();
  double load_secs = 0;
  double parse_secs = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    kelo::mcp::ProviderRegistry registry(text, no_user_file());
    registry.load();
    benchmark::DoNotOptimize(registry);
    auto t1 = Steady::now();
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
    auto t2 = Steady::now();
    load_secs += std::chrono::duration<double>(t1 - t0).count();
    parse_secs += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["load_ms"] = 1e3 * load_secs / double(state.iterations());
  state.counters["parse_ms"] = 1e3 * parse_secs / double(state.iterations());
  state.counters["load_vs_parse"] = parse_secs > 0 ? load_secs / parse_secs : 0;
}
BENCHMARK(BM_CatalogueLoadVsPlainParse)->Unit(benchmark::kMillisecond);

kelo::mcp::ProviderRegistry& loaded_registry() {
  static kelo::mcp::ProviderRegistry* registry = [] {
    auto* r = new kelo::mcp::ProviderRegistry(kelo::mcp::embedded_provider_catalog(), no_user_file());
    r->load();
    return r;
  }();
  return *registry;
}

void BM_CatalogueGetByAlias(benchmark::State& state) {
  auto& registry = loaded_registry();
  for (auto _ : state) benchmark::DoNotOptimize(registry.get("gmail"));
}
BENCHMARK(BM_CatalogueGetByAlias)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CatalogueList(benchmark::State& state) {
  auto& registry = loaded_registry();
  for (auto _ : state) benchmark::DoNotOptimize(registry.list());
}
BENCHMARK(BM_CatalogueList)->Unit(benchmark::kMicrosecond);

}  // namespace
