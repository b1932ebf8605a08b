// The connection screen's two catalogue-wide reads over the compiled
// catalogue: the health summary with 200 stored connections (read from their
// stored JSON form, as the vault holds them) and 1,000 registered tools
// (target: median under 5 ms), and a searched provider list (under 2 ms).
#include "mcp/connection_commands.hpp"
#include "mcp/provider_catalog_data.hpp"
#include "mcp/provider_checks.hpp"
#include "mcp/provider_registry.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

// The path points into a folder that nothing here creates, so no providers file left on the
// machine should alter the embedded catalogue being measured.
std::vector<kelo::models::ProviderConfig> compiled_catalogue() {
  static const std::filesystem::path none =
      std::filesystem::temp_directory_path() / "kelo-bench-no-such-dir" / "mcp_providers.json";
  kelo::mcp::ProviderRegistry registry(kelo::mcp::embedded_provider_catalog(), none);
  registry.load();
  return registry.list();
}

// Gives one record per provider, so fewer than `n` when the catalogue is shorter. The remainders
// mix the shapes: record 0 has a refresh token, an expiry and is inactive, while record 1 has
// neither and is active.
std::vector<nlohmann::json> stored_records(const std::vector<kelo::models::ProviderConfig>& providers, std::size_t n) {
  std::vector<nlohmann::json> out;
  for (std::size_t i = 0; i < n && i < providers.size(); ++i) {
    kelo::models::UserConnection c;
    c.provider_id = providers[i].provider_id;
    c.access_token_bytes.assign(40, 'a');
    if (i % 2 == 0) c.access_refresh_bytes = std::vector<std::uint8_t>(40, 'r');
    // Expiries straddle the `now` of BM_McpHealthCheck, which is the same base second: record 99
    // ran out one second before it, record 102 runs out two seconds after.
    if (i % 3 == 0) c.expires_at = kelo::models::UtcTime{1'767'225'600 + static_cast<std::int64_t>(i) - 100, 0};
    c.is_active = i % 5 != 0;
    c.created_at = c.updated_at = kelo::models::UtcTime{1'767'000'000, 0};
    out.push_back(c.to_json());
  }
  return out;
}

void BM_McpHealthCheck(benchmark::State& state) {
  const auto providers = compiled_catalogue();
  const auto records = stored_records(providers, 200);
  std::vector<std::string> tools;
  // Providers repeat once `i` passes the catalogue's end, and the running number keeps each tool
  // name distinct. The catalogue must not be empty, as its size is the divisor.
  for (std::size_t i = 0; tools.size() < 1000; ++i) {
    tools.push_back(providers[i % providers.size()].provider_id + ".tool_" + std::to_string(i));
  }
  const kelo::models::UtcTime now{1'767'225'600, 0};
  for (auto _ : state) {
    // Rebuilt every round because the summary call takes the vector by move; this also keeps the
    // JSON reading inside the measured time.
    std::vector<kelo::models::UserConnection> connections;
    connections.reserve(records.size());
    for (const auto& r : records) {
      if (auto c = kelo::models::UserConnection::from_json(r)) connections.push_back(std::move(*c));
    }
    auto summary = kelo::mcp::health_summary(providers, std::move(connections), tools, now);
    benchmark::DoNotOptimize(summary);
  }
  state.counters["providers"] = static_cast<double>(providers.size());
}
BENCHMARK(BM_McpHealthCheck)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_McpListProviders(benchmark::State& state) {
  const auto providers = compiled_catalogue();
  std::set<std::string> stored;
  for (std::size_t i = 0; i < providers.size(); i += 2) stored.insert(providers[i].provider_id);
  // Argument 0 lists with no search text, 1 searches; in both, every second provider counts as
  // stored.
  const std::optional<std::string> query = state.range(0) ? std::optional<std::string>("GOO") : std::nullopt;
  for (auto _ : state) {
    auto listed = kelo::mcp::provider_list(providers, stored, query, std::nullopt, "https://icons.kelo.ai");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_McpListProviders)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
