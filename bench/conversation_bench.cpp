// Remembering a turn on a full conversation memory: what the runtime relay
// pays, under the runner's lock, for every assistant reply. Turns are 2,000
// characters of multi-byte text (the cut counts characters), so each call
// scans and copies the longest content and drops the oldest turn.
#include "agent/runner.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"

#include <benchmark/benchmark.h>

namespace {

std::string multibyte_text(std::size_t chars) {
  // é (2 bytes), € (3 bytes), 𝄞 (4 bytes), a (1 byte), in turn.
  static const char* pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "a"};
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += pieces[i % 4];
  return out;
}

void BM_RememberTurnOnFullMemory(benchmark::State& state) {
  kelo::agent::RunnerHandles h;
  h.clock = std::make_shared<kelo::ManualClock>();
  kelo::agent::AgentRunner runner(h);
  const std::string content = multibyte_text(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < kelo::agent::kMaxTurns; ++i) runner.remember_turn("assistant", content);
  for (auto _ : state) {
    runner.remember_turn("assistant", content);
    benchmark::DoNotOptimize(runner.turns().back().content.data());
  }
  state.counters["bytes_per_turn"] = double(runner.turns().back().content.size());
}
// 2,000 characters, and 2,500 cut to 2,000.
BENCHMARK(BM_RememberTurnOnFullMemory)->Arg(2000)->Arg(2500);

}  // namespace

namespace {

// The character cut alone, for comparison.
void BM_TakeTurnChars(benchmark::State& state) {
  const std::string content = multibyte_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto cut = kelo::text::take_chars(content, kelo::agent::kTurnChars);
    benchmark::DoNotOptimize(cut.data());
  }
}
BENCHMARK(BM_TakeTurnChars)->Arg(2000);

}  // namespace

namespace {

// A reference measured in the same run: one pass over the same bytes.
void BM_CountLeadBytes(benchmark::State& state) {
  const std::string content = multibyte_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::size_t leads = 0;
    for (unsigned char b : content) leads += (b & 0xC0) != 0x80;
    benchmark::DoNotOptimize(leads);
  }
}
BENCHMARK(BM_CountLeadBytes)->Arg(2000);

}  // namespace
