// The queue and scheduler on real files: one executor cycle against its bare
// statements, a scheduler tick against a bare job read, the usage reports
// against a bare count of the same join, and the job list the Scheduled
// page waits for. Each reference is measured in the same run.
// The usage reports' rows and the scheduler's large job table are built at a
// tenth of their full size unless KELO_BENCH_FULL=1 (a million rows each);
// their rows print the size they ran at in a counter ("rows", "jobs").
// The statements run on the run time's threads, so the rows without a fixed
// count run for a time on the clock on the wall: this thread's processor
// time, which only waits, took hundreds of rounds of a 100 ms report.
#include "commands/registry.hpp"
#include "core/clock.hpp"
#include "queue/queue_runs.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "agent/queue_executor.hpp"
#include "bench_size.hpp"
#include "queue/task_queue.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

namespace {

using kelo::Result;
using kelo::Task;
using kelo::storage::Database;

template <class T>
Task<void> deliver_queue_bench(Task<T> task, std::promise<T>* out) {
  out->set_value(co_await std::move(task));
}

template <class T>
T queue_block_on(kelo::Runtime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(rt.executor(), deliver_queue_bench(std::move(task), &p), boost::asio::detached);
  return f.get();
}

constexpr double kBenchNow = 1767225600;  // the manual clock's start

struct QueueBenchDb {
  kelo::Runtime rt{2, 1};
  std::filesystem::path dir;
  std::shared_ptr<kelo::ManualClock> clock = std::make_shared<kelo::ManualClock>();
  std::shared_ptr<Database> db;
  std::shared_ptr<kelo::queue::TaskQueueCell> queue;

  explicit QueueBenchDb(const char* name) {
    dir = std::filesystem::temp_directory_path() / (std::string("kelo-qbench-") + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = queue_block_on(rt, Database::open_file(dir / "kelo.db", rt.blocking_pool(), clock));
    if (!opened) throw std::runtime_error(opened.error());
    db = *opened;
    queue = std::make_shared<kelo::queue::TaskQueueCell>(db);
  }
  ~QueueBenchDb() {
    queue.reset();
    db.reset();
    rt.stop();
    std::filesystem::remove_all(dir);
  }
  SQLite::Database raw() const { return SQLite::Database((dir / "kelo.db").string(), SQLite::OPEN_READWRITE); }

  // A connection for filling: a page cache that holds the tables and their
  // indexes, so a million inserts are not spent spilling pages to the journal.
  SQLite::Database filler() const {
    auto c = raw();
    c.exec("PRAGMA cache_size = -524288");
    return c;
  }

  // `rows` queue rows created over the last `span` seconds, statuses mixed
  // unless all pending; every `usage_every`-th row with a usage row.
  void fill_rows(int rows, double span, bool all_pending, int usage_every) const {
    auto c = filler();
    SQLite::Transaction tx(c);
    // The rows go in before the tables' own indexes, which are then built
    // again from their stored definitions: one sorted build is many times
    // quicker than a million inserts at random places in each index.
    std::vector<std::pair<std::string, std::string>> indexes;
    SQLite::Statement listed(c,
                             "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                             "AND tbl_name IN ('task_queue', 'task_usage')");
    while (listed.executeStep()) indexes.emplace_back(listed.getColumn(0).getString(), listed.getColumn(1).getString());
    listed.reset();
    for (const auto& index : indexes) c.exec("DROP INDEX \"" + index.first + "\"");
    SQLite::Statement q(c,
                        "INSERT INTO task_queue (id, instruction, priority, status, blocked_by, created_at, started_at, "
                        "completed_at, parent_schedule_id) VALUES (?, 'work', ?, ?, '[]', ?, ?, ?, ?)");
    SQLite::Statement u(c,
                        "INSERT INTO task_usage (task_id, prompt_tokens, completion_tokens, total_tokens, cost_usd) "
                        "VALUES (?, 100, 50, 150, 0.001)");
    static const char* kStatuses[] = {"completed", "failed", "cancelled", "pending", "completed"};
    std::mt19937 rng(11);
    for (int i = 0; i < rows; ++i) {
      const std::string id = "q" + std::to_string(i);
      const double created = kBenchNow - span * (static_cast<double>(rng() % 1000000) / 1000000.0);
      q.reset();
      q.bind(1, id);
      q.bind(2, static_cast<int>(rng() % 6));
      q.bind(3, all_pending ? "pending" : kStatuses[i % 5]);
      q.bind(4, created);
      q.bind(5, created + 1);
      q.bind(6, created + 5);
      q.bind(7, "job" + std::to_string(i % 50));
      q.exec();
      if (usage_every > 0 && i % usage_every == 0) {
        u.reset();
        u.bind(1, id);
        u.exec();
      }
    }
    for (const auto& index : indexes) c.exec(index.second);
    tx.commit();
  }

  void fill_jobs(int jobs, int due) const {
    auto c = raw();
    SQLite::Transaction tx(c);
    SQLite::Statement s(c,
                        "INSERT INTO scheduler_jobs (id, name, cron_expr, instruction, next_run) VALUES (?, ?, "
                        "'0 0 9 * * *', 'check the news', ?)");
    for (int i = 0; i < jobs; ++i) {
      s.reset();
      s.bind(1, "job" + std::to_string(i));
      s.bind(2, "job " + std::to_string(i));
      s.bind(3, i < due ? kBenchNow - 10 : kBenchNow + 3600);
      s.exec();
    }
    tx.commit();
  }
};

// A database built once for the process and shared by the rows that read
// it: `fill` runs on the first use. It lives until the process ends (its run
// time is never stopped at exit); its folder goes at exit all the same.
template <class Fill>
QueueBenchDb& shared_db(const char* name, Fill fill) {
  auto* d = new QueueBenchDb(name);
  static std::vector<std::filesystem::path> folders;
  if (folders.empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const auto& f : folders) std::filesystem::remove_all(f, ec);
    });
  }
  folders.push_back(d->dir);
  fill(*d);
  return *d;
}

// ------------------------------------------------------------ executor cycle

kelo::queue::ExecutorHandles noop_executor(QueueBenchDb& b, std::shared_ptr<kelo::QueueRuns> runs) {
  kelo::queue::QueueRunner runner{std::make_shared<kelo::AsyncMutex>(),
                                  [](kelo::models::Task t, std::string) -> Task<Result<std::string>> { co_return "run-" + t.id; }};
  return {nullptr, b.queue, std::move(runner), std::move(runs), b.clock, nullptr};
}

void reset_claimed(QueueBenchDb& b) {
  auto c = b.raw();
  c.exec("UPDATE task_queue SET status = 'pending', started_at = NULL WHERE status = 'active'");
}

Task<bool> bare_claim_and_activate(std::shared_ptr<Database> db) {
  auto rows = co_await db->claim_ready_tasks();
  for (const auto& r : *rows) (void)co_await db->mark_task_active(r.id);
  co_return true;
}

// A hundred thousand pending rows; each round puts the rows it claimed
// back, so both sides of the cycle start from the same queue.
QueueBenchDb& pending_100k_db() {
  static QueueBenchDb& b = shared_db("cycle", [](QueueBenchDb& d) { d.fill_rows(100000, 86400, true, 0); });
  return b;
}

void BM_ExecutorCycle100k(benchmark::State& state) {
  auto& b = pending_100k_db();
  auto runs = std::make_shared<kelo::QueueRuns>();
  auto h = noop_executor(b, runs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue_block_on(b.rt, kelo::queue::run_claim_cycle(h)));
    state.PauseTiming();
    reset_claimed(b);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExecutorCycle100k)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_ExecutorCycle100kBareStatements(benchmark::State& state) {
  auto& b = pending_100k_db();
  for (auto _ : state) {
    queue_block_on(b.rt, bare_claim_and_activate(b.db));
    state.PauseTiming();
    reset_claimed(b);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExecutorCycle100kBareStatements)->Unit(benchmark::kMillisecond)->Iterations(100);

// ------------------------------------------------------------ scheduler tick

// Ten thousand jobs, none due: read by the tick and the job list alike.
QueueBenchDb& jobs_10k_db() {
  static QueueBenchDb& b = shared_db("tick", [](QueueBenchDb& d) { d.fill_jobs(10000, 0); });
  return b;
}

void BM_SchedulerTick10kNoneDue(benchmark::State& state) {
  auto& b = jobs_10k_db();
  kelo::scheduler::SchedulerLoopHandles h{b.db, b.queue, b.clock, nullptr};
  for (auto _ : state) benchmark::DoNotOptimize(queue_block_on(b.rt, kelo::scheduler::scheduler_tick(h)));
}
BENCHMARK(BM_SchedulerTick10kNoneDue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListJobs10k(benchmark::State& state) {
  auto& b = jobs_10k_db();
  for (auto _ : state) benchmark::DoNotOptimize(queue_block_on(b.rt, b.db->list_jobs()));
}
BENCHMARK(BM_ListJobs10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SchedulerTick10kWith100Due(benchmark::State& state) {
  QueueBenchDb b("tick-due");
  b.fill_jobs(10000, 100);
  kelo::scheduler::SchedulerLoopHandles h{b.db, b.queue, b.clock, nullptr};
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue_block_on(b.rt, kelo::scheduler::scheduler_tick(h)));
    state.PauseTiming();
    auto c = b.raw();
    c.exec("DELETE FROM task_queue");
    c.exec("UPDATE scheduler_jobs SET next_run = " + std::to_string(kBenchNow - 10) + " WHERE last_run IS NOT NULL");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SchedulerTick10kWith100Due)->Unit(benchmark::kMillisecond)->UseRealTime();

// ------------------------------------------------------------ usage reports

// One million queue rows over two years (a hundred thousand unless
// KELO_BENCH_FULL=1), each with a usage row; the last week holds about ten
// thousand of them at either size. At the full size its folder holds 400 MB.
int report_rows() { return kelo::bench::sized(1'000'000, 100'000); }

QueueBenchDb& report_db() {
  static QueueBenchDb& b = shared_db("reports", [](QueueBenchDb& d) {
    d.fill_rows(report_rows() - 10000, 2 * 365 * 86400.0, false, 1);
    auto c = d.filler();
    SQLite::Transaction tx(c);
    SQLite::Statement q(c,
                        "INSERT INTO task_queue (id, instruction, status, created_at, started_at, completed_at) "
                        "VALUES (?, 'recent', 'completed', ?, ?, ?)");
    SQLite::Statement u(c, "INSERT INTO task_usage (task_id, total_tokens, cost_usd) VALUES (?, 10, 0.01)");
    for (int i = 0; i < 10000; ++i) {
      const std::string id = "w" + std::to_string(i);
      const double t = kBenchNow - 3 * 86400 + i;
      q.reset();
      q.bind(1, id);
      q.bind(2, t);
      q.bind(3, t);
      q.bind(4, t + 2);
      q.exec();
      u.reset();
      u.bind(1, id);
      u.exec();
    }
    tx.commit();
  });
  return b;
}

enum class Report { Summary, Tokens, ByDate, BySkill };

Task<bool> run_report(std::shared_ptr<Database> db, Report r, double since) {
  switch (r) {
    case Report::Summary:
      co_return static_cast<bool>(co_await db->analytics_summary(since));
    case Report::Tokens:
      co_return static_cast<bool>(co_await db->token_usage_totals(since));
    case Report::ByDate:
      co_return static_cast<bool>(co_await db->analytics_by_date(since));
    case Report::BySkill:
      co_return static_cast<bool>(co_await db->analytics_by_skill(since));
  }
  co_return false;
}

void BM_UsageReport(benchmark::State& state) {
  auto& b = report_db();
  const auto report = static_cast<Report>(state.range(0));
  const double since = state.range(1) == 0 ? 0.0 : kBenchNow - 604800.0;
  for (auto _ : state) {
    if (!queue_block_on(b.rt, run_report(b.db, report, since))) state.SkipWithError("report failed");
  }
  state.counters["rows"] = report_rows();
}
// {report, 0 = all time / 1 = last seven days}
BENCHMARK(BM_UsageReport)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"report", "week"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_UsageJoinCountReference(benchmark::State& state) {
  auto& b = report_db();
  auto c = b.raw();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        c.execAndGet("SELECT COUNT(*) FROM task_queue q LEFT JOIN task_usage u ON q.id = u.task_id").getInt64());
  }
  state.counters["rows"] = report_rows();
}
BENCHMARK(BM_UsageJoinCountReference)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ job list

void BM_JobList10kRows1kJobs(benchmark::State& state) {
  QueueBenchDb b("job-list");
  b.fill_rows(10000, 30 * 86400.0, false, 0);
  b.fill_jobs(1000, 0);
  auto states = std::make_shared<kelo::StateRegistry>();
  states->manage<Database>(b.db);
  states->manage<kelo::queue::TaskQueueCell>(b.queue);
  states->manage<kelo::scheduler::SchedulerCell>(std::make_shared<kelo::scheduler::SchedulerCell>(b.db, b.clock));
  kelo::Dispatcher d(b.rt.executor(), states);
  kelo::commands::register_all(d);
  for (auto _ : state) {
    std::promise<bool> p;
    auto f = p.get_future();
    kelo::CommandCall call{"job_list", nlohmann::json::object(),
                           kelo::Resolver([&p](bool ok, nlohmann::json v) {
                             benchmark::DoNotOptimize(v);
                             p.set_value(ok);
                           })};
    d.dispatch(call);
    if (!f.get()) state.SkipWithError("job_list failed");
  }
}
BENCHMARK(BM_JobList10kRows1kJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The token totals of a period against its floor on the same million rows
// (a hundred thousand unless KELO_BENCH_FULL=1),
// the sides alternating in one loop: for the week, the bare sum over the
// covering index's range; for all time, a bare count(*) of the rows the
// report counts. Targets: the week within 10 ms, all time within 1.2 times
// its floor.
namespace {

double usage_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void usage_against_floor(benchmark::State& state, double since, const char* floor_sql) {
  auto& b = report_db();
  auto c = b.raw();
  SQLite::Statement floor(c, floor_sql);
  std::vector<double> kelo_ms, floor_ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto totals = queue_block_on(b.rt, b.db->token_usage_totals(since));
    auto t1 = std::chrono::steady_clock::now();
    floor.reset();
    floor.bind(1, since);
    floor.executeStep();
    benchmark::DoNotOptimize(floor.getColumn(0).getDouble());
    auto t2 = std::chrono::steady_clock::now();
    if (!totals) state.SkipWithError(totals.error().c_str());
    kelo_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double k = usage_median(kelo_ms), f = usage_median(floor_ms);
  state.counters["kelo_ms"] = k;
  state.counters["floor_ms"] = f;
  state.counters["ratio"] = f > 0 ? k / f : 0;
  state.counters["rows"] = report_rows();
}

void BM_TokenTotalsWeekVsFloor(benchmark::State& state) {
  usage_against_floor(state, kBenchNow - 604800.0,
                      "SELECT SUM(prompt_tokens), SUM(completion_tokens), SUM(total_tokens), SUM(cost_usd), count(*) "
                      "FROM task_usage WHERE task_created_at >= ?");
}
BENCHMARK(BM_TokenTotalsWeekVsFloor)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_TokenTotalsAllTimeVsFloor(benchmark::State& state) {
  usage_against_floor(state, 0.0, "SELECT count(*) FROM task_usage WHERE task_created_at >= ?");
}
BENCHMARK(BM_TokenTotalsAllTimeVsFloor)->Iterations(10)->Unit(benchmark::kMillisecond);

// The same count stepping the table's own rows rather than the narrower index.
void BM_TokenTotalsAllTimeVsTableCount(benchmark::State& state) {
  usage_against_floor(state, 0.0, "SELECT count(*) FROM task_usage NOT INDEXED WHERE task_created_at >= ?");
}
BENCHMARK(BM_TokenTotalsAllTimeVsTableCount)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

// The scheduler's tick at a million jobs (a hundred thousand unless
// KELO_BENCH_FULL=1; a hundred due at either size) against its floor, the sides
// alternating in one loop. None due: the whole tick (target within 1 ms).
// A hundred due, spread through the table: the tick's read of the due jobs
// through the database handle against stepping the same hundred rows with a
// bare statement (target within 2 times); the whole tick, which also
// enqueues a hundred tasks and stores their times, is printed beside it.
namespace {

int million_jobs() { return kelo::bench::sized(1'000'000, 100'000); }

QueueBenchDb& million_jobs_db() {
  static QueueBenchDb& b = shared_db("million-jobs", [](QueueBenchDb& db) {
    auto c = db.filler();
    SQLite::Transaction tx(c);
    SQLite::Statement s(c,
                        "INSERT INTO scheduler_jobs (id, name, cron_expr, instruction, next_run) VALUES (?, ?, "
                        "'0 0 9 * * *', 'check the news', ?)");
    for (int i = 0; i < million_jobs(); ++i) {
      s.reset();
      s.bind(1, "job" + std::to_string(i));
      s.bind(2, "job " + std::to_string(i));
      s.bind(3, kBenchNow + 3600 + i % 1000);
      s.exec();
    }
    tx.commit();
  });
  return b;
}

void set_due(QueueBenchDb& b, bool due) {
  auto c = b.raw();
  c.exec("DELETE FROM task_queue");
  c.exec("UPDATE scheduler_jobs SET next_run = " + std::to_string(due ? kBenchNow - 10 : kBenchNow + 3600) +
         " WHERE rowid % " + std::to_string(million_jobs() / 100) + " = 1");
}

void BM_SchedulerTick1MNoneDue(benchmark::State& state) {
  auto& b = million_jobs_db();
  set_due(b, false);
  kelo::scheduler::SchedulerLoopHandles h{b.db, b.queue, b.clock, nullptr};
  std::vector<double> tick_ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = queue_block_on(b.rt, kelo::scheduler::scheduler_tick(h));
    tick_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!st) state.SkipWithError(st.error().c_str());
  }
  state.counters["tick_ms"] = usage_median(tick_ms);
  state.counters["jobs"] = million_jobs();
}
BENCHMARK(BM_SchedulerTick1MNoneDue)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_SchedulerDue100Of1MVsFloor(benchmark::State& state) {
  auto& b = million_jobs_db();
  set_due(b, true);
  auto c = b.raw();
  SQLite::Statement bare(c, "SELECT * FROM scheduler_jobs WHERE enabled = 1 AND next_run <= ?");
  kelo::scheduler::SchedulerLoopHandles h{b.db, b.queue, b.clock, nullptr};
  std::vector<double> read_ms, floor_ms, tick_ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto due = queue_block_on(b.rt, b.db->due_jobs(kBenchNow));
    auto t1 = std::chrono::steady_clock::now();
    bare.reset();
    bare.bind(1, kBenchNow);
    size_t rows = 0;
    while (bare.executeStep()) {
      for (int i = 0; i < bare.getColumnCount(); ++i) benchmark::DoNotOptimize(bare.getColumn(i).getText());
      ++rows;
    }
    auto t2 = std::chrono::steady_clock::now();
    if (!due || due->size() != 100 || rows != 100) state.SkipWithError("not a hundred due jobs");
    read_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    // The whole tick, every few rounds (it re-arms the jobs afterwards).
    if (read_ms.size() % 10 == 1) {
      auto t3 = std::chrono::steady_clock::now();
      auto st = queue_block_on(b.rt, kelo::scheduler::scheduler_tick(h));
      tick_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t3).count());
      if (!st) state.SkipWithError(st.error().c_str());
      set_due(b, true);
    }
  }
  const double r = usage_median(read_ms), f = usage_median(floor_ms);
  state.counters["read_ms"] = r;
  state.counters["floor_ms"] = f;
  state.counters["ratio"] = f > 0 ? r / f : 0;
  state.counters["whole_tick_ms"] = usage_median(tick_ms);
  state.counters["jobs"] = million_jobs();
}
BENCHMARK(BM_SchedulerDue100Of1MVsFloor)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
