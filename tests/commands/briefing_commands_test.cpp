// The chat's briefing commands over a real task database: the unread
// briefings of scheduled runs, newest first, each marked read once.
#include "queue/queue_rig.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

TEST(BriefingCommands, PendingThenMarkedReadByIdOrAll) {
  QueueRig rig;
  // With nothing unread the answer is an empty list, not null or an error.
  EXPECT_EQ(rig.call("get_pending_briefings"), answered({{"briefings", json::array()}}));
  auto job = rig.call("schedule_create", {{"name", "Inbox sweep"}, {"cron", "0 7 * * *"}, {"instruction", "sweep"}});
  ASSERT_TRUE(job.ok) << job.value;
  const std::string job_id = job.value["id"];
  for (const char* row : {"run-a", "run-b", "run-c"}) {
    // The job's id ties the run to its schedule, which is where the briefing's schedule_name comes
    // from.
    ASSERT_TRUE(rig.run(rig.db->enqueue_task(row, std::nullopt, "sweep", 3, "[]", "llm", job_id)));
    ASSERT_TRUE(rig.run(rig.db->add_run_briefing(row, std::string("swept by ") + row)).value());
    // Gives each briefing its own time, so newest first is well defined: run-a at 0 s, run-b at 10
    // s, run-c at 20 s.
    rig.clock->advance(10s);
  }

  auto pending = rig.call("get_pending_briefings");
  ASSERT_TRUE(pending.ok) << pending.value;
  ASSERT_EQ(pending.value["briefings"].size(), 3u);
  // created_at is in seconds: the clock's start of 1'767'225'600 plus two advances of 10.
  EXPECT_EQ(pending.value["briefings"][0],
            json({{"id", "run-c"}, {"summary", "swept by run-c"}, {"created_at", 1'767'225'620.0},
                  {"schedule_name", "Inbox sweep"}}));

  // Takes the newest and the oldest, so the one left shows that ids are matched, not positions.
  EXPECT_EQ(rig.call("mark_briefings_read", {{"ids", {"run-c", "run-a"}}}), answered({{"status", "ok"}}));
  pending = rig.call("get_pending_briefings");
  ASSERT_EQ(pending.value["briefings"].size(), 1u);
  EXPECT_EQ(pending.value["briefings"][0]["id"], "run-b");
  EXPECT_FALSE(rig.call("mark_briefings_read", {{"ids", "run-b"}}).ok) << "ids must be a list";

  // run-b is still unread here, since the refused call marked nothing.
  EXPECT_EQ(rig.call("mark_all_briefings_read"), answered({{"status", "ok"}}));
  EXPECT_EQ(rig.call("get_pending_briefings"), answered({{"briefings", json::array()}}));
}

}  // namespace
}  // namespace kelo::test
