// The strict record reader against a plain nlohmann::json::parse of the same
// 1 MB text, in the same run. The reader must stay within twice the parse.
#include "models/providers.hpp"
#include "models/skills.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>

namespace {

// About 1 MB of catalogue entries in the shape of the compiled-in catalogue.
const std::string& provider_text() {
  // The lambda runs once, on the first call, and later calls return the same string. The
  // benchmarks fetch it before their loops, so building it is never timed.
  static const std::string text = [] {
    std::string s = "[";
    // The size is tested before an entry is added, so the text ends slightly past 1,048,576 bytes
    // and the last entry is always whole.
    for (int i = 0; s.size() < (1 << 20); ++i) {
      if (i) s += ",\n";
      // Doubled braces are format escapes for literal ones. Entry 4 gets tier 4 % 3 + 1 = 2 and
      // isOfficial false, so neighbouring entries differ in more than their number.
      s += fmt::format(
          R"({{"providerId":"mcp-server-{0}","displayName":"Server {0}","description":"Reads and writes the {0}th service's records through its API.","category":"development","iconSlug":"mcp-server-{0}",)"
          R"("auth":{{"authType":"oauth2","authUrl":"https://auth.example.com/{0}/authorize","tokenUrl":"https://auth.example.com/{0}/token","scopes":["read","write"],"clientId":"client-{0}","redirectUri":"https://cloud.example.com/oauth/redirect","extraAuthParams":{{"prompt":"consent"}}}},)"
          R"("transport":"stdio","npmPackage":"@example/server-{0}","envMappings":[{{"envVar":"TOKEN_{0}","source":"access_token"}}],"tier":{1},"isOfficial":{2},"tags":["dev","api","records"]}})",
          i, i % 3 + 1, i % 2 ? "true" : "false");
    }
    s += "]";
    return s;
  }();
  return text;
}

const std::string& installed_text() {
  static const std::string text = [] {
    std::map<std::string, kelo::models::InstalledSkill> skills;
    for (int i = 0; i < 4500; ++i) {
      std::string slug = fmt::format("skill-{}", i);
      // The map key and the record's first field hold the same slug; keep them equal when changing
      // the generated data.
      skills[slug] = {slug, "1.2.3", "2025-01-31T12:00:00Z", kelo::models::SkillTier::Tier2,
                      "/home/u/.kelo/skills/" + slug, {"API_KEY"}, {"network access"}};
    }
    // The text comes from the models' own writer, so the reader is measured on the layout that
    // writer produces.
    return kelo::models::installed_skills_text(skills);
  }();
  return text;
}

void BM_PlainParse_Providers(benchmark::State& state) {
  const auto& text = provider_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  // Iterations times text size is the total number of bytes read, from which the library reports
  // bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParse_Providers)->Unit(benchmark::kMillisecond);

void BM_StrictRead_Providers(benchmark::State& state) {
  const auto& text = provider_text();
  for (auto _ : state) {
    auto list = kelo::models::parse_provider_list(text);
    // A rejected text is reported as an error with the reader's message, so a quick refusal can't
    // pass for a fast read.
    if (!list) state.SkipWithError(list.error().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictRead_Providers)->Unit(benchmark::kMillisecond);

void BM_PlainParse_InstalledSkills(benchmark::State& state) {
  const auto& text = installed_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParse_InstalledSkills)->Unit(benchmark::kMillisecond);

void BM_StrictRead_InstalledSkills(benchmark::State& state) {
  const auto& text = installed_text();
  for (auto _ : state) {
    auto skills = kelo::models::read_installed_skills(text);
    if (!skills) state.SkipWithError(skills.error().c_str());
    benchmark::DoNotOptimize(skills);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictRead_InstalledSkills)->Unit(benchmark::kMillisecond);

// Both on the same text in one loop; `strict_over_plain` is the cost ratio.
void BM_StrictOverPlain(benchmark::State& state) {
  const auto& text = provider_text();
  using clock = std::chrono::steady_clock;
  clock::duration plain{}, strict{};
  for (auto _ : state) {
    // The stamp t1 ends the parse and starts the strict read. Each result is a temporary destroyed
    // within its own statement, so freeing it counts towards the side that built it.
    auto t0 = clock::now();
    benchmark::DoNotOptimize(nlohmann::json::parse(text));
    auto t1 = clock::now();
    benchmark::DoNotOptimize(kelo::models::parse_provider_list(text));
    auto t2 = clock::now();
    plain += t1 - t0;
    strict += t2 - t1;
  }
  // The divisor is at least one tick, which avoids dividing by zero. With 800 ticks of parsing and
  // 1200 of strict reading the counter shows 1.5; the limit of twice the parse corresponds to 2.0,
  // and nothing here fails when it is exceeded.
  state.counters["strict_over_plain"] =
      static_cast<double>(strict.count()) / static_cast<double>(std::max<clock::rep>(plain.count(), 1));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_StrictOverPlain)->Unit(benchmark::kMillisecond);

}  // namespace
