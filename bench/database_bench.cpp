// Task database throughput on a real file: enqueueing a burst of rows, and the
// executor's claim of ten rows from a large pending queue (with and without
// the index the claim walks, for comparison).
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "storage/database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <future>
#include <random>

namespace {

using kelo::Result;
using kelo::Task;
using kelo::storage::Database;

template <class T>
Task<void> deliver_bench(Task<T> task, std::promise<T>* out) {
  out->set_value(co_await std::move(task));
}

template <class T>
T block_on(kelo::Runtime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(rt.executor(), deliver_bench(std::move(task), &p), boost::asio::detached);
  return f.get();
}

struct BenchDb {
  kelo::Runtime rt{1, 1};
  std::filesystem::path dir;
  std::shared_ptr<Database> db;

  explicit BenchDb(const char* name) {
    dir = std::filesystem::temp_directory_path() / (std::string("kelo-bench-") + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = block_on(rt, Database::open_file(dir / "kelo.db", rt.blocking_pool(), std::make_shared<kelo::ManualClock>()));
    if (!opened) throw std::runtime_error(opened.error());
    db = *opened;
  }
  ~BenchDb() {
    db.reset();
    rt.stop();
    std::filesystem::remove_all(dir);
  }

  // Fills the queue quickly in one transaction; mixed priorities and ages,
  // a share of blocked rows.
  void fill_pending(int rows) {
    SQLite::Database c((dir / "kelo.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(c);
    SQLite::Statement s(c,
                        "INSERT INTO task_queue (id, instruction, priority, blocked_by, created_at)"
                        " VALUES (?, 'pending work', ?, ?, ?)");
    std::mt19937 rng(7);
    for (int i = 0; i < rows; ++i) {
      s.reset();
      s.bind(1, "p" + std::to_string(i));
      s.bind(2, static_cast<int>(rng() % 6));
      s.bind(3, i % 10 == 0 ? "[\"p0\"]" : "[]");
      s.bind(4, 1.7e9 + static_cast<double>(rng() % 1000000));
      s.exec();
    }
    tx.commit();
  }
};

void BM_Enqueue10000(benchmark::State& state) {
  BenchDb b("enqueue");
  std::int64_t next = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      auto r = block_on(b.rt, b.db->enqueue_task("e" + std::to_string(next++), std::nullopt, "benchmark task", 3, "[]",
                                                 "llm", std::nullopt));
      if (!r) state.SkipWithError(r.error().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Enqueue10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void claim_from(benchmark::State& state, bool with_index) {
  BenchDb b(with_index ? "claim" : "claim-noindex");
  b.fill_pending(100000);
  if (!with_index) {
    SQLite::Database c((b.dir / "kelo.db").string(), SQLite::OPEN_READWRITE);
    c.exec("DROP INDEX idx_queue_claim");
  }
  for (auto _ : state) {
    auto rows = block_on(b.rt, b.db->claim_ready_tasks());
    if (!rows || rows->size() != 10) state.SkipWithError("claim did not return ten rows");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_Claim10Of100000Pending(benchmark::State& state) { claim_from(state, true); }
BENCHMARK(BM_Claim10Of100000Pending)->Unit(benchmark::kMicrosecond);

void BM_Claim10Of100000PendingWithoutClaimIndex(benchmark::State& state) { claim_from(state, false); }
BENCHMARK(BM_Claim10Of100000PendingWithoutClaimIndex)->Unit(benchmark::kMicrosecond);

}  // namespace
