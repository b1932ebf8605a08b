// Redaction throughput over mixed text and the cost of one tool-call check.
#include "core/clock.hpp"
#include "safety/pii.hpp"
#include "safety/sentinel.hpp"

#include "../tests/safety/pii_corpus.hpp"

#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <chrono>

namespace {

void BM_RedactMixedMegabyte(benchmark::State& state) {
  const auto text = kelo::safety::pii_corpus::mixed_text();
  const kelo::safety::PiiOverrides none;
  for (auto _ : state) {
    auto r = kelo::safety::redact_text(text, none);
    benchmark::DoNotOptimize(r.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactMixedMegabyte)->Unit(benchmark::kMillisecond);

void BM_RedactAdversarialMegabyte(benchmark::State& state) {
  const auto text = kelo::safety::pii_corpus::adversarial_text();
  const kelo::safety::PiiOverrides none;
  for (auto _ : state) {
    auto r = kelo::safety::redact_text(text, none);
    benchmark::DoNotOptimize(r.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactAdversarialMegabyte)->Unit(benchmark::kMillisecond);

void BM_CheckToolCall(benchmark::State& state) {
  auto clock = std::make_shared<kelo::ManualClock>();
  kelo::models::PolicyConfig policy;
  policy.allowed_paths = {"/home/u/Documents"};
  // A limit no run reaches, so every iteration takes the full path.
  policy.velocity_overrides = {{"desktop.type_text", 4'000'000'000u}};
  kelo::safety::Sentinel sentinel(policy, clock);
  kelo::safety::GuardianVerdict verdict;
  verdict.constraints = {"skip_pii_fields", "max_recipients:3"};
  sentinel.set_task_verdict("t", verdict);
  const nlohmann::json args = {{"text", "Hello, this is a short message to type."}, {"field", "comment"}};
  for (auto _ : state) {
    auto v = sentinel.check_tool_call("desktop.type_text", args, "t");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CheckToolCall)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

namespace {
// The scan alone: every rule passes, nothing is rewritten.
void BM_ScanOnlyMixedMegabyte(benchmark::State& state) {
  const auto text = kelo::safety::pii_corpus::mixed_text();
  kelo::safety::PiiOverrides pass;
  for (const auto& name : kelo::safety::pii_rule_names()) pass[name] = kelo::models::PiiAction::Pass;
  for (auto _ : state) {
    auto r = kelo::safety::redact_text(text, pass);
    benchmark::DoNotOptimize(r.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScanOnlyMixedMegabyte)->Unit(benchmark::kMillisecond);
}  // namespace

// The tool-output redaction against its floor, measured in the same loop with
// the sides alternating: one RE2::Set walk over the text naming the rules
// whose pattern occurs, then every match of each named rule found with RE2
// alone (no boundaries checked, nothing recorded or rewritten). Target: a
// ratio of at most 1.3 on each text.
namespace {

using BenchSteady = std::chrono::steady_clock;

double bench_median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct FloorEngine {
  RE2::Options opts;
  std::unique_ptr<RE2::Set> set;
  std::vector<std::unique_ptr<RE2>> rules;
  FloorEngine() {
    opts.set_encoding(RE2::Options::EncodingUTF8);
    opts.set_log_errors(false);
    opts.set_max_mem(64 << 20);
    set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    for (const auto& p : kelo::safety::pii_detail::rule_patterns()) {
      set->Add(p, nullptr);
      rules.push_back(std::make_unique<RE2>(p, opts));
    }
    set->Compile();
  }
  // The set's walk alone; the number of rules it names.
  size_t walk(std::string_view s) const {
    std::vector<int> hits;
    set->Match(re2::StringPiece(s.data(), s.size()), &hits);
    return hits.size();
  }
  // The set's walk, then every match of each named rule; the number of
  // matches, so that nothing is optimised away.
  size_t run(std::string_view s) const {
    std::vector<int> hits;
    re2::StringPiece text(s.data(), s.size());
    set->Match(text, &hits);
    size_t found = 0;
    for (int i : hits) {
      size_t pos = 0;
      re2::StringPiece m;
      while (pos <= s.size() && rules[static_cast<size_t>(i)]->Match(text, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
        ++found;
        size_t end = static_cast<size_t>(m.data() - s.data()) + m.size();
        pos = m.empty() ? end + 1 : end;
      }
    }
    return found;
  }
};

void redaction_against_floor(benchmark::State& state, const std::string& text) {
  auto clock = std::make_shared<kelo::ManualClock>();
  kelo::safety::Sentinel sentinel(kelo::models::PolicyConfig{}, clock);
  const FloorEngine floor;
  std::vector<double> kelo_ms, floor_ms, set_ms;
  for (auto _ : state) {
    std::string copy = text;
    auto t0 = BenchSteady::now();
    sentinel.redact_output_in_place(copy);
    benchmark::DoNotOptimize(copy.data());
    auto t1 = BenchSteady::now();
    benchmark::DoNotOptimize(floor.run(text));
    auto t2 = BenchSteady::now();
    benchmark::DoNotOptimize(floor.walk(text));
    auto t3 = BenchSteady::now();
    kelo_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    set_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  const double k = bench_median(kelo_ms), f = bench_median(floor_ms), w = bench_median(set_ms);
  state.counters["kelo_ms"] = k;
  state.counters["floor_ms"] = f;
  state.counters["ratio"] = f > 0 ? k / f : 0;
  // Against the set's walk alone, the part of the floor every text pays.
  state.counters["set_ms"] = w;
  state.counters["set_ratio"] = w > 0 ? k / w : 0;
}

void BM_RedactOutputVsFloorMixed(benchmark::State& state) { redaction_against_floor(state, kelo::safety::pii_corpus::mixed_text()); }
void BM_RedactOutputVsFloorProse(benchmark::State& state) { redaction_against_floor(state, kelo::safety::pii_corpus::prose_text()); }
void BM_RedactOutputVsFloorJson(benchmark::State& state) { redaction_against_floor(state, kelo::safety::pii_corpus::json_tool_output()); }
BENCHMARK(BM_RedactOutputVsFloorMixed)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactOutputVsFloorProse)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactOutputVsFloorJson)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
