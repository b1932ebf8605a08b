// Task queue statements on a real file: claim order, summaries, attempts.
#include "db_fixture.hpp"

#include "core/text.hpp"

namespace kelo::test {
namespace {

using QueueTest = DbTest;

// Keeps the order the statement returned, so comparing with an expected list checks the sorting as
// well as the membership.
std::vector<std::string> ids(const std::vector<storage::QueueTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

TEST_F(QueueTest, ANewRowReadsBackWithItsDefaults) {
  ASSERT_TRUE(await(db->enqueue_task("r1", std::nullopt, "plain", 3, "[]", "browser", std::nullopt)));
  auto t = await(db->get_task("r1"));
  // Two layers are tested: the outer one is false when the statement failed, the inner one when no
  // row has the id. The assertion must stop the test here, because the next line dereferences
  // both.
  ASSERT_TRUE(t && *t) << (t ? "absent" : t.error());
  const auto& row = **t;
  EXPECT_EQ(row.instruction, "plain");
  EXPECT_EQ(row.status, "pending");
  EXPECT_EQ(row.resource_lane, "browser");
  EXPECT_EQ(row.attempt, 0);
  EXPECT_EQ(row.max_retries, 1);
  EXPECT_FALSE(row.group_id || row.parent_schedule_id || row.started_at || row.completed_at || row.result ||
               row.error);
  // An id without a row is a success holding an empty optional, not an error.
  auto missing = await(db->get_task("nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // The id alone collides: a different instruction and lane do not help. SQLite's own message has
  // to reach the caller.
  auto dup = await(db->enqueue_task("r1", std::nullopt, "again", 3, "[]", "llm", std::nullopt));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("UNIQUE constraint failed"), std::string::npos) << dup.error();
}

TEST_F(QueueTest, ClaimTakesTenByPriorityThenAgeAndSkipsBlockedRows) {
  // Twelve ready rows of mixed priority and age, plus blocked and finished ones.
  struct Row {
    const char* id;
    int priority;
    double created_at;
    // Stored as text. The "spaced" row holds "[ ]", an empty list to a JSON reader, yet it counts
    // as blocked: at priority 9 and age 1 it would otherwise come first.
    const char* blocked_by;
  } rows[] = {
      {"p3-old", 3, 100, "[]"},  {"p5-young", 5, 900, "[]"}, {"p3-new", 3, 300, "[]"}, {"p0", 0, 50, "[]"},
      {"p1-a", 1, 10, "[]"},     {"p1-b", 1, 20, "[]"},      {"p4", 4, 400, "[]"},     {"p2-a", 2, 1, "[]"},
      {"p2-b", 2, 2, "[]"},      {"p2-c", 2, 3, "[]"},       {"p9", 9, 999, "[]"},     {"p0-new", 0, 60, "[]"},
      {"blocked", 9, 1, "[\"p3-old\"]"}, {"spaced", 9, 1, "[ ]"},
  };
  // The creation time is written after the insert, so ties in priority are settled by the table's
  // numbers and not by the clock.
  for (const auto& r : rows) {
    enqueue(r.id, r.priority, r.blocked_by);
    set_created_at(r.id, r.created_at);
  }
  // Priority 9 would put this row near the front if the claim did not look at the status.
  enqueue("done", 9);
  ASSERT_TRUE(await(db->mark_task_completed("done", "x")));

  auto first = await(db->claim_ready_tasks());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"p9", "p5-young", "p4", "p3-old", "p3-new", "p2-a", "p2-b", "p2-c",
                                                     "p1-a", "p1-b"}));
  // The claim changes nothing; activating takes rows out of the next claim.
  for (const auto& t : *first) ASSERT_TRUE(*await(db->mark_task_active(t.id)));
  // Ten of the twelve ready rows are now active, which leaves the two of priority 0, older first.
  // "blocked" still does not appear, although the row it waits for has been activated.
  auto second = await(db->claim_ready_tasks());
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(*second), (std::vector<std::string>{"p0", "p0-new"}));
}

TEST_F(QueueTest, ActivationLeavesARowCancelledAfterItsClaim) {
  enqueue("c");
  auto claimed = await(db->claim_ready_tasks());
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  ASSERT_TRUE(await(db->cancel_task("c")));
  // The cancel falls between claim and activation. Activation then succeeds as a statement but
  // answers false, and the row keeps its status and gets no start time.
  auto activated = await(db->mark_task_active("c"));
  ASSERT_TRUE(activated);
  EXPECT_FALSE(*activated);
  auto t = await(db->get_task("c"));
  EXPECT_EQ((*t)->status, "cancelled");
  EXPECT_FALSE((*t)->started_at.has_value());
  // An unknown id gives the same false, so a caller cannot tell it from a cancelled row by this
  // answer.
  auto unknown = await(db->mark_task_active("nobody"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(QueueTest, CompletionKeepsTheFullResultAndCutsTheSummaryByCharacters) {
  struct Case {
    const char* name;
    std::string result;
    // Counted in bytes, while the cut is at 3000 characters: 3001 euro signs are 9003 bytes, and
    // the 3000 kept are 9000.
    std::size_t summary_bytes;
  };
  std::string three_byte;  // U+20AC, three bytes each
  for (int i = 0; i < 3001; ++i) three_byte += "\xE2\x82\xAC";
  // 2999 letters and two emoji make 3001 characters. The first emoji is the 3000th and stays
  // whole, giving 3003 bytes; a cut at 3000 bytes would split it.
  std::string mixed = std::string(2999, 'a') + "\xF0\x9F\x98\x80" + "\xF0\x9F\x98\x80";  // emoji at the edge
  const Case cases[] = {
      {"ascii-3001", std::string(3001, 'x'), 3000},
      {"ascii-3000", std::string(3000, 'y'), 3000},
      {"euro-3001", three_byte, 9000},
      {"emoji-edge", mixed, 2999 + 4},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    enqueue(c.name);
    // The row was never activated: completion is accepted straight from pending.
    ASSERT_TRUE(await(db->mark_task_completed(c.name, c.result)));
    auto conn = raw();
    SQLite::Statement s(conn, "SELECT result, result_summary, status, completed_at FROM task_queue WHERE id = ?");
    s.bind(1, c.name);
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn("result").getString(), c.result) << c.name;
    std::string summary = s.getColumn("result_summary").getString();
    EXPECT_EQ(summary.size(), c.summary_bytes) << c.name;
    EXPECT_TRUE(text::is_valid_utf8(summary)) << c.name;
    // Zero only when the summary is an exact prefix of the result, so nothing such as an ellipsis
    // may be appended.
    EXPECT_EQ(c.result.compare(0, summary.size(), summary), 0) << c.name;
    EXPECT_EQ(s.getColumn("status").getString(), "completed");
    EXPECT_FALSE(s.getColumn("completed_at").isNull());
  }
  // The relay's own summary is stored as given, however long.
  ASSERT_TRUE(await(db->set_result_summary("empty", std::string(5000, 's'))));
  auto conn = raw();
  EXPECT_EQ(conn.execAndGet("SELECT length(result_summary) FROM task_queue WHERE id = 'empty'").getInt(), 5000);
}

TEST_F(QueueTest, FailuresCountAttemptsAndRequeueClearsTheRun) {
  enqueue("f");
  ASSERT_TRUE(*await(db->mark_task_active("f")));
  ASSERT_TRUE(await(db->mark_task_failed("f", "first")));
  // A second failure without a requeue between still counts: attempt goes from 0 to 2, and the
  // later error replaces the earlier one.
  ASSERT_TRUE(await(db->mark_task_failed("f", "second")));
  auto failed = *await(db->get_task("f"));
  EXPECT_EQ(failed->attempt, 2);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error, "second");
  EXPECT_TRUE(failed->started_at.has_value());

  // Set by hand so that the requeue surely has a completion time to clear.
  exec_raw("UPDATE task_queue SET completed_at = 123 WHERE id = 'f'");
  ASSERT_TRUE(await(db->requeue_task("f")));
  auto again = *await(db->get_task("f"));
  EXPECT_EQ(again->status, "pending");
  // The attempt count outlives the requeue; only the traces of the run are wiped.
  EXPECT_EQ(again->attempt, 2);
  EXPECT_FALSE(again->error || again->started_at || again->completed_at);

  // Statements on an id no row has succeed and change nothing.
  for (auto* step : {+[](storage::Database& d) { return d.cancel_task("ghost"); },
                     +[](storage::Database& d) { return d.requeue_task("ghost"); },
                     +[](storage::Database& d) { return d.mark_task_failed("ghost", "e"); },
                     +[](storage::Database& d) { return d.mark_task_completed("ghost", "r"); },
                     +[](storage::Database& d) { return d.delete_queue_entry("ghost"); }}) {
    // The unary plus turns each lambda into a plain function pointer, giving the list one element
    // type.
    EXPECT_TRUE(await(step(*db)));
  }
  EXPECT_EQ(await(db->list_tasks(std::nullopt))->size(), 1u);
}

TEST_F(QueueTest, ListingsFilterAndSortNewestFirst) {
  const char* order[] = {"old", "mid", "new"};
  for (int i = 0; i < 3; ++i) {
    enqueue(order[i], 3, "[]", i == 1 ? std::nullopt : std::optional<std::string>("job-1"));
    // Times 100, 101 and 102 follow the array, so newest first is its reverse. Only "mid" has no
    // job.
    set_created_at(order[i], 100.0 + i);
  }
  ASSERT_TRUE(await(db->cancel_task("mid")));
  auto pending = await(db->list_tasks(std::string("pending")));
  EXPECT_EQ(ids(*pending), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(ids(*await(db->list_tasks(std::nullopt))), (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_EQ(ids(*await(db->tasks_for_schedule("job-1"))), (std::vector<std::string>{"new", "old"}));

  // The queue's delete leaves usage in place.
  ASSERT_TRUE(await(db->record_usage("old", 1, 1, 2, 0.1, std::nullopt, std::nullopt)));
  ASSERT_TRUE(await(db->delete_queue_entry("old")));
  EXPECT_FALSE(await(db->get_task("old"))->has_value());
  // Counted on a separate connection, straight from the table.
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(*) FROM task_usage WHERE task_id = 'old'").getInt(), 1);
}

TEST_F(QueueTest, AValueOfTheWrongTypeFailsTheListingNamingTheColumn) {
  enqueue("good");
  enqueue("bad");
  struct Case {
    const char* assignment;
    const char* column;
  } cases[] = {
      {"created_at = 'soon'", "created_at"},
      {"priority = 4294967296", "priority"},
      {"started_at = x'00'", "started_at"},
      {"instruction = x'41'", "instruction"},
  };
  for (const auto& c : cases) {
    // SQLite stores these values despite the column's declared type. 4294967296 is 2^32, a valid
    // SQLite integer but too wide for 32 bits.
    exec_raw(std::string("UPDATE task_queue SET ") + c.assignment + " WHERE id = 'bad'");
    // One unreadable row fails the whole listing; "good" is not returned alone.
    auto listed = await(db->list_tasks(std::nullopt));
    ASSERT_FALSE(listed) << c.assignment;
    EXPECT_NE(listed.error().find(std::string("`") + c.column + "`"), std::string::npos) << listed.error();
    // All four columns are restored, so the next case has a single bad column and the error can
    // only name that one.
    exec_raw(
        "UPDATE task_queue SET created_at = 1, priority = 3, started_at = NULL, instruction = 'x' WHERE id = 'bad'");
  }
  EXPECT_EQ(await(db->list_tasks(std::nullopt))->size(), 2u);
}

}  // namespace
}  // namespace kelo::test
