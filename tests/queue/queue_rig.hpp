#pragma once
// A task database file in a temporary folder with the task queue, the
// scheduler and the commands over it, on a manual clock; a recording sink for
// the front-end events; and a second connection to arrange and read rows.
#include "commands/registry.hpp"
#include "core/state_registry.hpp"
#include "fakes/test_runtime.hpp"
#include "queue/task_queue.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/database.hpp"
#include "support/async.hpp"
#include "support/command_answer.hpp"
#include "support/recording_sink.hpp"
#include "support/subprocess.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kelo::test {

using nlohmann::json;

struct QueueRig {
  TestRuntime rt;
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<queue::TaskQueueCell> queue;
  std::shared_ptr<scheduler::SchedulerCell> sched;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{rt.rt.executor(), states};

  QueueRig() {
    auto opened = rt.run(storage::Database::open_file(file(), rt.rt.blocking_pool(), clock));
    if (!opened) throw std::runtime_error(opened.error());
    db = *opened;
    queue = std::make_shared<queue::TaskQueueCell>(db);
    sched = std::make_shared<scheduler::SchedulerCell>(db, clock);
    commands::register_all(d);
    states->manage<storage::Database>(db);
    states->manage<queue::TaskQueueCell>(queue);
    states->manage<scheduler::SchedulerCell>(sched);
  }

  std::filesystem::path file() const { return dir.path() / "kelo.db"; }

  template <class T>
  T run(Task<T> task) {
    return rt.run(std::move(task));
  }
  std::future<void> start(Task<void> task) { return rt.start(std::move(task)); }

  CommandAnswer call(const std::string& name, json args = json::object()) {
    return call_command(d, name, std::move(args));
  }

  SQLite::Database raw() const { return SQLite::Database(file().string(), SQLite::OPEN_READWRITE); }
  void exec(const std::string& sql) const { raw().exec(sql); }
  // One value as text ("NULL" for NULL, "<no row>" when nothing matched).
  std::string scalar(const std::string& sql) const {
    auto c = raw();
    SQLite::Statement s(c, sql);
    if (!s.executeStep()) return "<no row>";
    return s.getColumn(0).isNull() ? "NULL" : s.getColumn(0).getString();
  }
  std::string col(const std::string& id, const std::string& column) const {
    return scalar("SELECT " + column + " FROM task_queue WHERE id = '" + id + "'");
  }
  std::string job_col(const std::string& id, const std::string& column) const {
    return scalar("SELECT " + column + " FROM scheduler_jobs WHERE id = '" + id + "'");
  }
  int rows(const std::string& where = "1") const {
    return std::stoi(scalar("SELECT COUNT(*) FROM task_queue WHERE " + where));
  }

  // A pending row with a chosen id, priority, lane, blocking list and age.
  void add_row(const std::string& id, int priority = 3, double created_at = 1000, const std::string& lane = "llm",
               const std::string& blocked_by = "[]", int max_retries = 1) const {
    auto c = raw();
    SQLite::Statement s(c,
                        "INSERT INTO task_queue (id, instruction, priority, blocked_by, resource_lane, created_at, "
                        "max_retries) VALUES (?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, id);
    s.bind(2, "do " + id);
    s.bind(3, priority);
    s.bind(4, blocked_by);
    s.bind(5, lane);
    s.bind(6, created_at);
    s.bind(7, max_retries);
    s.exec();
  }

  // Waits (real time, bounded) until exactly `n` manual-clock timers wait.
  bool timers_settle(std::size_t n) const {
    return eventually([&] { return clock->pending_timers() == n; });
  }
};

}  // namespace kelo::test
