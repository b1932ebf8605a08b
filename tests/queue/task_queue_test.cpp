/*
 * Checks the task queue's storage operations on a real database file: choosing a lane from an
 * instruction, enqueueing, finishing and requeueing rows, keeping recurring groups, and enqueueing
 * for a scheduled job. Calls go through the queue object, while a second connection arrames rows
 * and reads the stored columns, so what is checked is what reached the file. That connection also
 * installs triggers and damages stored text to provoke failures.
 */
#include "queue_rig.hpp"

#include "core/text.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using queue::ResourceLane;

TEST(LaneForInstruction, DesktopWordsFirstThenBrowserWordsElseModel) {
  struct Case {
    const char* instruction;
    ResourceLane lane;
  };
  // Matching ignores case and lets a desktop word win over a browser word, as in the line with
  // both "navigate" and "click". Matches are not limited to whole words: "prototype" and
  // "typescript" both contain "type", but just the first has a blank after it, and they land in
  // different lanes.
  const Case cases[] = {
      {"Take a SCREENSHOT of the window", ResourceLane::Desktop},
      {"navigate to the page and click Buy", ResourceLane::Desktop},
      {"navigate to the weather page", ResourceLane::Browser},
      {"fetch it with curl", ResourceLane::Browser},
      {"a prototype of it", ResourceLane::Desktop},
      {"write some typescript", ResourceLane::Llm},
      {"", ResourceLane::Llm},
      {"ÉCRAN DESKTOP", ResourceLane::Desktop},
      {"summarise my week", ResourceLane::Llm},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queue::lane_for_instruction(c.instruction), c.lane) << c.instruction;
  }
  EXPECT_EQ(queue::lane_text(ResourceLane::Mobile), "mobile");
}

TEST(TaskQueue, EnqueueStoresTheRequestWithDefaults) {
  QueueRig rig;
  queue::QueueTaskRequest r;
  r.instruction = "call home";
  // An explicit zero must be stored as zero and not replaced by a default.
  r.priority = 0;
  r.resource_lane = ResourceLane::Mobile;
  auto a = rig.run(rig.queue->queue.enqueue_queue_task(r));
  ASSERT_TRUE(a) << a.error();
  r.blocked_by = {"x-1"};
  r.parent_schedule_id = "job-1";
  auto b = rig.run(rig.queue->queue.enqueue_queue_task(r));
  ASSERT_TRUE(b) << b.error();
  // An id has 12 characters with a dash at index 8.
  ASSERT_EQ(a->size(), 12u);
  EXPECT_EQ((*a)[8], '-');
  EXPECT_NE(*a, *b);
  // In SQL, joining a NULL with || makes the whole text NULL, so the columns that may be NULL are
  // compared through IS NULL, which gives 1.
  EXPECT_EQ(rig.col(*a, "status || '|' || blocked_by || '|' || resource_lane || '|' || priority || '|' || attempt || "
                        "'|' || max_retries || '|' || (parent_schedule_id IS NULL) || '|' || (group_id IS NULL)"),
            "pending|[]|mobile|0|0|1|1|1");
  EXPECT_EQ(rig.col(*b, "blocked_by || '|' || parent_schedule_id"), "[\"x-1\"]|job-1");
}

TEST(TaskQueue, FinishingRowsAndTheirCounters) {
  QueueRig rig;
  auto& q = rig.queue->queue;
  rig.add_row("a");
  rig.add_row("b");
  std::string long_text;
  // Each é takes two bytes in UTF-8, so this is 5000 characters in 10000 bytes. A summary cut at
  // 3000 bytes would hold 1500 characters and fail the check below.
  for (int i = 0; i < 5000; ++i) long_text += "é";
  ASSERT_TRUE(rig.run(q.complete_queue_task("a", long_text)));
  EXPECT_EQ(rig.col("a", "status"), "completed");
  EXPECT_EQ(text::char_count(rig.col("a", "result")), 5000u);
  EXPECT_EQ(text::char_count(rig.col("a", "result_summary")), 3000u);
  EXPECT_NE(rig.col("a", "completed_at"), "NULL");

  ASSERT_TRUE(rig.run(q.fail_queue_task("b", "first")));
  // A second failure replaces the error text and raises attempt to 2.
  ASSERT_TRUE(rig.run(q.fail_queue_task("b", "second")));
  EXPECT_EQ(rig.col("b", "status || '|' || error || '|' || attempt"), "failed|second|2");
  // Requeueing clears the error but keeps attempt, so a retried row goes on counting towards its
  // limit.
  ASSERT_TRUE(rig.run(q.requeue_queue_task("b")));
  EXPECT_EQ(rig.col("b", "status || '|' || attempt || '|' || (error IS NULL)"), "pending|2|1");
  ASSERT_TRUE(rig.run(q.cancel_queue_task("b")));
  EXPECT_EQ(rig.col("b", "status"), "cancelled");

  // Ids that name no row succeed and change nothing.
  EXPECT_TRUE(rig.run(q.complete_queue_task("none", "x")));
  EXPECT_TRUE(rig.run(q.fail_queue_task("none", "x")));
  EXPECT_TRUE(rig.run(q.cancel_queue_task("none")));
  EXPECT_EQ(rig.rows(), 2);
}

TEST(TaskQueue, GroupsListNewestFirstWithTheirTemplatesAndSurviveBadLists) {
  QueueRig rig;
  auto& q = rig.queue->queue;
  std::vector<models::TaskTemplate> three{{"a", "first", 3, {}, std::nullopt},
                                          {"b", "second", 5, {"a"}, std::string("browser")},
                                          {"c", "third", 1, {}, std::nullopt}};
  auto older = rig.run(q.save_recurring_group("weekly", std::string("job-1"), three));
  ASSERT_TRUE(older) << older.error();
  auto newer = rig.run(q.save_recurring_group("broken", std::nullopt, {}));
  ASSERT_TRUE(newer) << newer.error();
  // Sets the ages by hand, since two saves in a row may get times too close to order reliably.
  rig.exec("UPDATE recurring_groups SET created_at = 1 WHERE id = '" + older->id + "'");
  rig.exec("UPDATE recurring_groups SET created_at = 2, tasks_json = '{not json' WHERE id = '" + newer->id + "'");

  auto listed = rig.run(q.list_recurring_groups());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, newer->id);
  // An unreadable task list yields a group with no tasks; the group stays listed and the others
  // are unaffected.
  EXPECT_TRUE((*listed)[0].tasks.empty());
  // Full equality, so blocking lists and the optional lane, given or absent, survive the trip
  // through JSON.
  EXPECT_EQ((*listed)[1].tasks, three);
  EXPECT_EQ((*listed)[1].schedule_id, std::optional<std::string>("job-1"));

  ASSERT_TRUE(rig.run(q.delete_recurring_group(older->id)));
  EXPECT_EQ(rig.run(q.list_recurring_groups())->size(), 1u);
}

// The row and the job's run times go in together: a refused time update
// leaves no row behind.
TEST(TaskQueue, JobEnqueueIsOneTransaction) {
  QueueRig rig;
  rig.exec("INSERT INTO scheduler_jobs (id, name, cron_expr, instruction, next_run) VALUES ('j', 'n', '* * * * *', 'i', 5)");
  // Makes the update of the job's times fail, so the queue row can be absent afterwards only if
  // both belong to one transaction.
  rig.exec("CREATE TRIGGER refuse BEFORE UPDATE ON scheduler_jobs BEGIN SELECT RAISE(ABORT, 'times refused'); END");
  queue::QueueTaskRequest r;
  r.instruction = "i";
  r.parent_schedule_id = "j";
  // The last two numbers are the job's new last_run and next_run, as the final check shows.
  auto refused = rig.run(rig.queue->queue.enqueue_for_job(r, {"j", 10, 70}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("times refused"), std::string::npos) << refused.error();
  EXPECT_EQ(rig.rows(), 0);
  rig.exec("DROP TRIGGER refuse");
  // The same request goes through once the trigger is gone, so the refusal left nothing behind
  // that blocks it.
  auto id = rig.run(rig.queue->queue.enqueue_for_job(r, {"j", 10, 70}));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(rig.rows(), 1);
  EXPECT_EQ(rig.job_col("j", "last_run || '|' || next_run"), "10.0|70.0");
}

}  // namespace
}  // namespace kelo::test
