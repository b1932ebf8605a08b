#include "../agent/plan_rig.hpp"
#include "agent/supervisor.hpp"
#include "agent/task_control.hpp"
#include "commands/registry.hpp"
#include "agent/event_relay.hpp"
#include "agent/queue_executor.hpp"
#include "queue/task_queue.hpp"
#include "support/async.hpp"
#include "support/command_answer.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>


namespace kelo::test::start_task_tests {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using Outcome = CommandAnswer;

// start_task as the front-end calls it, over the planning rig's runner.
struct StartRig : PlanRig {
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{rt.rt.executor(), states};

  explicit StartRig(bool judged = true) : PlanRig(judged) {
    commands::register_all(d);
    states->manage<agent::RunnerCell>(runner);
    // As the application state holds it: the history reads it directly.
    states->manage<storage::Database>(db);
  }

  Outcome call(const std::string& name, json args) { return call_command(d, name, std::move(args)); }

  // The start answers at the admission; its planning and hand-off go on
  // after. True once no start is in progress any more (bounded).
  bool settle() {
    auto idle = [](std::shared_ptr<agent::RunnerCell> cell) -> Task<bool> {
      auto guard = co_await cell->mutex.lock();
      co_return cell->runner.starting_tasks().empty();
    };
    for (int i = 0; i < 2000; ++i) {
      if (rt.run(idle(runner))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // A start that has run its course.
  Outcome started(const std::string& instruction, json extra = json::object()) {
    auto answer = start(instruction, std::move(extra));
    EXPECT_TRUE(settle());
    return answer;
  }
  Outcome start(const std::string& instruction, json extra = json::object()) {
    extra["instruction"] = instruction;
    return call("start_task", std::move(extra));
  }

  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (const auto& t : runner->runner.turns()) out.push_back(t.content);
    return out;
  }
};

TEST(StartTask, TwoRunningAndOneSuspendedRefuseAFourth) {
  StartRig rig(false);  // unplanned tasks go straight to the gateway
  auto first = rig.started("one");
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["status"], "started");
  EXPECT_EQ(first.value["task_id"].get<std::string>().size(), 12u);
  ASSERT_TRUE(rig.started("two").ok);
  {
    auto now = rig.clock->steady_now();
    agent::SuspendedTask s;
    s.task = models::Task::make("three");
    rig.r().suspended_tasks[s.task.id] = s;
    rig.r().running_tasks[s.task.id] = agent::RunningTask{now, now};
  }
  const auto turns_before = rig.contents();
  auto refused = rig.start("four", {{"chat_history", json::array({{{"role", "user"}, {"content", "hi"}}})}});
  EXPECT_EQ(refused, (Outcome{false, agent::kTooManyTasks}));
  EXPECT_EQ(rig.contents(), turns_before);
  EXPECT_EQ(rig.r().running_tasks.size(), 3u);
}

TEST(StartTask, HistorySeedsAnEmptyMemoryBeforeTheInstruction) {
  StartRig rig(false);
  json history = json::array();
  for (int i = 1; i <= 12; ++i) history.push_back({{"role", "assistant"}, {"content", "m" + std::to_string(i)}});
  history[5] = {{"role", 5}, {"content", "hi"}};  // seventh from the end
  history[6] = {{"role", "user"}, {"content", ""}};
  auto started = rig.started("now this", {{"chat_history", history}, {"skill_id", "ignored"}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(rig.contents(), (std::vector<std::string>{"m5", "hi", "m8", "m9", "m10", "m11", "m12", "now this"}));
  EXPECT_EQ(rig.r().turns()[1].role, "user");
  EXPECT_FALSE(rig.start("x", {{"chat_history", "not a list"}}).ok);
  EXPECT_FALSE(rig.call("start_task", json::object()).ok);
}

// The start answers at once with the task's id; whether the plan waits for a
// dependency or was blocked, the window hears as the runner's events.
TEST(StartTask, SuspendedAndBlockedStartsAnswerAtOnceAndTellTheirOutcomeAsEvents) {
  StartRig rig;
  rig.relay(true);
  rig.model.reply_text(planner_reply("allow", json::array({{{"tool", "gmail.search"}}})));
  auto waiting = rig.started("find my mail");
  ASSERT_TRUE(waiting.ok) << waiting.value;
  EXPECT_EQ(waiting.value["status"], "started");
  const std::string waiting_id = waiting.value["task_id"];
  EXPECT_TRUE(rig.r().suspended_tasks.contains(waiting_id));
  ASSERT_EQ(rig.sink->count("task_dependency_required"), 1u);
  EXPECT_EQ(rig.sink->payloads("task_dependency_required").at(0)["task_id"], waiting_id);

  rig.model.reply_text(planner_reply("block", json::array()));
  auto blocked = rig.started("delete everything");
  ASSERT_TRUE(blocked.ok) << blocked.value;
  ASSERT_EQ(rig.sink->count("task_blocked"), 1u);
  EXPECT_EQ(rig.sink->payloads("task_blocked").at(0)["task_id"], blocked.value["task_id"]);
  // The block said it: no second word of it as a failed task.
  EXPECT_EQ(rig.sink->count("task_finished"), 0u);
}

// Tasks whose start ended in a block, or that the user stopped, free their
// slot at once and are not reported as timed out later.
TEST(StartTask, BlockedAndStoppedTasksLeaveNoSlotTaken) {
  StartRig rig;
  rig.relay(true);
  for (int i = 0; i < 3; ++i) rig.model.reply_text(planner_reply("block", json::array()));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rig.started("blocked " + std::to_string(i)).ok);
  EXPECT_EQ(rig.sink->count("task_blocked"), 3u);
  rig.model.reply_text(planner_reply("allow", json::array({{{"tool", "browser.navigate"}}})));
  auto started = rig.started("read the news");
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(rig.call("stop_task", {{"task_id", started.value["task_id"]}}), (Outcome{true, {{"status", "stopped"}}}));
  EXPECT_TRUE(rig.r().running_snapshot().empty());

  rig.clock->advance(901s);
  agent::SupervisorHandles h{rig.runner, {rig.db, std::make_shared<QueueRuns>(), std::make_shared<QueueRunTexts>(), rig.sink},
                             rig.clock, nullptr};
  EXPECT_TRUE(rig.rt.run(agent::check_hung_tasks(h)).empty());
  // The stop's own end alone: nothing reports it timed out.
  EXPECT_EQ(json(rig.sink->payloads("task_finished")),
            json::array({{{"state", "CANCELLED"}, {"task_id", started.value["task_id"]}}}));
}

// A stop while the plan or the guardian's verdict is asked cancels the
// model request itself: the model server sees its connection close, and
// nothing more is asked for the task. The judge's log says the call was
// cancelled, and promises no fallback for it.
TEST(StartTask, AStopWhileJudgedClosesTheModelRequest) {
  for (const bool planner_failed : {false, true}) {
    SCOPED_TRACE(planner_failed ? "the guardian's verdict" : "the plan");
    test::LogCapture logs("kelo_lib::safety::guardian");
    StartRig rig;
    rig.relay(true);
    auto& http = rig.model.http();
    if (planner_failed) rig.model.reply(ModelServer::error(500, "overloaded"));
    rig.model.reply(Reply::held_until_released(ModelServer::openai_text(planner_reply("allow", json::array()))));
    auto started = rig.start("summarise the news");
    ASSERT_TRUE(started.ok) << started.value;
    ASSERT_TRUE(http.wait_until([&] { return http.held_count() == 1; }, 30s)) << "the judge was never asked";
    EXPECT_EQ(rig.call("stop_task", {{"task_id", started.value["task_id"]}}), (Outcome{true, {{"status", "stopped"}}}));
    EXPECT_TRUE(http.wait_until([&] { return http.hung_up_while_held() == 1; }, 30s))
        << "the judge's request was left open";
    EXPECT_TRUE(rig.settle());
    EXPECT_EQ(rig.model.request_count(), planner_failed ? 2u : 1u);
    EXPECT_TRUE(rig.chat_sends().empty());
    const std::string cancelled = planner_failed ? "Guardian LLM call cancelled: its task was stopped"
                                                 : "[planner-llm] LLM call cancelled: its task was stopped";
    auto said = [&logs](const std::string& part) {
      std::size_t n = 0;
      for (const auto& line : logs.trimmed_lines()) n += line.find(part) != std::string::npos;
      return n;
    };
    EXPECT_TRUE(eventually([&] { return said(cancelled) == 1; })) << ::testing::PrintToString(logs.trimmed_lines());
    // Only the planner's real failure falls back (to the guardian's verdict).
    EXPECT_EQ(said("Falling back"), planner_failed ? 1u : 0u) << ::testing::PrintToString(logs.trimmed_lines());
  }
}

// The kill switch pulled with queued work about: a row whose task plans, a
// row claimed just before the pull whose start comes after it, and a row
// still pending. None of them runs afterwards: each row ends cancelled with
// the kill switch as its reason (the two that never started say so in their
// audit trail too), the late one's planner is never asked, and the
// executor's next claim finds nothing to run. The chat task planning beside
// them was listed as active while it planned, and every admitted task's end
// is heard at once.
TEST(KillSwitch, QueuedWorkEndsCancelledAndNothingOfItRunsAfter) {
  StartRig rig;
  rig.relay(true);
  auto queue = std::make_shared<queue::TaskQueueCell>(rig.db);
  rig.states->manage<queue::TaskQueueCell>(queue);
  auto& http = rig.model.http();
  const std::string browse = planner_reply("allow", json::array({{{"tool", "browser.navigate"}}}));
  http.set_handler([browse](const RecordedRequest&) { return Reply::held_until_released(ModelServer::openai_text(browse)); });
  queue::ExecutorHandles executor{rig.sink, queue, queue::agent_queue_runner(rig.runner), std::make_shared<QueueRuns>(),
                                  rig.clock, nullptr};
  auto enqueue = [&](std::string instruction) {
    queue::QueueTaskRequest req;
    req.instruction = std::move(instruction);
    auto id = rig.rt.run([](std::shared_ptr<queue::TaskQueueCell> q, queue::QueueTaskRequest r) -> Task<Result<std::string>> {
      auto lock = co_await q->mutex.lock();
      co_return co_await q->queue.enqueue_queue_task(std::move(r));
    }(queue, std::move(req)));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  };
  // The row as the Runs page reads it, its audit trail included.
  auto row = [&](const std::string& id) {
    auto detail = rig.rt.run(rig.db->get_task_detail(id));
    EXPECT_TRUE(detail && *detail) << id;
    return detail && *detail ? **detail : json();
  };

  auto chat = rig.start("summarise the news");
  ASSERT_TRUE(chat.ok) << chat.value;
  const std::string chat_id = chat.value["task_id"];
  ASSERT_TRUE(http.wait_until([&] { return http.held_count() == 1; }, 30s));
  auto listed = rig.call("active_tasks", json::object());
  ASSERT_EQ(listed.value.size(), 1u) << listed.value;
  EXPECT_EQ(listed.value[0]["id"], chat_id);
  EXPECT_EQ(listed.value[0]["state"], "PENDING");

  const std::string planning = enqueue("write the weekly report");
  EXPECT_EQ(rig.rt.run(queue::run_claim_cycle(executor)), 1u);
  ASSERT_TRUE(http.wait_until([&] { return http.held_count() == 2; }, 30s)) << "the queued task was not planned";

  // The runner's lock held: the next claimed row's start waits for it.
  auto release = std::make_shared<Notifier>();
  auto locked = std::make_shared<std::promise<void>>();
  spawn_detached(rig.rt.rt.executor(), [](std::shared_ptr<agent::RunnerCell> cell, std::shared_ptr<Notifier> go,
                                          std::shared_ptr<std::promise<void>> held) -> Task<void> {
    auto guard = co_await cell->mutex.lock();
    held->set_value();
    co_await go->wait();
  }(rig.runner, release, locked));
  locked->get_future().wait();
  const std::string late = enqueue("tidy the drafts folder");
  EXPECT_EQ(rig.rt.run(queue::run_claim_cycle(executor)), 1u);
  EXPECT_EQ(row(late)["status"], "active");
  const std::string pending = enqueue("send the invoices");

  // Pulled while the late row's start waits; the queue hears it at once.
  const std::size_t updates = rig.sink->count("task_queue_updated");
  auto killing = std::async(std::launch::async, [&] { return rig.call("kill_switch", json::object()); });
  ASSERT_TRUE(rig.sink->wait_for("task_queue_updated", updates + 1, 30s)) << "the queue was not told of the kill";
  rig.rt.run([](std::shared_ptr<Notifier> go) -> Task<void> {
    go->notify();
    co_return;
  }(release));
  EXPECT_EQ(killing.get(), (Outcome{true, {{"status", "killed"}}}));
  EXPECT_TRUE(rig.settle());
  EXPECT_TRUE(http.wait_until([&] { return http.hung_up_while_held() == 2; }, 30s)) << "a plan request was left open";

  const std::string killed = "Stopped by the kill switch before it started";
  for (const auto& id : {late, pending}) {
    const json r = row(id);
    EXPECT_EQ(r["status"], "cancelled") << r;
    EXPECT_EQ(r["error"], killed) << r;
    ASSERT_TRUE(r["audit_trail"].is_array() && !r["audit_trail"].empty()) << r;
    EXPECT_EQ(r["audit_trail"].back()["details"], killed) << r;
  }
  EXPECT_TRUE(eventually([&] { return row(planning)["status"] == "cancelled"; }, 10s)) << row(planning);
  EXPECT_EQ(row(planning)["error"], "Stopped by the kill switch while it started") << row(planning);
  EXPECT_EQ(row(chat_id)["status"], "cancelled");
  // Nothing is left for the executor, and no planner heard of the late rows.
  EXPECT_EQ(rig.rt.run(queue::run_claim_cycle(executor)), 0u);
  EXPECT_TRUE(rig.settle());
  EXPECT_EQ(rig.model.request_count(), 2u);
  EXPECT_TRUE(rig.chat_sends().empty());
  EXPECT_EQ(rig.call("active_tasks", json::object()), (Outcome{true, json::array()}));
  // Both admitted tasks, the chat's and the planning row's, were heard ending.
  std::set<std::string> ended;
  for (const auto& p : rig.sink->payloads("task_finished")) {
    EXPECT_EQ(p["state"], "CANCELLED") << p;
    ended.insert(p.value("task_id", ""));
  }
  EXPECT_EQ(ended.size(), 2u) << json(rig.sink->payloads("task_finished"));
  EXPECT_TRUE(ended.contains(chat_id));
}

// The Runs page stops a queued task by its row: the task the row runs for
// is stopped while it plans, its plan request closes, its end is heard, and
// the row ends cancelled, never tried again.
TEST(StopTask, AStopOfAQueueRowStopsItsTaskForGood) {
  StartRig rig;
  rig.relay(true);
  auto queue = std::make_shared<queue::TaskQueueCell>(rig.db);
  auto& http = rig.model.http();
  http.set_handler([](const RecordedRequest&) {
    return Reply::held_until_released(ModelServer::openai_text(planner_reply("allow", json::array())));
  });
  queue::ExecutorHandles executor{rig.sink, queue, queue::agent_queue_runner(rig.runner), std::make_shared<QueueRuns>(),
                                  rig.clock, nullptr};
  queue::QueueTaskRequest req;
  req.instruction = "write the weekly report";
  auto row = rig.rt.run([](std::shared_ptr<queue::TaskQueueCell> q, queue::QueueTaskRequest r) -> Task<Result<std::string>> {
    auto lock = co_await q->mutex.lock();
    co_return co_await q->queue.enqueue_queue_task(std::move(r));
  }(queue, std::move(req)));
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(rig.rt.run(queue::run_claim_cycle(executor)), 1u);
  ASSERT_TRUE(http.wait_until([&] { return http.held_count() == 1; }, 30s)) << "the queued task was not planned";

  EXPECT_EQ(rig.call("stop_task", {{"task_id", *row}}), (Outcome{true, {{"status", "stopped"}}}));
  EXPECT_TRUE(http.wait_until([&] { return http.hung_up_while_held() == 1; }, 30s)) << "the plan request was left open";
  EXPECT_TRUE(rig.settle());
  auto status = [&] {
    auto t = rig.rt.run(rig.db->get_task(*row));
    return t && *t ? (**t).status : std::string();
  };
  EXPECT_TRUE(eventually([&] { return status() == "cancelled"; }, 10s)) << status();
  const auto finished = rig.sink->payloads("task_finished");
  ASSERT_EQ(finished.size(), 1u) << json(finished);
  EXPECT_EQ(finished[0]["state"], "CANCELLED");
  EXPECT_NE(finished[0]["task_id"], *row);  // the task's own id, as its other events name it
  EXPECT_EQ(rig.rt.run(queue::run_claim_cycle(executor)), 0u);
  EXPECT_EQ(rig.model.request_count(), 1u);
  EXPECT_EQ(status(), "cancelled");
}

// The history as the Runs page, the phone and the analytics read it: the
// row of `task_id`, or null.
json history_row(StartRig& rig, const std::string& task_id) {
  auto history = rig.call("get_task_history", json::object());
  EXPECT_TRUE(history.ok) << history.value;
  for (const auto& row : history.value) {
    if (row.value("id", "") == task_id) return row;
  }
  return nullptr;
}

// Every task started from the chat is in the history from its start, and
// ends there in the state its end gave it, whichever way it ended.
TEST(StartTaskHistory, EachEndLeavesItsFinalState) {
  enum class Then { RunEnds, Stop, Kill, CancelSuspended, Nothing };
  struct Case {
    const char* name;
    std::optional<std::string> plan;  // the judge's reply; none: unplanned
    const char* chat_mode;
    Then then;
    bool started;
    const char* status;
    const char* error_part;  // null: no error
  };
  const std::vector<Case> cases{
      {"completed", std::nullopt, "normal", Then::RunEnds, true, "completed", nullptr},
      {"stopped", std::nullopt, "open", Then::Stop, true, "cancelled", nullptr},
      {"killed", std::nullopt, "open", Then::Kill, true, "cancelled", nullptr},
      {"start refused by the gateway", std::nullopt, "error", Then::Nothing, false, "failed", "agent busy"},
      {"blocked", planner_reply("block", json::array()), "normal", Then::Nothing, false, "failed",
       "Guardian blocked: "},
      {"suspended, then cancelled", planner_reply("allow", json::array({{{"tool", "gmail.search"}}})), "normal",
       Then::CancelSuspended, true, "cancelled", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartRig rig(c.plan.has_value());
    rig.relay(true);
    EventRelayHandles h{rig.sink, rig.runner, rig.registry, std::make_shared<QueueRuns>(),
                        std::make_shared<QueueRunTexts>(), rig.db, rig.leases, rig.sentinel, rig.clock};
    spawn_event_relay(rig.rt.rt.executor(), rig.executor, std::move(h));
    if (c.plan) rig.model.reply_text(*c.plan);
    rig.chat_mode(c.chat_mode);
    // Every start answers at its admission; one that fails later says so
    // with its task's end.
    auto started = rig.started("summarise the news");
    ASSERT_TRUE(started.ok) << started.value;
    const std::string id = started.value["task_id"].get<std::string>();
    if (c.started) {
      // Running (or waiting for its dependency): active from its start.
      if (c.then != Then::RunEnds) EXPECT_EQ(history_row(rig, id).value("status", ""), "active");
    } else if (std::string(c.error_part) == "agent busy") {
      // The refusal comes after the start has answered.
      ASSERT_TRUE(rig.sink->wait_for("task_finished"));
      ASSERT_EQ(rig.sink->count("task_finished"), 1u);
      const json end = rig.sink->payloads("task_finished").at(0);
      EXPECT_EQ(end["task_id"], id);
      EXPECT_EQ(end["state"], "FAILED");
      EXPECT_NE(end["error"].get<std::string>().find("agent busy"), std::string::npos) << end;
    }
    switch (c.then) {
      case Then::RunEnds:
        ASSERT_TRUE(rig.sink->wait_for("task_finished"));
        break;
      case Then::Stop:
        ASSERT_TRUE(rig.call("stop_task", {{"task_id", id}}).ok);
        break;
      case Then::Kill:
        ASSERT_TRUE(rig.call("kill_switch", json::object()).ok);
        break;
      case Then::CancelSuspended:
        ASSERT_TRUE(rig.call("cancel_suspended_task", {{"task_id", id}}).ok);
        break;
      case Then::Nothing:
        break;
    }
    json row = history_row(rig, id);
    ASSERT_TRUE(row.is_object()) << rig.call("get_task_history", json::object()).value;
    EXPECT_EQ(row["instruction"], "summarise the news");
    EXPECT_EQ(row["status"], c.status);
    EXPECT_TRUE(row["started_at"].is_number()) << row;
    EXPECT_TRUE(row["completed_at"].is_number()) << row;
    if (c.error_part) {
      ASSERT_TRUE(row["error"].is_string()) << row;
      EXPECT_NE(row["error"].get<std::string>().find(c.error_part), std::string::npos) << row;
    } else {
      EXPECT_TRUE(row["error"].is_null()) << row;
    }
    auto summary = rig.rt.run(rig.db->analytics_summary(0));
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["total_tasks"], 1);
    EXPECT_EQ((*summary)["completed_tasks"], std::string(c.status) == "completed" ? 1 : 0);
    EXPECT_EQ((*summary)["failed_tasks"], std::string(c.status) == "failed" ? 1 : 0);
    rig.executor->close_events();  // the relay ends
  }
}

// A chat task's row is never the queue's to run: the executor's claim passes
// it by while it runs, and after a crash start-up ends it failed instead of
// running it again.
TEST(StartTaskHistory, TheQueueNeverRunsItAndACrashEndsItFailed) {
  StartRig rig(false);
  rig.chat_mode("open");  // the run stays open, as at a crash
  auto started = rig.started("write the report");
  ASSERT_TRUE(started.ok) << started.value;
  const std::string id = started.value["task_id"];
  const auto sends = rig.chat_sends().size();

  auto cycle = [&](std::shared_ptr<storage::Database> db) {
    queue::ExecutorHandles h{rig.sink, std::make_shared<queue::TaskQueueCell>(db), queue::agent_queue_runner(rig.runner),
                             std::make_shared<QueueRuns>(), rig.clock, nullptr};
    return rig.rt.run(queue::run_claim_cycle(h));
  };
  EXPECT_EQ(cycle(rig.db), 0u);
  EXPECT_EQ(history_row(rig, id).value("status", ""), "active");

  // Start-up after the crash: the same file opened anew.
  auto reopened = rig.rt.run(storage::Database::open_file(rig.db->file(), rig.rt.rt.blocking_pool(), rig.clock));
  ASSERT_TRUE(reopened) << reopened.error();
  auto row = rig.rt.run((*reopened)->get_task_detail(id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row)["status"], "failed");
  EXPECT_EQ((**row)["error"], "Kelo restarted while task was running");
  EXPECT_EQ(cycle(*reopened), 0u);
  EXPECT_EQ(rig.chat_sends().size(), sends);
  row = rig.rt.run((*reopened)->get_task_detail(id));
  EXPECT_EQ((**row)["status"], "failed");
}

// Neither the instruction's e-mail address and card number nor the user's
// profile reach any log line of a task's start.
TEST(StartTask, NoLogLineShowsPersonalData) {
  StartRig rig;
  rig.relay(true);
  ASSERT_TRUE(rig.vault->vault().create("pass"));
  ASSERT_TRUE(rig.vault->vault().set("user_profile", json{{"name", "Profilename Zyx"}, {"phone", "+351 912 345 678"}}));
  std::vector<std::unique_ptr<LogCapture>> logs;
  for (const char* target : {"kelo_lib::agent", "kelo_lib::agent::runner", "kelo_lib::safety::guardian",
                             "kelo_lib::safety::lease", "kelo_lib::safety::sentinel", "kelo_lib::openclaw::client",
                             "kelo_lib::commands"}) {
    logs.push_back(std::make_unique<LogCapture>(target));
  }
  const std::string email = "ana.silva@example.com";
  const std::string card = "4111 1111 1111 1111";
  rig.model.reply_text(planner_reply(
      "allow", json::array({{{"tool", "browser.navigate"}, {"args", {{"note", "mail " + email + " card " + card}}}}}),
      {{"reasoning", "pay with " + card + " and tell " + email}}));
  auto started = rig.started("pay with card " + card + " and mail the receipt to " + email);
  ASSERT_TRUE(started.ok) << started.value;
  std::size_t lines = 0;
  for (const auto& log : logs) {
    for (const auto& line : log->lines()) {
      ++lines;
      EXPECT_EQ(line.find(email), std::string::npos) << line;
      EXPECT_EQ(line.find(card), std::string::npos) << line;
      EXPECT_EQ(line.find("4111111111111111"), std::string::npos) << line;
      EXPECT_EQ(line.find("Profilename"), std::string::npos) << line;
      EXPECT_EQ(line.find("912 345 678"), std::string::npos) << line;
    }
  }
  EXPECT_GT(lines, 0u);
}

}  // namespace
}  // namespace kelo::test::start_task_tests
