/*
 * Sends the schedule commands by name through a queue rig and compares the answers with what the
 * store then holds. Each test starts with a fresh rig, creates schedules or groups, and uses
 * schedule_list to see what was kept. A refused create must leave that list as it was, while
 * toggling or deleting an unknown id is answered like a success.
 */
#include "../queue/queue_rig.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

TEST(ScheduleCommands, CreateListToggleDelete) {
  QueueRig rig;
  EXPECT_EQ(rig.call("schedule_list"), answered(json::array()));
  auto made = rig.call("schedule_create", {{"name", "n"}, {"cron", "0 9 * * *"}, {"instruction", "i"}, {"skill_id", nullptr}});
  ASSERT_TRUE(made.ok) << made.value;
  const std::string id = made.value["id"];
  auto listed = rig.call("schedule_list");
  ASSERT_EQ(listed.value.size(), 1u);
  const json& job = listed.value[0];
  EXPECT_EQ(job["cron_expr"], "0 9 * * *");
  EXPECT_EQ(job["skill_id"], nullptr);
  // The listing gives the stored number 1 or 0, whereas the toggle command takes and returns a
  // boolean.
  EXPECT_EQ(job["enabled"], 1);
  EXPECT_TRUE(job["next_run"].is_number());
  // Keys are listed alphabetically, so created_at leads; the 14 characters cover the brace, the
  // quoted key and the colon.
  EXPECT_EQ(job.dump().substr(0, 14), "{\"created_at\":");

  EXPECT_EQ(rig.call("schedule_toggle", {{"id", id}, {"enabled", false}}),
            answered({{"enabled", false}, {"status", "toggled"}}));
  EXPECT_EQ(rig.call("schedule_list").value[0]["enabled"], 0);
  EXPECT_EQ(rig.call("schedule_toggle", {{"id", "nobody"}, {"enabled", true}}),
            answered({{"enabled", true}, {"status", "toggled"}}));
  EXPECT_EQ(rig.call("schedule_delete", {{"id", "nobody"}}), answered({{"status", "deleted"}}));
  EXPECT_EQ(rig.call("schedule_delete", {{"id", id}}), answered({{"status", "deleted"}}));
  EXPECT_EQ(rig.call("schedule_list"), answered(json::array()));
}

TEST(ScheduleCommands, RejectedExpressionsStoreNothing) {
  QueueRig rig;
  // In order: 0 as the day of the week, which is refused although 1 is accepted at the end of the
  // test, then four fields, seven fields, and nothing at all.
  const char* const bad[] = {"0 0 * * 0", "* * * *", "0 0 0 * * * * *", ""};
  for (const char* cron : bad) {
    EXPECT_EQ(rig.call("schedule_create", {{"name", "n"}, {"cron", cron}, {"instruction", "i"}}),
              refused(std::string("Invalid cron expression '") + cron +
                      "': Invalid expression: Invalid cron expression."))
        << cron;
  }
  EXPECT_EQ(rig.call("schedule_list"), answered(json::array()));
  EXPECT_TRUE(rig.call("schedule_create", {{"name", "n"}, {"cron", "0 0 * * 1"}, {"instruction", "i"}}).ok);
}

TEST(ScheduleCommands, GroupWithItsScheduleOrNothingWhenATemplateIsBad) {
  QueueRig rig;
  // The one task template lacks its ref. The refusal has to name that member, and the schedule
  // that belongs to the group must not be left behind.
  auto bad = rig.call("schedule_create_group", {{"name", "g"},
                                                {"cron", "0 9 * * *"},
                                                {"instruction", "i"},
                                                {"tasks", json::array({{{"instruction", "x"}}})}});
  ASSERT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("ref"), std::string::npos) << bad.value;
  EXPECT_EQ(rig.call("schedule_list"), answered(json::array()));

  auto empty = rig.call("schedule_create_group",
                        {{"name", "g"}, {"cron", "0 9 * * *"}, {"instruction", "i"}, {"tasks", json::array()}});
  ASSERT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(empty.value["task_count"], 0);
  auto two = rig.call("schedule_create_group",
                      {{"name", "g2"},
                       {"cron", "0 9 * * *"},
                       {"instruction", "i"},
                       {"tasks", json::array({{{"ref", "a"}, {"instruction", "x"}},
                                              {{"ref", "b"}, {"instruction", "y"}, {"priority", 7}}})}});
  ASSERT_TRUE(two.ok) << two.value;
  EXPECT_EQ(two.value["task_count"], 2);
  // The group's row must point at the very schedule returned in the same answer.
  EXPECT_EQ(rig.scalar("SELECT schedule_id FROM recurring_groups WHERE id = '" + two.value["group_id"].get<std::string>() + "'"),
            two.value["schedule_id"].get<std::string>());
  // One schedule for each of the two accepted groups and none for the refused one.
  EXPECT_EQ(rig.call("schedule_list").value.size(), 2u);
}

}  // namespace
}  // namespace kelo::test
