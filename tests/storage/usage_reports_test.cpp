// The usage reports against the statements they replace: the same rows in a
// real file, the reports asked through the database handle, and the joining
// statements run on a copy of the file without the task times' indexes and
// triggers (the shape the joins were written for). Answers must be equal,
// sums of reals to the last bit. A database written before the usage rows
// carried their task's time gets the column at start-up and the same answers.
#include "db_fixture.hpp"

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

json or_zero(const json& v) { return v.is_null() ? json(0) : v; }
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
  auto usage = [&](const std::string& id) {
    SQLite::Statement u(c,
                        "INSERT OR REPLACE INTO task_usage (task_id, prompt_tokens, completion_tokens, total_tokens,"
                        " cost_usd, model, provider, created_at) VALUES (?, ?, ?, ?, ?, 'm', 'p', ?)");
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
    SQLite::Statement q(c,
                        "INSERT INTO task_queue (id, instruction, status, priority, blocked_by, resource_lane,"
                        " parent_schedule_id, created_at, started_at, completed_at) VALUES (?, 'x', ?, 3, '[]', 'llm',"
                        " ?, ?, ?, ?)");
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

// A copy of the file as the joins knew it: no task times' indexes or triggers.
void copy_without_usage_times(const std::filesystem::path& from, const std::filesystem::path& to) {
  SQLite::Database src(from.string(), SQLite::OPEN_READONLY);
  SQLite::Database dst(to.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  SQLite::Backup(dst, src).executeStep();
  for (const char* name : {"idx_usage_task_time", "idx_usage_recorded", "idx_queue_created"}) {
    dst.exec(std::string("DROP INDEX IF EXISTS ") + name);
  }
  for (const char* name :
       {"usage_time_on_usage", "usage_time_on_queue_insert", "usage_time_on_queue_update", "usage_time_on_queue_delete"}) {
    dst.exec(std::string("DROP TRIGGER IF EXISTS ") + name);
  }
}

class UsageReportsTest : public DbTest {
 protected:
  json report(Task<Result<json>> task) {
    auto r = await(std::move(task));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }

  void expect_same_reports(const std::filesystem::path& reference_file) {
    SQLite::Database ref_conn(reference_file.string(), SQLite::OPEN_READONLY);
    Reference ref{ref_conn};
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
  copy_without_usage_times(db_file(), dir.path() / "reference.db");
  expect_same_reports(dir.path() / "reference.db");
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
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = raw();
      conn.exec("DELETE FROM task_usage");
      conn.exec("DELETE FROM task_queue");
      conn.exec("DELETE FROM scheduler_jobs");
      std::mt19937 rng(7);
      fill(conn, rng, true);
      conn.exec("UPDATE task_usage SET " + c.set + in_period);
    }
    open_db();
    if (c.error) {
      auto totals = await(db->token_usage_totals(since));
      ASSERT_FALSE(totals) << *totals;
      EXPECT_NE(totals.error().find(c.error), std::string::npos) << totals.error();
      continue;
    }
    const auto reference = dir.path() / ("odd" + std::to_string(n++) + ".db");
    copy_without_usage_times(db_file(), reference);
    expect_same_reports(reference);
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
  const auto reference = dir.path() / "reference.db";
  copy_without_usage_times(db_file(), reference);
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

}  // namespace
}  // namespace kelo::test
