// The lists over history a page at a time: walking every page gives every
// row once, newest first, also while rows are added between two pages;
// limits and cursors are held to their bounds; and a database made before
// the queue rows carried their usage cost upgrades in place.
#include "db_fixture.hpp"

namespace kelo::test {
namespace {

using json = nlohmann::json;

class QueuePagesTest : public DbTest {
 protected:
  // Ids as the order the pages must give: newest first, rows of one time
  // in the reverse of their insertion.
  std::vector<std::string> reference(const std::string& where = "1") {
    auto c = raw();
    SQLite::Statement s(c, "SELECT id FROM task_queue WHERE " + where + " ORDER BY created_at DESC, rowid DESC");
    std::vector<std::string> out;
    while (s.executeStep()) out.push_back(s.getColumn(0).getString());
    return out;
  }

  // Every page of `limit` rows from the first; `between` runs after each page.
  std::vector<std::string> walk(std::optional<std::string> job, std::uint32_t limit,
                                const std::function<void()>& between = [] {}) {
    std::vector<std::string> out;
    std::string cursor;
    for (int pages = 0; pages < 1000; ++pages) {
      auto page = await(db->queue_page(job, limit, cursor));
      EXPECT_TRUE(page) << page.error();
      if (!page) break;
      EXPECT_LE(page->rows.size(), limit);
      for (const auto& row : page->rows) out.push_back(row.id);
      if (!page->next_cursor) break;
      EXPECT_EQ(page->rows.size(), limit) << "a page before the last is full";
      cursor = *page->next_cursor;
      between();
    }
    return out;
  }

  // 47 rows; every fifth shares its time with the one before (rows of one
  // time must not be cut apart or repeated at a page's edge); every third
  // is a run of job "j"; times not in insertion order.
  void fill() {
    for (int i = 0; i < 47; ++i) {
      const std::string id = "r" + std::to_string(i);
      enqueue(id, 3, "[]", i % 3 == 0 ? std::optional<std::string>("j") : std::nullopt);
      const int slot = i % 5 == 4 ? i - 1 : i;
      set_created_at(id, 1000.0 + (slot * 7919 % 47) + 0.25);
    }
  }
};

TEST_F(QueuePagesTest, EveryPageWalkGivesEveryRowOnceNewestFirst) {
  fill();
  for (std::uint32_t limit : {1u, 4u, 5u, 10u, 47u, 200u}) {
    SCOPED_TRACE(testing::Message() << "limit " << limit);
    EXPECT_EQ(walk(std::nullopt, limit), reference());
    EXPECT_EQ(walk(std::string("j"), limit), reference("parent_schedule_id = 'j'"));
  }
  EXPECT_EQ(walk(std::string("none"), 10), std::vector<std::string>{});
}

// Rows that arrive while the user scrolls are newer than every row shown:
// the pages after go on where the last one ended, neither repeating a row
// (as counting an offset would) nor skipping one.
TEST_F(QueuePagesTest, RowsAddedBetweenPagesMoveNothing) {
  fill();
  const auto before = reference();
  int added = 0;
  auto got = walk(std::nullopt, 6, [&] {
    const std::string id = "new" + std::to_string(added++);
    enqueue(id, 3, "[]", std::string("j"));
    set_created_at(id, 5000.0 + added);
  });
  EXPECT_GT(added, 0);
  EXPECT_EQ(got, before);
}

TEST_F(QueuePagesTest, LimitsAndCursorsKeepToTheirBounds) {
  for (int i = 0; i < 205; ++i) enqueue("b" + std::to_string(i));
  struct Case {
    std::uint32_t limit;
    std::size_t rows;
  } limits[] = {{0, 1}, {1, 1}, {200, 200}, {201, 200}, {4294967295u, 200}};
  for (const auto& c : limits) {
    auto page = await(db->queue_page(std::nullopt, c.limit, ""));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->rows.size(), c.rows) << c.limit;
    EXPECT_TRUE(page->next_cursor) << c.limit;
  }
  auto first = await(db->queue_page(std::nullopt, 2, ""));
  ASSERT_TRUE(first && first->next_cursor);
  const std::string good = *first->next_cursor;
  const std::string bad[] = {"x",
                             "0",
                             "3ff0000000000000.10000000000000000",  // a rowid of more than 64 bits
                             good.substr(0, 15) + "." + "1",        // a short time
                             "7ff8000000000000.1",                  // not a number
                             "8000000000000000.8000000000000000",   // a rowid past the signed range
                             std::string(good).replace(3, 1, "G"),  // not hexadecimal
                             "3ff0000000000000.",                   // no rowid
                             "3FF0000000000000.1"};                 // upper case: not a cursor this wrote
  for (const auto& cursor : bad) {
    auto page = await(db->queue_page(std::nullopt, 10, cursor));
    ASSERT_FALSE(page) << cursor;
    EXPECT_EQ(page.error(), storage::Database::kBadCursor) << cursor;
    auto history = await(db->task_history_page(10, cursor));
    ASSERT_FALSE(history) << cursor;
    EXPECT_EQ(history.error(), storage::Database::kBadCursor) << cursor;
  }
}

// The history's pages hold the entries the whole history holds, audit
// trail included, in the same order.
TEST_F(QueuePagesTest, HistoryPagesHoldTheHistoryEntries) {
  fill();
  ASSERT_TRUE(await(db->record_audit("r7", "denied", "send_email")));
  auto whole = await(db->task_history(1000, 0));
  ASSERT_TRUE(whole) << whole.error();
  json paged = json::array();
  std::string cursor;
  for (int pages = 0; pages < 100; ++pages) {
    auto page = await(db->task_history_page(9, cursor));
    ASSERT_TRUE(page) << page.error();
    for (const auto& entry : (*page)["tasks"]) paged.push_back(entry);
    if ((*page)["next_cursor"].is_null()) break;
    cursor = (*page)["next_cursor"].get<std::string>();
  }
  // Ties in time may come in either order from the whole history.
  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["id"]);
    return out;
  };
  EXPECT_EQ(ids(paged), reference());
  auto sorted = [](json list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.dump());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(sorted(paged), sorted(*whole));
}

// A file from before the queue rows carried their usage cost: the column
// is added and filled from the usage rows, the replaced period index goes,
// the pages' indexes come, and a second start changes nothing.
TEST_F(QueuePagesTest, AnOlderDatabaseUpgradesInPlace) {
  db.reset();
  std::filesystem::remove(db_file());
  {
    SQLite::Database c(db_file().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    create_old_queue_table(c, true);
    c.exec("CREATE INDEX idx_queue_parent ON task_queue(parent_schedule_id)");
    c.exec(
        "CREATE INDEX idx_queue_created ON task_queue(created_at, status, started_at, completed_at,"
        " parent_schedule_id)");
    c.exec(
        "CREATE TABLE task_usage (task_id TEXT PRIMARY KEY, prompt_tokens INTEGER NOT NULL DEFAULT 0,"
        " completion_tokens INTEGER NOT NULL DEFAULT 0, total_tokens INTEGER NOT NULL DEFAULT 0,"
        " cost_usd REAL NOT NULL DEFAULT 0.0, model TEXT, provider TEXT, created_at REAL NOT NULL DEFAULT 0,"
        " task_created_at REAL)");
    for (int i = 0; i < 30; ++i) {
      c.exec("INSERT INTO task_queue (id, instruction, created_at, parent_schedule_id) VALUES ('o" + std::to_string(i) +
             "', 'x', " + std::to_string(2000 + i) + ", " + (i % 2 ? "'j'" : "NULL") + ")");
      if (i % 3 == 0) {
        c.exec("INSERT INTO task_usage (task_id, cost_usd) VALUES ('o" + std::to_string(i) + "', " +
               std::to_string(i) + ".5)");
      }
    }
    c.exec("INSERT INTO task_usage (task_id, cost_usd) VALUES ('orphan', 9)");
  }
  auto check = [&] {
    auto c = raw();
    EXPECT_EQ(c.execAndGet("SELECT COUNT(*) FROM task_queue q LEFT JOIN task_usage u ON u.task_id = q.id"
                           " WHERE q.usage_cost IS NOT u.cost_usd")
                  .getInt(),
              0);
    EXPECT_EQ(c.execAndGet("SELECT COUNT(*) FROM task_queue WHERE usage_cost IS NOT NULL").getInt(), 10);
    EXPECT_EQ(c.execAndGet("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index'"
                           " AND name IN ('idx_queue_created', 'idx_queue_period', 'idx_queue_runs') ORDER BY name)")
                  .getString(),
              "idx_queue_period,idx_queue_runs");
    EXPECT_EQ(walk(std::nullopt, 7), reference());
    EXPECT_EQ(walk(std::string("j"), 4), reference("parent_schedule_id = 'j'"));
  };
  open_db();
  check();
  open_db();
  check();
  // Written after the upgrade, in either order, the cost still follows.
  enqueue("late");
  ASSERT_TRUE(await(db->record_usage("late", 1, 2, 3, 0.125, std::nullopt, std::nullopt)));
  ASSERT_TRUE(await(db->record_usage("early", 1, 2, 3, 0.375, std::nullopt, std::nullopt)));
  enqueue("early");
  EXPECT_EQ(raw().execAndGet("SELECT group_concat(usage_cost, ',') FROM (SELECT usage_cost FROM task_queue"
                             " WHERE id IN ('late', 'early') ORDER BY id)")
                .getString(),
            "0.375,0.125");
}

}  // namespace
}  // namespace kelo::test
