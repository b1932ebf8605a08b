/*
 * Drives the schedule, job and group commands through the rig's dispatcher and checks both the
 * answer and what the tables then hold. Rows that no command could leave in the wanted state are
 * written or altered with SQL first. Answers are compared with `answered` and `refused`, so the
 * wording of a refusal is part of what is kept. The listings are also read under a held queue
 * lock, where the order of the steps matters: the lock is taken once the rows are in and kept to
 * the end of the test.
 */
#include "queue_rig.hpp"

#include "core/text.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

// Looks for each name in the dispatcher, so a command dropped or renamed fails here by name; an
// additional command would go unnoticed.
TEST(JobCommands, AllTwentyOneRegistered) {
  QueueRig rig;
  for (const char* name :
       {"schedule_create", "schedule_list", "schedule_create_group", "schedule_toggle", "schedule_delete", "job_list",
        "job_get", "job_create", "job_toggle", "job_rename", "job_retry", "job_cancel", "job_delete",
        "job_group_create", "job_group_list", "job_group_delete", "analytics_task_stats", "analytics_summary",
        "analytics_by_date", "analytics_by_skill", "analytics_token_usage"}) {
    EXPECT_TRUE(rig.d.contains(name)) << name;
  }
}

TEST(JobCommands, EmptyDatabase) {
  QueueRig rig;
  auto listed = rig.call("job_list");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.dump(), R"({"groups":[],"queued":[],"scheduled":[]})");
  EXPECT_EQ(rig.call("job_group_list"), answered(json::array()));
}

TEST(JobCommands, CreateNamesListsAndGets) {
  QueueRig rig;
  // 50 characters, some of two bytes.
  std::string instruction;
  // Each "éa" is two characters in three bytes, so the text has 50 characters in 75 bytes. The
  // default name must be the first 40 characters, which are 60 bytes; a cut at 40 bytes would keep
  // far fewer.
  for (int i = 0; i < 25; ++i) instruction += "éa";
  auto scheduled = rig.call("job_create", {{"instruction", instruction}, {"cron", "0 9 * * *"}});
  ASSERT_TRUE(scheduled.ok) << scheduled.value;
  EXPECT_EQ(scheduled.value["type"], "scheduled");
  const std::string job = scheduled.value["id"];
  EXPECT_EQ(rig.job_col(job, "name"), text::take_chars(instruction, 40));
  // An empty name that was given is kept; the instruction stands in just for a name left out.
  auto unnamed = rig.call("job_create", {{"instruction", "x"}, {"cron", "0 9 * * *"}, {"name", ""}});
  EXPECT_EQ(rig.job_col(unnamed.value["id"], "name"), "");
  // An empty cron is still a cron and is refused; it does not turn the request into a queued task.
  EXPECT_EQ(rig.call("job_create", {{"instruction", "x"}, {"cron", ""}}),
            refused("Invalid cron expression '': Invalid expression: Invalid cron expression."));

  auto queued = rig.call("job_create", {{"instruction", "navigate to the shop"}, {"name", "ignored"}});
  ASSERT_TRUE(queued.ok) << queued.value;
  EXPECT_EQ(queued.value["type"], "queued");
  const std::string row = queued.value["id"];
  // One string checks six columns at once. In SQLite `||` with a NULL gives NULL, so the two
  // columns expected to be NULL are tested with IS NULL, each yielding 1, hence the closing "11".
  EXPECT_EQ(rig.col(row, "status || '|' || priority || '|' || blocked_by || '|' || resource_lane || '|' || "
                         "(group_id IS NULL) || (parent_schedule_id IS NULL)"),
            "pending|3|[]|browser|11");

  // The half second in `created_at` and the whole second in `started_at` show both forms of the
  // time text: milliseconds are written when there is a fraction and left out otherwise.
  rig.exec("INSERT INTO task_queue (id, instruction, parent_schedule_id, created_at, started_at) VALUES "
           "('run-1', 'r', '" + job + "', 1767225600.5, 1767225601)");
  auto got = rig.call("job_get", {{"id", job}});
  ASSERT_TRUE(got.ok) << got.value;
  // The "type" field belongs to the entries of `job_list`; `job_get` answers the job without it.
  EXPECT_FALSE(got.value["job"].contains("type"));
  EXPECT_EQ(got.value["job"]["enabled"], true);
  // The rig's clock stands at midnight UTC on 1 January 2026, so "0 9 * * *" next falls due nine
  // hours later on the same day.
  EXPECT_EQ(got.value["job"]["next_run"], "2026-01-01T09:00:00+00:00");
  ASSERT_EQ(got.value["runs"].size(), 1u);
  EXPECT_EQ(got.value["runs"][0], json({{"attempt", 0},
                                        {"completed_at", nullptr},
                                        {"created_at", "2026-01-01T00:00:00.500+00:00"},
                                        {"error", nullptr},
                                        {"id", "run-1"},
                                        {"result", nullptr},
                                        {"started_at", "2026-01-01T00:00:01+00:00"},
                                        {"status", "pending"}}));
  // A queued row's id is not a job's id, so `job_get` does not find it.
  EXPECT_EQ(rig.call("job_get", {{"id", row}}), refused("Job " + row + " not found"));

  auto listed = rig.call("job_list");
  // The two jobs made above; the one refused for its cron left no row.
  EXPECT_EQ(listed.value["scheduled"].size(), 2u);
  // A run that belongs to a job is listed among the queued rows as well, so "run-1" counts next to
  // the task made here.
  EXPECT_EQ(listed.value["queued"].size(), 2u);
  EXPECT_EQ(listed.value["queued"][0]["id"], row);  // newest first
}

// The listings are built row by row as the statement yields them: in the
// table's order, and a row that cannot be read refuses the whole listing
// rather than answering the rows read before it.
TEST(JobCommands, JobListingsKeepTableOrderAndFailWhole) {
  QueueRig rig;
  // The ids go in unsorted while the other columns are equal, so a listing sorted by id would show
  // as "a", "m", "z".
  for (const char* id : {"m", "a", "z"}) {
    rig.exec(std::string("INSERT INTO scheduler_jobs (id, name, cron_expr, instruction, next_run) VALUES ('") + id +
             "', 'n', '0 9 * * *', 'i', 100.0)");
  }
  auto plain = rig.call("schedule_list");
  auto listed = rig.call("job_list");
  ASSERT_TRUE(plain.ok && listed.ok) << plain.value << listed.value;
  ASSERT_EQ(plain.value.size(), 3u);
  ASSERT_EQ(listed.value["scheduled"].size(), 3u);
  const char* order[] = {"m", "a", "z"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(plain.value[i]["id"], order[i]);
    // The entries of `schedule_list` have nine fields; a field added to or dropped from that
    // answer has to be changed here too.
    EXPECT_EQ(plain.value[i].size(), 9u);
    EXPECT_EQ(listed.value["scheduled"][i]["id"], order[i]);
    EXPECT_EQ(listed.value["scheduled"][i]["type"], "scheduled");
  }
  EXPECT_EQ(rig.call("job_get", {{"id", "a"}}).value["job"]["id"], "a");

  // SQLite keeps text in a numeric column when it cannot be converted, so this row can be stored
  // but not read as a time. It is the middle one: "m" has been read by the time the listing meets
  // it, and an answer holding "m" alone would be wrong.
  rig.exec("UPDATE scheduler_jobs SET next_run = 'later' WHERE id = 'a'");
  for (const char* command : {"schedule_list", "job_list"}) {
    auto broken = rig.call(command);
    ASSERT_FALSE(broken.ok) << command << ": " << broken.value;
    // The refusal has to name the column that could not be read.
    EXPECT_NE(broken.value.get<std::string>().find("`next_run`"), std::string::npos) << broken.value;
  }
  auto got = rig.call("job_get", {{"id", "a"}});
  ASSERT_FALSE(got.ok) << got.value;
  EXPECT_NE(got.value.get<std::string>().find("`next_run`"), std::string::npos) << got.value;
}

TEST(JobCommands, ChangesToRowsAndJobs) {
  QueueRig rig;
  rig.add_row("a");
  // A completed row with an error and both times set, so that the retry has something to clear in
  // each column. The row need not have failed to be retried.
  rig.exec("UPDATE task_queue SET status = 'completed', error = 'e', started_at = 5, completed_at = 6 WHERE id = 'a'");
  EXPECT_EQ(rig.call("job_retry", {{"id", "a"}}), answered({{"status", "retried"}}));
  // "pending" followed by a 1 for each of the three columns that is NULL again.
  EXPECT_EQ(rig.col("a", "status || (error IS NULL) || (started_at IS NULL) || (completed_at IS NULL)"), "pending111");
  // Cancelling is tried on a row marked active, not on one still pending.
  rig.exec("UPDATE task_queue SET status = 'active' WHERE id = 'a'");
  EXPECT_EQ(rig.call("job_cancel", {{"id", "a"}}), answered({{"status", "cancelled"}}));
  EXPECT_EQ(rig.col("a", "status"), "cancelled");

  auto made = rig.call("job_create", {{"instruction", "x"}, {"cron", "0 9 * * *"}});
  const std::string job = made.value["id"];
  EXPECT_EQ(rig.call("job_rename", {{"id", job}, {"name", "new"}}), answered({{"name", "new"}, {"status", "renamed"}}));
  EXPECT_EQ(rig.job_col(job, "name"), "new");
  EXPECT_EQ(rig.call("job_toggle", {{"id", job}, {"enabled", false}}),
            answered({{"enabled", false}, {"status", "toggled"}}));
  EXPECT_EQ(rig.job_col(job, "enabled"), "0");

  // The job type is matched with its case, and an unknown one is refused before anything is
  // deleted: the job is still there for the last delete.
  EXPECT_EQ(rig.call("job_delete", {{"id", job}, {"job_type", "Scheduled"}}), refused("Unknown job type: Scheduled"));
  // Deleting an id that does not exist answers the same as a real delete, so the answer alone does
  // not prove that a row went; the checks below look at the tables.
  EXPECT_EQ(rig.call("job_delete", {{"id", "nothing"}, {"job_type", "queued"}}), answered({{"status", "deleted"}}));
  EXPECT_EQ(rig.call("job_delete", {{"id", "a"}, {"job_type", "queued"}}), answered({{"status", "deleted"}}));
  EXPECT_EQ(rig.rows(), 0);
  // Without a `job_type` the id is taken as that of a scheduled job.
  EXPECT_EQ(rig.call("job_delete", {{"id", job}}), answered({{"status", "deleted"}}));
  EXPECT_EQ(rig.job_col(job, "name"), "<no row>");
}

TEST(JobCommands, GroupsStoreWhatTheReaderFilledIn) {
  QueueRig rig;
  // The first task is whole and the second lacks its "ref". The group must be refused as a whole,
  // with nothing stored for the good task either.
  auto bad = rig.call("job_group_create",
                      {{"name", "g"}, {"tasks", json::array({{{"ref", "a"}, {"instruction", "x"}}, {{"instruction", "y"}}})}});
  ASSERT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("ref"), std::string::npos) << bad.value;
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM recurring_groups"), "0");

  auto made = rig.call("job_group_create", {{"name", "g"}, {"tasks", json::array({{{"ref", "a"}, {"instruction", "x"}}})}});
  ASSERT_TRUE(made.ok) << made.value;
  EXPECT_EQ(made.value["type"], "group");
  auto groups = rig.call("job_group_list");
  ASSERT_EQ(groups.value.size(), 1u);
  // The task was sent with just "ref" and "instruction"; the listing shows the other fields filled
  // in, with priority 3, no blockers and no lane.
  EXPECT_EQ(groups.value[0], json({{"id", made.value["id"]},
                                   {"name", "g"},
                                   {"schedule_id", nullptr},
                                   {"tasks", json::array({{{"blocked_by", json::array()},
                                                           {"instruction", "x"},
                                                           {"priority", 3},
                                                           {"ref", "a"},
                                                           {"resource_lane", nullptr}}})},
                                   {"type", "group"}}));
  EXPECT_EQ(rig.call("job_list").value["groups"], groups.value);
  EXPECT_EQ(rig.call("job_group_delete", {{"id", made.value["id"]}}), answered({{"status", "deleted"}}));
  EXPECT_EQ(rig.call("job_group_list"), answered(json::array()));
}

// The queued rows and a job's runs come a page at a time, newest first; the
// cursor of one page asks for the next, and the last page has none. The
// pages are read while the executor holds the task queue's lock (it holds it
// through each cycle): a list neither waits for that lock nor takes it.
TEST(JobCommands, QueuedRowsAndRunsComeAPageAtATimeWithoutTheQueueLock) {
  QueueRig rig;
  auto job = rig.call("job_create", {{"instruction", "x"}, {"cron", "0 9 * * *"}});
  ASSERT_TRUE(job.ok) << job.value;
  const std::string id = job.value["id"];
  // Rows q0 to q119, each created a second after the one before, so newest first means the highest
  // number first. The odd ones belong to the job, which gives it 60 runs.
  for (int i = 0; i < 120; ++i) {
    rig.exec("INSERT INTO task_queue (id, instruction, created_at, parent_schedule_id) VALUES ('q" + std::to_string(i) +
             "', 'r', " + std::to_string(1000 + i) + ", " + (i % 2 ? "'" + id + "'" : std::string("NULL")) + ")");
  }
  // `held` must live to the end of the test, since letting the guard go would free the lock. The
  // cell is passed as a parameter and not captured: a coroutine keeps its parameters in its own
  // frame, whereas captures would die with the temporary lambda.
  auto held = rig.run([](std::shared_ptr<queue::TaskQueueCell> c) -> Task<AsyncMutex::Guard> {
    co_return co_await c->mutex.lock();
  }(rig.queue));
  // At most `max_pages` pages from the first, each asked with the cursor of the one before.
  auto walk = [&](const char* command, json args, const char* list, int max_pages) {
    std::vector<std::string> ids;
    std::vector<std::size_t> sizes;
    for (int pages = 0; pages < max_pages; ++pages) {
      auto a = call_command(rig.d, command, args, std::chrono::seconds(20));
      EXPECT_TRUE(a.ok) << command << " " << a.value.dump();
      // ASSERT cannot be used in a lambda that returns a value, so a refused page is reported
      // above and the walk stops here, before the refusal is read as a list.
      if (!a.ok) break;
      sizes.push_back(a.value[list].size());
      for (const auto& e : a.value[list]) ids.push_back(e["id"]);
      if (!a.value.contains("next_cursor")) break;
      args["cursor"] = a.value["next_cursor"];
    }
    return std::make_pair(ids, sizes);
  };
  // The ids expected down to `from`, in steps of `step`. It begins at the highest number up to 119
  // that the steps can reach: for (1, 2) that is 119, giving 60 odd rows, and for (113, 2) it
  // gives q119, q117, q115 and q113.
  auto newest_first = [](int from, int step) {
    std::vector<std::string> out;
    for (int i = 119 - (119 - from) % step; i >= from; i -= step) out.push_back("q" + std::to_string(i));
    return out;
  };
  struct Case {
    const char* command;
    json args;
    const char* list;
    int max_pages;
    std::vector<std::string> ids;
    std::vector<std::size_t> sizes;
  } cases[] = {
      // No limit asked: pages of fifty, never the whole table.
      {"job_list", json::object(), "queued", 20, newest_first(0, 1), {50, 50, 20}},
      {"job_list", {{"limit", 70}}, "queued", 20, newest_first(0, 1), {70, 50}},
      {"job_get", {{"id", id}}, "runs", 20, newest_first(1, 2), {50, 10}},
      // A page holds at least one row.
      {"job_get", {{"id", id}, {"limit", 0}}, "runs", 4, newest_first(113, 2), {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    // The inner brackets matter: they make a `std::string` first, as two plain character pointers
    // cannot be added.
    SCOPED_TRACE(c.command + (" " + c.args.dump()));
    auto [ids, sizes] = walk(c.command, c.args, c.list, c.max_pages);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(sizes, c.sizes);
  }
  // The first page's other lists stay whole; a cursor not from a page fails.
  auto first = call_command(rig.d, "job_list", json::object(), std::chrono::seconds(20));
  EXPECT_EQ(first.value["scheduled"].size(), 1u);
  // "q5" is the id of a row that exists, yet a cursor has to be one that a page handed out, so a
  // bare id is refused by both commands.
  EXPECT_EQ(call_command(rig.d, "job_list", {{"cursor", "q5"}}, std::chrono::seconds(20)),
            refused("Invalid page cursor"));
  EXPECT_EQ(call_command(rig.d, "job_get", {{"id", id}, {"cursor", "q5"}}, std::chrono::seconds(20)),
            refused("Invalid page cursor"));
}

}  // namespace
}  // namespace kelo::test
