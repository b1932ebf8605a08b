// Queued tasks through the whole back end: the executor started at start-up,
// the real runner, the fake gateway and the run completion of the relay.
#include "commands/registry.hpp"
#include "queue/task_queue.hpp"
#include "storage/database.hpp"
#include "support/async.hpp"
#include "support/backend.hpp"
#include "support/command_answer.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>


namespace kelo::test {
namespace {

using namespace std::chrono_literals;

struct Road {
  Backend b;
  std::shared_ptr<Dispatcher> d;

  Road() {
    if (!b.start()) throw std::runtime_error("back end did not start");
    d = std::make_shared<Dispatcher>(b.runtime().executor(), b.states());
    commands::register_all(*d);
  }

  json call(const std::string& name, json args = json::object()) {
    auto a = call_command(*d, name, std::move(args));
    return a.ok ? a.value : json{{"error", a.value}};
  }

  std::string enqueue(const std::string& instruction, queue::ResourceLane lane = queue::ResourceLane::Llm) {
    queue::QueueTaskRequest r;
    r.instruction = instruction;
    r.resource_lane = lane;
    auto q = b.state()->queue;
    auto id = b.run([](std::shared_ptr<queue::TaskQueueCell> cell, queue::QueueTaskRequest req) -> Task<Result<std::string>> {
      auto lock = co_await cell->mutex.lock();
      co_return co_await cell->queue.enqueue_queue_task(std::move(req));
    }(q, r));
    if (!id) throw std::runtime_error(id.error());
    return *id;
  }

  std::string col(const std::string& id, const std::string& column) const {
    SQLite::Database c((b.app_home() / "kelo.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement s(c, "SELECT " + column + " FROM task_queue WHERE id = ?");
    s.bind(1, id);
    if (!s.executeStep()) return "<no row>";
    return s.getColumn(0).isNull() ? "NULL" : s.getColumn(0).getString();
  }

  json sends() const { return b.executor().state()["chat_sends"]; }

  void event(const std::string& name, json payload) const {
    b.executor().send({{"cmd", "event"}, {"role", "operator"}, {"event", name}, {"payload", std::move(payload)}});
  }
};

// While a queued row's run is open the row stays active; its end gives the
// row the state the run really ended in, silently for a non-mobile lane,
// and its usage shows in every report.
TEST(QueueRoad, RowsEndAsTheirRunsEnd) {
  Road road;
  road.b.executor().send({{"cmd", "chat"}, {"mode", "open"}});
  // One row at a time, so each row's run is known; the gateway runs one of
  // them at a time, the others wait their turn with their rows active.
  std::vector<std::string> rows;
  for (const char* instruction : {"write the weekly summary", "fix the broken spreadsheet", "draft the dropped letter"}) {
    rows.push_back(road.enqueue(instruction));
    ASSERT_TRUE(eventually([&] { return road.col(rows.back(), "status") == "active"; }, 30s));
  }
  const std::string done = rows[0], broken = rows[1], dropped = rows[2];
  ASSERT_EQ(road.sends().size(), 1u);
  std::this_thread::sleep_for(300ms);  // a wrongly early end would show by now
  EXPECT_EQ(road.col(done, "status || '|' || COALESCE(result, 'NULL')"), "active|NULL");
  EXPECT_EQ(road.sends().size(), 1u);
  // Each run as it reaches the gateway, after the previous one ended, whichever
  // row it carries; its end is the one scripted for that row.
  const std::vector<std::string> instructions = {"write the weekly summary", "fix the broken spreadsheet",
                                                 "draft the dropped letter"};
  for (std::size_t n = 1; n <= rows.size(); ++n) {
    ASSERT_TRUE(eventually([&] { return road.sends().size() == n; }, 20s)) << n;
    const json send = road.sends().back();
    const std::string run = send.value("idempotencyKey", "");
    const std::string message = send.value("message", "");
    if (message.find(instructions[0]) != std::string::npos) {
      road.event("agent", {{"runId", run}, {"stream", "assistant"}, {"data", {{"text", "All quiet this week."}}}});
      road.event("chat", {{"runId", run},
                          {"state", "final"},
                          {"agentMeta",
                           {{"model", "claude-sonnet-4"},
                            {"provider", "anthropic"},
                            {"usage", {{"input", 1200}, {"output", 300}}}}}});
    } else if (message.find(instructions[1]) != std::string::npos) {
      road.event("chat", {{"runId", run}, {"state", "error"}, {"errorMessage", "the sheet is locked"}});
    } else {
      road.event("chat", {{"runId", run}, {"state", "aborted"}});
    }
  }
  ASSERT_TRUE(eventually([&] { return road.col(done, "status") == "completed"; }, 20s)) << road.col(done, "status");
  EXPECT_EQ(road.col(done, "result || '|' || result_summary"), "All quiet this week.|All quiet this week.");
  ASSERT_TRUE(eventually([&] { return road.col(broken, "status") == "failed"; }, 20s));
  EXPECT_EQ(road.col(broken, "error || '|' || attempt"), "the sheet is locked|1");
  ASSERT_TRUE(eventually([&] { return road.col(dropped, "status") == "cancelled"; }, 20s));
  EXPECT_TRUE(road.b.events().payloads("task_finished").empty());

  // 1200 in and 300 out at 3 and 15 dollars per million.
  const double cost = 0.0081;
  auto summary = road.call("analytics_summary");
  EXPECT_EQ(summary["total_tokens"], 1500) << summary;
  EXPECT_DOUBLE_EQ(summary["total_cost_usd"].get<double>(), cost);
  auto tokens = road.call("analytics_token_usage");
  EXPECT_EQ(tokens["prompt_tokens"], 1200) << tokens;
  EXPECT_EQ(tokens["task_count"], 1);
  auto days = road.call("analytics_by_date")["days"];
  ASSERT_EQ(days.size(), 1u) << days;
  EXPECT_DOUBLE_EQ(days[0]["cost_usd"].get<double>(), cost);
  auto skills = road.call("analytics_by_skill")["skills"];
  ASSERT_EQ(skills.size(), 1u) << skills;
  EXPECT_DOUBLE_EQ(skills[0]["total_cost_usd"].get<double>(), cost);

  // Deleting the row's history takes its usage with it.
  EXPECT_EQ(road.call("delete_task_history", {{"task_id", done}}), json({{"status", "deleted"}}));
  EXPECT_EQ(road.call("analytics_token_usage", {{"period", "all"}})["task_count"], 0);
}

// The fake gateway ends a run with its final frame right behind the reply
// to chat.send, while the dispatch still holds the runner: the row ends all
// the same, and a phone task's run speaks to the front end.
TEST(QueueRoad, RunEndingRightBehindItsStartStillEndsItsRow) {
  Road road;
  const std::string row = road.enqueue("say hello quickly");
  const std::string phone = road.enqueue("phone says hello", queue::ResourceLane::Mobile);
  ASSERT_TRUE(eventually([&] { return road.col(row, "status") == "completed"; }, 30s)) << road.col(row, "status");
  EXPECT_EQ(road.col(row, "result"), "Task completed");
  ASSERT_TRUE(eventually([&] { return road.col(phone, "status") == "completed"; }, 30s));
  auto finished = road.b.events().payloads("task_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["state"], "COMPLETED");
}

}  // namespace
}  // namespace kelo::test
