/*
 * Checks the five analytics commands against rows written straight into the database with SQL, so
 * that ids, times and statuses are exactly the ones the expected sums need. Each test makes a rig
 * of its own, fills the task, usage and job tables, then asks through `call` and compares the JSON
 * answer. Row times are offsets from `kNow`, since periods are counted back from the rig's clock
 * and a real date would move rows in or out of them.
 */
#include "queue_rig.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

constexpr double kNow = 1767225600;  // the manual clock's start
constexpr double kWeek = 604800;

struct AnalyticsRig : QueueRig {
  // Writes the usage of one task, with the total as the sum of both token counts. The task id goes
  // into the SQL unescaped, so it must hold no quote; no task row needs to exist for it, which the
  // "orphan" case relies on.
  void usage(const std::string& task, int prompt, int completion, double cost) const {
    exec("INSERT INTO task_usage (task_id, prompt_tokens, completion_tokens, total_tokens, cost_usd) VALUES ('" + task +
         "', " + std::to_string(prompt) + ", " + std::to_string(completion) + ", " +
         std::to_string(prompt + completion) + ", " + std::to_string(cost) + ")");
  }
  // Writes one task row; `job` is the id of the schedule it came from. The optional values are
  // bound as parameters so that a missing one is stored as NULL, not as 0, which would count as a
  // real time in a duration.
  void row(const std::string& id, double created, const std::string& status = "completed",
           std::optional<std::string> job = std::nullopt, std::optional<double> started = std::nullopt,
           std::optional<double> completed = std::nullopt) const {
    auto c = raw();
    SQLite::Statement s(c,
                        "INSERT INTO task_queue (id, instruction, status, parent_schedule_id, created_at, started_at, "
                        "completed_at) VALUES (?, 'x', ?, ?, ?, ?, ?)");
    s.bind(1, id);
    s.bind(2, status);
    // `bind` with an index alone binds NULL.
    job ? s.bind(3, *job) : s.bind(3);
    s.bind(4, created);
    started ? s.bind(5, *started) : s.bind(5);
    completed ? s.bind(6, *completed) : s.bind(6);
    s.exec();
  }
};

TEST(Analytics, EmptyDatabaseGivesZeros) {
  AnalyticsRig rig;
  // The text of the dump is compared, not the JSON value: nlohmann's equality takes 0 and 0.0 as
  // the same number, while the dump shows that costs and durations stay floating-point and counts
  // stay integers.
  EXPECT_EQ(rig.call("analytics_task_stats").value.dump(),
            R"({"active":0,"cancelled":0,"completed":0,"failed":0,"pending":0,"total":0})");
  EXPECT_EQ(rig.call("analytics_summary").value.dump(),
            R"({"avg_duration_seconds":0.0,"completed_tasks":0,"failed_tasks":0,"total_cost_usd":0.0,)"
            R"("total_tasks":0,"total_tokens":0})");
  EXPECT_EQ(rig.call("analytics_by_date").value.dump(), R"({"days":[]})");
  EXPECT_EQ(rig.call("analytics_by_skill").value.dump(), R"({"skills":[]})");
  EXPECT_EQ(rig.call("analytics_token_usage").value.dump(),
            R"({"completion_tokens":0,"prompt_tokens":0,"task_count":0,"total_cost_usd":0.0,"total_tokens":0})");
}

TEST(Analytics, PeriodsAndTheInclusiveStart) {
  AnalyticsRig rig;
  // Exactly on the edge of the week, so it counts; the next row is one second older and does not.
  rig.row("at-start", kNow - kWeek);
  rig.row("before", kNow - kWeek - 1);
  rig.row("month", kNow - 20 * 86400.0);
  rig.row("ancient", 1000);
  struct Case {
    json period;
    int tasks;
  };
  // A period not known, "30D" in capitals included, falls back to seven days, as null and "" do,
  // and finds just "at-start". Thirty days add "before" and "month"; "ancient", from 1970, shows
  // up for "all" alone.
  const Case cases[] = {{"30D", 1}, {"1y", 1}, {"", 1}, {nullptr, 1}, {"7d", 1},
                        {"30d", 3}, {"90d", 3}, {"all", 4}};
  for (const auto& c : cases) {
    auto got = rig.call("analytics_summary", {{"period", c.period}});
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value["total_tasks"], c.tasks) << c.period;
  }
  EXPECT_EQ(rig.call("analytics_summary").value["total_tasks"], 1);
  // A period of the wrong type is refused, unlike an unknown string.
  EXPECT_FALSE(rig.call("analytics_summary", {{"period", 7}}).ok);
  // The status counts cover the whole table, whatever its age.
  EXPECT_EQ(rig.call("analytics_task_stats").value["total"], 4);
}

TEST(Analytics, UsageJoinsDurationsDaysAndJobs) {
  AnalyticsRig rig;
  rig.exec("INSERT INTO scheduler_jobs (id, name, cron_expr, instruction) VALUES ('j1', 'news', '* * * * *', 'i'), "
           "('j2', 'news', '* * * * *', 'i'), ('j3', 'chat', '* * * * *', 'i')");
  const double day = 86400;
  // "a" and "c" alone have both a start and an end, 10 and 30 seconds apart, so the average is 20;
  // the other rows count as tasks but leave the average alone.
  rig.row("a", kNow - 3 * day, "completed", "j1", kNow - 3 * day, kNow - 3 * day + 10);
  rig.row("b", kNow - 3 * day + 5, "failed", "j2", kNow - 3 * day, std::nullopt);
  rig.row("c", kNow - day, "completed", "gone", kNow - day, kNow - day + 30);
  rig.row("d", kNow - day, "active", "j3");
  // Created after the clock's present and with a status that has no counter: it still counts in
  // the totals, so the five status counts below add up to 4 while the total is 5.
  rig.row("e", kNow + 60, "weird");
  rig.usage("a", 100, 50, 0.25);
  rig.usage("c", 10, 5, 0.5);
  // Usage whose task has no row must stay out of every sum: 150 + 15 gives the 165 tokens below,
  // and 0.25 + 0.5 the cost.
  rig.usage("orphan", 999, 999, 9.0);

  auto summary = rig.call("analytics_summary").value;
  EXPECT_EQ(summary, json({{"avg_duration_seconds", 20.0},
                           {"completed_tasks", 2},
                           {"failed_tasks", 1},
                           {"total_cost_usd", 0.75},
                           {"total_tasks", 5},
                           {"total_tokens", 165}}));
  EXPECT_EQ(rig.call("analytics_token_usage").value, json({{"completion_tokens", 55},
                                                          {"prompt_tokens", 110},
                                                          {"task_count", 2},
                                                          {"total_cost_usd", 0.75},
                                                          {"total_tokens", 165}}));
  // Days with rows only, oldest first; the day between has none.
  auto days = rig.call("analytics_by_date").value["days"];
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0], json({{"cost_usd", 0.25}, {"date", "2025-12-29"}, {"task_count", 2}}));
  EXPECT_EQ(days[1], json({{"cost_usd", 0.5}, {"date", "2025-12-31"}, {"task_count", 2}}));
  EXPECT_EQ(days[2], json({{"cost_usd", 0.0}, {"date", "2026-01-01"}, {"task_count", 1}}));
  EXPECT_EQ(rig.call("analytics_task_stats").value, json({{"active", 1},
                                                         {"cancelled", 0},
                                                         {"completed", 2},
                                                         {"failed", 1},
                                                         {"pending", 0},
                                                         {"total", 5}}));
  // Same names share a group; a deleted job's rows, rows without a job and
  // a job named "chat" all fall under "chat".
  auto skills = rig.call("analytics_by_skill").value["skills"];
  // Groups come with the most tasks first: "chat" has c, d and e, "news" has a and b through two
  // different jobs.
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0], json({{"avg_duration_seconds", 30.0},
                             {"skill_name", "chat"},
                             {"task_count", 3},
                             {"total_cost_usd", 0.5}}));
  EXPECT_EQ(skills[1], json({{"avg_duration_seconds", 10.0},
                             {"skill_name", "news"},
                             {"task_count", 2},
                             {"total_cost_usd", 0.25}}));
}

TEST(Analytics, AtMostTwentyJobsAndNoDurationIsZero) {
  AnalyticsRig rig;
  for (int j = 0; j < 25; ++j) {
    std::string id = "job" + std::to_string(j);
    rig.exec("INSERT INTO scheduler_jobs (id, name, cron_expr, instruction) VALUES ('" + id + "', 'name" +
             std::to_string(j) + "', '* * * * *', 'i')");
    // Job j gets j + 1 rows, so no two groups tie and the order is certain: name24 leads with 25
    // rows, and the twentieth is name5 with 6. The rows have a start but no end, hence no duration
    // to average.
    for (int r = 0; r <= j; ++r) rig.row(id + "-" + std::to_string(r), kNow - 60, "failed", id, kNow - 60);
  }
  auto skills = rig.call("analytics_by_skill").value["skills"];
  ASSERT_EQ(skills.size(), 20u);
  EXPECT_EQ(skills[0]["skill_name"], "name24");
  EXPECT_EQ(skills[19]["skill_name"], "name5");
  EXPECT_EQ(skills[0]["avg_duration_seconds"].dump(), "0.0");
}

}  // namespace
}  // namespace kelo::test
