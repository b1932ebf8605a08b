// Opening kelo.db: schema on a new and an existing file, and the start-up repair.
#include "db_fixture.hpp"

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <set>

namespace kelo::test {
namespace {

std::vector<std::string> column_names(SQLite::Database& c, const std::string& table) {
  SQLite::Statement s(c, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
  s.bind(1, table);
  std::vector<std::string> out;
  while (s.executeStep()) out.push_back(s.getColumn(0).getString());
  return out;
}

std::string schema_text(SQLite::Database& c) {
  // Indexes that SQLite makes itself have no SQL text. Without COALESCE the NULL would turn the
  // whole joined line into NULL. Sorting by name keeps the text independent of the order of
  // creation.
  SQLite::Statement s(c, "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  std::string out;
  while (s.executeStep()) out += s.getColumn(0).getString() + "\n";
  return out;
}

// Compares whole lines, so a message with one extra character does not count as found.
bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Compared as a whole list, order included, for a new file and for an upgraded one. A column added
// to the table has to be added here at the same position.
const std::vector<std::string> kQueueColumns = {
    "id",         "group_id",           "instruction", "priority",   "status",       "blocked_by",
    "result",     "attempt",            "max_retries", "resource_lane", "parent_schedule_id", "error",
    "created_at", "started_at",         "completed_at", "result_summary", "title",      "own_instruction",
    "context_instruction", "usage_cost"};

using OpenTest = DbTest;

TEST_F(OpenTest, FirstOpenCreatesEveryTableAndIndex) {
  auto c = raw();
  std::set<std::string> names;
  // Leaves out SQLite's own entries, such as its automatic indexes, whose names start with
  // sqlite_.
  SQLite::Statement s(c, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (s.executeStep()) names.insert(s.getColumn(0).getString());
  for (const char* n : {"audit_log", "scheduler_jobs", "task_queue", "task_usage", "recurring_groups",
                        "idx_audit_log_task_id", "idx_queue_status", "idx_queue_parent"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
  // The table's own columns in their order, then what later versions added:
  // the run's title and the user's own instruction, and the usage cost the
  // reports read, kept by triggers.
  EXPECT_EQ(column_names(c, "task_queue"), kQueueColumns);
  // WAL mode is stored in the file, so this separate connection sees what the opening one set.
  EXPECT_EQ(c.execAndGet("PRAGMA journal_mode").getString(), "wal");

  auto lines = log_lines();
  EXPECT_TRUE(has_line(lines, "Startup: 0 scheduler jobs loaded, 0 queue entries"));
  // With no task left active there is nothing to repair, and the clean-up line must then be absent
  // rather than report zero.
  for (const auto& l : lines) EXPECT_EQ(l.find("Startup cleanup"), std::string::npos) << l;
}

TEST_F(OpenTest, DefaultTimesComeFromTheDatabaseClock) {
  // Every insert relies on the created_at default; on an SQLite without
  // 'subsec' support a wrong default would fail its NOT NULL check here.
  enqueue("t1");
  ASSERT_TRUE(await(db->record_usage("t1", 1, 2, 3, 0.5, std::nullopt, std::nullopt)));
  ASSERT_TRUE(await(db->upsert_group("g1", "G", std::nullopt, "[]")));
  auto c = raw();
  // The defaults are filled in by SQLite from the system clock, so the fixture's manual clock
  // cannot be used for the comparison.
  const double real_now = static_cast<double>(std::time(nullptr));
  for (const char* table : {"task_queue", "task_usage", "recurring_groups"}) {
    double t = c.execAndGet(std::string("SELECT created_at FROM ") + table).getDouble();
    // The tolerance covers the time the inserts took and the fraction of a second that std::time
    // cuts off.
    EXPECT_NEAR(t, real_now, 5.0) << table;
  }
  // The outer star takes the bool out of the result: the call must have succeeded and have changed
  // the task as well.
  ASSERT_TRUE(*await(db->mark_task_active("t1")));
  auto task = await(db->get_task("t1"));
  ASSERT_TRUE(task && *task);
  ASSERT_TRUE((*task)->started_at.has_value());
  // Equal times are allowed, since both steps may fall on the same clock tick.
  EXPECT_GE(*(*task)->started_at, (*task)->created_at);
}

TEST_F(OpenTest, ReopeningKeepsTheSchemaAndAddsAMissingSummaryColumn) {
  // The connection is let go before its files are removed. The -wal and -shm files go too, as a
  // leftover log does not belong to the new file made under the same name.
  db.reset();
  std::filesystem::remove(db_file());
  std::filesystem::remove(db_file().string() + "-wal");
  std::filesystem::remove(db_file().string() + "-shm");
  {
    // A file written before result_summary existed, with one row in it.
    SQLite::Database c(db_file().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    create_old_queue_table(c, false);
    c.exec("INSERT INTO task_queue (id, instruction, created_at) VALUES ('old', 'kept', 5)");
  }
  open_db();
  {
    auto c = raw();
    // The upgraded table must match a new one in column order too, not just in the set of names.
    EXPECT_EQ(column_names(c, "task_queue"), kQueueColumns);
  }
  // The lambda closes its connection on return, so no reader of the test's own is open when the
  // database is opened again.
  std::string before = [&] {
    auto c = raw();
    return schema_text(c);
  }();
  open_db();  // the ALTER now fails, silently
  auto c = raw();
  EXPECT_EQ(schema_text(c), before);
  EXPECT_TRUE(has_line(log_lines(), "Startup: 0 scheduler jobs loaded, 1 queue entries"));
  auto task = await(db->get_task("old"));
  // error() is read only when the call failed, because a successful result holds none.
  ASSERT_TRUE(task && *task) << (task ? "" : task.error());
  EXPECT_EQ((*task)->instruction, "kept");
}

TEST_F(OpenTest, AMissingFolderFailsWithSqlitesText) {
  auto file = dir.path() / "no-such-folder" / "kelo.db";
  auto r = try_open(file);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the text. The rest is SQLite's own wording, checked below.
  EXPECT_EQ(r.error().rfind("The task database " + file.string() + " cannot be opened (error returned from database: ", 0),
            0u)
      << r.error();
  EXPECT_NE(r.error().find("unable to open database file"), std::string::npos) << r.error();
  // Opening must not create missing folders on the way to a file that cannot be opened.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));
}

TEST_F(OpenTest, AFileThatIsNoDatabaseFailsAtTheFirstPragmaAndIsLeftAlone) {
  auto junk = dir.path() / "junk.db";
  // The file must not be empty: SQLite takes an empty file for a new database and would open it.
  const std::string content(4096, 'J');
  {
    std::ofstream out(junk, std::ios::binary);
    out << content;
  }
  auto r = try_open(junk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The task database " + junk.string() +
                           " is damaged (error returned from database: (code: 26) file is not a database)");
  // A refused file keeps every byte, so whatever it really was can still be recovered.
  EXPECT_EQ(read_file(junk), content);
}

TEST_F(OpenTest, QueryCharactersInTheFolderNameOpenThatVeryFile) {
  // Read as a URI, this path would end at "home" and the rest would be options, among them
  // read-only mode.
  auto odd = dir.path() / "home?mode=ro&cache=shared%20x";
  std::filesystem::create_directories(odd);
  auto r = try_open(odd / "kelo.db");
  ASSERT_TRUE(r) << r.error();
  // The write would fail if mode=ro had been taken as an option.
  ASSERT_TRUE(await((*r)->enqueue_task("w", std::nullopt, "write", 3, "[]", "llm", std::nullopt)));
  EXPECT_TRUE(std::filesystem::exists(odd / "kelo.db"));
  std::size_t files = 0;
  // Adds 1 for each regular file directly in the folder. The odd folder and what is in it are not
  // counted, but a stray file called "home" would be.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  // kelo.db with its -wal and -shm from SetUp, and the room kept for a task's
  // end that cannot be written; nothing stray.
  EXPECT_EQ(files, 4u);
}

TEST_F(OpenTest, RestartFailsRowsLeftActiveAndNothingElse) {
  // Six rows: two become active, one stays pending, and one each is completed, cancelled and
  // failed, so every kind the repair must leave alone is present.
  for (const char* id : {"a1", "a2", "p", "c", "x", "f"}) enqueue(id);
  ASSERT_TRUE(*await(db->mark_task_active("a1")));
  ASSERT_TRUE(*await(db->mark_task_active("a2")));
  ASSERT_TRUE(await(db->mark_task_completed("c", "done")));
  ASSERT_TRUE(await(db->cancel_task("x")));
  ASSERT_TRUE(await(db->mark_task_failed("f", "boom")));
  // Gives a2 values that a repair could overwrite by mistake: a raised attempt would show as 5 and
  // a new end time would replace 77.
  exec_raw("UPDATE task_queue SET attempt = 4, completed_at = 77 WHERE id = 'a2'");
  auto before = await(db->list_tasks(std::nullopt));
  ASSERT_TRUE(before);

  open_db();

  EXPECT_TRUE(has_line(log_lines(), "Startup cleanup: marked 2 stale active tasks as failed"));
  EXPECT_TRUE(has_line(log_lines(), "Startup: 0 scheduler jobs loaded, 6 queue entries"));
  auto after = await(db->list_tasks(std::nullopt));
  ASSERT_TRUE(after);
  for (const auto& t : *after) {
    // Rows are paired by id, so the check does not depend on the list keeping its order across the
    // restart.
    auto old = std::find_if(before->begin(), before->end(), [&](const auto& b) { return b.id == t.id; });
    ASSERT_NE(old, before->end());
    if (t.id == "a1" || t.id == "a2") {
      EXPECT_EQ(t.status, "failed");
      EXPECT_EQ(t.error, "Kelo restarted while task was running");
      EXPECT_EQ(t.attempt, old->attempt) << "attempt is not counted up";
      EXPECT_EQ(t.completed_at, old->completed_at);
    } else {
      EXPECT_EQ(t.status, old->status) << t.id;
      EXPECT_EQ(t.error, old->error) << t.id;
    }
  }
}

TEST_F(OpenTest, OverdueJobsMoveToNowAndOthersStay) {
  // The manual clock stands still, so next_run can be compared exactly with now further down.
  const double now = clock->unix_secs();
  struct JobCase {
    const char* id;
    int enabled;
    const char* cron;
    std::optional<double> next_run;
    std::optional<double> last_run;
    // A job is moved if enabled is exactly 1, its next_run is missing or not later than now, and
    // its cron text is accepted. Ten jobs give four such: never-run, due-now, six-fields and
    // padded. Being late is not enough: enabled 2, an empty text, four fields and the weekday 0
    // all leave a job as it was.
    bool overdue;
  } cases[] = {
      {"never-run", 1, "0 9 * * *", std::nullopt, std::nullopt, true},
      {"due-now", 1, "0 9 * * *", now, 500.0, true},
      {"one-second-late", 1, "0 9 * * *", now + 1, std::nullopt, false},
      {"disabled", 0, "0 9 * * *", now - 100, std::nullopt, false},
      {"enabled-two", 2, "0 9 * * *", now - 100, std::nullopt, false},
      {"six-fields", 1, "*/10 * * * * *", now - 100, 10.0, true},
      {"sunday-zero", 1, "0 0 * * 0", now - 100, std::nullopt, false},
      {"padded", 1, "  0 9 * * *  ", now - 100, std::nullopt, true},
      {"empty-cron", 1, "", now - 100, std::nullopt, false},
      {"four-fields", 1, "* * * *", now - 100, std::nullopt, false},
  };
  {
    auto c = raw();
    for (const auto& j : cases) {
      SQLite::Statement s(c,
                          "INSERT INTO scheduler_jobs (id, name, cron_expr, instruction, enabled, next_run, last_run)"
                          " VALUES (?, 'n', ?, 'i', ?, ?, ?)");
      s.bind(1, j.id);
      s.bind(2, j.cron);
      s.bind(3, j.enabled);
      // bind with only an index stores NULL, which is how a job that has no next run is written.
      j.next_run ? s.bind(4, *j.next_run) : s.bind(4);
      j.last_run ? s.bind(5, *j.last_run) : s.bind(5);
      s.exec();
    }
  }
  open_db();
  auto jobs = await(db->list_jobs());
  ASSERT_TRUE(jobs) << jobs.error();
  auto lines = log_lines();
  for (const auto& j : cases) {
    auto it = std::find_if(jobs->begin(), jobs->end(), [&](const auto& o) { return o["id"] == j.id; });
    ASSERT_NE(it, jobs->end()) << j.id;
    // The line quotes the cron text as stored, so the padded job is expected with its spaces.
    const std::string line = std::string("Startup: job '") + j.id +
                             "' was overdue — set next_run=now for immediate dispatch (" + j.cron + ")";
    if (j.overdue) {
      EXPECT_EQ((*it)["next_run"], now) << j.id;
      // A moved job that never ran gets last_run 0 instead of NULL. The jobs left alone keep their
      // NULL, checked below.
      EXPECT_EQ((*it)["last_run"], j.last_run.value_or(0.0)) << j.id;
      EXPECT_TRUE(has_line(lines, line)) << j.id;
    } else {
      EXPECT_EQ((*it)["next_run"], j.next_run ? nlohmann::json(*j.next_run) : nlohmann::json()) << j.id;
      EXPECT_EQ((*it)["last_run"], j.last_run ? nlohmann::json(*j.last_run) : nlohmann::json()) << j.id;
      EXPECT_FALSE(has_line(lines, line)) << j.id;
    }
  }
  // The total includes disabled jobs and those whose cron text is not accepted.
  EXPECT_TRUE(has_line(lines, "Startup: 10 scheduler jobs loaded, 0 queue entries"));
}

TEST_F(OpenTest, TheClaimWalksAnIndexInsteadOfSorting) {
  auto c = raw();
  // EXPLAIN QUERY PLAN describes how SQLite would run the query without running it, so no rows are
  // needed. The query is written out here and has to follow any change to the one that claims
  // tasks.
  SQLite::Statement s(c,
                      "EXPLAIN QUERY PLAN SELECT * FROM task_queue WHERE status = 'pending' AND blocked_by = '[]'"
                      " ORDER BY priority DESC, created_at ASC LIMIT 10");
  std::string plan;
  while (s.executeStep()) plan += s.getColumn("detail").getString() + "\n";
  // SQLite names a temporary B-tree in the plan when it must sort the rows itself, which would
  // cost more with every pending task.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  EXPECT_NE(plan.find("idx_queue_claim"), std::string::npos) << plan;
}

// The database holds task instructions and results: the file and its WAL and
// shared-memory companions are the owner's only, on a new file and on files
// an earlier version left 0644.
TEST_F(OpenTest, FilesAreTheOwnersOnly) {
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and leaves the nine permission bits.
    return st.st_mode & 0777;
  };
  // With this mask a new file would normally be made 0644, so a mode of 0600 cannot come from a
  // strict mask in the environment.
  const mode_t old_mask = ::umask(022);
  const std::string fresh = (dir.path() / "fresh.db").string();
  auto first = try_open(fresh);
  ASSERT_TRUE(first) << first.error();
  // `first` stays open while the modes are read, because SQLite removes the -wal and -shm files
  // when the last connection closes.
  ASSERT_TRUE(await((*first)->record_usage("t1", 1, 2, 3, 0.5, std::nullopt, std::nullopt)));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(fresh + suffix), 0600u) << suffix;

  const std::string old = (dir.path() / "old.db").string();
  // This connection stays open too, so that the old -wal and -shm files still exist when the
  // database is opened a second time.
  SQLite::Database earlier(old, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  earlier.exec("PRAGMA journal_mode=WAL");
  earlier.exec("CREATE TABLE t (x)");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_EQ(::chmod((old + suffix).c_str(), 0644), 0) << suffix;
  }
  auto second = try_open(old);
  ASSERT_TRUE(second) << second.error();
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(old + suffix), 0600u) << suffix;
  ::umask(old_mask);
}

}  // namespace
}  // namespace kelo::test
