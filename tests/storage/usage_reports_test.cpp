// The usage reports against the statements they replace: the same rows in a
// real file, the reports asked through the database handle, and the joining
// statements run on a copy of the file without the task times' indexes and
// triggers (the shape the joins were written for). Answers must be equal,
// sums of reals to the last bit. A database written before the usage rows
// carried their task's time gets the column at start-up and the same answers.
#include "db_fixture.hpp"
#include "storage/database_testing.hpp"

#include <SQLiteCpp/Backup.h>

#include <random>

namespace kelo::test {
namespace {

using json = nlohmann::json;

// 2026-03-01T00:00:00Z
constexpr double kDay0 = 1772323200.0;

json column_json(const SQLite::Column& col) {
  if (col.isNull()) return nullptr;
  if (col.isInteger()) return col.getInt64();
  if (col.isFloat()) return col.getDouble();
  return col.getString();
}

std::vector<std::map<std::string, json>> rows_of(SQLite::Database& c, const std::string& sql,
                                                 std::optional<double> since) {
  SQLite::Statement s(c, sql);
  if (since) s.bind(1, *since);
  std::vector<std::map<std::string, json>> out;
  while (s.executeStep()) {
    std::map<std::string, json> row;
    for (int i = 0; i < s.getColumnCount(); ++i) row[s.getColumnName(i)] = column_json(s.getColumn(i));
    out.push_back(std::move(row));
  }
  return out;
}

json or_zero_real(const json& v) { return v.is_null() ? json(0.0) : v; }

// The reports as the joining statements answer them.
struct Reference {
  SQLite::Database& c;

  json usage_since(double session) {
    auto r = rows_of(c,
                     "SELECT COALESCE(SUM(total_tokens), 0) as total_tokens, COALESCE(SUM(cost_usd), 0.0) as cost_usd,"
                     " COUNT(*) as task_count FROM task_usage WHERE created_at >= ?",
                     session)[0];
    return json{{"total_tokens", r["total_tokens"]},
                {"cost_usd", r["cost_usd"]},
                {"total_calls", r["task_count"]},
                {"task_count", r["task_count"]}};
  }

  json summary(double since) {
    auto t = rows_of(c,
                     "SELECT COUNT(*) as total_tasks,"
                     " COALESCE(SUM(CASE WHEN status = 'completed' THEN 1 ELSE 0 END), 0) as completed_tasks,"
                     " COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) as failed_tasks,"
                     " AVG(CASE WHEN completed_at IS NOT NULL AND started_at IS NOT NULL"
                     " THEN completed_at - started_at ELSE NULL END) as avg_duration_seconds"
                     " FROM task_queue WHERE created_at >= ?",
                     since)[0];
    auto u = rows_of(c,
                     "SELECT COALESCE(SUM(u.total_tokens), 0) as total_tokens,"
                     " COALESCE(SUM(u.cost_usd), 0.0) as total_cost_usd"
                     " FROM task_usage u INNER JOIN task_queue q ON u.task_id = q.id WHERE q.created_at >= ?",
                     since)[0];
    return json{{"total_tasks", t["total_tasks"]},
                {"completed_tasks", t["completed_tasks"]},
                {"failed_tasks", t["failed_tasks"]},
                {"avg_duration_seconds", or_zero_real(t["avg_duration_seconds"])},
                {"total_tokens", u["total_tokens"]},
                {"total_cost_usd", u["total_cost_usd"]}};
  }

  json token_totals(double since) {
    auto r = rows_of(c,
                     "SELECT COALESCE(SUM(u.prompt_tokens), 0) as prompt_tokens,"
                     " COALESCE(SUM(u.completion_tokens), 0) as completion_tokens,"
                     " COALESCE(SUM(u.total_tokens), 0) as total_tokens,"
                     " COALESCE(SUM(u.cost_usd), 0.0) as total_cost_usd, COUNT(*) as task_count"
                     " FROM task_usage u INNER JOIN task_queue q ON u.task_id = q.id WHERE q.created_at >= ?",
                     since)[0];
    return json{{"prompt_tokens", r["prompt_tokens"]},
                {"completion_tokens", r["completion_tokens"]},
                {"total_tokens", r["total_tokens"]},
                {"total_cost_usd", r["total_cost_usd"]},
                {"task_count", r["task_count"]}};
  }

  json by_skill(double since) {
    json out = json::array();
    for (auto& r : rows_of(c,
                           "SELECT COALESCE(s.name, 'chat') as skill_name, COUNT(*) as task_count,"
                           " AVG(CASE WHEN q.completed_at IS NOT NULL AND q.started_at IS NOT NULL"
                           " THEN q.completed_at - q.started_at ELSE NULL END) as avg_duration_seconds,"
                           " COALESCE(SUM(u.cost_usd), 0.0) as total_cost_usd"
                           " FROM task_queue q LEFT JOIN scheduler_jobs s ON q.parent_schedule_id = s.id"
                           " LEFT JOIN task_usage u ON q.id = u.task_id WHERE q.created_at >= ?"
                           " GROUP BY skill_name ORDER BY task_count DESC LIMIT 20",
                           since)) {
      out.push_back(json{{"skill_name", r["skill_name"]},
                         {"task_count", r["task_count"]},
                         {"avg_duration_seconds", r["avg_duration_seconds"]},
                         {"total_cost_usd", r["total_cost_usd"]}});
    }
    return out;
  }

  json by_date(double since) {
    json out = json::array();
    for (auto& r : rows_of(c,
                           "SELECT DATE(q.created_at, 'unixepoch') as date, COUNT(*) as task_count,"
                           " COALESCE(SUM(u.cost_usd), 0.0) as cost_usd FROM task_queue q"
                           " LEFT JOIN task_usage u ON q.id = u.task_id WHERE q.created_at >= ?"
                           " GROUP BY date ORDER BY date ASC",
                           since)) {
      // A day DATE() cannot name fails the read, as the database layer reads a text.
      if (r["date"].is_null()) throw std::runtime_error("error reading column `date`: expected TEXT, found NULL");
      out.push_back(json{{"date", r["date"]}, {"task_count", r["task_count"]}, {"cost_usd", r["cost_usd"]}});
    }
    return out;
  }
};

// Queue rows over 120 days in shuffled time order, usage rows for most of
// them written before or after their queue row, orphan usage rows, costs
// with all their digits, some jobs (one name shared by two jobs, some parents
// without a job), and queue rows moved in time or deleted afterwards.
void fill(SQLite::Database& c, std::mt19937& rng, bool usage_times) {
  std::uniform_real_distribution<double> day(0, 120), cost(0, 3), dur(0, 500);
  std::uniform_int_distribution<int> pick(0, 9), tokens(0, 5000);
  SQLite::Transaction tx(c);
  for (int j = 0; j < 6; ++j) {
    SQLite::Statement s(c,
                        "INSERT INTO scheduler_jobs (id, name, cron_expr, instruction, enabled, created_at)"
                        " VALUES (?, ?, '0 * * * *', 'x', 1, 0)");
    s.bind(1, "job" + std::to_string(j));
    s.bind(2, j == 5 ? std::string("job name 1") : "job name " + std::to_string(j));
    s.exec();
  }
  const char* statuses[] = {"completed", "failed", "pending", "active", "cancelled"};
  // Each statement is prepared once: preparing one compiles every trigger
  // on its table again.
  SQLite::Statement u(c,
                      "INSERT OR REPLACE INTO task_usage (task_id, prompt_tokens, completion_tokens, total_tokens,"
                      " cost_usd, model, provider, created_at) VALUES (?, ?, ?, ?, ?, 'm', 'p', ?)");
  SQLite::Statement q(c,
                      "INSERT INTO task_queue (id, instruction, status, priority, blocked_by, resource_lane,"
                      " parent_schedule_id, created_at, started_at, completed_at) VALUES (?, 'x', ?, 3, '[]', 'llm',"
                      " ?, ?, ?, ?)");
  auto usage = [&](const std::string& id) {
    u.reset();
    u.clearBindings();
    int p = tokens(rng), k = tokens(rng);
    u.bind(1, id);
    u.bind(2, p);
    u.bind(3, k);
    u.bind(4, p + k);
    u.bind(5, cost(rng));
    u.bind(6, kDay0 + day(rng) * 86400);
    u.exec();
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "t" + std::to_string(i);
    const int r = pick(rng);
    if (r < 3) usage(id);  // before its queue row
    q.reset();
    q.clearBindings();
    const double created = kDay0 + day(rng) * 86400;
    q.bind(1, id);
    q.bind(2, statuses[pick(rng) % 5]);
    const int parent = pick(rng);
    parent < 7 ? q.bind(3, "job" + std::to_string(parent)) : q.bind(3);
    q.bind(4, created);
    const int run = pick(rng);
    if (run < 7) {
      q.bind(5, created + 1);
      q.bind(6, created + 1 + dur(rng));
    } else if (run < 8) {
      q.bind(5, created + 1);
      q.bind(6);
    } else {
      q.bind(5);
      q.bind(6);
    }
    q.exec();
    if (r >= 3 && r < 8) usage(id);  // after it
    if (r == 8) usage("orphan" + std::to_string(i));
  }
  // A second recording replaces the row; a task moves in time; some go.
  for (int i = 0; i < 3000; i += 37) usage("t" + std::to_string(i));
  c.exec("UPDATE task_queue SET created_at = created_at - 86400 * 30 WHERE rowid % 53 = 0");
  c.exec("DELETE FROM task_queue WHERE rowid % 71 = 0");
  tx.commit();
  if (!usage_times) return;
  // With the triggers in place every usage row carries its task's time.
  EXPECT_EQ(c.execAndGet("SELECT COUNT(*) FROM task_usage u LEFT JOIN task_queue q ON q.id = u.task_id"
                         " WHERE u.task_created_at IS NOT q.created_at")
                .getInt(),
            0);
}

// A copy of the file as the joins knew it: no task times' indexes, no
// triggers and no kept totals. In memory: the same pages and schema as a
// copy on disk, without a journal written for each table dropped.
SQLite::Database copy_without_usage_times(const std::filesystem::path& from) {
  SQLite::Database src(from.string(), SQLite::OPEN_READONLY);
  SQLite::Database dst(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  SQLite::Backup(dst, src).executeStep();
  SQLite::Transaction tx(dst);
  for (const char* name :
       {"idx_usage_task_time", "idx_usage_recorded", "idx_queue_created", "idx_queue_period", "idx_queue_runs"}) {
    dst.exec(std::string("DROP INDEX IF EXISTS ") + name);
  }
  std::vector<std::string> triggers;
  {
    SQLite::Statement s(dst, "SELECT name FROM sqlite_master WHERE type = 'trigger'");
    while (s.executeStep()) triggers.push_back(s.getColumn(0).getString());
  }
  for (const auto& name : triggers) dst.exec("DROP TRIGGER \"" + name + "\"");
  for (const char* name : {"usage_totals", "queue_totals", "queue_totals_state", "queue_totals_log"}) {
    dst.exec(std::string("DROP TABLE IF EXISTS ") + name);
  }
  tx.commit();
  return dst;
}

class UsageReportsTest : public DbTest {
 protected:
  json report(Task<Result<json>> task) {
    auto r = await(std::move(task));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }

  // The filled rows again from `seed`, `change` run on them, and the
  // database opened on the file; the rows `change` changed.
  int refill(unsigned seed, const std::string& change) {
    int changed = 0;
    {
      auto conn = raw();
      conn.exec("DELETE FROM task_usage");
      conn.exec("DELETE FROM task_queue");
      conn.exec("DELETE FROM scheduler_jobs");
      std::mt19937 rng(seed);
      fill(conn, rng, true);
      changed = conn.exec(change);
    }
    open_db();
    return changed;
  }

  void expect_same_reports(SQLite::Database& reference) {
    Reference ref{reference};
    const double sinces[] = {0, -1, kDay0 + 30 * 86400, kDay0 + 113.5 * 86400, kDay0 + 500 * 86400};
    for (double since : sinces) {
      SCOPED_TRACE(testing::Message() << "since " << std::fixed << since);
      EXPECT_EQ(report(db->analytics_summary(since)), ref.summary(since));
      EXPECT_EQ(report(db->token_usage_totals(since)), ref.token_totals(since));
      EXPECT_EQ(report(db->analytics_by_skill(since)), ref.by_skill(since));
      EXPECT_EQ(report(db->analytics_by_date(since)), ref.by_date(since));
    }
    EXPECT_EQ(report(db->usage_since()), ref.usage_since(db->session_start()));
  }
};

TEST_F(UsageReportsTest, SameAnswersAsTheJoinsForEveryPeriod) {
  // The session starts inside the usage rows' recording times.
  {
    auto c = raw();
    std::mt19937 rng(4242);
    fill(c, rng, true);
  }
  clock->set_wall(Clock::Wall::time_point(std::chrono::duration_cast<Clock::Wall::duration>(
      std::chrono::duration<double>(kDay0 + 60 * 86400))));
  open_db();
  auto reference = copy_without_usage_times(db_file());
  expect_same_reports(reference);
}

// Values SQLite's SUM adds its own way give the answers the statements give:
// a cost held as text, a token count held as a real, token sums past 64 bits.
TEST_F(UsageReportsTest, OddValuesAnswerAsTheStatementsDo) {
  const double since = kDay0 + 30 * 86400;
  const std::string in_period = " WHERE rowid IN (SELECT rowid FROM task_usage WHERE task_created_at >= " +
                                std::to_string(since) + " ORDER BY rowid DESC LIMIT 2)";
  struct Case {
    const char* name;
    std::string set;
    const char* error;  // what the token totals' error holds; none: same answers
  } cases[] = {
      {"cost as text", "cost_usd = 'x'", nullptr},
      {"token count as a real", "total_tokens = 2.5", "`total_tokens`"},
      {"token sum past 64 bits", "total_tokens = 9223372036854775807", "integer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refill(7, "UPDATE task_usage SET " + c.set + in_period);
    if (c.error) {
      auto totals = await(db->token_usage_totals(since));
      ASSERT_FALSE(totals) << *totals;
      EXPECT_NE(totals.error().find(c.error), std::string::npos) << totals.error();
      continue;
    }
    auto reference = copy_without_usage_times(db_file());
    expect_same_reports(reference);
  }
}

// Run times that are not two reals: integers (subtracted as integers),
// text and blobs (converted by SQLite's own rules), an integer difference
// past 64 bits. The summary of a period answers as the statement does.
TEST_F(UsageReportsTest, OddRunTimesAnswerAsTheStatementDoes) {
  const double since = kDay0 + 30 * 86400;
  const std::string in_period = " WHERE rowid IN (SELECT rowid FROM task_queue WHERE created_at >= " +
                                std::to_string(since) + " AND completed_at IS NOT NULL ORDER BY rowid DESC LIMIT 3)";
  const char* sets[] = {
      "started_at = CAST(started_at AS INTEGER), completed_at = CAST(completed_at AS INTEGER) + 1",
      "started_at = CAST(started_at AS INTEGER)",
      "started_at = '12.5'",
      "completed_at = 'soon'",
      "started_at = x'3132'",
      "started_at = -9223372036854775807, completed_at = 9223372036854775807",
      "status = x'636f6d706c65746564'",  // "completed" as a blob: not the text
  };
  for (const char* set : sets) {
    SCOPED_TRACE(set);
    ASSERT_EQ(refill(5, std::string("UPDATE task_queue SET ") + set + in_period), 3);
    auto reference = copy_without_usage_times(db_file());
    Reference ref{reference};
    EXPECT_EQ(report(db->analytics_summary(since)).dump(), ref.summary(since).dump());
  }
}

TEST_F(UsageReportsTest, AnOlderDatabaseGetsTheTaskTimesAtStartUp) {
  db.reset();
  std::filesystem::remove(db_file());
  const auto old_file = dir.path() / "old.db";
  {
    // The tables as they were, without the column, filled the same way.
    SQLite::Database c(old_file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    c.exec(
        "CREATE TABLE scheduler_jobs (id TEXT PRIMARY KEY, name TEXT NOT NULL, cron_expr TEXT NOT NULL,"
        " instruction TEXT NOT NULL, skill_id TEXT, enabled INTEGER NOT NULL DEFAULT 1, next_run REAL,"
        " last_run REAL, created_at REAL NOT NULL DEFAULT 0)");
    c.exec(
        "CREATE TABLE task_queue (id TEXT PRIMARY KEY, group_id TEXT, instruction TEXT NOT NULL,"
        " status TEXT NOT NULL DEFAULT 'pending', priority INTEGER NOT NULL DEFAULT 0,"
        " blocked_by TEXT NOT NULL DEFAULT '[]', attempt INTEGER NOT NULL DEFAULT 0,"
        " max_retries INTEGER NOT NULL DEFAULT 1, resource_lane TEXT NOT NULL DEFAULT 'llm',"
        " parent_schedule_id TEXT, error TEXT, created_at REAL NOT NULL DEFAULT 0, started_at REAL,"
        " completed_at REAL, result_summary TEXT)");
    c.exec(
        "CREATE TABLE task_usage (task_id TEXT PRIMARY KEY, prompt_tokens INTEGER NOT NULL DEFAULT 0,"
        " completion_tokens INTEGER NOT NULL DEFAULT 0, total_tokens INTEGER NOT NULL DEFAULT 0,"
        " cost_usd REAL NOT NULL DEFAULT 0.0, model TEXT, provider TEXT, created_at REAL NOT NULL DEFAULT 0)");
    std::mt19937 rng(99);
    fill(c, rng, false);
  }
  std::filesystem::copy_file(old_file, db_file());
  open_db();
  // The start-up clean-up also fails the rows left active: the reference is
  // taken after it.
  auto reference = copy_without_usage_times(db_file());
  {
    auto c = raw();
    EXPECT_EQ(c.execAndGet("SELECT COUNT(*) FROM task_usage u JOIN task_queue q ON q.id = u.task_id"
                           " WHERE u.task_created_at IS NOT q.created_at")
                  .getInt(),
              0);
    EXPECT_GT(c.execAndGet("SELECT COUNT(*) FROM task_usage WHERE task_created_at IS NULL").getInt(), 0);
  }
  expect_same_reports(reference);
  // A second start finds the column and changes nothing.
  open_db();
  expect_same_reports(reference);
  // Rows written after the migration keep the time too.
  enqueue("late");
  set_created_at("late", kDay0 + 119 * 86400);
  ASSERT_TRUE(await(db->record_usage("late", 1, 2, 3, 0.125, std::nullopt, std::nullopt)));
  auto totals = await(db->token_usage_totals(kDay0 + 118.999 * 86400));
  ASSERT_TRUE(totals) << totals.error();
  SQLite::Database c(db_file().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(c.execAndGet("SELECT task_created_at FROM task_usage WHERE task_id = 'late'").getDouble(),
            kDay0 + 119 * 86400);
}

// ------------------------------------------------ the kept all-time totals

// The writes the all-time totals must follow, each about one task id.
enum class Write {
  Append,            // queue row, then its usage
  UsageFirst,        // usage, then its queue row
  Orphan,            // usage with no queue row
  QueueLater,        // a queue row for usage already written
  Replace,           // the task's usage recorded again
  DeleteUsage,       // the usage row alone
  DeleteTask,        // queue row and usage
  ClearAll,          // every queue and usage row
  QueueGone,         // the queue row alone; the usage stays without a task time
  QueueMoved,        // the queue row's time changes
  QueueBeforeEpoch,  // ... to before 1970
  TokensChanged,     // a usage row's tokens rewritten in place
  CostAsText,        // a cost SUM adds its own way
  CostBack,          // ... and a real again
  HugeTokens,        // a task whose tokens take the sum past 64 bits
  UsageWithTime,     // a usage row written with a task time of its own
  Rekey,             // "a>b": a's usage row takes b's id, replacing b's row
  // The queue's own writes, which the kept queue totals follow.
  JobRun,            // "a@j": a queue row that is a run of job j
  Start,             // the row claimed and started
  Complete,          // ... completed (a run time appears)
  Fail,              // ... failed
  Requeue,           // ... back to pending (its run time goes)
  RunTimes,          // run times with all their digits written in place
  NextDay,           // the row created a day later (another day's group)
  JobMade,           // job j made, named from a few names (some shared)
  JobRenamed,
  JobGone,
  QueueReplaced,     // INSERT OR REPLACE of the queue row
  QueueRekeyed,      // "a>b": queue row a takes the id b
  CreatedAsText,     // a creation time held as text
  CreatedPastDates,  // a creation time no day can be named for
  RunForever,        // a run time that is not finite
};

// What the kept totals are after a write, before the next read.
constexpr int kOdd = -1, kStale = 0, kKept = 1;

class UsageTotalsTest : public UsageReportsTest {
 protected:
  std::mt19937 rng{2718};
  std::optional<SQLite::Database> kept_conn;

  // One second connection for the many small reads and writes of a test: a
  // fresh one parses the whole schema, every trigger included. Dropped when
  // the database opens again.
  SQLite::Database& conn() {
    if (!kept_conn) kept_conn.emplace(db_file().string(), SQLite::OPEN_READWRITE);
    return *kept_conn;
  }
  void open_db() {
    kept_conn.reset();
    UsageReportsTest::open_db();
  }
  void set_created_at(const std::string& id, double t) {
    SQLite::Statement s(conn(), "UPDATE task_queue SET created_at = ? WHERE id = ?");
    s.bind(1, t);
    s.bind(2, id);
    s.exec();
  }
  void set_run_times(const std::string& id, double started, double completed) {
    SQLite::Statement s(conn(), "UPDATE task_queue SET started_at = ?, completed_at = ? WHERE id = ?");
    s.bind(1, started);
    s.bind(2, completed);
    s.bind(3, id);
    s.exec();
  }

  double some_time() { return kDay0 + std::uniform_real_distribution<double>(0, 100)(rng) * 86400; }

  void queue_row(const std::string& id) {
    enqueue(id);
    set_created_at(id, some_time());
  }

  void usage(const std::string& id, std::int64_t total = -1) {
    std::uniform_int_distribution<int> tokens(0, 5000);
    const std::int64_t p = tokens(rng), k = tokens(rng);
    // Costs with all their digits: adding them in another order shows.
    const double cost = std::uniform_real_distribution<double>(0, 3)(rng);
    auto r = await(db->record_usage(id, p, k, total < 0 ? p + k : total, cost, std::string("m"), std::nullopt));
    ASSERT_TRUE(r) << r.error();
  }

  void raw_usage_update(const std::string& set, const std::string& id) {
    auto& c = conn();
    SQLite::Statement s(c, "UPDATE task_usage SET " + set + " WHERE task_id = ?");
    s.bind(1, id);
    s.exec();
  }

  void apply(Write w, const std::string& id) {
    switch (w) {
      case Write::Append:
        queue_row(id);
        return usage(id);
      case Write::UsageFirst:
        usage(id);
        return queue_row(id);
      case Write::Orphan:
      case Write::Replace:
        return usage(id);
      case Write::QueueLater:
        return queue_row(id);
      case Write::DeleteUsage: {
        auto& c = conn();
        SQLite::Statement s(c, "DELETE FROM task_usage WHERE task_id = ?");
        s.bind(1, id);
        s.exec();
        return;
      }
      case Write::DeleteTask:
        ASSERT_TRUE(await(db->delete_task(id)));
        return;
      case Write::ClearAll:
        ASSERT_TRUE(await(db->clear_history()));
        return;
      case Write::QueueGone:
        ASSERT_TRUE(await(db->delete_queue_entry(id)));
        return;
      case Write::QueueMoved:
        return set_created_at(id, some_time());
      case Write::QueueBeforeEpoch:
        return set_created_at(id, -86400.0);
      case Write::TokensChanged:
        return raw_usage_update("prompt_tokens = prompt_tokens + 1, total_tokens = total_tokens + 1", id);
      case Write::CostAsText:
        return raw_usage_update("cost_usd = 'x'", id);
      case Write::CostBack:
        return raw_usage_update("cost_usd = 0.1", id);
      case Write::HugeTokens:
        queue_row(id);
        return usage(id, std::numeric_limits<std::int64_t>::max() - 10);
      case Write::UsageWithTime: {
        queue_row(id);
        auto& c = conn();
        SQLite::Statement s(c,
                            "INSERT INTO task_usage (task_id, prompt_tokens, completion_tokens, total_tokens, cost_usd,"
                            " task_created_at) VALUES (?, 1, 2, 3, ?, 5)");
        s.bind(1, id);
        s.bind(2, std::uniform_real_distribution<double>(0, 3)(rng));
        s.exec();
        return;
      }
      case Write::Rekey:
        return rekey("task_usage", "task_id", id);
      case Write::JobRun: {
        const auto at = id.find('@');
        enqueue(id.substr(0, at), 3, "[]", id.substr(at + 1));
        return set_created_at(id.substr(0, at), some_time());
      }
      case Write::Start:
        ASSERT_TRUE(await(db->mark_task_active(id)));
        return;
      case Write::Complete:
        ASSERT_TRUE(await(db->mark_task_completed(id, "done")));
        return;
      case Write::Fail:
        ASSERT_TRUE(await(db->mark_task_failed(id, "no")));
        return;
      case Write::Requeue:
        ASSERT_TRUE(await(db->requeue_task(id)));
        return;
      case Write::RunTimes: {
        const double t = some_time();
        return set_run_times(id, t, t + std::uniform_real_distribution<double>(0, 900)(rng));
      }
      case Write::NextDay:
        return queue_update("created_at = created_at + 86400", id);
      case Write::JobMade: {
        const char* names[] = {"news", "mail", "news", "digest"};
        json job{{"id", id}, {"name", names[std::uniform_int_distribution<int>(0, 3)(rng)]},
                 {"cron_expr", "0 * * * *"}, {"instruction", "x"}};
        ASSERT_TRUE(await(db->upsert_job(job)));
        return;
      }
      case Write::JobRenamed:
        ASSERT_TRUE(await(db->rename_job(id, "renamed " + id)));
        return;
      case Write::JobGone:
        ASSERT_TRUE(await(db->delete_job(id)));
        return;
      case Write::QueueReplaced: {
        auto& c = conn();
        SQLite::Statement s(c,
                            "INSERT OR REPLACE INTO task_queue (id, instruction, status, created_at)"
                            " VALUES (?, 'again', 'pending', ?)");
        s.bind(1, id);
        s.bind(2, some_time());
        s.exec();
        return;
      }
      case Write::QueueRekeyed:
        return rekey("task_queue", "id", id);
      case Write::CreatedAsText:
        return queue_update("created_at = 'soon'", id);
      case Write::CreatedPastDates:
        return queue_update("created_at = 1e300", id);
      case Write::RunForever:
        return queue_update("started_at = -1e308, completed_at = 1e308", id);
    }
  }

  void queue_update(const std::string& set, const std::string& id) {
    auto& c = conn();
    SQLite::Statement s(c, "UPDATE task_queue SET " + set + " WHERE id = ?");
    s.bind(1, id);
    s.exec();
  }

  // "a>b": the row keyed a takes the key b, replacing b's row.
  void rekey(const std::string& table, const std::string& column, const std::string& id) {
    const auto arrow = id.find('>');
    auto& c = conn();
    SQLite::Statement s(c, "UPDATE OR REPLACE " + table + " SET " + column + " = ? WHERE " + column + " = ?");
    s.bind(1, id.substr(arrow + 1));
    s.bind(2, id.substr(0, arrow));
    s.exec();
  }

  // The kept queue totals' states, summary, day and job ("1 1 1": all
  // kept), with the writes so far folded in as the next report folds them.
  std::string queue_states() {
    auto folded = await(db->with_connection([](SQLite::Database& c) {
      storage::testing::fold_queue_totals(c);
      return json();
    }));
    EXPECT_TRUE(folded) << folded.error();
    auto& c = conn();
    std::string out;
    for (const char* report : {"summary", "day", "skill"}) {
      SQLite::Statement s(c, "SELECT valid FROM queue_totals_state WHERE report = ?");
      s.bind(1, report);
      if (!out.empty()) out += ' ';
      out += s.executeStep() ? std::to_string(s.getColumn(0).getInt()) : "none";
    }
    return out;
  }

  std::vector<std::string> ids(const std::string& sql) {
    auto& c = conn();
    SQLite::Statement s(c, sql);
    std::vector<std::string> out;
    while (s.executeStep()) out.push_back(s.getColumn(0).getString());
    return out;
  }

  int kept_state() {
    auto& c = conn();
    SQLite::Statement s(c, "SELECT valid FROM usage_totals WHERE id = 1");
    return s.executeStep() ? s.getColumn(0).getInt() : kStale;
  }

  // A report's answer, or the error it names: both sides fail on a sum past 64 bits.
  static json error_of(const std::string& text) {
    return json{{"error", text.find("integer overflow") != std::string::npos ? "integer overflow" : text}};
  }
  json ours(Task<Result<json>> task) {
    auto r = await(std::move(task));
    return r ? *r : error_of(r.error());
  }
  template <class F>
  static json theirs(F fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return error_of(e.what());
    }
  }

  // The answers equal the joins' to the last bit: the texts of the
  // answers are compared, so 0 and 0.0 differ and so does any bit of a cost.
  void expect_same_all_time() {
    auto reference = copy_without_usage_times(db_file());
    Reference ref{reference};
    for (double since : {0.0, -1.0, -1e12}) {
      SCOPED_TRACE(testing::Message() << "since " << since);
      EXPECT_EQ(ours(db->token_usage_totals(since)).dump(), theirs([&] { return ref.token_totals(since); }).dump());
      EXPECT_EQ(ours(db->analytics_summary(since)).dump(), theirs([&] { return ref.summary(since); }).dump());
    }
    // The reports by day and by job read the costs the queue rows carry:
    // every write above must leave them the usage rows' own.
    for (double since : {0.0, -1e12, kDay0 + 50 * 86400}) {
      SCOPED_TRACE(testing::Message() << "since " << std::fixed << since);
      EXPECT_EQ(ours(db->analytics_by_date(since)).dump(), theirs([&] { return ref.by_date(since); }).dump());
      EXPECT_EQ(ours(db->analytics_by_skill(since)).dump(), theirs([&] { return ref.by_skill(since); }).dump());
    }
  }
};

// Each sequence of writes from fresh tables; after each write the kept
// totals are in the state named (kept: no walk needed) and every all-time
// answer is the joins'.
TEST_F(UsageTotalsTest, EachWriteKeepsOrStalesTheTotalsAndTheAnswersStayTheJoins) {
  struct Step {
    Write write;
    const char* id;
    int state;
  };
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
  } sequences[] = {
      {"appends in any order of the two rows",
       {{Write::Append, "a", kKept},
        {Write::Append, "b", kKept},
        {Write::UsageFirst, "c", kKept},
        {Write::Orphan, "o", kKept},
        {Write::Append, "d", kKept},
        {Write::QueueLater, "o", kStale},
        {Write::Append, "e", kKept}}},
      {"usage before its queue row with nothing written between",
       {{Write::Append, "a", kKept}, {Write::Orphan, "b", kKept}, {Write::QueueLater, "b", kKept}}},
      {"a task's usage recorded again",
       {{Write::Append, "a", kKept},
        {Write::Append, "b", kKept},
        {Write::Replace, "a", kStale},
        {Write::Append, "c", kKept},
        {Write::Replace, "c", kStale},
        {Write::Orphan, "o", kKept},
        {Write::Replace, "o", kKept}}},
      {"deletes",
       {{Write::Append, "a", kKept},
        {Write::Append, "b", kKept},
        {Write::Append, "c", kKept},
        {Write::DeleteUsage, "b", kStale},
        {Write::Append, "d", kKept},
        {Write::DeleteTask, "d", kStale},
        {Write::Orphan, "o", kKept},
        {Write::DeleteUsage, "o", kKept},
        {Write::ClearAll, "", kStale},
        {Write::Append, "e", kKept}}},
      {"queue rows deleted or moved",
       {{Write::Append, "a", kKept},
        {Write::Append, "b", kKept},
        {Write::Append, "c", kKept},
        {Write::QueueMoved, "a", kKept},
        {Write::QueueBeforeEpoch, "b", kKept},
        {Write::Append, "d", kKept},
        {Write::QueueMoved, "b", kKept},
        {Write::QueueGone, "c", kStale},
        {Write::QueueLater, "c", kStale},
        {Write::Append, "e", kKept}}},
      {"values SUM adds its own way",
       {{Write::Append, "a", kKept},
        {Write::Append, "b", kKept},
        {Write::TokensChanged, "a", kStale},
        {Write::CostAsText, "b", kStale},
        {Write::Append, "c", kOdd},
        {Write::CostBack, "b", kStale},
        {Write::Append, "d", kKept},
        {Write::HugeTokens, "h", kOdd},
        {Write::Append, "e", kOdd},
        {Write::DeleteTask, "h", kStale},
        {Write::Append, "f", kKept}}},
      {"rows written or keyed past the usual statements",
       {{Write::Append, "a", kKept},
        {Write::UsageWithTime, "b", kStale},
        {Write::Append, "c", kKept},
        {Write::Rekey, "a>c", kStale},
        {Write::Append, "d", kKept}}},
  };
  for (const auto& seq : sequences) {
    SCOPED_TRACE(seq.name);
    ASSERT_TRUE(await(db->clear_history()));
    expect_same_all_time();
    ASSERT_EQ(kept_state(), kKept);
    for (const auto& step : seq.steps) {
      SCOPED_TRACE(testing::Message() << "write " << static_cast<int>(step.write) << " on " << step.id);
      apply(step.write, step.id);
      EXPECT_EQ(kept_state(), step.state);
      expect_same_all_time();
    }
  }
}

// Many writes of every kind in a random order (fixed seed), each followed
// by the all-time reads: the answers are the joins' throughout, and after
// a read the totals are never left stale.
TEST_F(UsageTotalsTest, RandomWritesKeepTheAnswersTheJoins) {
  // Appends and joins weigh most: the kept sums are what is under test.
  const std::pair<Write, double> writes[] = {
      {Write::Append, 6},        {Write::UsageFirst, 3},    {Write::Orphan, 2},
      {Write::QueueLater, 2},    {Write::Replace, 1},       {Write::DeleteUsage, 1},
      {Write::DeleteTask, 2},    {Write::QueueGone, 1},     {Write::QueueMoved, 2},
      {Write::QueueBeforeEpoch, 1}, {Write::TokensChanged, 1}, {Write::CostAsText, 0.5},
      {Write::CostBack, 2},      {Write::HugeTokens, 0.5},  {Write::UsageWithTime, 0.5}};
  std::vector<double> weights;
  for (const auto& [w, weight] : writes) weights.push_back(weight);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  auto one_of = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  int kept = 0, fresh = 0;
  for (int i = 0; i < 500; ++i) {
    Write w = i % 167 == 166 ? Write::ClearAll : writes[pick(rng)].first;
    std::string id = "n" + std::to_string(fresh++);
    // A write on rows already there picks one of them: usage without a
    // queue row for a late queue row, a text cost to put back, the huge
    // tokens to delete when there are such.
    const auto usage_ids = ids("SELECT task_id FROM task_usage ORDER BY rowid");
    const auto orphans =
        ids("SELECT task_id FROM task_usage WHERE task_id NOT IN (SELECT id FROM task_queue) ORDER BY rowid");
    const auto text_costs = ids("SELECT task_id FROM task_usage WHERE typeof(cost_usd) = 'text' ORDER BY rowid");
    const auto huge = ids("SELECT task_id FROM task_usage WHERE total_tokens > 1000000 ORDER BY rowid");
    const bool on_usage = w == Write::Replace || w == Write::DeleteUsage || w == Write::DeleteTask ||
                          w == Write::QueueGone || w == Write::QueueMoved || w == Write::QueueBeforeEpoch ||
                          w == Write::TokensChanged || w == Write::CostAsText || w == Write::CostBack;
    if (on_usage && !usage_ids.empty()) id = one_of(usage_ids);
    if (w == Write::QueueLater && !orphans.empty()) id = one_of(orphans);
    if (w == Write::CostBack && !text_costs.empty()) id = one_of(text_costs);
    if (w == Write::DeleteTask && !huge.empty()) id = one_of(huge);
    if (w == Write::QueueLater && await(db->get_task(id))->has_value()) continue;
    SCOPED_TRACE(testing::Message() << "write " << i << ": " << static_cast<int>(w) << " on " << id);
    apply(w, id);
    if (kept_state() == kKept) ++kept;
    expect_same_all_time();
    EXPECT_NE(kept_state(), kStale);
    if (HasFailure()) break;
  }
  // The sums were kept through a good share of the writes, not rebuilt each time.
  EXPECT_GT(kept, 150);
}

// A database from before the kept totals gets them filled at start-up.
TEST_F(UsageTotalsTest, AnExistingDatabaseGetsTheTotalsAtStartUp) {
  {
    auto c = raw();
    std::mt19937 fill_rng(31);
    fill(c, fill_rng, true);
    for (const char* name : {"usage_totals_on_replace", "usage_totals_on_insert", "usage_totals_on_rekey",
                             "usage_totals_on_join", "usage_totals_on_change", "usage_totals_on_delete"}) {
      c.exec(std::string("DROP TRIGGER ") + name);
    }
    c.exec("DROP TABLE usage_totals");
  }
  open_db();
  EXPECT_EQ(kept_state(), kKept);
  expect_same_all_time();
  apply(Write::Append, "new");
  EXPECT_EQ(kept_state(), kKept);
  expect_same_all_time();
}


// ------------------------------------------------ the kept queue totals

// Each sequence of the queue's writes from fresh tables; after each write
// the kept queue totals (summary, day, job) are in the states named and
// every all-time answer is the statements'.
TEST_F(UsageTotalsTest, QueueWritesKeepOrStaleTheirTotalsAndTheAnswersStayTheStatements) {
  struct Step {
    Write write;
    const char* id;
    const char* states;
  };
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
  } sequences[] = {
      {"a run's life, in order and out of it",
       {{Write::JobMade, "j1", "1 1 1"},
        {Write::JobRun, "a@j1", "1 1 1"},
        {Write::Start, "a", "1 1 1"},
        {Write::Complete, "a", "1 1 1"},
        {Write::Replace, "a", "1 1 1"},  // its usage arrives
        {Write::JobRun, "b@j1", "1 1 1"},
        {Write::JobRun, "c@j1", "1 1 1"},
        {Write::Start, "c", "1 1 1"},
        {Write::Complete, "c", "1 1 1"},
        {Write::Start, "b", "1 1 1"},
        {Write::Complete, "b", "0 1 0"},  // a run time before a counted one
        {Write::Fail, "b", "1 1 1"},
        {Write::Requeue, "b", "0 1 0"},
        {Write::Replace, "c", "1 1 1"},
        {Write::Replace, "c", "1 0 0"}}},  // a counted cost changes
      {"jobs and the groups of their runs",
       {{Write::JobMade, "j1", "1 1 1"},
        {Write::JobRun, "a@j1", "1 1 1"},
        {Write::JobRun, "b@j2", "1 1 1"},
        {Write::JobMade, "j2", "1 1 0"},
        {Write::JobRenamed, "j1", "1 1 0"},
        {Write::JobGone, "j2", "1 1 0"},
        {Write::JobMade, "j3", "1 1 1"},
        {Write::JobRenamed, "j3", "1 1 1"},
        {Write::JobGone, "j3", "1 1 1"}}},
      {"rows moved, replaced or re-keyed",
       {{Write::Append, "a", "1 1 1"},
        {Write::Append, "b", "1 1 1"},
        {Write::JobRun, "c@j1", "1 1 1"},
        {Write::NextDay, "c", "1 1 1"},
        {Write::NextDay, "a", "1 0 1"},
        {Write::QueueReplaced, "b", "0 0 0"},
        {Write::Append, "d", "1 1 1"},
        {Write::QueueRekeyed, "d>e", "0 0 0"},
        {Write::DeleteTask, "a", "1 0 0"},
        {Write::QueueGone, "c", "1 1 1"}}},
      {"values the kept sums cannot hold",
       {{Write::Append, "a", "1 1 1"},
        {Write::CreatedAsText, "a", "-1 0 -1"},
        {Write::Append, "b", "0 0 0"},  // its cost is a change to a member: walked again
        {Write::QueueMoved, "a", "0 0 0"},
        {Write::CreatedPastDates, "b", "1 0 1"},
        {Write::DeleteTask, "b", "1 0 0"},
        {Write::Append, "c", "1 1 1"},
        {Write::RunForever, "c", "-1 1 -1"},
        {Write::RunTimes, "c", "0 1 0"}}},
  };
  for (const auto& seq : sequences) {
    SCOPED_TRACE(seq.name);
    ASSERT_TRUE(await(db->clear_history()));
    for (const char* job : {"j1", "j2", "j3"}) ASSERT_TRUE(await(db->delete_job(job)));
    expect_same_all_time();
    ASSERT_EQ(queue_states(), "1 1 1");
    for (const auto& step : seq.steps) {
      SCOPED_TRACE(testing::Message() << "write " << static_cast<int>(step.write) << " on " << step.id);
      apply(step.write, step.id);
      EXPECT_EQ(queue_states(), step.states);
      expect_same_all_time();
    }
  }
}

// Writes of both sides in a random order (fixed seed), each followed by the
// all-time reads: the answers are the statements' throughout, after a read
// no report is left stale, and the totals were kept through many writes.
TEST_F(UsageTotalsTest, RandomQueueWritesKeepTheAnswersTheStatements) {
  const std::pair<Write, double> writes[] = {
      {Write::Append, 4},         {Write::UsageFirst, 1},      {Write::Orphan, 1},     {Write::Replace, 2},
      {Write::DeleteTask, 1},     {Write::QueueGone, 1},       {Write::QueueMoved, 2}, {Write::JobRun, 5},
      {Write::Start, 4},          {Write::Complete, 4},        {Write::Fail, 1},       {Write::Requeue, 0.5},
      {Write::RunTimes, 2},       {Write::NextDay, 1},         {Write::JobMade, 1},    {Write::JobRenamed, 0.5},
      {Write::JobGone, 0.5},      {Write::QueueReplaced, 0.3}, {Write::QueueRekeyed, 0.3},
      {Write::CreatedAsText, 0.2}, {Write::CreatedPastDates, 0.2}, {Write::RunForever, 0.2}};
  std::vector<double> weights;
  for (const auto& [w, weight] : writes) weights.push_back(weight);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  auto one_of = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  auto job = [&] { return "j" + std::to_string(std::uniform_int_distribution<int>(0, 4)(rng)); };
  int kept = 0, fresh = 0;
  for (int i = 0; i < 400; ++i) {
    const Write w = writes[pick(rng)].first;
    std::string id = "n" + std::to_string(fresh++);
    const auto queue_ids = ids("SELECT id FROM task_queue ORDER BY rowid");
    const bool on_queue = w == Write::DeleteTask || w == Write::QueueGone || w == Write::QueueMoved ||
                          w == Write::Start || w == Write::Complete || w == Write::Fail || w == Write::Requeue ||
                          w == Write::RunTimes || w == Write::NextDay || w == Write::QueueReplaced ||
                          w == Write::CreatedAsText || w == Write::CreatedPastDates || w == Write::RunForever ||
                          w == Write::Replace;
    if (on_queue && queue_ids.empty()) continue;
    if (on_queue) id = one_of(queue_ids);
    // The odd values are put right again now and then.
    const auto odd_times = ids("SELECT id FROM task_queue WHERE typeof(created_at) <> 'real' OR created_at > 1e12");
    const auto odd_runs = ids("SELECT id FROM task_queue WHERE completed_at - started_at > 1e300");
    if (w == Write::QueueMoved && !odd_times.empty()) id = one_of(odd_times);
    if (w == Write::RunTimes && !odd_runs.empty()) id = one_of(odd_runs);
    if (w == Write::JobRun) id += "@" + job();
    if (w == Write::JobMade || w == Write::JobRenamed || w == Write::JobGone) id = job();
    if (w == Write::QueueRekeyed) {
      if (queue_ids.empty()) continue;
      id = one_of(queue_ids) + ">" + (i % 2 ? one_of(queue_ids) : id);
    }
    SCOPED_TRACE(testing::Message() << "write " << i << ": " << static_cast<int>(w) << " on " << id);
    apply(w, id);
    if (queue_states() == "1 1 1") ++kept;
    expect_same_all_time();
    const std::string after = " " + queue_states() + " ";
    EXPECT_EQ(after.find(" 0 "), std::string::npos) << after;
    if (HasFailure()) break;
  }
  EXPECT_GT(kept, 120);
}

// More job names than the report lists and many equal counts, shared names
// among them: the kept groups list the same twenty, in the same order.
TEST_F(UsageTotalsTest, JobsPastTheListAndEqualCountsComeAsTheStatementGives) {
  for (int j = 0; j < 26; ++j) {
    json row{{"id", "j" + std::to_string(j)}, {"name", "job " + std::to_string(j % 23)},
             {"cron_expr", "0 * * * *"}, {"instruction", "x"}};
    ASSERT_TRUE(await(db->upsert_job(row)));
  }
  for (int i = 0; i < 70; ++i) {
    const std::string id = "r" + std::to_string(i);
    apply(Write::JobRun, id + "@j" + std::to_string((i * 7) % 26));
    if (i % 3 == 0) apply(Write::Replace, id);
    if (i % 4 == 0) apply(Write::RunTimes, id);
  }
  for (const char* id : {"c1", "c2", "c3"}) apply(Write::Append, id);
  EXPECT_EQ(queue_states(), "1 1 1");
  expect_same_all_time();
  EXPECT_EQ(ours(db->analytics_by_skill(0)).size(), 20u);
}

// A database from before the kept queue totals gets them at start-up, kept.
TEST_F(UsageTotalsTest, AnExistingDatabaseGetsTheQueueTotalsAtStartUp) {
  {
    auto c = raw();
    std::mt19937 fill_rng(57);
    fill(c, fill_rng, true);
    std::vector<std::string> triggers;
    {
      SQLite::Statement s(c, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'queue_totals_%'");
      while (s.executeStep()) triggers.push_back(s.getColumn(0).getString());
    }
    ASSERT_EQ(triggers.size(), 8u);
    for (const auto& name : triggers) c.exec("DROP TRIGGER " + name);
    for (const char* table : {"queue_totals", "queue_totals_state", "queue_totals_log"}) {
      c.exec(std::string("DROP TABLE ") + table);
    }
  }
  open_db();
  EXPECT_EQ(queue_states(), "1 1 1");
  expect_same_all_time();
  apply(Write::JobRun, "new@job1");
  apply(Write::Replace, "new");
  EXPECT_EQ(queue_states(), "1 1 1");
  expect_same_all_time();
}

}  // namespace
}  // namespace kelo::test
