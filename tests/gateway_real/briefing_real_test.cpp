// A scheduled job's run on the real gateway leaves one briefing: the job
// comes due, the scheduler's tick queues it, the gateway's agent answers with
// a final message that carries a card number, and the chat's commands find
// the briefing with that message redacted, then marked read.
#include "real_task_rig.hpp"
#include "scheduler/scheduler.hpp"
#include "support/async.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

namespace kelo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::ModelServer;
using test::RealTaskRig;
using test::RecordedRequest;
using test::Reply;

TEST(RealGatewayBriefing, AScheduledRunLeavesOneRedactedBriefingMarkedReadOnce) {
  test::show_warnings();
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  rig.model.http().set_handler([](const RecordedRequest& req) -> Reply {
    auto body = req.json();
    if (!body.is_object() || body.value("model", "") != "m1") return ModelServer::openai_text(test::judge_plan(), "gpt-judge");
    return ModelServer::openai_stream("Digest ready. Card 4111 1111 1111 1111 was charged.", "m1");
  });
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  auto created = rig.call("schedule_create", {{"name", "Morning digest"}, {"cron", "0 8 * * *"}, {"instruction", "Sum up my morning"}});
  ASSERT_TRUE(created.ok) << created;
  const std::string db_file = (rig.backend->app_home() / "kelo.db").string();
  SQLite::Database(db_file, SQLite::OPEN_READWRITE, 5000).exec("UPDATE scheduler_jobs SET next_run = 1");
  auto state = rig.backend->state();
  scheduler::SchedulerLoopHandles tick{state->db, state->queue, rig.backend->options().state.clock};
  ASSERT_TRUE(rig.backend->run(scheduler::scheduler_tick(tick)));

  json briefings;
  ASSERT_TRUE(test::eventually(
      [&] {
        briefings = rig.call("get_pending_briefings", json::object()).value.value("briefings", json::array());
        return !briefings.empty();
      },
      180s))
      << "no briefing; model requests: " << rig.model.request_count();
  ASSERT_EQ(briefings.size(), 1u) << briefings;
  EXPECT_EQ(briefings[0]["schedule_name"], "Morning digest");
  const std::string summary = briefings[0]["summary"];
  EXPECT_TRUE(summary.starts_with("Digest ready.")) << summary;
  EXPECT_EQ(summary.find("4111 1111 1111 1111"), std::string::npos) << summary;
  EXPECT_NE(summary.find("1111 was charged."), std::string::npos) << summary;
  {
    SQLite::Database db(db_file, SQLite::OPEN_READONLY, 5000);
    SQLite::Statement s(db, "SELECT status FROM task_queue WHERE id = ?");
    s.bind(1, briefings[0]["id"].get<std::string>());
    ASSERT_TRUE(s.executeStep()) << "the briefing's id is its queue row's";
    EXPECT_EQ(s.getColumn(0).getString(), "completed");
  }

  EXPECT_TRUE(rig.call("mark_briefings_read", {{"ids", {briefings[0]["id"]}}}).ok);
  EXPECT_EQ(rig.call("get_pending_briefings", json::object()).value, json({{"briefings", json::array()}}));
}

}  // namespace
}  // namespace kelo
