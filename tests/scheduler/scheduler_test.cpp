/*
 * Checks when scheduled jobs fire and what a firing writes, on a manual clock that moves when a
 * test moves it. A job row that is due turns into a task_queue row, and its last_run and next_run
 * move on with it. Some tests call a single tick directly; others start the real loop and step the
 * clock, waiting for its timer to be set before each step, because time advanced earlier would not
 * count towards that wait. The rest cover creating, listing and toggling jobs and the rules text
 * put before each queued instruction.
 */
#include "scheduler/scheduler.hpp"

#include "../queue/queue_rig.hpp"
#include "core/text.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

constexpr double kStart = 1767225600;       // 2026-01-01T00:00:00Z, the manual clock's start
constexpr double kNineToday = kStart + 32400;  // 09:00:00 the same day

// Adds to the queue rig what the scheduler loop needs. A test either calls tick() for one pass or
// starts the loop with handles(); both work on the same database, queue and clock.
struct SchedulerRig : QueueRig {
  // Shared and atomic because the test sets it while the loop may be reading it.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  scheduler::SchedulerLoopHandles handles() { return {db, queue, clock, stop}; }
  Status tick() { return run(scheduler::scheduler_tick(handles())); }
  scheduler::Scheduler& s() { return sched->scheduler; }

  // Writes the row directly and not through the scheduler, so tests can set up states such as an
  // empty id, enabled = 2 or a missing next_run. The default expression has six fields, the first
  // being seconds.
  void add_job(const std::string& id, const std::string& instruction, std::optional<double> next_run,
               int enabled = 1, const std::string& cron = "0 0 9 * * *") const {
    auto c = raw();
    SQLite::Statement st(c,
                         "INSERT INTO scheduler_jobs (id, name, cron_expr, instruction, enabled, next_run) "
                         "VALUES (?, ?, ?, ?, ?, ?)");
    st.bind(1, id);
    st.bind(2, "job " + id);
    st.bind(3, cron);
    st.bind(4, instruction);
    st.bind(5, enabled);
    // Binding a position without a value stores NULL.
    next_run ? st.bind(6, *next_run) : st.bind(6);
    st.exec();
  }
  void make_due(const std::string& id) const {
    exec("UPDATE scheduler_jobs SET next_run = " + std::to_string(clock->unix_secs()) + " WHERE id = '" + id + "'");
  }
  int rows_of(const std::string& job) const { return rows("parent_schedule_id = '" + job + "'"); }

  // The order matters: the flag is raised first, then the clock jumps 60 s, more than the loop's
  // 30 s wait, so a loop still asleep wakes up, sees the flag and ends before the base rig is torn
  // down.
  ~SchedulerRig() {
    stop->store(true);
    clock->advance(60s);
  }
};

TEST(RecurringRules, FourLinesAndAnEmptyLine) {
  // 439 bytes but 435 characters, so the text holds some multi-byte characters. It ends with a
  // line break, which gives the empty fifth line and lets the job's own instruction start on a new
  // line.
  EXPECT_EQ(scheduler::recurring_task_rules.size(), 439u);
  EXPECT_EQ(text::char_count(scheduler::recurring_task_rules), 435u);
  auto lines = text::split_lines(scheduler::recurring_task_rules);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "This is a recurring scheduled task. Follow these rules:");
  EXPECT_TRUE(lines[2].find("`action=\"close\"`") != std::string_view::npos);
  EXPECT_EQ(lines[4], "");
}

TEST(SchedulerLoop, TicksAtOnceThenThirtySecondsAfterEachTickEnds) {
  SchedulerRig rig;
  // This expression matches once a year, at midnight on 1 January. After the first firing the next
  // run is a year off, so later rows appear just when make_due asks for them.
  rig.add_job("j", "summarise the news", kStart, 1, "0 0 0 1 1 *");
  auto loop = rig.start(scheduler::run_scheduler_loop(rig.handles()));
  ASSERT_TRUE(eventually([&] { return rig.rows_of("j") == 1; }));
  // One timer pending means that the tick is over and the loop is waiting; advancing sooner could
  // miss the start of the 30 s.
  ASSERT_TRUE(rig.timers_settle(1));

  rig.make_due("j");
  rig.clock->advance(29999ms);
  EXPECT_EQ(rig.rows_of("j"), 1);
  rig.clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return rig.rows_of("j") == 2; }));
  ASSERT_TRUE(rig.timers_settle(1));

  // A tick that waits (here for the queue's lock) pushes the next one back.
  rig.make_due("j");
  auto held = rig.run(rig.queue->mutex.lock());
  rig.clock->advance(30s);
  // No timer pending: the loop has woken up and its tick is stuck on the lock held above.
  ASSERT_TRUE(rig.timers_settle(0));
  // These 100 s would hold three more ticks if the period ran on regardless. They add none, since
  // the next wait begins when the blocked tick ends.
  rig.clock->advance(100s);
  held.unlock();
  ASSERT_TRUE(eventually([&] { return rig.rows_of("j") == 3; }));
  ASSERT_TRUE(rig.timers_settle(1));
  rig.make_due("j");
  rig.clock->advance(29900ms);
  EXPECT_EQ(rig.rows_of("j"), 3);
  rig.clock->advance(100ms);
  ASSERT_TRUE(eventually([&] { return rig.rows_of("j") == 4; }));

  rig.stop->store(true);
  // Raising the flag does not cut the wait short; the timer is still pending, and the loop ends
  // once the 30 s have run out.
  ASSERT_TRUE(rig.timers_settle(1));
  rig.clock->advance(30s);
  EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
}

// The clock set back a day under the running loop: the every-minute job's
// next run, a day ahead now, comes back to the next minute from now, and the
// job fires within it.
TEST(SchedulerLoop, AClockSetBackBringsEveryNextRunToItsNextOccurrence) {
  SchedulerRig rig;
  test::LogCapture log("kelo_lib::scheduler::scheduler");
  rig.add_job("minutely", "check the inbox", kStart + 60, 1, "0 * * * * *");
  rig.add_job("daily", "summarise the day", kStart + 32400, 1, "0 0 9 * * *");
  auto loop = rig.start(scheduler::run_scheduler_loop(rig.handles()));
  ASSERT_TRUE(rig.timers_settle(1));
  EXPECT_EQ(rig.rows_of("minutely"), 0);
  // Moves the wall clock from the start to exactly one day earlier.
  rig.clock->set_wall(Clock::Wall::time_point(std::chrono::seconds(static_cast<std::int64_t>(kStart) - 86400)));
  rig.clock->advance(30s);  // the tick that finds the clock a day back
  ASSERT_TRUE(eventually([&] { return log.contains("Scheduler: the clock moved back"); }));
  ASSERT_TRUE(rig.timers_settle(1));
  // The tick comes 30 s after the change, so the step back is measured as 86400 - 30 = 86370 s.
  EXPECT_TRUE(log.contains("warning Scheduler: the clock moved back 86370 s; 2 job(s) now run at their next occurrence "
                           "from now"));
  // The tick runs at 00:00:30 of the earlier day, so the next full minute is 60 s after that day's
  // midnight, and the daily job returns to 09:00 of that same day.
  EXPECT_EQ(std::stod(rig.job_col("minutely", "next_run")), kStart - 86400 + 60);
  EXPECT_EQ(std::stod(rig.job_col("daily", "next_run")), kNineToday - 86400);
  rig.clock->advance(30s);
  ASSERT_TRUE(eventually([&] { return rig.rows_of("minutely") == 1; }));
  EXPECT_EQ(rig.rows_of("daily"), 0);
  rig.stop->store(true);
  ASSERT_TRUE(rig.timers_settle(1));
  rig.clock->advance(30s);
  EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
}

// A job is due when next_run is at or before now, enabled is exactly 1, and both id and
// instruction are non-empty. An enabled value of 2 does not count as on, and a NULL next_run is
// never due.
TEST(SchedulerTick, WhichJobsAreDue) {
  SchedulerRig rig;
  struct Case {
    const char* id;
    const char* instruction;
    std::optional<double> next_run;
    int enabled;
    int rows;
  };
  const Case cases[] = {
      {"at-now", "a", kStart, 1, 1},     {"past", "b", kStart - 100, 1, 1}, {"future", "c", kStart + 1, 1, 0},
      {"two", "d", kStart, 2, 0},        {"off", "e", kStart, 0, 0},        {"null-next", "f", std::nullopt, 1, 0},
      {"", "g", kStart, 1, 0},           {"no-text", "", kStart, 1, 0},
  };
  for (const auto& c : cases) rig.add_job(c.id, c.instruction, c.next_run, c.enabled);
  ASSERT_TRUE(rig.tick());
  for (const auto& c : cases) {
    EXPECT_EQ(rig.rows_of(c.id), c.rows) << c.id;
    if (c.rows == 1) {
      // Times are stored as real numbers, and SQLite writes a whole one with a trailing .0, hence
      // the suffix in the expected text.
      EXPECT_EQ(rig.job_col(c.id, "last_run || '|' || next_run"),
                std::to_string(static_cast<long long>(kStart)) + ".0|" +
                    std::to_string(static_cast<long long>(kNineToday)) + ".0")
          << c.id;
    }
  }
  // Skipped jobs keep their times.
  EXPECT_EQ(rig.job_col("no-text", "next_run"), std::to_string(static_cast<long long>(kStart)) + ".0");
  EXPECT_EQ(rig.job_col("null-next", "next_run"), "NULL");
}

// The due time alone decides the firing, so an expression with no occurrences does not prevent it.
// Working out the next run then gives nothing, NULL is stored, and the second tick passes the job
// over.
TEST(SchedulerTick, EmptyExpressionFiresOnceThenHasNoNextRun) {
  SchedulerRig rig;
  rig.add_job("e", "say hi", kStart, 1, "");
  ASSERT_TRUE(rig.tick());
  ASSERT_TRUE(rig.tick());
  EXPECT_EQ(rig.rows_of("e"), 1);
  EXPECT_EQ(rig.job_col("e", "next_run"), "NULL");
}

TEST(SchedulerTick, QueuedTextCarriesTheRulesAndTheLaneComesFromTheJobAlone) {
  SchedulerRig rig;
  rig.add_job("plain", "summarise the news", kStart);
  // Both queued texts begin with the same rules, so the different lanes, llm and desktop, can come
  // from nothing but the jobs' own words.
  rig.add_job("clicks", "click the red button", kStart);
  ASSERT_TRUE(rig.tick());
  auto text = rig.scalar("SELECT instruction FROM task_queue WHERE parent_schedule_id = 'plain'");
  EXPECT_EQ(text, std::string(scheduler::recurring_task_rules) + "summarise the news");
  // The lists show the job's own name and words.
  EXPECT_EQ(rig.scalar("SELECT title || '|' || own_instruction FROM task_queue WHERE parent_schedule_id = 'plain'"),
            "job plain|summarise the news");
  EXPECT_EQ(rig.scalar("SELECT resource_lane || '|' || priority || '|' || status FROM task_queue "
                       "WHERE parent_schedule_id = 'plain'"),
            "llm|3|pending");
  EXPECT_EQ(rig.scalar("SELECT resource_lane FROM task_queue WHERE parent_schedule_id = 'clicks'"), "desktop");
}

// Neither a refused row nor refused run times leave half a firing: the job
// stays due with its times and fires exactly once when the store takes it.
TEST(SchedulerTick, RefusedEnqueueOrTimesLeaveTheJobDueAndFireOnceLater) {
  struct Case {
    const char* trigger;
  };
  // The first trigger refuses the new task row, the second the update of the job's times. In the
  // second case the insert has to be undone as well, so the two writes must stand or fall
  // together.
  const Case cases[] = {{"BEFORE INSERT ON task_queue"}, {"BEFORE UPDATE ON scheduler_jobs"}};
  for (const auto& c : cases) {
    SchedulerRig rig;
    LogCapture log("kelo_lib::scheduler::scheduler");
    rig.add_job("j", "do it", kStart - 5);
    rig.add_job("k", "and this", kStart - 5);
    rig.exec(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // A job that cannot be queued is logged, and the tick as a whole still reports success.
    ASSERT_TRUE(rig.tick()) << c.trigger;
    ASSERT_TRUE(rig.tick()) << c.trigger;
    EXPECT_EQ(rig.rows(), 0) << c.trigger;
    EXPECT_EQ(rig.job_col("j", "COALESCE(last_run, 'NULL') || '|' || next_run"),
              "NULL|" + std::to_string(static_cast<long long>(kStart - 5)) + ".0")
        << c.trigger;
    int warnings = 0;
    // Adds 1 for each matching line; two ticks with one failure each for job j make 2.
    for (const auto& l : log.lines()) warnings += l.starts_with("warning Scheduler: failed to enqueue for job j: ");
    EXPECT_EQ(warnings, 2) << c.trigger;
    rig.exec("DROP TRIGGER refuse");
    ASSERT_TRUE(rig.tick());
    // The tick before this one fired both jobs and moved their next run to 09:00, so this one must
    // add nothing.
    ASSERT_TRUE(rig.tick());
    EXPECT_EQ(rig.rows_of("j"), 1) << c.trigger;
    EXPECT_EQ(rig.rows_of("k"), 1) << c.trigger;
  }
}

TEST(ScheduledJobs, NextRunIsTheFirstOccurrenceAfterTheCurrentSecond) {
  struct Case {
    double created;
    double next_run;
  };
  // Fractions of a second are dropped first, and the next run lies strictly after what is left.
  // Created at 08:59:59.9, the job counts from 08:59:59 and runs at 09:00 today; created at
  // 09:00:00.3, it counts from 09:00:00 and has to wait until tomorrow.
  const Case cases[] = {{kNineToday - 0.1, kNineToday}, {kNineToday + 0.3, kNineToday + 86400}};
  for (const auto& c : cases) {
    SchedulerRig rig;
    rig.clock->set_wall(Clock::Wall::time_point(std::chrono::duration_cast<Clock::Wall::duration>(
        std::chrono::duration<double>(c.created))));
    auto id = rig.run(rig.s().create_scheduled_job("daily", " 0 9 * * * ", "report", std::nullopt));
    ASSERT_TRUE(id) << id.error();
    auto jobs = rig.run(rig.s().list_scheduled_jobs());
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0]["next_run"], c.next_run);
    // Five fields with spaces around them are accepted, and the expression is kept as typed.
    EXPECT_EQ((*jobs)[0]["cron_expr"], " 0 9 * * * ");
    EXPECT_EQ((*jobs)[0]["last_run"], nullptr);
  }
}

TEST(ScheduledJobs, ToggleOffFreezesOnSetsTimesAfresh) {
  SchedulerRig rig;
  LogCapture log("kelo_lib::scheduler::scheduler");
  auto id = rig.run(rig.s().create_scheduled_job("daily", "0 9 * * *", "report", std::nullopt));
  ASSERT_TRUE(id);
  ASSERT_TRUE(rig.run(rig.s().toggle_scheduled_job(*id, false)));
  EXPECT_EQ(rig.job_col(*id, "enabled || '|' || next_run || '|' || COALESCE(last_run, 'NULL')"),
            "0|" + std::to_string(static_cast<long long>(kNineToday)) + ".0|NULL");
  // Now 10:00, an hour past the stored next run, while the job is off.
  rig.clock->advance(std::chrono::hours(10));
  ASSERT_TRUE(rig.run(rig.s().toggle_scheduled_job(*id, true)));
  // Switching on does not make up for the missed 09:00: the next run is worked out from now and
  // falls on tomorrow. last_run becomes 0.0, not NULL and not the current time.
  EXPECT_EQ(rig.job_col(*id, "enabled || '|' || next_run || '|' || last_run"),
            "1|" + std::to_string(static_cast<long long>(kNineToday + 86400)) + ".0|0.0");
  ASSERT_TRUE(rig.run(rig.s().toggle_scheduled_job("nobody", true)));
  EXPECT_TRUE(log.contains("info Scheduler: toggled job nobody enabled=true"));
  EXPECT_TRUE(log.contains("info Scheduler: created job 'daily' (id=" + *id + ") cron='0 9 * * *' next_run=Some(" +
                           std::to_string(static_cast<long long>(kNineToday)) + ".0)"));
}

}  // namespace
}  // namespace kelo::test

namespace kelo::test {
namespace {

// The tick reads only the due rows, yet enqueues them in the order of the
// table as a walk over every job would, whatever order their times are in;
// a job whose time comes later in the same second is left for its own tick.
TEST(SchedulerTick, DueJobsFireInTableOrderWhateverTheirTimes) {
  SchedulerRig rig;
  const std::vector<std::pair<std::string, double>> jobs = {
      {"late-due", kStart},      {"early-due", kStart - 500}, {"not-yet", kStart + 0.5},
      {"middle-due", kStart - 60}, {"far", kStart + 86400},   {"first-due", kStart - 9000},
  };
  // The order of insertion is the order of the table. Sorted by time the due jobs would come out
  // as first-due, early-due, middle-due, late-due, so the expected list below tells the two orders
  // apart.
  for (const auto& [id, next] : jobs) rig.add_job(id, "work for " + id, next);
  ASSERT_TRUE(rig.tick());
  auto c = rig.raw();
  SQLite::Statement s(c, "SELECT parent_schedule_id FROM task_queue ORDER BY rowid");
  std::vector<std::string> fired;
  while (s.executeStep()) fired.push_back(s.getColumn(0).getString());
  EXPECT_EQ(fired, (std::vector<std::string>{"late-due", "early-due", "middle-due", "first-due"}));
  // A second tick at the same instant finds nothing due.
  ASSERT_TRUE(rig.tick());
  EXPECT_EQ(rig.rows("1 = 1"), 4);
}

}  // namespace
}  // namespace kelo::test
