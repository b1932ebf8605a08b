// The firewall's decision log and the scheduled runs' briefings in a real
// task database, their times from a manual clock.
#include "db_fixture.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// In Unix seconds, equal to the manual clock's reading before any advance, as the expected times
// below show.
constexpr double kStart = 1'767'225'600;

class FirewallLogTest : public DbTest {
 protected:
  // An assertion that fails here ends only this helper, not the test that called it; the test is
  // still marked as failed. The entry is given without a task.
  void record(const std::string& domain, bool allowed, const std::string& reason = "r") {
    auto st = await(db->record_firewall_decision({domain, allowed, reason, "tool"}));
    ASSERT_TRUE(st) << st.error();
  }
  // On an error it returns JSON null, which differs from the empty array of an empty log, so a
  // failed read cannot pass for a cleared one.
  json log(std::uint32_t limit) {
    auto r = await(db->firewall_log(limit));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
};

TEST_F(FirewallLogTest, NewestFirstWithTheClocksTimeAndTheLimit) {
  record("a.example.com", true, "matches *.example.com");
  clock->advance(5s);
  record("b.test", false, "no rule matches; default is block");
  EXPECT_EQ(log(50), json::parse(R"([
    {"time": 1767225605.0, "domain": "b.test", "allowed": false, "reason": "no rule matches; default is block", "source": "tool"},
    {"time": 1767225600.0, "domain": "a.example.com", "allowed": true, "reason": "matches *.example.com", "source": "tool"}
  ])"));
  EXPECT_EQ(log(1).size(), 1u);
  EXPECT_EQ(log(1)[0]["domain"], "b.test");
  // A limit of 0 gives no entries, unlike queue_page, where 0 is raised to 1.
  EXPECT_EQ(log(0), json::array());
}

// A decision made for a task names it; one made for none has no task member.
TEST_F(FirewallLogTest, ADecisionKeepsTheTaskItWasMadeFor) {
  ASSERT_TRUE(await(db->record_firewall_decision({"shop.test", true, "r", "browser", "task-1"})));
  // The clock has not moved since the first decision, so both have the same time and the later
  // insertion must come first.
  record("idle.test", false);
  EXPECT_EQ(log(50), json::parse(R"([
    {"time": 1767225600.0, "domain": "idle.test", "allowed": false, "reason": "r", "source": "tool"},
    {"time": 1767225600.0, "domain": "shop.test", "allowed": true, "reason": "r", "source": "browser", "task_id": "task-1"}
  ])"));
}

// Writes three rows more than the cap, all at one clock time, so which rows are oldest is decided
// by insertion order alone. Rows d0 to d2 go, and d3 up to d(cap + 2) remain, exactly cap rows.
TEST_F(FirewallLogTest, KeepsOnlyTheNewestRowsAndClears) {
  const std::size_t cap = storage::Database::kFirewallLogRows;
  for (std::size_t i = 0; i < cap + 3; ++i) record("d" + std::to_string(i) + ".test", i % 2 == 0);
  SQLite::Database c = raw();
  // Counts the table itself: the surplus rows must be deleted, not merely hidden by the list.
  EXPECT_EQ(c.execAndGet("SELECT COUNT(*) FROM firewall_log").getInt64(), static_cast<std::int64_t>(cap));
  // The limit is above the cap, so the size of the list is set by the rows kept and not by the
  // limit.
  json all = log(static_cast<std::uint32_t>(cap + 10));
  ASSERT_EQ(all.size(), cap);
  EXPECT_EQ(all.front()["domain"], "d" + std::to_string(cap + 2) + ".test");
  EXPECT_EQ(all.back()["domain"], "d3.test");  // d0..d2 were the oldest

  ASSERT_TRUE(await(db->clear_firewall_log()));
  EXPECT_EQ(log(50), json::array());
  record("after.test", true);
  EXPECT_EQ(log(50).size(), 1u);
}

class BriefingTest : public DbTest {
 protected:
  void job(const std::string& id, const std::string& name) {
    auto st = await(db->upsert_job({{"id", id}, {"name", name}, {"cron_expr", "0 8 * * *"}, {"instruction", "brief me"},
                                    {"skill_id", nullptr}, {"enabled", 1}, {"next_run", nullptr}, {"last_run", nullptr},
                                    {"created_at", kStart}}));
    ASSERT_TRUE(st) << st.error();
  }
  // Keeps two outcomes apart: an error fails the test, while a false answer means that the call
  // worked and wrote no briefing.
  bool add(const std::string& row, const std::string& summary) {
    auto r = await(db->add_run_briefing(row, summary));
    EXPECT_TRUE(r) << r.error();
    return r && *r;
  }
  json pending() {
    auto r = await(db->pending_briefings());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
};

// A briefing needs an existing queue row with a schedule id, and each run gets one at most. The
// schedule itself need not exist: "orphan" points to a job that was never made, is still accepted,
// and has a null schedule_name.
TEST_F(BriefingTest, OnlyAScheduledRunLeavesOneBriefingNamedAfterItsJob) {
  job("job-1", "Morning news");
  enqueue("run-1", 3, "[]", "job-1");
  enqueue("plain", 3, "[]");
  enqueue("orphan", 3, "[]", "job-gone");

  EXPECT_TRUE(add("run-1", "Three headlines."));
  EXPECT_FALSE(add("run-1", "A second end of the same run")) << "a run has one briefing";
  EXPECT_FALSE(add("plain", "not a scheduled run"));
  EXPECT_FALSE(add("missing", "no such row"));
  // One minute between the briefings fixes their order and gives the later one the time
  // 1767225660.
  clock->advance(60s);
  EXPECT_TRUE(add("orphan", "Its job was deleted."));

  EXPECT_EQ(pending(), json::parse(R"([
    {"id": "orphan", "summary": "Its job was deleted.", "created_at": 1767225660.0, "schedule_name": null},
    {"id": "run-1", "summary": "Three headlines.", "created_at": 1767225600.0, "schedule_name": "Morning news"}
  ])"));
}

TEST_F(BriefingTest, MarkedReadOnceByIdOrAll) {
  job("job-1", "Digest");
  for (const char* id : {"r1", "r2", "r3"}) {
    enqueue(id, 3, "[]", "job-1");
    ASSERT_TRUE(add(id, std::string("summary of ") + id));
    clock->advance(1s);
  }
  // The unknown id is ignored and does not stop the other two from being marked.
  ASSERT_TRUE(await(db->mark_briefings_read({"r1", "r3", "unknown"})));
  json left = pending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "r2");
  // Reading only hides a briefing from the pending list. Its row stays, so the rule of one
  // briefing for each run still holds afterwards.
  EXPECT_FALSE(add("r1", "again")) << "a read briefing is not written anew";
  ASSERT_TRUE(await(db->mark_all_briefings_read()));
  EXPECT_EQ(pending(), json::array());
}

}  // namespace
}  // namespace kelo::test
