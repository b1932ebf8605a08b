/*
 * Runs a storage test against a real database file while letting its body read as plain blocking
 * code. Opening attaches a log sink first and only then opens the file, so lines written during
 * the open are captured too. Calls on the database are coroutines: they are spawned on the runtime
 * and the test thread waits on a future for their outcome. The raw helpers go round the database
 * object and edit the same file through connections of their own, which lets a test set times that
 * the normal calls would choose themselves.
 */
#pragma once
// A real task database in a temporary folder, a raw second connection to poke
// at the file, and the log lines the database wrote.
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "storage/database.hpp"
#include "support/subprocess.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace kelo::test {

class DbTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the database, the clock and the folder are all released
  // while the runtime still exists.
  Runtime rt{2, 2};
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_sink;

  std::filesystem::path db_file() const { return dir.path() / "kelo.db"; }

  void SetUp() override { open_db(); }

  void TearDown() override {
    // The database goes before the sink is detached, so lines it logs while closing still have
    // somewhere to land.
    db.reset();
    detach_log();
  }

  // Result has no empty state, so the value travels through a promise of our own.
  template <class T>
  static Task<void> deliver(Task<T> task, std::shared_ptr<std::promise<T>> out) {
    // The spawn is detached and would drop an exception, leaving the waiting side with just a
    // broken promise. Storing it in the promise carries the real error to the test thread.
    try {
      out->set_value(co_await std::move(task));
    } catch (...) {
      out->set_exception(std::current_exception());
    }
  }

  template <class T>
  std::future<T> start(Task<T> task) {
    // Shared, because the coroutine may still be running after this function has returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    asio::co_spawn(rt.executor(), deliver(std::move(task), promise), asio::detached);
    return fut;
  }

  template <class T>
  T await(Task<T> task) {
    auto fut = start(std::move(task));
    // Turns a hang into a test failure. The coroutine is not cancelled on timeout; it keeps its
    // own hold on the promise.
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("database call did not finish within 30 s");
    }
    return fut.get();
  }

  Result<std::shared_ptr<storage::Database>> try_open(const std::filesystem::path& file) {
    // A reopen within one test must not leave two sinks on the logger; afterwards log_lines covers
    // just the latest open.
    detach_log();
    // The ring holds 64 lines; beyond that the oldest are overwritten.
    log_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    log_sink->set_pattern("%v");
    auto logger = log::get("kelo_lib::storage::db");
    logger->set_level(spdlog::level::info);
    logger->sinks().push_back(log_sink);
    return await(storage::Database::open_file(file, rt.blocking_pool(), clock));
  }

  void open_db() {
    // Releases the fixture's hold on the old database before the same file is opened again.
    db.reset();
    auto opened = try_open(db_file());
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    if (!log_sink) return out;
    for (auto line : log_sink->last_formatted()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }

  void detach_log() {
    if (!log_sink) return;
    auto& sinks = log::get("kelo_lib::storage::db")->sinks();
    // The cast gives both sides of the comparison the same pointer type; other sinks on the logger
    // stay.
    std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(log_sink));
    log_sink.reset();
  }

  // A second connection straight to the file, for arranging rows and reading columns.
  SQLite::Database raw() const { return SQLite::Database(db_file().string(), SQLite::OPEN_READWRITE); }

  void exec_raw(const std::string& sql) { raw().exec(sql); }

  void set_created_at(const std::string& id, double t) {
    auto c = raw();
    SQLite::Statement s(c, "UPDATE task_queue SET created_at = ? WHERE id = ?");
    s.bind(1, t);
    s.bind(2, id);
    s.exec();
  }

  void set_run_times(const std::string& id, std::optional<double> started, std::optional<double> completed) {
    auto c = raw();
    SQLite::Statement s(c, "UPDATE task_queue SET started_at = ?, completed_at = ? WHERE id = ?");
    // Binding an index without a value binds NULL, so an absent time clears its column instead of
    // leaving it as it was.
    started ? s.bind(1, *started) : s.bind(1);
    completed ? s.bind(2, *completed) : s.bind(2);
    s.bind(3, id);
    s.exec();
  }

  // The queue table as an earlier version made it: without the summary
  // column (and the columns after it) unless `with_summary`.
  static void create_old_queue_table(SQLite::Database& c, bool with_summary) {
    c.exec(std::string(
               "CREATE TABLE task_queue (id TEXT PRIMARY KEY, group_id TEXT, instruction TEXT NOT NULL,"
               " priority INTEGER NOT NULL DEFAULT 3, status TEXT NOT NULL DEFAULT 'pending',"
               " blocked_by TEXT NOT NULL DEFAULT '[]', result TEXT, attempt INTEGER NOT NULL DEFAULT 0,"
               " max_retries INTEGER NOT NULL DEFAULT 1, resource_lane TEXT NOT NULL DEFAULT 'llm',"
               " parent_schedule_id TEXT, error TEXT, created_at REAL NOT NULL DEFAULT 0, started_at REAL,"
               " completed_at REAL") +
           (with_summary ? ", result_summary TEXT)" : ")"));
  }

  // The instruction becomes "do " plus the id, which tests compare against. A failed assertion
  // here leaves just this helper, not the calling test.
  void enqueue(const std::string& id, int priority = 3, const std::string& blocked_by = "[]",
               std::optional<std::string> parent = std::nullopt) {
    auto r = await(db->enqueue_task(id, std::nullopt, "do " + id, priority, blocked_by, "llm", parent));
    ASSERT_TRUE(r) << r.error();
  }
};

}  // namespace kelo::test
