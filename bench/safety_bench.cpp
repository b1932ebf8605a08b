// Redaction throughput over mixed text and the cost of one tool-call check.
#include "core/clock.hpp"
#include "safety/pii.hpp"
#include "safety/sentinel.hpp"

#include <benchmark/benchmark.h>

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
