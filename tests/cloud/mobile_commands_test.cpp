/*
 * Checks the commands a phone can send: queueing a task, paging through the history, looking up
 * scheduled jobs and asking for the agent's status. Several tests call the handler directly
 * through Phone::ask(), on rows that seed() or sql() put in the database first. Others call the
 * functions that shorten text, convert times and word schedules, without a database. The last test
 * sends its commands over a fake relay connection, so the order of answers and the rate limit are
 * covered as well.
 */
#include "relay_rig.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A phone without a connection: ask() hands the command straight to the handler, past the relay's
// framing and rate limit, so an answer is the bare data object.
struct Phone : PhoneRig {
  json ask(const std::string& cmd, json params = json::object()) {
    return rt.run(agent::handle_mobile_command(cmd, params, handles));
  }
  // `n` rows, row i created at second 1000 + i, the oldest `failed` of them failed.
  void seed(int n, int failed = 0) {
    // Times rise with the ids, so newest first means ids counting down. With seed(30, 10), t0 to
    // t9 are failed and t29, created at second 1029, is the newest.
    for (int i = 0; i < n; ++i) {
      sql("INSERT INTO task_queue (id, instruction, status, created_at) VALUES ('t" + std::to_string(i) + "', 'task " +
          std::to_string(i) + "', '" + (i < failed ? "failed" : "completed") + "', " + std::to_string(1000 + i) + ")");
    }
  }
};

TEST(MobileCommands, RunTaskQueuesAMobileRow) {
  Phone p;
  // Parameters that are not an object are treated like an object without an instruction, and an
  // empty string counts as missing. Blanks do not: the three spaces below are accepted and stored
  // untrimmed.
  for (const json& params : {json::object(), json(nullptr), json::array(), json{{"instruction", 5}},
                             json{{"instruction", ""}}}) {
    EXPECT_EQ(p.ask("run_task", params), (json{{"error", "instruction required"}})) << params.dump();
  }
  auto r = p.ask("run_task", {{"instruction", "   "}});
  ASSERT_EQ(r["status"], "queued") << r.dump();
  auto id = r["task_id"].get<std::string>();
  EXPECT_EQ(id.size(), 12u);
  // A second connection to the same file sees only what was committed, so this proves that the row
  // was really written.
  SQLite::Database d((p.home / "kelo.db").string());
  // The IS NULL expressions come back as 1 or 0, so a 1 in columns 4 and 5 means no group and no
  // parent schedule.
  SQLite::Statement q(d,
                      "SELECT instruction, priority, resource_lane, blocked_by, group_id IS NULL, "
                      "parent_schedule_id IS NULL, status FROM task_queue WHERE id = ?");
  // Parameters are numbered from 1, result columns from 0.
  q.bind(1, id);
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "   ");
  EXPECT_EQ(q.getColumn(1).getInt(), 0);
  EXPECT_EQ(q.getColumn(2).getString(), "mobile");
  EXPECT_EQ(q.getColumn(3).getString(), "[]");
  EXPECT_EQ(q.getColumn(4).getInt(), 1);
  EXPECT_EQ(q.getColumn(5).getInt(), 1);
  EXPECT_EQ(q.getColumn(6).getString(), "pending");
}

TEST(MobileCommands, HistoryLimitsFiltersAndCuts) {
  Phone p;
  p.seed(30, 10);
  auto ids = [](const json& arr) {
    std::vector<std::string> out;
    for (const auto& e : arr) out.push_back(e["id"]);
    return out;
  };
  // A page has 20 rows by default. A limit of 0 is honoured and gives none, while a negative or
  // fractional one falls back to 20.
  EXPECT_EQ(p.ask("get_task_history").size(), 20u);
  EXPECT_EQ(p.ask("get_task_history", {{"limit", 0}}).size(), 0u);
  EXPECT_EQ(p.ask("get_task_history", {{"limit", -5}}).size(), 20u);
  EXPECT_EQ(p.ask("get_task_history", {{"limit", 5.5}}).size(), 20u);
  // 4294967295 is the largest 32-bit number and simply exceeds the 30 rows. The next limit is 2^32
  // + 2, which leaves 2.
  EXPECT_EQ(p.ask("get_task_history", {{"limit", 4294967295ull}}).size(), 30u);
  EXPECT_EQ(p.ask("get_task_history", {{"limit", 4294967298ull}}).size(), 2u);  // the low 32 bits
  // The offset skips t29, the newest row.
  EXPECT_EQ(ids(p.ask("get_task_history", {{"limit", 2}, {"offset", 1}})), (std::vector<std::string>{"t28", "t27"}));
  // The filter works on the page already cut.
  EXPECT_EQ(p.ask("get_task_history", {{"status", "failed"}}), json::array());
  // An empty status is still a filter, and no row matches it.
  EXPECT_EQ(p.ask("get_task_history", {{"status", ""}}), json::array());
  // A page of 30 reaches down to t0, so the ten failed rows are on it. The default page ends at
  // t10 and holds none of them.
  EXPECT_EQ(p.ask("get_task_history", {{"limit", 30}, {"status", "failed"}}).size(), 10u);
  auto first = p.ask("get_task_history", {{"limit", 1}})[0];
  // Second 1029 is given to the phone in milliseconds.
  EXPECT_EQ(first["created_at"], 1029000);
  EXPECT_EQ(first["result_summary"], nullptr);
  EXPECT_FALSE(first.contains("steps"));
  EXPECT_EQ(p.ask("get_task_history", json::array()).size(), 20u);
}

TEST(MobileCommands, RelayListsKeepOrder) {
  std::vector<json> page = {{{"id", "a"}, {"status", "completed"}},
                            {{"id", "b"}, {"status", "failed"}},
                            {{"id", "c"}, {"status", "completed"}},
                            {{"id", "d"}},
                            {{"id", "e"}, {"status", 1}}};
  // Filters in place. Rows whose status is missing or not a string, like d and e, are dropped and
  // cause no error.
  agent::filter_tasks_by_status(page, "completed");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["id"], "a");
  EXPECT_EQ(page[1]["id"], "c");
  auto phone = agent::map_tasks_for_mobile(page);
  ASSERT_EQ(phone.size(), 2u);
  EXPECT_EQ(phone[1]["id"], "c");
  // The member is there even though the row has no times at all.
  EXPECT_TRUE(phone[1].contains("elapsed_ms"));
  auto jobs = agent::map_jobs_for_mobile({{{"id", "j"}, {"cron_expr", "0 0 * * *"}}});
  EXPECT_EQ(jobs.at(0)["schedule_label"], "Every day at midnight");
}

TEST(MobileCommands, TextCutsAndTheMillisecondRule) {
  // The limit covers the kept text only. The ellipsis is added on top, so a cut text can end up
  // longer than the limit.
  EXPECT_EQ(agent::truncate_for_mobile(std::string(120, 'a'), 120), std::string(120, 'a'));
  EXPECT_EQ(agent::truncate_for_mobile(std::string(121, 'a'), 120), std::string(120, 'a') + "\u2026");
  // Byte 120 inside a two-byte character: whole characters only.
  std::string multi = std::string(119, 'a') + "\u00e9" + "zz";
  EXPECT_EQ(agent::truncate_for_mobile(multi, 120), std::string(119, 'a') + "\u2026");
  std::string euro = std::string(118, 'a') + "\u20ac";  // 121 bytes
  EXPECT_EQ(agent::truncate_for_mobile(euro, 120), std::string(118, 'a') + "\u2026");
  // Seconds become milliseconds and the rest is cut off, not rounded: 999.9 gives 999.
  EXPECT_EQ(agent::mobile_ms(0.9999), 999);
  EXPECT_EQ(agent::mobile_ms(-0.25), -250);
  EXPECT_EQ(agent::mobile_ms(nullptr), nullptr);
  EXPECT_EQ(agent::mobile_ms("1"), nullptr);
  // Converting a double outside the integer's range is undefined in C++, so such values must be
  // held at the limits.
  EXPECT_EQ(agent::mobile_ms(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(agent::mobile_ms(-1e300), std::numeric_limits<std::int64_t>::min());
  auto task = agent::mobile_task_json({{"instruction", std::string(121, 'x')}, {"result_summary", std::string(301, 'y')}});
  EXPECT_EQ(task["instruction"], std::string(120, 'x') + "\u2026");
  EXPECT_EQ(task["result_summary"], std::string(300, 'y') + "\u2026");
  auto detail = agent::mobile_task_detail_json({{"id", "a"}, {"created_at", 1.5}, {"started_at", nullptr}});
  // Without a start time there is no elapsed time, so it is null and not 0.
  EXPECT_EQ(detail["started_at"], nullptr);
  EXPECT_EQ(detail["elapsed_ms"], nullptr);
  EXPECT_EQ(detail["steps"], json::array());
  EXPECT_EQ(agent::mobile_task_detail_json({{"started_at", 10.0}, {"completed_at", 12.5}})["elapsed_ms"], 2500);
}

TEST(MobileCommands, ScheduleLabelsAndJobs) {
  Phone p;
  struct Case {
    json cron;
    std::string label;
  };
  // Words are given only for patterns written exactly so. A doubled blank or a sixth field falls
  // back to the raw expression.
  for (const auto& c : std::vector<Case>{{"0 8 * * *", "Every day at 8:00 AM"},
                                         {"0 9 * * *", "Every day at 9:00 AM"},
                                         {"0 0 * * *", "Every day at midnight"},
                                         {"0 0 * * 1", "Every Monday at midnight"},
                                         {"0 17 * * 5", "Every Friday at 5:00 PM"},
                                         {"0  8 * * *", "Schedule: 0  8 * * *"},
                                         {"0 0 8 * * *", "Schedule: 0 0 8 * * *"},
                                         {nullptr, "Schedule: "}}) {
    json job = {{"id", "j"}, {"next_run", 1.5}, {"enabled", 1}};
    // For the null case the member is left out altogether, and cron then reads as null.
    if (!c.cron.is_null()) job["cron_expr"] = c.cron;
    auto s = agent::mobile_schedule_json(job);
    EXPECT_EQ(s["schedule_label"], c.label);
    EXPECT_EQ(s["cron"], c.cron);
    EXPECT_EQ(s["next_run"], 1500);
    EXPECT_EQ(s["enabled"], true);
  }
  EXPECT_EQ(agent::mobile_schedule_json({{"enabled", 0}})["enabled"], false);
  EXPECT_EQ(agent::mobile_schedule_json(json::object())["enabled"], false);
  p.sql("INSERT INTO scheduler_jobs (id, name, cron_expr, instruction, enabled, created_at) VALUES "
        "('j1', 'Morning', '0 8 * * *', 'i', 1, 1.0), ('j2', 'Off', '* * * * *', 'i', 0, 1.0)");
  // Disabled jobs are listed too.
  EXPECT_EQ(p.ask("job_list").size(), 2u);
  EXPECT_EQ(p.ask("job_get", {{"id", "j2"}})["name"], "Off");
  EXPECT_EQ(p.ask("job_get", {{"id", "nope"}}), (json{{"error", "not_found"}}));
  EXPECT_EQ(p.ask("job_get"), (json{{"error", "id required"}}));
  EXPECT_EQ(p.ask("get_task_detail", {{"id", "none"}}), (json{{"error", "not_found"}}));
  EXPECT_EQ(p.ask("get_task_detail", json(nullptr)), (json{{"error", "id required"}}));
  // Command names are matched by exact case, and an unknown one is repeated in the error.
  EXPECT_EQ(p.ask("Agent_Status"), (json{{"error", "unknown_command: Agent_Status"}}));
}

TEST(MobileCommands, BusyRunner) {
  Phone p;
  EXPECT_EQ(p.ask("agent_status"),
            (json{{"active_count", 0}, {"jobs_due_today", 0}, {"last_activity", nullptr}, {"status", "idle"}}));
  // Holding the runner's mutex is what counts as busy. No task row exists, so the status says
  // running while the list of active tasks stays empty.
  auto held = p.handles.runner->mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(p.ask("agent_status"),
            (json{{"active_count", 1}, {"jobs_due_today", 0}, {"last_activity", nullptr}, {"status", "running"}}));
  EXPECT_EQ(p.ask("active_tasks"), json::array());
}

TEST(PhoneEndToEnd, HistoryThroughTheRelayAndASoakInOrder) {
  Phone p;
  p.seed(25);
  FakeRelay relay("tok");
  p.start(p.options(relay));
  // The first frame is the relay client's hello, so the answers start at index 1.
  ASSERT_TRUE(relay.wait_frames(1));
  ASSERT_TRUE(relay.send_text(R"({"req_id": "h", "cmd": "get_task_history", "params": {"limit": 3}})"));
  ASSERT_TRUE(relay.send_text(R"({"req_id": "q", "cmd": "run_task", "params": {"instruction": "from the phone"}})"));
  ASSERT_TRUE(relay.wait_frames(3));
  auto history = json::parse(relay.frames()[1]);
  EXPECT_EQ(history["req_id"], "h");
  ASSERT_EQ(history["data"].size(), 3u);
  // The history was asked for before the new task was queued, so the newest seeded row leads.
  EXPECT_EQ(history["data"][0]["id"], "t24");
  auto queued = json::parse(relay.frames()[2]);
  EXPECT_EQ(queued["data"]["status"], "queued");

  // Soak: mixed frames from a few clients, one answer per command, in order.
  std::vector<std::string> expected;
  int commands = 0;
  // Of every five frames two are commands, one is a ping and two get no answer. That makes 4000
  // commands and 2000 pongs to wait for.
  const int total = 10000;
  for (int i = 0; i < total; ++i) {
    std::string id = "s" + std::to_string(i);
    switch (i % 5) {
      case 0:
        // The clients are spread so that none reaches its own limit of 30 before the relay-wide
        // one is used up.
        ASSERT_TRUE(relay.send_text(json{{"req_id", id}, {"cmd", "agent_status"}, {"client_id", "c" + std::to_string(i % 7)}}.dump()));
        expected.push_back(id);
        ++commands;
        break;
      case 1:
        ASSERT_TRUE(relay.send_text(R"({"type": "ping"})"));
        expected.push_back("pong");
        break;
      case 2:
        ASSERT_TRUE(relay.send_binary("\xff"));
        break;
      case 3:
        ASSERT_TRUE(relay.send_text(json{{"req_id", id}, {"cmd", "nope"}, {"client_id", "x" + std::to_string(i)}}.dump()));
        expected.push_back(id);
        ++commands;
        break;
      default:
        ASSERT_TRUE(relay.send_text(R"({"type": "unknown"})"));
        break;
    }
  }
  ASSERT_TRUE(relay.wait_frames(3 + expected.size(), 120s));
  auto frames = relay.frames();
  ASSERT_EQ(frames.size(), 3 + expected.size());
  std::size_t replies = 0, refusals = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto f = json::parse(frames[3 + i]);
    if (expected[i] == "pong") {
      EXPECT_EQ(f, (json{{"type", "pong"}}));
      continue;
    }
    ASSERT_EQ(f["req_id"], expected[i]);
    // An unknown command counts as a reply here: its error sits inside data, and the outer error
    // is null.
    if (f["error"].is_null()) ++replies;
    else ++refusals;
  }
  EXPECT_EQ(replies + refusals, static_cast<std::size_t>(commands));
  // No time passes on the relay's clock: the relay-wide window lets 60 through.
  EXPECT_EQ(replies, 60u - 2u);
}

}  // namespace
}  // namespace kelo::test
