// Task database throughput on a real file: enqueueing a burst of rows, and the
// executor's claim of ten rows from a large pending queue (with and without
// the index the claim walks, for comparison). The large queue is built once
// and shared by both claim rows. The burst runs once unless
// KELO_BENCH_FULL=1 (three times).
#include "bench_size.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "storage/database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <utility>
#include <vector>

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
  // a share of blocked rows. The rows go in before the table's indexes, which
  // are then built again from their stored definitions: one sorted build
  // instead of a hundred thousand inserts at random places in each.
  void fill_pending(int rows) {
    SQLite::Database c((dir / "kelo.db").string(), SQLite::OPEN_READWRITE);
    c.exec("PRAGMA cache_size = -262144");
    SQLite::Transaction tx(c);
    std::vector<std::pair<std::string, std::string>> indexes;
    SQLite::Statement listed(c,
                             "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                             "AND tbl_name = 'task_queue'");
    while (listed.executeStep()) indexes.emplace_back(listed.getColumn(0).getString(), listed.getColumn(1).getString());
    listed.reset();
    for (const auto& index : indexes) c.exec("DROP INDEX \"" + index.first + "\"");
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
    for (const auto& index : indexes) c.exec(index.second);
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
// One burst unless KELO_BENCH_FULL=1 (three): each enqueue commits on its
// own, and a burst takes seconds on a busy disk.
BENCHMARK(BM_Enqueue10000)->Unit(benchmark::kMillisecond)->Iterations(kelo::bench::sized(3, 1));

// A hundred thousand pending rows, built on first use and kept for the
// process (its run time is never stopped at exit; its folder goes at exit).
struct ClaimDb {
  BenchDb* b;
  std::string claim_index_sql;  // to put the index back after the row without it
};

ClaimDb& claim_db() {
  static ClaimDb d = [] {
    auto* b = new BenchDb("claim");
    static std::filesystem::path folder = b->dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    b->fill_pending(100000);
    SQLite::Database c((b->dir / "kelo.db").string(), SQLite::OPEN_READONLY);
    return ClaimDb{b, c.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'idx_queue_claim'").getString()};
  }();
  return d;
}

void claim_from(benchmark::State& state, bool with_index) {
  auto& d = claim_db();
  auto& b = *d.b;
  {
    SQLite::Database c((b.dir / "kelo.db").string(), SQLite::OPEN_READWRITE);
    const bool present = c.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'idx_queue_claim'").getInt() > 0;
    if (!with_index && present) c.exec("DROP INDEX idx_queue_claim");
    if (with_index && !present) c.exec(d.claim_index_sql);
  }
  for (auto _ : state) {
    auto rows = block_on(b.rt, b.db->claim_ready_tasks());
    if (!rows || rows->size() != 10) state.SkipWithError("claim did not return ten rows");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_Claim10Of100000Pending(benchmark::State& state) { claim_from(state, true); }
// The claim runs on the run time's thread: timed on the clock on the wall.
BENCHMARK(BM_Claim10Of100000Pending)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Claim10Of100000PendingWithoutClaimIndex(benchmark::State& state) { claim_from(state, false); }
BENCHMARK(BM_Claim10Of100000PendingWithoutClaimIndex)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
