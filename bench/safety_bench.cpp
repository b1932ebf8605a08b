// Redaction throughput over mixed text and the cost of one tool-call check.
#include "core/clock.hpp"
#include "safety/pii.hpp"
#include "safety/sentinel.hpp"

#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <chrono>

namespace {

// About 1 MB of prose with personal data and secrets scattered through it.
std::string mixed_text() {
  const std::string pieces[] = {
      "The quarterly report is attached; please review the numbers before Friday. ",
      "Contact jane.doe@example.com or call 555-123-4567 for details. ",
      "Ünïcödé téxt with accents, 数字 and emoji 🙂 keeps the scanner honest. ",
      "Card on file 4111 1111 1111 1111 expires soon. ",
      "Order #123456789012 shipped to 42 Main Street. ",
      "my aws secret is abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A ok ",
      "token sk-abcdefghijklmnopqrstuvwxyz123456 leaked in a log. ",
      "Meeting notes: discuss budget, hiring and the roadmap for next year. ",
  };
  std::string out;
  size_t i = 0;
  while (out.size() < (1u << 20)) {
    out += pieces[i % std::size(pieces)];
    // Distinct numbers too, so rewriting meets many different findings.
    if (i % 16 == 0) out += "Alt line 555-" + std::to_string(100 + i % 900) + "-" + std::to_string(1000 + i % 9000) + ". ";
    ++i;
  }
  return out;
}

void BM_RedactMixedMegabyte(benchmark::State& state) {
  const auto text = mixed_text();
  const kelo::safety::PiiOverrides none;
  for (auto _ : state) {
    auto r = kelo::safety::redact_text(text, none);
    benchmark::DoNotOptimize(r.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactMixedMegabyte)->Unit(benchmark::kMillisecond);

// About 1 MB built to make a redactor that retries shorter ends slow: each
// key prefix followed by a long run of word characters that ends inside a
// word, and e-mail addresses with long local parts whose domains end inside
// a word too.
std::string adversarial_text() {
  const size_t run = 40'000;
  const std::string letters = [&] {
    std::string out;
    for (size_t i = 0; i < run; ++i) out += static_cast<char>('a' + i % 26);
    return out;
  }();
  const std::string dotted = [&] {
    std::string out;
    for (size_t i = 0; i < run / 2; ++i) out += i % 2 ? "." : "a";
    return out;
  }();
  const std::string pieces[] = {
      "ghp_" + letters + "_ ",
      "sk-" + letters + "_ ",
      "xoxb-" + letters + "_ ",
      "AKIA" + letters + " ",
      letters + "@example.com_ ",
      dotted + "@example.com_ ",
      "x@b" + [&] {
        std::string out;
        while (out.size() < run) out += ".cc9";
        return out;
      }() + " ",
  };
  std::string out;
  size_t i = 0;
  while (out.size() < (1u << 20)) out += pieces[i++ % std::size(pieces)];
  return out;
}

void BM_RedactAdversarialMegabyte(benchmark::State& state) {
  const auto text = adversarial_text();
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
  const auto text = mixed_text();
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

// About 1 MB of prose without personal data.
std::string prose_text() {
  const std::string pieces[] = {
      "The quarterly report is attached; please review the numbers before Friday. ",
      "Meeting notes: discuss budget, hiring and the roadmap for next year. ",
      "Ünïcödé téxt with accents, 数字 and emoji 🙂 keeps the scanner honest. ",
      "Shipping was delayed by two days because of the weather in the north. ",
      "We agreed to revisit the design once the prototype has been tested. ",
  };
  std::string out;
  for (size_t i = 0; out.size() < (1u << 20); ++i) out += pieces[i % std::size(pieces)];
  return out;
}

// About 1 MB of JSON a tool returns: records of orders with ids, amounts and
// dates, a few of them holding a card number.
std::string json_tool_output() {
  nlohmann::json rows = nlohmann::json::array();
  std::string out;
  for (int i = 0; out.size() < (1u << 20); ++i) {
    nlohmann::json row = {{"id", "ord_" + std::to_string(100000 + i)},
                          {"amount", 12.5 + i % 100},
                          {"currency", "EUR"},
                          {"created", "2026-12-" + std::to_string(10 + i % 18) + "T10:00:00Z"},
                          {"status", i % 3 ? "shipped" : "pending"},
                          {"note", "Deliver to the back door, ring twice."}};
    if (i % 1000 == 7) row["payment"] = "card 4111 1111 1111 1111";
    rows.push_back(row);
    if (i % 256 == 0) out = rows.dump();
  }
  return rows.dump();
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
  std::vector<double> kelo_ms, floor_ms;
  for (auto _ : state) {
    std::string copy = text;
    auto t0 = BenchSteady::now();
    sentinel.redact_output_in_place(copy);
    benchmark::DoNotOptimize(copy.data());
    auto t1 = BenchSteady::now();
    benchmark::DoNotOptimize(floor.run(text));
    auto t2 = BenchSteady::now();
    kelo_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double k = bench_median(kelo_ms), f = bench_median(floor_ms);
  state.counters["kelo_ms"] = k;
  state.counters["floor_ms"] = f;
  state.counters["ratio"] = f > 0 ? k / f : 0;
}

void BM_RedactOutputVsFloorMixed(benchmark::State& state) { redaction_against_floor(state, mixed_text()); }
void BM_RedactOutputVsFloorProse(benchmark::State& state) { redaction_against_floor(state, prose_text()); }
void BM_RedactOutputVsFloorJson(benchmark::State& state) { redaction_against_floor(state, json_tool_output()); }
BENCHMARK(BM_RedactOutputVsFloorMixed)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactOutputVsFloorProse)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactOutputVsFloorJson)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
