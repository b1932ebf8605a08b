/*
 * Checks what a run's end leaves in the database, the event sink and the in-memory run tables. The
 * usage tests feed JSON to the readers and store what they return. The tests of a queue run's end
 * register a run for a row, may keep a text under the run's id, call update_queue_after_run and
 * look at the row. Registration has to come first, because the end of an unregistered run changes
 * nothing. The full-disk test starts the update in the background and moves a manual clock to
 * carry it through its waits.
 */
#include "agent/run_completion.hpp"

#include "road_rig.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <future>

namespace kelo {
namespace {

using nlohmann::json;
using test::RoadRig;

TEST(RunUsage, ReadFromTheEndFrame) {
  struct Case {
    json payload;
    std::int64_t input, output, total;
    json model, provider;
  };
  const json meta{
      {"usage", {{"input", 1200}, {"output", 300}}}, {"model", "claude-sonnet-4"}, {"provider", "anthropic"}};
  // A count that is not a whole number in the signed 64-bit range reads as 0, while a negative one
  // is kept. A whole total is taken as given, even 0 beside 1200 and 300; otherwise it is the sum
  // of the counts as read. With input 9223372036854775808, one past the largest int64, output 1
  // and total 2.0, the input becomes 0, the total is refused as a float, and 0 + 1 gives 1.
  const Case cases[] = {
      {json::object(), 0, 0, 0, nullptr, nullptr},
      {nullptr, 0, 0, 0, nullptr, nullptr},
      {{{"agentMeta", meta}}, 1200, 300, 1500, "claude-sonnet-4", "anthropic"},
      {{{"data", {{"agentMeta", meta}}}}, 1200, 300, 1500, "claude-sonnet-4", "anthropic"},
      // data.agentMeta wins over the top level, even without usage of its own
      {{{"data", {{"agentMeta", {{"model", "m"}}}}}, {"agentMeta", meta}}, 0, 0, 0, "m", nullptr},
      {{{"agentMeta", {{"usage", {{"input", 1200}, {"output", 300}, {"total", 0}}}}}}, 1200, 300, 0, nullptr, nullptr},
      {{{"agentMeta", {{"usage", {{"input", 12.5}, {"output", 3}}}}}}, 0, 3, 3, nullptr, nullptr},
      {{{"agentMeta", {{"usage", {{"input", -5}, {"output", "7"}, {"total", 9}}}}}}, -5, 0, 9, nullptr, nullptr},
      {{{"agentMeta", {{"usage", {{"input", 9223372036854775808ull}, {"output", 1}, {"total", 2.0}}}}}},
       0,
       1,
       1,
       nullptr,
       nullptr},
      {{{"agentMeta", {{"usage", 5}, {"model", 4}, {"provider", ""}}}}, 0, 0, 0, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto u = read_run_usage(c.payload);
    EXPECT_EQ(u.input, c.input) << c.payload.dump();
    EXPECT_EQ(u.output, c.output) << c.payload.dump();
    EXPECT_EQ(u.total, c.total) << c.payload.dump();
    EXPECT_EQ(u.model ? json(*u.model) : json(nullptr), c.model) << c.payload.dump();
    EXPECT_EQ(u.provider ? json(*u.provider) : json(nullptr), c.provider) << c.payload.dump();
  }
}

// The gateway's `sessions.usage` answer: the first session's counts, and the
// model its messages ran on before the one its entry names.
TEST(RunUsage, ReadFromTheGatewaysSessionCount) {
  struct Case {
    const char* name;
    json answer;
    std::int64_t input, output, total;
    std::optional<std::string> model, provider;
  };
  // The total is called totalTokens here, not total as in an end frame. The entry that uses this
  // also names the model "other", so m1 can come from modelUsage alone.
  const json counted{{"input", 30}, {"output", 12}, {"totalTokens", 42},
                     {"modelUsage", json::array({{{"provider", "fake"}, {"model", "m1"}, {"count", 3}}})}};
  // The number rules match those of the end frame: "7" and 1.5 read as 0, and a whole -1 is kept.
  // Without totalTokens the total is 1 + 2 = 3. An empty session list, a null usage and an answer
  // that is no object give zeros and no model instead of an error.
  const std::vector<Case> cases{
      {"counted", {{"sessions", json::array({{{"key", "k"}, {"model", "other"}, {"usage", counted}}})}}, 30, 12, 42,
       "m1", "fake"},
      {"no model usage: the entry's model",
       {{"sessions", json::array({{{"model", "m2"}, {"modelProvider", "p2"}, {"usage", {{"input", 1}, {"output", 2}}}}})}},
       1, 2, 3, "m2", "p2"},
      {"no session", {{"sessions", json::array()}}, 0, 0, 0, std::nullopt, std::nullopt},
      {"usage null", {{"sessions", json::array({{{"usage", nullptr}}})}}, 0, 0, 0, std::nullopt, std::nullopt},
      {"counts not whole numbers",
       {{"sessions", json::array({{{"usage", {{"input", "7"}, {"output", 1.5}, {"totalTokens", -1}}}}})}}, 0, 0, -1,
       std::nullopt, std::nullopt},
      {"not an object", json::array({1}), 0, 0, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RunUsage u = read_session_usage(c.answer);
    EXPECT_EQ(u.input, c.input) << c.name;
    EXPECT_EQ(u.output, c.output) << c.name;
    EXPECT_EQ(u.total, c.total) << c.name;
    EXPECT_EQ(u.model, c.model) << c.name;
    EXPECT_EQ(u.provider, c.provider) << c.name;
  }
  // The gateway stores Kelo's session under its main agent, in lower case.
  EXPECT_EQ(gateway_session_store_key("kelo-task-AB12"), "agent:main:kelo-task-ab12");
}

// Recording usage writes one row per task and emits one token_usage event, whose session_usage
// part adds up the tasks recorded so far. A payload with no usage still makes a row and counts as
// a call.
TEST(RunCompletion, UsageRowAndEventWithoutAndWithMeta) {
  RoadRig rig;
  rig.run(record_task_usage("t1", read_run_usage(json::object()), rig.db, rig.sink));
  rig.run(record_task_usage(
      "t2",
      read_run_usage({{"agentMeta", {{"usage", {{"input", 1200}, {"output", 300}}}, {"model", "claude-sonnet-4"}}}}),
      rig.db, rig.sink));
  EXPECT_EQ(rig.usage_rows(),
            (std::vector<json>{json::array({"t1", 0, 0, 0, 0.0, nullptr, nullptr}),
                               json::array({"t2", 1200, 300, 1500, 0.0081, "claude-sonnet-4", nullptr})}));
  auto events = rig.sink->payloads("token_usage");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            (json{{"task_id", "t1"},
                  {"task_usage",
                   {{"task_id", "t1"},
                    {"prompt_tokens", 0},
                    {"completion_tokens", 0},
                    {"total_tokens", 0},
                    {"cost_usd", 0.0},
                    {"model", nullptr},
                    {"provider", nullptr},
                    {"call_count", 1}}},
                  {"session_usage", {{"total_tokens", 0}, {"cost_usd", 0.0}, {"total_calls", 1}, {"task_count", 1}}}}));
  EXPECT_EQ(events[1]["task_usage"]["cost_usd"], 0.0081);
  // The first task brought 0 tokens and the second 1500, with one call each, so the session shows
  // 1500 tokens and two calls.
  EXPECT_EQ(events[1]["session_usage"],
            (json{{"total_tokens", 1500}, {"cost_usd", 0.0081}, {"total_calls", 2}, {"task_count", 2}}));

  // The same task again replaces its row.
  rig.run(record_task_usage("t2", read_run_usage(json::object()), rig.db, rig.sink));
  EXPECT_EQ(rig.usage_rows().size(), 2u);
  EXPECT_EQ(rig.usage_rows()[1], json::array({"t2", 0, 0, 0, 0.0, nullptr, nullptr}));
}

// A run that ends while the disk is full: its end is written again for a
// while; still full, the row is "failed" with the disk's reason, and once
// there is room again that end is written, with the run's whole result.
TEST(RunCompletion, AnEndOnAFullDiskEndsFailedWithTheDisksReason) {
  RoadRig rig;
  test::LogCapture log("kelo_lib::event_relay");
  std::string result;
  // Alternating one-byte and two-byte characters give 20,000 characters in 30,000 bytes, more than
  // the row can take without new pages.
  for (int i = 0; i < 20'000; ++i) result += i % 2 ? "é" : "x";
  rig.enqueue("r-full");
  rig.add_queue_run("run-full", "r-full", false);
  rig.queue_run_texts->texts["run-full"] = result;
  // No page more than the file has: every write that needs one is refused
  // as on a full disk.
  auto limit = [&rig](std::string pages) {
    // The page limit belongs to a connection, not to the file, so it has to be set on the one the
    // rig's database writes through.
    auto set = rig.run(rig.db->with_connection([pages](SQLite::Database& c) {
      c.exec("PRAGMA max_page_count = " + pages);
      return nlohmann::json();
    }));
    ASSERT_TRUE(set) << set.error();
  };
  // The current size becomes the limit after the row is queued, since queueing it may itself need
  // a page.
  limit(std::to_string(SQLite::Database((rig.dir.path() / "kelo.db").string()).execAndGet("PRAGMA page_count").getInt()));
  QueueUpdateHandles h{rig.db, rig.queue_runs, rig.queue_run_texts, rig.sink};
  // Started and not awaited: the end sleeps on the manual clock, which this thread has to move, so
  // waiting for it here would block.
  auto ended = rig.start(update_queue_after_run("run-full", RunOutcome::Completed, std::nullopt, h));
  // Each wait the end makes before it writes again, driven as it comes: the
  // end's own five, then the first of the "failed" row's, by which time
  // there is room again.
  for (int wait = 0; wait < 6; ++wait) {
    // Waits up to 2000 × 5 ms, 10 s of real time, for the end to reach its next timer. Moving the
    // clock before that timer is set would not carry the wait forward.
    for (int i = 0; i < 2000 && rig.clock->pending_timers() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(rig.clock->pending_timers(), 1u) << "wait " << wait;
    EXPECT_EQ(rig.queue_col("r-full", "status"), "pending");
    // The limit is lifted before the clock moves, so the write after the sixth wait finds room.
    // Lifted afterwards, that write could be refused again.
    if (wait == 5) limit("1073741823");
    rig.clock->advance(std::chrono::seconds(15));
  }
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(rig.queue_col("r-full", "status"), "failed");
  const std::string error = rig.queue_col("r-full", "error");
  EXPECT_EQ(error, "the disk is full: error returned from database: (code: 13) database or disk is full");
  // The row says failed, yet the text is stored whole, unlike that of a run which failed by itself
  // and leaves no result.
  EXPECT_EQ(rig.queue_col("r-full", "result"), result);
  EXPECT_TRUE(log.contains("warning [EventRelay] Queue r-full → failed: " + error));
  EXPECT_FALSE(rig.queue_runs->runs.contains("run-full"));
}

TEST(RunCompletion, QueueRowTakesTheRunsOutcome) {
  RoadRig rig;
  test::LogCapture log("kelo_lib::event_relay");
  std::string long_text;
  for (int i = 0; i < 20'000; ++i) long_text += i % 2 ? "é" : "x";
  struct Case {
    std::string row;
    RunOutcome outcome;
    std::optional<std::string> kept;
    std::optional<std::string> error;
    std::string status, result, summary, error_col, attempt;
  };
  // Completed stores the kept text whole and its first 3000 characters as the summary, here 4500
  // bytes. With no text both columns say "Task completed". Failed drops even a kept "half done",
  // takes the error or "Unknown error", and raises attempt from 0 to 1. Cancelled stores neither
  // text nor error and leaves attempt at 0.
  const Case cases[] = {
      {"r-long", RunOutcome::Completed, long_text, std::nullopt, "completed", long_text,
       text::take_chars(long_text, 3000), "NULL", "0"},
      {"r-none", RunOutcome::Completed, std::nullopt, std::nullopt, "completed", "Task completed", "Task completed",
       "NULL", "0"},
      {"r-fail", RunOutcome::Failed, "half done", "tool crashed", "failed", "NULL", "NULL", "tool crashed", "1"},
      {"r-fail2", RunOutcome::Failed, std::nullopt, std::nullopt, "failed", "NULL", "NULL", "Unknown error", "1"},
      {"r-cancel", RunOutcome::Cancelled, "partial", std::nullopt, "cancelled", "NULL", "NULL", "NULL", "0"},
  };
  QueueUpdateHandles h{rig.db, rig.queue_runs, rig.queue_run_texts, rig.sink};
  for (const auto& c : cases) {
    rig.enqueue(c.row);
    rig.add_queue_run("run-" + c.row, c.row, false);
    if (c.kept) rig.queue_run_texts->texts["run-" + c.row] = *c.kept;
    rig.sink->clear();
    rig.run(update_queue_after_run("run-" + c.row, c.outcome, c.error, h));
    EXPECT_EQ(rig.queue_col(c.row, "status"), c.status) << c.row;
    EXPECT_EQ(rig.queue_col(c.row, "result"), c.result) << c.row;
    EXPECT_EQ(rig.queue_col(c.row, "result_summary"), c.summary) << c.row;
    EXPECT_EQ(rig.queue_col(c.row, "error"), c.error_col) << c.row;
    EXPECT_EQ(rig.queue_col(c.row, "attempt"), c.attempt) << c.row;
    EXPECT_EQ(rig.sink->names(), std::vector<std::string>{"task_queue_updated"}) << c.row;
    EXPECT_EQ(rig.sink->payloads("task_queue_updated")[0], json::object());
    EXPECT_TRUE(log.contains("info [EventRelay] Queue " + c.row + " → " + std::string(outcome_text(c.outcome))));
    // Both entries are gone, whatever the outcome.
    EXPECT_FALSE(rig.queue_runs->runs.contains("run-" + c.row));
    EXPECT_FALSE(rig.queue_run_texts->texts.contains("run-" + c.row));
  }
  EXPECT_NE(rig.queue_col("r-long", "completed_at"), "NULL");

  // A second end of the same run, and a run that is not a queue run, change nothing.
  rig.sink->clear();
  auto lines = log.lines().size();
  rig.queue_run_texts->texts["not-queued"] = "kept";
  // The first end removed the entry for run-r-none, so this one finds no row to change and its
  // failure cannot replace "completed".
  rig.run(update_queue_after_run("run-r-none", RunOutcome::Failed, "late", h));
  rig.run(update_queue_after_run("not-queued", RunOutcome::Completed, std::nullopt, h));
  EXPECT_EQ(rig.queue_col("r-none", "status"), "completed");
  EXPECT_TRUE(rig.sink->events().empty());
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_EQ(rig.queue_run_texts->texts["not-queued"], "kept");
}

// A scheduled job's run leaves one briefing when it ends, its final message
// redacted as a model's input is; other rows, cancelled runs and a second
// end of the same run leave none.
TEST(RunCompletion, AScheduledRunLeavesOneRedactedBriefing) {
  RoadRig rig;
  // The job has to exist first, because a briefing takes its schedule_name from it.
  ASSERT_TRUE(rig.run(rig.db->upsert_job({{"id", "job-1"}, {"name", "Morning digest"}, {"cron_expr", "0 8 * * *"},
                                          {"instruction", "digest"}, {"enabled", 1}})));
  auto scheduled_row = [&](const std::string& id) {
    auto st = rig.run(rig.db->enqueue_task(id, std::nullopt, "digest", 3, "[]", "llm", "job-1"));
    ASSERT_TRUE(st) << st.error();
  };
  struct Case {
    std::string row;
    bool scheduled;
    RunOutcome outcome;
    std::optional<std::string> kept;
    std::optional<std::string> error;
    std::optional<std::string> summary;  // none: no briefing
  };
  // A completed run's briefing is its final text with the card number masked down to the last four
  // digits, or "Task completed" when no text was kept. A failed run's is "The run failed: "
  // followed by the error.
  const Case cases[] = {
      {"done", true, RunOutcome::Completed, "Two meetings today. Card 4111 1111 1111 1111 on file.", std::nullopt,
       "Two meetings today. Card ****-****-****-1111 on file."},
      {"quiet", true, RunOutcome::Completed, std::nullopt, std::nullopt, "Task completed"},
      {"broke", true, RunOutcome::Failed, std::nullopt, "the mail service refused", "The run failed: the mail service refused"},
      {"stopped", true, RunOutcome::Cancelled, "partial", std::nullopt, std::nullopt},
      {"chat", false, RunOutcome::Completed, "not a job's run", std::nullopt, std::nullopt},
  };
  QueueUpdateHandles h{rig.db, rig.queue_runs, rig.queue_run_texts, rig.sink};
  for (const auto& c : cases) {
    c.scheduled ? scheduled_row(c.row) : rig.enqueue(c.row);
    rig.add_queue_run("run-" + c.row, c.row, false);
    if (c.kept) rig.queue_run_texts->texts["run-" + c.row] = *c.kept;
    rig.run(update_queue_after_run("run-" + c.row, c.outcome, c.error, h));
  }
  // A late second end of the finished run adds nothing.
  rig.add_queue_run("run-done-again", "done", false);
  rig.run(update_queue_after_run("run-done-again", RunOutcome::Completed, std::nullopt, h));

  auto pending = rig.run(rig.db->pending_briefings());
  ASSERT_TRUE(pending) << pending.error();
  std::map<std::string, json> by_row;
  // A briefing carries its queue row's id. The map would hide two with the same id, so the list
  // itself is counted at the end: done, quiet and broke make 3.
  for (const auto& b : *pending) by_row[b["id"]] = b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    ASSERT_EQ(by_row.contains(c.row), c.summary.has_value());
    if (!c.summary) continue;
    EXPECT_EQ(by_row[c.row]["summary"], *c.summary);
    EXPECT_EQ(by_row[c.row]["schedule_name"], "Morning digest");
  }
  EXPECT_EQ(pending->size(), 3u);
}

// With the table gone the update can only fail. Forgetting the run and sending the event must not
// depend on its success.
TEST(RunCompletion, FailedQueueStatementIsLoggedAndStillReported) {
  RoadRig rig;
  test::LogCapture log("kelo_lib::event_relay");
  rig.add_queue_run("run-x", "row-x", false);
  rig.raw().exec("DROP TABLE task_queue");
  rig.run(update_queue_after_run("run-x", RunOutcome::Completed, std::nullopt,
                                 {rig.db, rig.queue_runs, rig.queue_run_texts, rig.sink}));
  EXPECT_TRUE(log.contains("warning [EventRelay] Failed to update queue row-x: ")) << log.lines().size();
  EXPECT_FALSE(rig.queue_runs->runs.contains("run-x"));
  EXPECT_EQ(rig.sink->names(), std::vector<std::string>{"task_queue_updated"});
}

TEST(RunCompletion, ResultSummaryLandsOnTheRowWithTheTasksId) {
  RoadRig rig;
  rig.enqueue("t-7");
  rig.run(write_result_summary(rig.db, "t-7", "the answer"));
  rig.run(write_result_summary(rig.db, "no-such-row", "ignored"));
  EXPECT_EQ(rig.queue_col("t-7", "result_summary"), "the answer");
  EXPECT_EQ(rig.queue_col("t-7", "status"), "pending");
}

}  // namespace
}  // namespace kelo
