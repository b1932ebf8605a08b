// Queue rows and job objects as the job commands' entries.
#include "queue/job_lists.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelo::test {
namespace {

using json = nlohmann::json;
using kelo::queue::time_json;

// The table pairs an optional Unix time with the JSON it must become. Absent, zero, negative, NaN,
// infinite and out-of-range values all give null, so a caller never gets a false date. The upper
// bound is exact: 253402300799 is the last second of year 9999 and is written, one second more is
// null. A fraction takes 3, 6 or 9 digits, the fewest that hold it: .5 becomes .500, .015625 keeps
// six digits, and one nanosecond needs all nine.
TEST(TimeJson, WritesRfc3339InUtcWithTheShortestExactFraction) {
  struct Case {
    std::optional<double> in;
    // A nullptr in the table becomes JSON null, so the comparison tells null apart from an empty
    // string.
    json out;
  } cases[] = {
      {std::nullopt, nullptr},
      {0.0, nullptr},
      {-5.0, nullptr},
      {std::nan(""), nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
      {1e300, nullptr},
      {1.0, "1970-01-01T00:00:01+00:00"},
      {1700000000.0, "2023-11-14T22:13:20+00:00"},
      {1700000000.5, "2023-11-14T22:13:20.500+00:00"},
      {1700000000.25, "2023-11-14T22:13:20.250+00:00"},
      {0.000000001, "1970-01-01T00:00:00.000000001+00:00"},
      {1.015625, "1970-01-01T00:00:01.015625+00:00"},
      // The stored double lies just below the decimal value: truncated, not rounded.
      {1.000125, "1970-01-01T00:00:01.000124999+00:00"},
      {951782400.0, "2000-02-29T00:00:00+00:00"},
      {253402300799.0, "9999-12-31T23:59:59+00:00"},
      {253402300800.0, nullptr},
  };
  // Only the output is compared, so the NaN row works although NaN never equals itself. An absent
  // input is printed as -1 in a failure message.
  for (const auto& c : cases) EXPECT_EQ(time_json(c.in), c.out) << c.in.value_or(-1);
}

// Builds a row with more set than either entry shows: blocked_by, max_retries and
// parent_schedule_id are filled so that the whole-object comparisons fail if one of them leaks
// out. Group, result and completion time stay unset and must come out as null.
storage::QueueTask row(const char* id) {
  storage::QueueTask t;
  t.id = id;
  t.instruction = "do it";
  t.priority = 5;
  t.status = "failed";
  t.blocked_by = "[\"x\"]";
  t.attempt = 2;
  t.max_retries = 3;
  t.resource_lane = "browser";
  // The half second shows that the entry goes through the same fraction rule as time_json: it ends
  // in 20.500.
  t.created_at = 1700000000.5;
  t.started_at = 0.0;  // not after the epoch: null
  t.error = "boom";
  t.parent_schedule_id = "job";
  return t;
}

TEST(JobLists, QueuedAndRunEntriesCarryTheirMembersOnly) {
  auto queued = queue::map_queued_tasks_json({row("a"), row("b")});
  ASSERT_EQ(queued.size(), 2u);
  // Comparing the whole object checks the absence of members as well as their values. A member
  // added to the mapping breaks this test until it is listed here.
  EXPECT_EQ(queued[0], (json{{"attempt", 2},
                             {"completed_at", nullptr},
                             {"created_at", "2023-11-14T22:13:20.500+00:00"},
                             {"error", "boom"},
                             {"group_id", nullptr},
                             {"id", "a"},
                             {"instruction", "do it"},
                             {"priority", 5},
                             {"resource_lane", "browser"},
                             {"result", nullptr},
                             {"started_at", nullptr},
                             {"status", "failed"},
                             {"type", "queued"}}));
  // The second entry shows that the rows keep the order in which they were passed.
  EXPECT_EQ(queued[1]["id"], "b");
  auto runs = queue::map_job_runs_json({row("r")});
  ASSERT_EQ(runs.size(), 1u);
  // A run entry is a queued entry without group_id, instruction, priority, resource_lane and type:
  // eight members instead of thirteen.
  EXPECT_EQ(runs[0], (json{{"attempt", 2},
                           {"completed_at", nullptr},
                           {"created_at", "2023-11-14T22:13:20.500+00:00"},
                           {"error", "boom"},
                           {"id", "r"},
                           {"result", nullptr},
                           {"started_at", nullptr},
                           {"status", "failed"}}));
  EXPECT_TRUE(queue::map_queued_tasks_json({}).empty());
  EXPECT_TRUE(queue::map_job_runs_json({}).empty());
}

// Only the integer 1 counts as enabled. The float 1.0 is refused although the JSON library calls 1
// and 1.0 equal, so the mapping has to check the type and not just compare; true, "1" and 2 are
// refused too.
TEST(JobLists, ScheduledEntriesReadMembersLeniently) {
  struct Case {
    json enabled;
    bool expected;
  } enabled_cases[] = {{1, true}, {2, false}, {1.0, false}, {"1", false}, {true, false}, {nullptr, false}};
  for (const auto& c : enabled_cases) {
    json job{{"id", "j"}, {"enabled", c.enabled}};
    EXPECT_EQ(queue::map_scheduled_jobs_json({job})[0]["enabled"], c.expected) << c.enabled.dump();
  }
  // One job mixes usable and unusable members: next_run is an integer and created_at a float, both
  // accepted as times, while last_run is text and becomes null. It has no enabled and no cron
  // expression.
  json job{{"id", "j"},           {"name", "n"},       {"instruction", "i"}, {"skill_id", "s"},
           {"next_run", 1700000000}, {"last_run", "x"}, {"created_at", 1.0}};
  auto entry = queue::map_scheduled_jobs_json({job})[0];
  // A missing enabled reads as false here, whereas upsert_job stores 1 for it, so the two defaults
  // must not be mixed up. The skill_id given above does not appear in the entry.
  EXPECT_EQ(entry, (json{{"created_at", "1970-01-01T00:00:01+00:00"},
                         {"cron", nullptr},
                         {"enabled", false},
                         {"id", "j"},
                         {"instruction", "i"},
                         {"last_run", nullptr},
                         {"name", "n"},
                         {"next_run", "2023-11-14T22:13:20+00:00"},
                         {"type", "scheduled"}}));
}

TEST(JobLists, GroupEntriesHoldTheirTemplatesInStoredOrder) {
  // Only ref and instruction are set, so the first expected task shows the defaults: priority 3,
  // an empty blocked_by array and a null resource_lane.
  models::TaskTemplate first;
  first.ref = "a";
  first.instruction = "fetch";
  models::TaskTemplate second;
  second.ref = "b";
  second.instruction = "sum up";
  second.priority = 5;
  second.blocked_by = {"a"};
  second.resource_lane = "browser";
  // The second group has neither templates nor a schedule, which covers both empty cases in one
  // call.
  auto entries = queue::map_group_entries_json(
      {queue::RecurringGroup{"g1", "Morning", {first, second}, std::string("job")},
       queue::RecurringGroup{"g2", "Empty", {}, std::nullopt}});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (json{{"id", "g1"},
                              {"name", "Morning"},
                              {"schedule_id", "job"},
                              {"tasks", json::array({json{{"blocked_by", json::array()},
                                                          {"instruction", "fetch"},
                                                          {"priority", 3},
                                                          {"ref", "a"},
                                                          {"resource_lane", nullptr}},
                                                     json{{"blocked_by", {"a"}},
                                                          {"instruction", "sum up"},
                                                          {"priority", 5},
                                                          {"ref", "b"},
                                                          {"resource_lane", "browser"}}})},
                              {"type", "group"}}));
  // A group without templates still has a tasks array, so a reader can loop over it without a null
  // check; the missing schedule, in contrast, is null.
  EXPECT_EQ(entries[1]["tasks"], json::array());
  EXPECT_TRUE(entries[1]["schedule_id"].is_null());
}

// Ids match only as text: the job whose id is the number 7 is not found by "7", and its numeric id
// must not make the search fail on the way to "a". With two jobs named "a" the earlier one wins,
// shown by n being 1.
TEST(JobLists, FindsTheFirstJobWithATextId) {
  std::vector<json> jobs{json{{"id", 7}}, json{{"id", "a"}, {"n", 1}}, json{{"id", "a"}, {"n", 2}}};
  auto found = queue::find_job_json_by_id(jobs, "a");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["n"], 1);
  EXPECT_FALSE(queue::find_job_json_by_id(jobs, "7"));
  EXPECT_FALSE(queue::find_job_json_by_id({}, "a"));
}

}  // namespace
}  // namespace kelo::test
