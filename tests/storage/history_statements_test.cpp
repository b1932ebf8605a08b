// History, usage and analytics statements on a real file.
#include "db_fixture.hpp"

namespace kelo::test {
namespace {

using json = nlohmann::json;
using HistoryTest = DbTest;

// 2026-03-01T00:00:00Z
constexpr double kMidnight = 1772323200.0;

// SUM and AVG over no rows give NULL in SQL, so each total must be turned into a zero of the right
// type, and the list reports must give an empty array, not null.
TEST_F(HistoryTest, EmptyTablesGiveZeros) {
  struct Case {
    const char* name;
    // Held as a callable, so each coroutine is created just when its turn in the loop comes.
    std::function<Task<Result<json>>()> call;
    json expected;
  } cases[] = {
      {"usage_since", [&] { return db->usage_since(); },
       json{{"total_tokens", 0}, {"cost_usd", 0.0}, {"total_calls", 0}, {"task_count", 0}}},
      {"analytics_summary", [&] { return db->analytics_summary(0); },
       json{{"total_tasks", 0}, {"completed_tasks", 0}, {"failed_tasks", 0}, {"avg_duration_seconds", 0.0},
            {"total_tokens", 0}, {"total_cost_usd", 0.0}}},
      {"token_usage_totals", [&] { return db->token_usage_totals(0); },
       json{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}, {"total_cost_usd", 0.0},
            {"task_count", 0}}},
      {"task_status_counts", [&] { return db->task_status_counts(); },
       json{{"total", 0}, {"completed", 0}, {"failed", 0}, {"active", 0}, {"pending", 0}, {"cancelled", 0}}},
      {"admin_stats", [&] { return db->admin_stats(); },
       json{{"total_tasks", 0}, {"total_jobs", 0}, {"total_tokens", 0}, {"total_cost_usd", 0.0}}},
      {"analytics_by_skill", [&] { return db->analytics_by_skill(0); }, json::array()},
      {"analytics_by_date", [&] { return db->analytics_by_date(0); }, json::array()},
      {"task_history", [&] { return db->task_history(10, 0); }, json::array()},
  };
  for (const auto& c : cases) {
    auto got = await(c.call());
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
    // Integers stay integers (0, not 0.0), floats stay floats.
    for (auto it = c.expected.begin(); c.expected.is_object() && it != c.expected.end(); ++it) {
      // The JSON library compares 0 and 0.0 as equal, so the comparison above cannot tell them
      // apart; the type has to be checked on its own. Array results skip this loop.
      EXPECT_EQ((*got)[it.key()].type(), it->type()) << c.name << "." << it.key();
    }
  }
}

TEST_F(HistoryTest, HistoryPagesNewestFirst) {
  for (int i = 1; i <= 4; ++i) {
    enqueue("t" + std::to_string(i));
    // Explicit times 1 to 4 make the order certain, whatever time the inserts themselves recorded.
    set_created_at("t" + std::to_string(i), i);
  }
  // Limit 2, offset 1: the order is t4, t3, t2, t1, so t4 is skipped and t3 and t2 come back.
  auto page = await(db->task_history(2, 1));
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0]["id"], "t3");
  EXPECT_EQ((*page)[1]["id"], "t2");
  // A task that was queued but never run reads as null in these fields, not as 0 or an empty
  // string.
  EXPECT_TRUE((*page)[0]["started_at"].is_null());
  EXPECT_TRUE((*page)[0]["completed_at"].is_null());
  EXPECT_TRUE((*page)[0]["error"].is_null());
  EXPECT_TRUE((*page)[0]["result_summary"].is_null());
  EXPECT_TRUE((*page)[0]["usage"].is_null());
  EXPECT_TRUE((*page)[0]["name"].is_null());
  // An offset equal to the row count gives an empty page, not an error, and a limit above the
  // count gives just the rows there are.
  EXPECT_TRUE(await(db->task_history(2, 4))->empty());
  EXPECT_EQ(await(db->task_history(100, 0))->size(), 4u);

  ASSERT_TRUE(await(db->mark_task_completed("t1", "all good")));
  auto detail = await(db->get_task_detail("t1"));
  // Two layers are checked: whether the call succeeded, then whether it found a task.
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((**detail)["result_summary"], "all good");
  EXPECT_EQ((**detail)["status"], "completed");
  // An unknown id is a successful call with an empty optional, so callers must not take success to
  // mean that a row exists.
  EXPECT_FALSE(await(db->get_task_detail("none"))->has_value());
}

TEST_F(HistoryTest, RecentContextKeepsCompletedTasksOfTheLastDays) {
  // Ages are measured back from the same clock that was handed to the database when it was opened.
  const double now = clock->unix_secs();
  struct Row {
    const char* id;
    double age_days;
    bool completed;
  } rows[] = {{"d1", 1, true}, {"d2", 2, true},  {"d3", 3, true},     {"d4", 4, true},       {"d5", 5, true},
              {"d6", 6, true}, {"old", 8, true}, {"failed", 0.5, false}, {"edge", 6.99, true}};
  // The failed task is the youngest at half a day, so it would head the list if the status were
  // not filtered. At 6.99 days "edge" lies just inside the seven-day window, and at 8 days "old"
  // lies outside it.
  for (const auto& r : rows) {
    enqueue(r.id);
    if (r.completed) {
      ASSERT_TRUE(await(db->mark_task_completed(r.id, std::string("summary of ") + r.id)));
    } else {
      ASSERT_TRUE(await(db->mark_task_failed(r.id, "no")));
    }
    set_created_at(r.id, now - r.age_days * 86400);
  }
  // Seven rows qualify but the limit is 5, so the newest five come back, newest first; d6 and edge
  // are cut by the limit, not by their age.
  auto recent = await(db->recent_tasks_for_context(7, 5));
  ASSERT_TRUE(recent) << recent.error();
  std::vector<std::string> got;
  for (const auto& r : *recent) got.push_back(r.id);
  EXPECT_EQ(got, (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5"}));
  EXPECT_EQ((*recent)[0].result_summary, "summary of d1");
  // A limit well above the row count leaves the window and the status as the filters at work.
  auto all = await(db->recent_tasks_for_context(7, 50));
  EXPECT_EQ(all->size(), 7u);  // d1..d6 and edge; not old, not failed
  // A task whose plan took a secret shows later tasks its masked words; the
  // history keeps the user's own.
  ASSERT_TRUE(await(db->set_context_instruction("d2", "set the password to '[REDACTED]'")));
  recent = await(db->recent_tasks_for_context(7, 5));
  ASSERT_TRUE(recent) << recent.error();
  // Index 1 is d2, the task just changed; index 0 is d1, which shows that a task without a
  // replacement still gives its original instruction.
  EXPECT_EQ((*recent)[1].instruction, "set the password to '[REDACTED]'");
  EXPECT_EQ((*recent)[0].instruction, "do d1");
}

TEST_F(HistoryTest, UsageIsOneRowPerTaskAndTheSessionCountsFromOpen) {
  enqueue("a");
  ASSERT_TRUE(await(db->record_usage("a", 10, 5, 15, 0.25, std::string("m1"), std::string("p1"))));
  // Same task id as the call before: this replaces the first row, it does not add to it.
  ASSERT_TRUE(await(db->record_usage("a", 1, 2, 3, 0.5, std::nullopt, std::nullopt)));
  // No queue row exists for this id, yet recording its usage succeeds.
  ASSERT_TRUE(await(db->record_usage("orphan", 100, 100, 200, 2.0, std::nullopt, std::nullopt)));
  ASSERT_TRUE(await(db->record_usage("before-session", 7, 7, 14, 1.0, std::nullopt, std::nullopt)));
  auto c = raw();
  // Moves this row to ten seconds before the session began, so that the session total has
  // something to leave out.
  c.exec("UPDATE task_usage SET created_at = " + std::to_string(db->session_start() - 10) +
         " WHERE task_id = 'before-session'");
  // Reads 1, not 11 (10 + 1), and not 10: the later record won.
  EXPECT_EQ(c.execAndGet("SELECT prompt_tokens FROM task_usage WHERE task_id = 'a'").getInt(), 1);

  auto session = await(db->usage_since());
  ASSERT_TRUE(session) << session.error();
  // Task a gives 3 tokens and orphan 200, so 203; the cost is 0.5 + 2.0. The 14 tokens from before
  // the session stay out, and the replaced record counts neither as a call nor as a task.
  EXPECT_EQ(*session, (json{{"total_tokens", 203}, {"cost_usd", 2.5}, {"total_calls", 2}, {"task_count", 2}}));
  // Usage without a queue row counts for the session and the administrator, not for analytics.
  auto totals = await(db->token_usage_totals(0));
  EXPECT_EQ(*totals, (json{{"prompt_tokens", 1}, {"completion_tokens", 2}, {"total_tokens", 3},
                           {"total_cost_usd", 0.5}, {"task_count", 1}}));
  auto admin = await(db->admin_stats());
  // Here the age of the row does not matter: 3 + 200 + 14 = 217 tokens. The task count comes to 1
  // because just "a" was ever queued.
  EXPECT_EQ((*admin)["total_tokens"], 217);
  EXPECT_EQ((*admin)["total_tasks"], 1);
}

TEST_F(HistoryTest, SummaryCountsStatusesAndAveragesOnlyFinishedRuns) {
  for (const char* id : {"c1", "c2", "f1", "p1", "old"}) enqueue(id);
  ASSERT_TRUE(await(db->mark_task_completed("c1", "")));
  ASSERT_TRUE(await(db->mark_task_completed("c2", "")));
  ASSERT_TRUE(await(db->mark_task_failed("f1", "e")));
  // The runs last 10 and 30 seconds, so the average is 20. The failed task has a start but no end
  // and must not enter the average, neither as a zero nor as a run still going. The times are
  // written after the status calls so that those cannot overwrite them.
  set_run_times("c1", 100, 110);
  set_run_times("c2", 100, 130);
  set_run_times("f1", 100, std::nullopt);
  for (const char* id : {"c1", "c2", "f1", "p1"}) set_created_at(id, kMidnight + 10);
  // Ten seconds before the period starts, against ten seconds after it for the other four.
  set_created_at("old", kMidnight - 10);
  ASSERT_TRUE(await(db->record_usage("c1", 1, 1, 2, 0.5, std::nullopt, std::nullopt)));
  // These 40 tokens belong to a task from before the period. If they leaked into the summary it
  // would show 42 tokens and a cost of 4.5 instead of 2 and 0.5.
  ASSERT_TRUE(await(db->record_usage("old", 1, 1, 40, 4.0, std::nullopt, std::nullopt)));

  auto s = await(db->analytics_summary(kMidnight));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (json{{"total_tasks", 4}, {"completed_tasks", 2}, {"failed_tasks", 1}, {"avg_duration_seconds", 20.0},
                      {"total_tokens", 2}, {"total_cost_usd", 0.5}}));
  // This report takes no start time, so "old" counts again: the total rises from 4 to 5, and p1
  // and old make up the two pending tasks.
  auto counts = await(db->task_status_counts());
  EXPECT_EQ(*counts, (json{{"total", 5}, {"completed", 2}, {"failed", 1}, {"active", 0}, {"pending", 2},
                           {"cancelled", 0}}));
}

// The period reports keep their statements prepared between calls: each
// call sees the writes made since the last, and none leaves a read open on
// the connection, which would keep the log from being folded back.
TEST_F(HistoryTest, RepeatedReportsSeeEachWriteAndLeaveNoReadOpen) {
  struct Report {
    const char* name;
    std::function<Task<Result<json>>()> call;
  } reports[] = {
      {"usage_since", [&] { return db->usage_since(); }},
      {"analytics_summary", [&] { return db->analytics_summary(kMidnight); }},
      {"token_usage_totals", [&] { return db->token_usage_totals(kMidnight); }},
      {"analytics_by_skill", [&] { return db->analytics_by_skill(kMidnight); }},
      {"analytics_by_date", [&] { return db->analytics_by_date(kMidnight); }},
  };
  // Each task is placed ten seconds into the period and given usage, so adding one changes the
  // counts in all five reports.
  auto add_task = [&](const std::string& id, double cost) {
    enqueue(id);
    set_created_at(id, kMidnight + 10);
    ASSERT_TRUE(await(db->record_usage(id, 1, 2, 3, cost, std::nullopt, std::nullopt)));
  };
  add_task("a", 0.25);
  // Keeps the first answers by value, to compare with what the same calls return after another
  // write.
  std::vector<json> first;
  for (const auto& r : reports) {
    auto got = await(r.call());
    ASSERT_TRUE(got) << r.name << ": " << got.error();
    first.push_back(*got);
  }
  add_task("b", 0.5);
  for (std::size_t i = 0; i < std::size(reports); ++i) {
    auto again = await(reports[i].call());
    ASSERT_TRUE(again) << reports[i].name << ": " << again.error();
    // Inequality is enough to catch a stale result: with the second task, for instance, the
    // session tokens go from 3 to 6 and the day's task count from 1 to 2.
    EXPECT_NE(*again, first[i]) << reports[i].name << " did not see the second task";
  }
  auto token_totals = await(db->token_usage_totals(kMidnight));
  // Two tasks of 1, 2 and 3 tokens double each count, and the cost is 0.25 + 0.5. Exact figures
  // here show that the second call did not add its result on top of the first one's.
  EXPECT_EQ(*token_totals, (json{{"prompt_tokens", 2}, {"completion_tokens", 4}, {"total_tokens", 6},
                                 {"total_cost_usd", 0.75}, {"task_count", 2}}));
  // A full fold of the log waits for no reader when none is open.
  auto c = raw();
  // Writing through another connection puts a new change in the log. A read left open on the
  // database's connection would still hold the older snapshot, and the fold below could not
  // finish.
  c.exec("INSERT INTO scheduler_jobs (id, name, cron_expr, instruction, enabled, created_at)"
         " VALUES ('j', 'j', '0 * * * *', 'x', 1, 0)");
  SQLite::Statement fold(c, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(fold.executeStep());
  // The first column of a checkpoint's result is the busy flag: 0 means it ran to the end, 1 that
  // a reader or writer blocked it. The statement itself succeeds either way, so the flag has to be
  // read.
  EXPECT_EQ(fold.getColumn(0).getInt(), 0) << "a report left a read open on the database's connection";
}

TEST_F(HistoryTest, DailyRowsSplitAtUtcMidnight) {
  enqueue("late");
  enqueue("early");
  // This task gets no usage row, which checks that a day still counts a task that has no recorded
  // cost.
  enqueue("early-free");
  enqueue("too-old");
  set_created_at("late", kMidnight - 60);       // 2026-02-28 23:59
  set_created_at("early", kMidnight + 60);      // 2026-03-01 00:01
  set_created_at("early-free", kMidnight + 61);
  set_created_at("too-old", kMidnight - 86400 * 3);
  ASSERT_TRUE(await(db->record_usage("late", 1, 1, 2, 0.25, std::nullopt, std::nullopt)));
  ASSERT_TRUE(await(db->record_usage("early", 1, 1, 2, 1.5, std::nullopt, std::nullopt)));

  // The period starts one full day before kMidnight, so "late" falls inside it and "too-old",
  // three days back, does not.
  auto days = await(db->analytics_by_date(kMidnight - 86400));
  ASSERT_TRUE(days) << days.error();
  // Two minutes separate "late" and "early", yet they land on different days, oldest day first.
  // The second day counts two tasks but costs 1.5, since "early-free" adds nothing to it.
  EXPECT_EQ(*days, (json::array({json{{"date", "2026-02-28"}, {"task_count", 1}, {"cost_usd", 0.25}},
                                 json{{"date", "2026-03-01"}, {"task_count", 2}, {"cost_usd", 1.5}}})));
}

TEST_F(HistoryTest, SkillGroupsFollowTheParentJobsName) {
  auto job = [&](const char* id, const char* name) {
    json j{{"id", id}, {"name", name}, {"cron_expr", "0 9 * * *"}, {"instruction", "i"}, {"created_at", 1.0}};
    ASSERT_TRUE(await(db->upsert_job(j)));
  };
  job("j1", "Digest");
  // A second job with the same name: groups are formed by name, not by job id, so the runs of j1
  // and j2 must end up together.
  job("j2", "Digest");
  job("j3", "Prices");
  enqueue("a", 3, "[]", std::string("j1"));
  enqueue("b", 3, "[]", std::string("j2"));
  enqueue("c", 3, "[]", std::string("j1"));
  enqueue("d", 3, "[]", std::string("j3"));
  enqueue("e");                                  // no parent: chat
  enqueue("f", 3, "[]", std::string("deleted"));  // parent gone: chat too
  // Of the three Digest runs just this one has both times. The average is therefore 14 - 10 = 4
  // seconds, not 4 spread over three tasks.
  set_run_times("a", 10, 14);
  ASSERT_TRUE(await(db->record_usage("a", 1, 1, 2, 0.5, std::nullopt, std::nullopt)));
  ASSERT_TRUE(await(db->record_usage("c", 1, 1, 2, 0.25, std::nullopt, std::nullopt)));

  auto rows = await(db->analytics_by_skill(0));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  // Tasks a, b and c make the count of 3, and the cost is 0.5 + 0.25; b has no usage and adds
  // nothing.
  EXPECT_EQ((*rows)[0], (json{{"skill_name", "Digest"}, {"task_count", 3}, {"avg_duration_seconds", 4.0},
                              {"total_cost_usd", 0.75}}));
  // The test fixes the place of the first row alone. Chat and Prices both cost 0, so chat is
  // accepted in either of the two remaining places.
  json chat = (*rows)[1]["skill_name"] == "chat" ? (*rows)[1] : (*rows)[2];
  // A group with no finished run has a null average, while its cost is a plain 0.0. Callers have
  // to handle the null.
  EXPECT_EQ(chat, (json{{"skill_name", "chat"}, {"task_count", 2}, {"avg_duration_seconds", nullptr},
                        {"total_cost_usd", 0.0}}));

  // Twenty-five more names make 28 groups in all, and the report stops at 20.
  for (int i = 0; i < 25; ++i) {
    std::string id = "solo" + std::to_string(i);
    job(id.c_str(), id.c_str());
    enqueue("run-" + id, 3, "[]", id);
  }
  EXPECT_EQ(await(db->analytics_by_skill(0))->size(), 20u);
}

TEST_F(HistoryTest, ClearingHistoryKeepsJobsAndGroupsAndDeleteTakesUsageAlong) {
  enqueue("keep");
  enqueue("gone");
  ASSERT_TRUE(await(db->record_usage("keep", 1, 1, 2, 0.5, std::nullopt, std::nullopt)));
  ASSERT_TRUE(await(db->record_usage("gone", 1, 1, 2, 0.5, std::nullopt, std::nullopt)));
  ASSERT_TRUE(await(db->delete_task("gone")));
  // Deleting an id that does not exist succeeds, so a repeated delete is no error.
  ASSERT_TRUE(await(db->delete_task("never-was")));
  // Checked in the file itself, since a leftover usage row with no queue row would still be added
  // to the administrator's totals.
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(*) FROM task_usage WHERE task_id = 'gone'").getInt(), 0);
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(*) FROM task_queue").getInt(), 1);

  // A job and a group have to exist before the clearing, or finding them afterwards would prove
  // nothing.
  ASSERT_TRUE(await(db->upsert_job(
      json{{"id", "j"}, {"name", "n"}, {"cron_expr", "0 9 * * *"}, {"instruction", "i"}, {"created_at", 1.0}})));
  ASSERT_TRUE(await(db->upsert_group("g", "G", std::nullopt, "[]")));
  ASSERT_TRUE(await(db->clear_history()));
  auto admin = await(db->admin_stats());
  ASSERT_TRUE(admin);
  // The task "keep" and its usage were still there before the clearing, so the zeros show that
  // both tables were emptied, while the one job is still counted.
  EXPECT_EQ(*admin, (json{{"total_tasks", 0}, {"total_jobs", 1}, {"total_tokens", 0}, {"total_cost_usd", 0.0}}));
  EXPECT_EQ(await(db->list_groups())->size(), 1u);
}

// A run that Kelo's own wording wraps (a scheduled job's, a hook's) is
// listed by the name of what made it and the user's own instruction, with
// its usage and the summary of its result, in the history and its detail
// alike; a job renamed later lists its runs under the new name.
TEST_F(HistoryTest, RunsReadAsTheUsersOwnWithTheirUsage) {
  ASSERT_TRUE(await(db->upsert_job(json{{"id", "j"}, {"name", "Morning digest"}, {"cron_expr", "0 8 * * *"},
                                        {"instruction", "Sum up my morning"}, {"created_at", 1.0}})));
  // The third value is the wrapped text meant for the agent; the last two are the name and the
  // user's own instruction, which the history shows instead.
  storage::QueueInsert scheduled{"s", std::nullopt, "Kelo's rules for recurring runs\n\nSum up my morning", 3, "[]",
                                 "llm", "j", std::string("Morning digest"), std::string("Sum up my morning")};
  // There is no parent job here, so the name in the history can come just from the row.
  storage::QueueInsert hooked{"h", std::nullopt, "A delivery arrived: {\"x\":1}\n\nFile the invoice", 3, "[]", "llm",
                              std::nullopt, std::string("Invoices"), std::string("File the invoice")};
  ASSERT_TRUE(await(db->enqueue_row(scheduled)));
  ASSERT_TRUE(await(db->enqueue_row(hooked)));
  enqueue("chat");
  // Times 3, 2 and 1 fix the newest-first order as s, h, chat, which the expected rows below
  // follow by index.
  set_created_at("s", 3);
  set_created_at("h", 2);
  set_created_at("chat", 1);
  ASSERT_TRUE(await(db->mark_task_completed("s", "Two meetings today")));
  ASSERT_TRUE(await(db->record_usage("s", 1200, 34, 1234, 0.02, std::string("gpt"), std::string("openai"))));
  // Renamed after the run was queued with the old name. The expected "Daily digest" shows that the
  // job's current name wins over the one stored with the run.
  ASSERT_TRUE(await(db->rename_job("j", "Daily digest")));

  auto history = await(db->task_history(10, 0));
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 3u);
  struct Row {
    const char* id;
    // Kept as JSON so that a row can expect null: the chat task has no name, and two of the tasks
    // have neither usage nor a summary.
    json name;
    const char* instruction;
    json usage;
    json summary;
  } rows[] = {
      {"s", "Daily digest", "Sum up my morning", json{{"total_tokens", 1234}, {"cost_usd", 0.02}}, "Two meetings today"},
      {"h", "Invoices", "File the invoice", nullptr, nullptr},
      {"chat", nullptr, "do chat", nullptr, nullptr},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const json& got = (*history)[i];
    EXPECT_EQ(got["id"], rows[i].id);
    EXPECT_EQ(got["name"], rows[i].name) << got;
    EXPECT_EQ(got["instruction"], rows[i].instruction) << got;
    // Usage in the history carries the total (1200 + 34 = 1234) and the cost; the comparison is
    // exact, so any further key would fail it.
    EXPECT_EQ(got["usage"], rows[i].usage) << got;
    EXPECT_EQ(got["result_summary"], rows[i].summary) << got;
    auto detail = await(db->get_task_detail(rows[i].id));
    ASSERT_TRUE(detail && *detail);
    // Compares the whole object, so a field added to the history but not to the detail, or the
    // other way round, fails here.
    EXPECT_EQ(**detail, got);
  }
  // The agent still gets the whole instruction.
  auto row = await(db->get_task("s"));
  ASSERT_TRUE(row && *row);
  // The short form must not replace what is executed: reading the queue row gives back the full
  // wrapped text.
  EXPECT_EQ((*row)->instruction, scheduled.instruction);
}

// A task's audit trail (the steps it did not run) comes with it in the
// history and its detail, oldest first, and goes with it.
TEST_F(HistoryTest, TheAuditTrailComesWithTheTaskAndGoesWithIt) {
  enqueue("t");
  // A second task with no entries, to catch a trail being attached to the wrong task.
  enqueue("other");
  ASSERT_TRUE(await(db->record_audit("t", "Step not run: consent refused", "mail.send_email — denied by the user")));
  ASSERT_TRUE(await(db->record_audit("t", "Step not run: consent refused", "shell.execute — no answer within 120 s")));
  auto detail = await(db->get_task_detail("t"));
  ASSERT_TRUE(detail && *detail);
  const json& trail = (**detail)["audit_trail"];
  ASSERT_EQ(trail.size(), 2u) << trail;
  // Entries come back in the order they were recorded, the reverse of the newest-first order of
  // the task list.
  EXPECT_EQ(trail[0]["details"], "mail.send_email — denied by the user");
  EXPECT_EQ(trail[1]["details"], "shell.execute — no answer within 120 s");
  EXPECT_TRUE(trail[0]["timestamp"].is_number());
  auto history = await(db->task_history(10, 0));
  ASSERT_TRUE(history) << history.error();
  for (const auto& entry : *history) {
    EXPECT_EQ(entry["audit_trail"].size(), entry["id"] == "t" ? 2u : 0u) << entry;
  }
  ASSERT_TRUE(await(db->delete_task("t")));
  // Both entries belonged to the deleted task, so the whole table must be empty, not just hide
  // them from the history.
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(*) FROM audit_log").getInt(), 0);
}

TEST_F(HistoryTest, AFailedUsageDeleteKeepsTheQueueRowsToo) {
  enqueue("t");
  // The usage row is needed for the failure: the trigger below fires per deleted row, so with no
  // row to delete nothing would be refused.
  ASSERT_TRUE(await(db->record_usage("t", 1, 1, 2, 0.5, std::nullopt, std::nullopt)));
  // The second statement of each deletion fails; the first must not stay applied.
  exec_raw("CREATE TRIGGER refuse BEFORE DELETE ON task_usage BEGIN SELECT RAISE(ABORT, 'usage is locked'); END");
  for (int which = 0; which < 2; ++which) {
    // Round 0 tries the single delete and round 1 the full clearing. The first must leave the task
    // in place, or the second would have nothing to fail on.
    auto r = which == 0 ? await(db->delete_task("t")) : await(db->clear_history());
    ASSERT_FALSE(r) << which;
    // The trigger's own message has to reach the caller, which also shows that the call failed for
    // the expected reason.
    EXPECT_NE(r.error().find("usage is locked"), std::string::npos) << r.error();
    EXPECT_TRUE(await(db->get_task("t"))->has_value()) << which;
  }
  exec_raw("DROP TRIGGER refuse");
  // The same call works once the trigger is gone, so the two failures did not leave the connection
  // stuck in an open transaction.
  ASSERT_TRUE(await(db->delete_task("t")));
  EXPECT_FALSE(await(db->get_task("t"))->has_value());
}

}  // namespace
}  // namespace kelo::test
