// The cloud link's two measured paths. The phone's history page: one
// "get_task_history" of 20 rows out of 10,000, from the fake relay through the
// desktop's relay task and the real task database and back (target: median
// under 5 ms). The token bundle: one export and one import at the full key
// derivation, against two bare derivations (target: ratio under 1.1).
#include "cloud/relay_crypto.hpp"
#include "core/crypto.hpp"

#include <benchmark/benchmark.h>

namespace cloud_bench {

kelo::models::TokenBundle bundle() {
  kelo::models::TokenBundle b;
  for (int i = 0; i < 8; ++i) {
    b.tokens.push_back({"service-" + std::to_string(i), std::string(200, 'a'), std::string(200, 'r'), 3600, 1.7e9});
  }
  b.exported_at = 1.7e9;
  return b;
}

void BM_BundleExportImport(benchmark::State& state) {
  auto b = bundle();
  for (auto _ : state) {
    auto sealed = kelo::cloud::export_token_bundle(b, "correct horse battery", 1.7e9);
    auto opened = kelo::cloud::import_token_bundle(*sealed, "correct horse battery");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_BundleExportImport)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the pair costs at least: its two key derivations.
void BM_BarePbkdf2Twice(benchmark::State& state) {
  for (auto _ : state) {
    auto k1 = kelo::crypto::derive_key("correct horse battery", kelo::cloud::kRelaySalt, kelo::cloud::kRelayKdfIterations);
    auto k2 = kelo::crypto::derive_key("correct horse battery", kelo::cloud::kRelaySalt, kelo::cloud::kRelayKdfIterations);
    benchmark::DoNotOptimize(k1);
    benchmark::DoNotOptimize(k2);
  }
}
BENCHMARK(BM_BarePbkdf2Twice)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace cloud_bench

#if defined(KELO_TEST_SUPPORT)

#include "../tests/cloud/relay_rig.hpp"

#include <algorithm>
#include <chrono>

namespace cloud_bench {

void BM_PhoneHistoryPage(benchmark::State& state) {
  kelo::test::PhoneRig rig;
  {
    SQLite::Database d((rig.home / "kelo.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(d);
    SQLite::Statement ins(d, "INSERT INTO task_queue (id, instruction, status, created_at) VALUES (?, ?, 'completed', ?)");
    for (int i = 0; i < 10000; ++i) {
      ins.bind(1, "t" + std::to_string(i));
      ins.bind(2, "instruction " + std::to_string(i));
      ins.bind(3, 1000.0 + i);
      ins.exec();
      ins.reset();
    }
    tx.commit();
  }
  kelo::test::FakeRelay relay("tok");
  rig.start(rig.options(relay));
  if (!relay.wait_frames(1)) {
    state.SkipWithError("relay did not connect");
    return;
  }
  std::vector<double> ms;
  std::size_t seen = 1;
  int n = 0;
  for (auto _ : state) {
    // A fresh client id each time keeps the per-client window out of the way;
    // the relay-wide window is the manual clock's, moved on every 50 asks.
    if (++n % 50 == 0) rig.clock->advance(std::chrono::seconds(61));
    auto t0 = std::chrono::steady_clock::now();
    relay.send_text(R"({"req_id":"b","cmd":"get_task_history","params":{"limit":20},"client_id":"c)" +
                    std::to_string(n) + "\"}");
    relay.wait_frames(++seen);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
    ms.push_back(took.count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_PhoneHistoryPage)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace cloud_bench

#endif
