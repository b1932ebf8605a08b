// Lists and reports over a long history, each beside its floor: bare SQL on
// the same file that reads the same rows without a join. At 10k, 100k and
// (with KELO_BENCH_FULL=1) 1M queue rows over two years, each with a usage
// row, a third of them runs of twenty scheduled jobs: the job list's first
// page through the command as the Scheduled page asks it, and the four
// 7-day usage reports. The two sides alternate in one loop; each row prints
// the medians (kelo_ms, floor_ms), their ratio and the size it ran at.
// kelo_ms is timed on the benchmark's thread, so it holds that thread's hops
// into the run time and back, which a command (already on a worker) does not
// pay; rt_ms and rt_ratio time a report from inside the run time, the hop to
// the blocking pool and back included.
// Targets: the first page within 10 ms and flat with the rows, each 7-day
// report within twice its floor. The reports over all time, which answer
// from the totals the database keeps, are shown beside the same reads
// walking every row.
#include "bench_size.hpp"
#include "commands/registry.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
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
#include <map>
#include <random>

namespace {

using kelo::Result;
using kelo::Task;
using kelo::storage::Database;

constexpr double kNow = 1767225600;  // the manual clock's start
constexpr double kWeek = 604800;
constexpr double kSpan = 2 * 365 * 86400.0;

template <class T>
Task<void> deliver_history_bench(Task<T> task, std::promise<T>* out) {
  out->set_value(co_await std::move(task));
}

template <class T>
T history_block_on(kelo::Runtime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(rt.executor(), deliver_history_bench(std::move(task), &p), boost::asio::detached);
  return f.get();
}

// One database file of `rows` queue rows, its commands and a connection for
// the floors. Built on first use and kept for the process; folders go at exit.
struct HistoryDb {
  kelo::Runtime rt{2, 1};
  std::filesystem::path dir;
  std::shared_ptr<kelo::ManualClock> clock = std::make_shared<kelo::ManualClock>();
  std::shared_ptr<Database> db;
  std::shared_ptr<kelo::StateRegistry> states = std::make_shared<kelo::StateRegistry>();
  std::unique_ptr<kelo::Dispatcher> dispatcher;
  std::unique_ptr<SQLite::Database> floor;

  explicit HistoryDb(int rows) {
    dir = std::filesystem::temp_directory_path() /
          ("kelo-bench-history-" + std::to_string(rows) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    open();
    fill(rows);
    // Opened again on the filled file, as a start after a long history.
    db.reset();
    open();
    states->manage<Database>(db);
    states->manage<kelo::queue::TaskQueueCell>(std::make_shared<kelo::queue::TaskQueueCell>(db));
    states->manage<kelo::scheduler::SchedulerCell>(std::make_shared<kelo::scheduler::SchedulerCell>(db, clock));
    dispatcher = std::make_unique<kelo::Dispatcher>(rt.executor(), states);
    kelo::commands::register_all(*dispatcher);
    floor = std::make_unique<SQLite::Database>((dir / "kelo.db").string(), SQLite::OPEN_READONLY);
  }

  void open() {
    auto opened = history_block_on(rt, Database::open_file(dir / "kelo.db", rt.blocking_pool(), clock));
    if (!opened) throw std::runtime_error(opened.error());
    db = *opened;
  }

  // Rows in time order, as they are written; the usage rows after their
  // queue rows, through the triggers that keep the reports' copies.
  void fill(int rows) const {
    SQLite::Database c((dir / "kelo.db").string(), SQLite::OPEN_READWRITE);
    c.exec("PRAGMA cache_size = -262144");
    SQLite::Transaction tx(c);
    for (int j = 0; j < 20; ++j) {
      c.exec("INSERT INTO scheduler_jobs (id, name, cron_expr, instruction, enabled, created_at) VALUES ('job" +
             std::to_string(j) + "', 'job " + std::to_string(j) + "', '0 * * * *', 'x', 1, 0)");
    }
    SQLite::Statement q(c,
                        "INSERT INTO task_queue (id, instruction, status, parent_schedule_id, created_at, started_at,"
                        " completed_at) VALUES (?, 'history', ?, ?, ?, ?, ?)");
    SQLite::Statement u(c,
                        "INSERT INTO task_usage (task_id, prompt_tokens, completion_tokens, total_tokens, cost_usd)"
                        " VALUES (?, ?, ?, ?, ?)");
    std::mt19937 rng(11);
    const char* statuses[] = {"completed", "completed", "completed", "failed", "cancelled"};
    for (int i = 0; i < rows; ++i) {
      const std::string id = "h" + std::to_string(i);
      const double t = kNow - kSpan + kSpan * (i + 0.5) / rows;
      q.reset();
      q.bind(1, id);
      q.bind(2, statuses[rng() % 5]);
      i % 3 == 0 ? q.bind(3, "job" + std::to_string(rng() % 20)) : q.bind(3);
      q.bind(4, t);
      q.bind(5, t + 1);
      q.bind(6, t + 1 + static_cast<double>(rng() % 300));
      q.exec();
      if (i % 10 == 9) continue;  // a tenth without usage
      const int p = static_cast<int>(rng() % 4000), k = static_cast<int>(rng() % 1000);
      u.reset();
      u.bind(1, id);
      u.bind(2, p);
      u.bind(3, k);
      u.bind(4, p + k);
      u.bind(5, (p * 3 + k * 15) / 1e6);
      u.exec();
    }
    tx.commit();
  }
};

HistoryDb& history_db(int rows) {
  static std::map<int, HistoryDb*> dbs;
  auto& slot = dbs[rows];
  if (!slot) {
    slot = new HistoryDb(rows);
    static std::vector<std::filesystem::path> folders;
    if (folders.empty()) {
      std::atexit([] {
        std::error_code ec;
        for (const auto& f : folders) std::filesystem::remove_all(f, ec);
      });
    }
    folders.push_back(slot->dir);
  }
  return *slot;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool job_list_page(HistoryDb& h) {
  std::promise<bool> p;
  auto f = p.get_future();
  kelo::CommandCall call{"job_list", nlohmann::json::object(), kelo::Resolver([&p](bool ok, nlohmann::json v) {
                           benchmark::DoNotOptimize(v);
                           p.set_value(ok && v["queued"].size() == 50);
                         })};
  h.dispatcher->dispatch(call);
  return f.get();
}

enum class Subject { JobListFirstPage, Summary, Tokens, ByDate, BySkill };

Task<bool> run_report(std::shared_ptr<Database> db, Subject s, double since) {
  switch (s) {
    case Subject::Summary:
      co_return static_cast<bool>(co_await db->analytics_summary(since));
    case Subject::Tokens:
      co_return static_cast<bool>(co_await db->token_usage_totals(since));
    case Subject::ByDate:
      co_return static_cast<bool>(co_await db->analytics_by_date(since));
    case Subject::BySkill:
      co_return static_cast<bool>(co_await db->analytics_by_skill(since));
    case Subject::JobListFirstPage:
      break;
  }
  co_return false;
}

// The report timed where the program pays for it: from the command's
// coroutine on a run-time worker, through the hop to the blocking pool and
// back, without the benchmark thread's own hops into and out of the run time.
Task<std::pair<bool, double>> timed_report(std::shared_ptr<Database> db, Subject s, double since) {
  auto t0 = std::chrono::steady_clock::now();
  const bool ok = co_await run_report(std::move(db), s, since);
  auto t1 = std::chrono::steady_clock::now();
  co_return std::pair{ok, std::chrono::duration<double, std::milli>(t1 - t0).count()};
}

// The floors: the same rows read bare, without a join, from the index the
// report reads (the planner would take the runs index for a grouping by job
// and walk all of it).
std::vector<const char*> floor_sql(Subject s) {
  switch (s) {
    case Subject::JobListFirstPage:
      return {"SELECT * FROM task_queue WHERE ? IS NOT NULL ORDER BY created_at DESC LIMIT 50",
              "SELECT * FROM scheduler_jobs WHERE ? IS NOT NULL"};
    case Subject::Summary:
      return {"SELECT COUNT(*), SUM(status = 'completed'), SUM(status = 'failed'), AVG(completed_at - started_at)"
              " FROM task_queue INDEXED BY idx_queue_period WHERE created_at >= ?",
              "SELECT SUM(total_tokens), SUM(cost_usd) FROM task_usage INDEXED BY idx_usage_task_time"
              " WHERE task_created_at >= ?"};
    case Subject::Tokens:
      return {"SELECT SUM(prompt_tokens), SUM(completion_tokens), SUM(total_tokens), SUM(cost_usd), COUNT(*)"
              " FROM task_usage INDEXED BY idx_usage_task_time WHERE task_created_at >= ?"};
    case Subject::ByDate:
      return {"SELECT DATE(created_at, 'unixepoch') AS d, COUNT(*), SUM(usage_cost)"
              " FROM task_queue INDEXED BY idx_queue_period WHERE created_at >= ? GROUP BY d"};
    case Subject::BySkill:
      return {"SELECT parent_schedule_id, COUNT(*), AVG(completed_at - started_at), SUM(usage_cost)"
              " FROM task_queue INDEXED BY idx_queue_period WHERE created_at >= ? GROUP BY parent_schedule_id"};
  }
  return {};
}

void BM_HistoryVsFloor(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(1));
  auto& h = history_db(rows);
  const auto subject = static_cast<Subject>(state.range(0));
  const bool week = state.range(2) != 0;
  const double since = week ? kNow - kWeek : 0.0;
  std::vector<SQLite::Statement> floors;
  for (std::string sql : floor_sql(subject)) {
    // All time: the same reads over every row, walking the tables themselves.
    if (!week) {
      for (const char* index : {"INDEXED BY idx_queue_period", "INDEXED BY idx_usage_task_time"}) {
        if (auto at = sql.find(index); at != std::string::npos) sql.replace(at, std::string(index).size(), "NOT INDEXED");
      }
    }
    floors.emplace_back(*h.floor, sql);
  }
  std::vector<double> kelo_ms, in_runtime_ms, floor_ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    double inside = 0;
    if (subject == Subject::JobListFirstPage) {
      ok = job_list_page(h);
    } else {
      std::tie(ok, inside) = history_block_on(h.rt, timed_report(h.db, subject, since));
    }
    auto t1 = std::chrono::steady_clock::now();
    for (auto& f : floors) {
      f.reset();
      f.bind(1, since);
      while (f.executeStep()) benchmark::DoNotOptimize(f.getColumn(0).getType());
    }
    auto t2 = std::chrono::steady_clock::now();
    if (!ok) state.SkipWithError("the command or report failed");
    kelo_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    in_runtime_ms.push_back(subject == Subject::JobListFirstPage ? kelo_ms.back() : inside);
    floor_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double k = median_of(kelo_ms), f = median_of(floor_ms);
  state.counters["kelo_ms"] = k;
  state.counters["floor_ms"] = f;
  state.counters["ratio"] = f > 0 ? k / f : 0;
  const double r = median_of(in_runtime_ms);
  state.counters["rt_ms"] = r;
  state.counters["rt_ratio"] = f > 0 ? r / f : 0;
  state.counters["rows"] = rows;
}
// {subject: 0 job list's first page, 1 summary, 2 tokens, 3 by date,
// 4 by skill; rows; week: 1 the last seven days, 0 all time (the reports
// only)}: a million rows only with KELO_BENCH_FULL=1.
const bool history_registered = [] {
  std::vector<std::int64_t> sizes{10'000, 100'000};
  if (kelo::bench::full_size()) sizes.push_back(1'000'000);
  auto* b = benchmark::RegisterBenchmark("BM_HistoryVsFloor", BM_HistoryVsFloor)
                ->ArgNames({"subject", "rows", "week"})
                ->Iterations(30)
                ->Unit(benchmark::kMillisecond);
  for (std::int64_t week : {1, 0}) {
    for (std::int64_t rows : sizes) {
      for (std::int64_t subject = week ? 0 : 1; subject <= 4; ++subject) b->Args({subject, rows, week});
    }
  }
  return true;
}();

}  // namespace
