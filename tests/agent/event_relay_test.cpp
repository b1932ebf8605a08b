/*
 * Gateway frames go into the event relay here, and the tests read back what it did: front-end
 * events in the sink, queue rows, usage rows, conversation turns and log lines. Most tests record
 * runs in the runner, start the relay on a broadcast they own, send frames, then close the
 * broadcast and wait, since the relay works concurrently with the test. Where a test must look
 * while the relay is still running, it waits for an event that comes after the work in question.
 * Two tests put the relay on a connection to the fake gateway instead, and the last one runs the
 * orchestrator's drain on a broadcast of its own.
 */
#include "agent/event_relay.hpp"

#include "agent/orchestrator_drain.hpp"
#include "core/text.hpp"
#include "fakes/fake_gateway.hpp"
#include "openclaw/client.hpp"
#include "road_rig.hpp"
#include "support/log_capture.hpp"
#include "task_rig.hpp"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using openclaw::EventFrame;
using test::agent_frame;
using test::chat_frame;
using test::frame;

// The relay on a broadcast the test feeds; closing it lets the relay finish
// every frame sent before, so what it did can be read afterwards.
struct RelayRig : test::RoadRig {
  // The lag tests depend on this capacity: 305 frames sent with 49 reported dropped, and 300 with
  // 44, both leave 256 to be read.
  Broadcast<EventFrame> bus{openclaw::OpenClawClient::kEventCapacity};
  // Empty until the relay is started, so finish() must not be called before that.
  // OtherEventsAndLag fills it directly because it brings its own receiver.
  std::optional<std::future<void>> done;

  // The subscription is taken while the argument is evaluated, before this call returns, so a
  // frame sent right afterwards is not missed. The base name is spelled out because this method
  // hides it.
  void start() { done = RoadRig::start(run_event_relay(bus.subscribe(), handles())); }
  void send(EventFrame f) { bus.send(std::move(f)); }
  // Waits for the relay to end and rethrows whatever it threw, through get(). The time limit turns
  // a relay that never ends into a failed check. A failed ASSERT leaves this helper, not the test
  // that called it.
  void finish() {
    bus.close();
    ASSERT_EQ(done->wait_for(20s), std::future_status::ready);
    done->get();
  }
  // Ties a gateway run id to a task id. Events sent to the front-end carry the task id, so tests
  // that give the two different values can tell which one was used.
  void record_run(const std::string& run, const std::string& task) { runner->runner.record_run(run, task); }
  // A run of a task started from the chat, named as its run.
  void chat_run(const std::string& run) {
    // One string serves as run and task, so a case can build its frames and its expected task_id
    // from the same value. Without the chat mark the reply would not become an assistant turn.
    record_run(run, run);
    runner->runner.mark_chat_task(run);
  }
  std::vector<std::string> assistant_turns() const {
    std::vector<std::string> out;
    for (auto& t : runner->runner.turns()) {
      if (t.role == "assistant") out.push_back(t.content);
    }
    return out;
  }
};

// Usage in the shape the tests place under agentMeta on an ending frame. The model named here
// decides the price behind the expected cost in the usage rows.
json usage_meta(int input, int output) {
  return {{"usage", {{"input", input}, {"output", output}}}, {"model", "claude-sonnet-4"}, {"provider", "anthropic"}};
}

TEST(EventRelay, AssistantTextIsForwardedAndKeptWithinItsCap) {
  // One relay serves all cases, with a run id of its own for each, so state left by one run would
  // show up in the next.
  RelayRig rig;
  std::string long_text;
  // 20,050 letters exceed both limits in the table, 500 for a chat turn and 20,000 for a queue
  // result, so both cuts take effect. A letter of two bytes in UTF-8 makes counting bytes differ
  // from counting letters.
  for (int i = 0; i < 20'050; ++i) long_text += "é";
  struct Case {
    json data;
    bool queue_run;
    std::optional<std::string> content;  // agent_message content
    std::optional<std::string> kept;     // the assistant turn, or the queue row's result
  };
  // The delta is what gets forwarded and the text is what gets kept. An empty or non-string delta
  // falls back to the text, so {"delta": 5, "text": "x"} forwards "x". A delta without text is
  // forwarded but not kept, as deltas are not added up.
  const Case cases[] = {
      {{{"delta", ""}, {"text", "abc"}}, false, "abc", "abc"},
      {{{"delta", "b"}, {"text", "ab"}}, false, "b", "ab"},
      {{{"delta", "b"}}, false, "b", std::nullopt},
      {{{"delta", 5}, {"text", "x"}}, false, "x", "x"},
      {json::object(), false, std::nullopt, std::nullopt},
      {{{"text", ""}}, false, std::nullopt, std::nullopt},
      {{{"delta", "d"}, {"text", long_text}}, false, "d", text::take_chars(long_text, 500)},
      {{{"delta", "d"}, {"text", long_text}}, true, "d", text::take_chars(long_text, 20'000)},
      {{{"delta", "q"}}, true, "q", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].queue_run) {
      rig.enqueue("row-" + std::to_string(i));
      // The last argument marks the queue run as mobile. With false the run would be silent and
      // the agent_message checks below would find nothing.
      rig.add_queue_run("run-" + std::to_string(i), "row-" + std::to_string(i), true);
      rig.record_run("run-" + std::to_string(i), "run-" + std::to_string(i));
    } else {
      rig.chat_run("run-" + std::to_string(i));
    }
  }
  rig.start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::string run = "run-" + std::to_string(i);
    // Emptied for each case, so the waits and payload checks below cannot be met by the case
    // before. That is sound because each case first waits for its own last event.
    rig.sink->clear();
    rig.send(agent_frame(run, "assistant", c.data));
    rig.send(agent_frame(run, "lifecycle", {{"phase", "end"}}));
    // The turn is remembered before the run is reported finished.
    ASSERT_TRUE(rig.sink->wait_for("task_finished")) << i;
    auto messages = rig.sink->payloads("agent_message");
    if (c.content) {
      EXPECT_EQ(messages, std::vector<json>{json({{"task_id", run}, {"content", *c.content}})}) << i;
    } else {
      EXPECT_TRUE(messages.empty()) << i;
    }
    if (c.queue_run) {
      // The row update is announced after task_finished, so waiting for task_finished alone could
      // read the row too early.
      ASSERT_TRUE(rig.sink->wait_for("task_queue_updated")) << i;
      // A completed run that kept no text still gets a result: the case with just the delta "q"
      // ends as "Task completed".
      EXPECT_EQ(rig.queue_col("row-" + std::to_string(i), "result"), c.kept.value_or("Task completed")) << i;
    } else {
      auto turns = rig.assistant_turns();
      if (c.kept) {
        ASSERT_FALSE(turns.empty()) << i;
        // The runner has a turn limit of its own, so the expected text is cut by it too. The check
        // then holds whichever of the two limits is smaller.
        EXPECT_EQ(turns.back(), text::take_chars(*c.kept, agent::kTurnChars)) << i;
        // The conversation is shared by the cases. Without this, the "ab" kept by the second case
        // would still be there when the third expects no turn at all.
        rig.runner->runner.clear_conversation();
      } else {
        EXPECT_TRUE(turns.empty()) << i;
      }
    }
  }
  rig.finish();
}

TEST(EventRelay, SilentQueueRunsSayNothingButFinish) {
  struct Case {
    const char* name;
    std::optional<bool> mobile;  // nullopt: not a queue run
    std::vector<std::string> events;
  };
  // The order matters, since names() is compared as a whole: the usage goes out before the end of
  // the task, and the queue row is announced last.
  const std::vector<std::string> all = {"agent_message", "tool_result",   "tool_result",       "tool_result",
                                        "token_usage",   "task_finished", "task_queue_updated"};
  // A silent run loses its messages, tool results and task_finished, but its usage is still
  // counted and its row still ends. A run without a row sends everything except the row update.
  const Case cases[] = {
      {"silent", false, {"token_usage", "task_queue_updated"}},
      {"mobile", true, all},
      {"plain",
       std::nullopt,
       {"agent_message", "tool_result", "tool_result", "tool_result", "token_usage", "task_finished"}},
  };
  for (const auto& c : cases) {
    // The cases reuse the ids "run" and "row", so each needs a runner, a queue and a sink of its
    // own.
    RelayRig rig;
    rig.record_run("run", "run");
    if (c.mobile) {
      rig.enqueue("row");
      rig.add_queue_run("run", "row", *c.mobile);
    }
    rig.start();
    // Delta and text differ on purpose: "hi" is what the chat is sent, while "hi there" is what
    // the queue row must hold at the end.
    rig.send(agent_frame("run", "assistant", {{"delta", "hi"}, {"text", "hi there"}}));
    rig.send(agent_frame("run", "tool", {{"phase", "start"}, {"name", "desktop.click"}}));
    // Four tool frames give three tool_result events, because the update phase is not forwarded.
    rig.send(agent_frame("run", "tool", {{"phase", "update"}, {"name", "desktop.click"}}));
    // isError is the string "true" here, not a boolean, and the result is still reported as done.
    // The next frame has a real true and no name, which gives status error with an empty tool.
    rig.send(agent_frame("run", "tool", {{"phase", "result"}, {"name", "desktop.click"}, {"isError", "true"}}));
    rig.send(agent_frame("run", "tool", {{"phase", "result"}, {"isError", true}}));
    // Neither this chat delta nor the thinking frame after it adds an event. Reply text is taken
    // from the assistant stream, so forwarding chat deltas too would show it twice.
    rig.send(chat_frame("run", "delta"));
    rig.send(agent_frame("run", "thinking", {{"text", "hmm"}}));
    rig.send(chat_frame("run", "final"));
    rig.finish();
    EXPECT_EQ(rig.sink->names(), c.events) << c.name;
    // True for runs that may speak: no queue run at all, or a mobile one.
    if (!c.mobile || *c.mobile) {
      EXPECT_EQ(rig.sink->payloads("tool_result"),
                (std::vector<json>{{{"task_id", "run"}, {"tool", "desktop.click"}, {"status", "executing"}},
                                   {{"task_id", "run"}, {"tool", "desktop.click"}, {"status", "done"}},
                                   {{"task_id", "run"}, {"tool", ""}, {"status", "error"}}}))
          << c.name;
      EXPECT_EQ(rig.sink->payloads("task_finished"),
                std::vector<json>{json({{"task_id", "run"}, {"state", "COMPLETED"}})});
    }
    if (c.mobile) {
      EXPECT_EQ(rig.queue_col("row", "status"), "completed") << c.name;
      EXPECT_EQ(rig.queue_col("row", "result"), "hi there") << c.name;
      // The bookkeeping for a queue run is dropped once its row has ended.
      EXPECT_TRUE(rig.queue_runs->runs.empty());
    }
  }
}

TEST(EventRelay, FailuresAndCancellationsReachTheQueueRow) {
  RelayRig rig;
  struct Case {
    EventFrame end;
    bool mobile;
    std::vector<json> finished;
    std::string status, error;
  };
  // A chat error carries its reason in errorMessage and a lifecycle error in error. A missing or
  // non-string reason, such as the number 3, becomes "Unknown error". The silent run r2 fails its
  // row without a task_finished, and an aborted run is cancelled with no error text.
  const Case cases[] = {
      {chat_frame("r0", "error", {{"errorMessage", "rate limited"}}),
       true,
       {{{"task_id", "r0"}, {"state", "FAILED"}, {"error", "rate limited"}}},
       "failed",
       "rate limited"},
      {chat_frame("r1", "error", {{"errorMessage", 3}}),
       true,
       {{{"task_id", "r1"}, {"state", "FAILED"}, {"error", "Unknown error"}}},
       "failed",
       "Unknown error"},
      {agent_frame("r2", "lifecycle", {{"phase", "error"}, {"error", "model gone"}}),
       false,
       {},
       "failed",
       "model gone"},
      {agent_frame("r3", "lifecycle", {{"phase", "error"}}),
       true,
       {{{"task_id", "r3"}, {"state", "FAILED"}, {"error", "Unknown error"}}},
       "failed",
       "Unknown error"},
      {chat_frame("r4", "aborted"), true, {{{"task_id", "r4"}, {"state", "CANCELLED"}}}, "cancelled", "NULL"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    rig.enqueue("row" + std::to_string(i));
    rig.add_queue_run("r" + std::to_string(i), "row" + std::to_string(i), cases[i].mobile);
    rig.record_run("r" + std::to_string(i), "r" + std::to_string(i));
  }
  rig.start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    rig.sink->clear();
    std::string run = "r" + std::to_string(i);
    // Gives the run some text before it fails, so that an empty result column below shows the text
    // was discarded rather than never received.
    rig.send(agent_frame(run, "assistant", {{"text", "partial"}}));
    rig.send(cases[i].end);
    // The row update is the last event of a run, so once it is here a missing task_finished, as
    // for r2, really was not sent.
    ASSERT_TRUE(rig.sink->wait_for("task_queue_updated")) << i;
    EXPECT_EQ(rig.sink->payloads("task_finished"), cases[i].finished) << i;
    // No post-steps and no usage for a run that did not complete.
    EXPECT_TRUE(rig.sink->payloads("token_usage").empty()) << i;
    EXPECT_EQ(rig.queue_col("row" + std::to_string(i), "status"), cases[i].status) << i;
    EXPECT_EQ(rig.queue_col("row" + std::to_string(i), "error"), cases[i].error) << i;
    // queue_col gives "NULL" for a column without a value. The partial reply must not pass for a
    // result of a failed or cancelled run.
    EXPECT_EQ(rig.queue_col("row" + std::to_string(i), "result"), "NULL") << i;
  }
  rig.finish();
  EXPECT_TRUE(rig.usage_rows().empty());
  // The text held for each queue run is let go on failure and cancellation as well, or it would
  // pile up with every run that does not complete.
  EXPECT_TRUE(rig.queue_run_texts->texts.empty());
}

TEST(EventRelay, ActivityTouchAtMostEveryHalfSecond) {
  RelayRig rig;
  rig.record_run("kelo-plan-t1", "t1");
  rig.record_run("marker", "marker");
  auto t0 = rig.clock->steady_now();
  // An activity time an hour old makes the first frame due for a touch without any advance of the
  // clock.
  rig.runner->runner.running_tasks["t1"] = {t0 - 1h, t0 - 1h};
  auto last = [&] { return rig.runner->runner.running_tasks["t1"].last_activity; };
  rig.start();
  // A running total, because the sink is not cleared between steps: an assistant step adds two
  // agent_message events, its own and the marker's, while a thinking step adds just the marker's.
  std::size_t n = 0;
  auto step = [&](std::chrono::milliseconds advance, const std::string& stream) {
    // The test's clock moves before the frame is sent, so the relay handles the frame at the new
    // time. No real time has to pass.
    rig.clock->advance(advance);
    rig.send(agent_frame("kelo-plan-t1", stream, {{"delta", "x"}}));
    // An assistant frame of another run marks the point the relay has reached.
    rig.send(agent_frame("marker", "assistant", {{"delta", "m"}}));
    ASSERT_TRUE(rig.sink->wait_for("agent_message", n += stream == "assistant" ? 2 : 1));
  };
  step(0ms, "assistant");
  EXPECT_EQ(last(), t0);
  step(200ms, "assistant");
  // 200 ms after the last touch is too soon, so the time stays at t0.
  EXPECT_EQ(last(), t0);
  step(400ms, "assistant");
  // Intervals count from the last touch, not from the last frame: 200 + 400 ms puts this frame 600
  // ms after t0, so it is recorded.
  EXPECT_EQ(last(), t0 + 600ms);
  // A stream the relay knows nothing else about still counts as activity.
  step(500ms, "thinking");
  // Exactly 500 ms after the touch at 600 ms, so the limit itself already allows a new touch.
  EXPECT_EQ(last(), t0 + 1100ms);
  rig.finish();
  // Events name the task the front-end knows, not the gateway's run id.
  EXPECT_EQ(rig.sink->payloads("agent_message")[0], (json{{"task_id", "t1"}, {"content", "x"}}));
}

// The gateway ends every run twice: the end-of-run sequence runs once, and
// usage comes from whichever frame carries it.
TEST(EventRelay, OneRunEndsOnceWhicheverFramesEndIt) {
  struct Case {
    const char* name;
    EventFrame first, second;
    json row;
    std::size_t usage_events;
  };
  // The cost is 1200 input tokens at 3 and 300 output tokens at 15 per million: (3600 + 4500) /
  // 1,000,000 = 0.0081. The fourth value is the token total, 1500.
  const json real = json::array({"t1", 1200, 300, 1500, 0.0081, "claude-sonnet-4", "anthropic"});
  // A run whose frames carry no usage still leaves a row, with zero counts and no model or
  // provider.
  const json zero = json::array({"t1", 0, 0, 0, 0.0, nullptr, nullptr});
  const std::string run = "kelo-plan-t1";
  // Usage arriving with the second ending frame is still taken, at the price of a second
  // token_usage event. Once real counts are in, later ones are ignored: 5 and 5 do not replace
  // 1200 and 300. A late error does not turn a completed task into a failed one.
  const Case cases[] = {
      {"final without usage, then end with it", chat_frame(run, "final"),
       agent_frame(run, "lifecycle", {{"phase", "end"}, {"agentMeta", usage_meta(1200, 300)}}), real, 2},
      {"end with usage, then final without",
       agent_frame(run, "lifecycle", {{"phase", "end"}, {"agentMeta", usage_meta(1200, 300)}}),
       chat_frame(run, "final"), real, 1},
      {"final with usage, then end with other counts", chat_frame(run, "final", {{"agentMeta", usage_meta(1200, 300)}}),
       agent_frame(run, "lifecycle", {{"phase", "end"}, {"agentMeta", usage_meta(5, 5)}}), real, 1},
      {"neither has usage", chat_frame(run, "final"), agent_frame(run, "lifecycle", {{"phase", "end"}}), zero, 1},
      {"end then a late error", agent_frame(run, "lifecycle", {{"phase", "end"}}),
       chat_frame(run, "error", {{"errorMessage", "late"}}), zero, 1},
  };
  for (const auto& c : cases) {
    RelayRig rig;
    test::LogCapture steps_log("kelo_lib::native_steps");
    rig.record_run(run, "t1");
    rig.runner->runner.mark_chat_task("t1");
    rig.enqueue("t1");  // the row the summary of a task started elsewhere goes to
    rig.runner->runner.running_tasks["t1"] = {};
    // Steps waiting for the end of a run are stored under the run id, not the task id, so the
    // relay must look them up before or without translating to "t1".
    rig.runner->runner.pending_native_steps[run] = {test::plan_step(1, "notes.write", json::object())};
    rig.start();
    rig.send(agent_frame(run, "assistant", {{"delta", "done"}, {"text", "all done"}}));
    rig.send(c.first);
    // Text that comes between the two ending frames must not replace or follow the turn already
    // kept, which stays "all done".
    rig.send(agent_frame(run, "assistant", {{"delta", "late"}, {"text", "late text"}}));
    rig.send(c.second);
    rig.finish();
    EXPECT_EQ(rig.sink->payloads("task_finished"), std::vector<json>{json({{"task_id", "t1"}, {"state", "COMPLETED"}})})
        << c.name;
    EXPECT_EQ(rig.usage_rows(), std::vector<json>{c.row}) << c.name;
    EXPECT_EQ(rig.sink->payloads("token_usage").size(), c.usage_events) << c.name;
    // The last event must agree with the stored row: 1500 tokens where a frame carried usage, else
    // 0.
    EXPECT_EQ(rig.sink->payloads("token_usage").back()["task_usage"]["total_tokens"], c.row[3]) << c.name;
    EXPECT_EQ(rig.assistant_turns(), std::vector<std::string>{"all done"}) << c.name;
    EXPECT_TRUE(steps_log.contains("executing 1 pending native steps")) << c.name;
    EXPECT_FALSE(rig.runner->runner.running_tasks.contains("t1")) << c.name;
    // The summary is written on its own; wait for it.
    for (int i = 0; i < 200 && rig.queue_col("t1", "result_summary") == "NULL"; ++i) std::this_thread::sleep_for(10ms);
    // The wait above gives up after 200 rounds of 10 ms, about two seconds, and this check then
    // reports the missing summary.
    EXPECT_EQ(rig.queue_col("t1", "result_summary"), "all done") << c.name;
  }
}

// Looks at the runner the moment a run's end is announced, as a front-end
// that starts the next task on that news finds it.
struct RunnerAtFinish : test::RecordingSink {
  // Has to be the same runner the relay works on, and must be set before the first event, because
  // emit() reads it without a check.
  std::shared_ptr<agent::RunnerCell> runner;
  // Per `task_finished`: the finished task still counted as running, or
  // still recorded.
  std::vector<std::pair<bool, bool>> still_there;

  // Runs inside the relay's own call, so it sees the runner exactly as it is when the event goes
  // out. Looking after the relay has finished could not show the order of the two steps.
  void emit(std::string_view event, const json& payload) override {
    if (event == "task_finished") {
      const std::string task = payload.value("task_id", "");
      const bool running = runner->runner.running_snapshot().contains(task);
      // Tries the lock instead of waiting for it, since waiting could hang if the caller held it.
      // A lock that cannot be had counts as "still recorded", because a front-end starting a task
      // at that moment would be held up too.
      auto guard = runner->mutex.try_lock();
      const bool recorded = !guard || runner->runner.task_records.contains(task);
      still_there.emplace_back(running, recorded);
    }
    // The event is still recorded as usual, which the count of task_finished events relies on.
    RecordingSink::emit(event, payload);
  }
};

// The runner lets a task go before `task_finished` goes out, whichever way
// the run ended: a task started at once never meets "too many tasks".
TEST(EventRelay, TheRunnerLetsATaskGoBeforeItsEndIsAnnounced) {
  RelayRig rig;
  auto sink = std::make_shared<RunnerAtFinish>();
  sink->runner = rig.runner;
  // The sink is swapped before start(), because that is where handles() passes it to the relay.
  rig.sink = sink;
  const std::pair<std::string, EventFrame> ends[] = {
      {"completed", agent_frame("run-c", "lifecycle", {{"phase", "end"}})},
      {"failed", chat_frame("run-f", "error", {{"errorMessage", "boom"}})},
      {"cancelled", chat_frame("run-x", "aborted")},
  };
  for (const auto& [task, end] : ends) {
    // The run id is read back from the ending frame, so the recorded run and the frame that ends
    // it cannot drift apart.
    rig.record_run(end.payload["runId"].get<std::string>(), task);
    rig.runner->runner.start_running(task);
    rig.runner->runner.task_records.emplace(task, models::Task::make("do " + task));
  }
  rig.start();
  for (const auto& [task, end] : ends) rig.send(end);
  rig.finish();
  EXPECT_EQ(rig.sink->count("task_finished"), 3u);
  // Three entries, one for each way to end, all showing the task neither running nor recorded.
  EXPECT_EQ(sink->still_there, (std::vector<std::pair<bool, bool>>(3, {false, false})));
}

TEST(EventRelay, OtherEventsAndLag) {
  RelayRig rig;
  test::LogCapture log("kelo_lib::event_relay");
  // Subscribed before anything is sent and read by nobody yet, so the buffer overflows by a known
  // number of frames.
  auto rx = rig.bus.subscribe();
  // More frames than the buffer holds arrive before the relay reads any.
  for (int i = 0; i < 300; ++i) rig.send(frame("tick", json::object()));
  rig.send(frame("health", {{"ok", true}}));
  rig.send(frame("connect.challenge", {{"nonce", "n"}}));
  rig.send(frame("node.invoke.request", {{"id", "i"}}));
  rig.send(frame("chat", {{"state", "delta"}, {"runId", "r"}}));
  // A chat frame whose payload is null must be passed over without an exception, which finish()
  // would otherwise rethrow.
  rig.send(frame("chat", nullptr));
  // Passes on the receiver that has already fallen behind. The rig's own start() would subscribe
  // afresh and see no lag.
  rig.done = rig.RoadRig::start(run_event_relay(std::move(rx), rig.handles()));
  rig.finish();
  // 300 ticks and 5 other frames make 305, less 256 kept gives 49 dropped. The oldest go first, so
  // the five at the end survive. Of these "health" alone is logged as unknown; the other names
  // pass without a line.
  EXPECT_EQ(test::lines_of(log), (std::vector<std::string>{"warning [EventRelay] Dropped 49 events (slow consumer)",
                                                           "debug [EventRelay] ignoring unknown event 'health'"}));
  EXPECT_TRUE(rig.sink->events().empty());
}

// Frames of a run no task owns — none named, a stranger's, or a stopped
// task's — reach no chat; a stopped queue run's row still ends, and a
// background task's reply joins no conversation.
TEST(EventRelay, RunsNoTaskOwnsReachNoChat) {
  RelayRig rig;
  test::LogCapture log("kelo_lib::event_relay");
  rig.enqueue("row");
  // There is a queue row but no recorded run, which is the state a stopped task leaves: no chat to
  // write to, yet a row that still has to end.
  rig.add_queue_run("kelo-plan-stopped", "row", true);
  rig.record_run("kelo-plan-bg", "bg");  // a background task: not a chat task
  rig.start();
  // This frame and the next name no run at all and must not be matched to any task.
  rig.send(frame("agent", {{"stream", "assistant"}, {"data", {{"delta", "x"}}}}));
  rig.send(frame("chat", {{"state", "aborted"}}));
  for (const char* run : {"stranger", "kelo-plan-stopped"}) {
    rig.send(agent_frame(run, "assistant", {{"delta", "LATE"}, {"text", "LATE ANSWER"}}));
    rig.send(agent_frame(run, "tool", {{"phase", "start"}, {"name", "desktop.click"}}));
    rig.send(agent_frame(run, "assistant", {{"delta", "again"}}));
  }
  rig.send(chat_frame("stranger", "final"));
  rig.send(chat_frame("kelo-plan-stopped", "aborted"));
  rig.send(agent_frame("kelo-plan-bg", "assistant", {{"delta", "bg"}, {"text", "background reply"}}));
  rig.send(chat_frame("kelo-plan-bg", "final"));
  rig.finish();
  // The stopped run contributes just its row update, which comes first. The other three events
  // belong to the background task, whose messages are shown though they are not kept as turns.
  EXPECT_EQ(rig.sink->names(), (std::vector<std::string>{"task_queue_updated", "agent_message", "token_usage",
                                                         "task_finished"}));
  EXPECT_EQ(rig.sink->payloads("agent_message")[0]["task_id"], "bg");
  EXPECT_EQ(rig.queue_col("row", "status"), "cancelled");
  EXPECT_TRUE(rig.assistant_turns().empty());
  // Each stray run is logged once, however many frames it sends.
  auto lines = test::lines_of(log);
  // The stranger sends four frames, three from the agent and one from the chat, and still gets a
  // single log line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("'stranger' belongs to no running task") != std::string::npos; }),
            1);
}

// The relay on the Executor's real connection: events scripted at the fake gateway.
TEST(EventRelay, RunsOfTheFakeGatewayFinishOnce) {
  test::RoadRig rig;
  test::FakeGateway fake;
  openclaw::ConnectOptions o;
  o.clock = rig.clock;
  o.port = fake.port();
  o.token = fake.token();
  o.role = "operator";
  auto client = rig.run(openclaw::OpenClawClient::connect(o));
  ASSERT_TRUE(client) << client.error();
  rig.runner->runner.record_run("kelo-plan-t5", "t5");
  // A second run whose one message, sent last, shows that the relay has handled everything before
  // it.
  rig.runner->runner.record_run("marker", "marker");
  rig.enqueue("q5", "mobile");
  rig.add_queue_run("kelo-plan-t5", "q5", true);
  // Nothing is returned to wait on here, unlike with the broadcast rig, so the test has to follow
  // the relay through its events.
  spawn_event_relay(rig.rt.rt.executor(), *client, rig.handles());

  auto event = [&](const std::string& name, json payload) {
    fake.send({{"cmd", "event"}, {"event", name}, {"payload", std::move(payload)}});
  };
  event("agent", {{"runId", "kelo-plan-t5"}, {"stream", "assistant"}, {"data", {{"delta", "Hi"}, {"text", "Hi all"}}}});
  event("chat", {{"runId", "kelo-plan-t5"}, {"state", "final"}});
  event("agent", {{"runId", "kelo-plan-t5"},
                  {"stream", "lifecycle"},
                  {"data", {{"phase", "end"}, {"agentMeta", usage_meta(40, 2)}}}});
  event("agent", {{"runId", "marker"}, {"stream", "assistant"}, {"data", {{"delta", "m"}}}});
  ASSERT_TRUE(rig.sink->wait_for("agent_message", 2));
  // The final frame has no usage, so the lifecycle end that follows brings a second token_usage,
  // after the task has already finished. The last agent_message is the marker's.
  EXPECT_EQ(rig.sink->names(), (std::vector<std::string>{"agent_message", "token_usage", "task_finished",
                                                         "task_queue_updated", "token_usage", "agent_message"}));
  EXPECT_EQ(rig.sink->payloads("task_finished"), std::vector<json>{json({{"task_id", "t5"}, {"state", "COMPLETED"}})});
  // A queue run's usage is kept under its queue row, where the reports find it.
  EXPECT_EQ(rig.usage_rows(),
            std::vector<json>{json::array({"q5", 40, 2, 42, (40 * 3 + 2 * 15) / 1e6, "claude-sonnet-4", "anthropic"})});
  EXPECT_EQ(rig.queue_col("q5", "result"), "Hi all");
  // The relay ends with its stream and lets the client go.
  test::let_gateway_go(fake, **client);
}

// The gateway's aborted notice ends the task, not its run on the gateway:
// the run waiting behind it is sent only at that run's lifecycle end.
TEST(EventRelay, AnAbortedNoticeLeavesTheRunOnTheGatewayUntilItsEnd) {
  test::TaskRig rig;
  rig.hand_over("t1");
  rig.hand_over("t2");  // waits behind t1
  spawn_event_relay(rig.rt.rt.executor(), rig.client, rig.handles());
  auto event = [&](const std::string& name, json payload) {
    rig.fake.send({{"cmd", "event"}, {"event", name}, {"payload", std::move(payload)}});
  };
  event("chat", {{"runId", "kelo-plan-t1"}, {"sessionKey", "kelo-task-t1"}, {"state", "aborted"}});
  ASSERT_TRUE(rig.sink->wait_for("task_finished", 1));
  EXPECT_EQ(rig.sink->payloads("task_finished").at(0), (json{{"state", "CANCELLED"}, {"task_id", "t1"}}));
  // The front-end has been told the task is cancelled, but the gateway place stays taken. Sending
  // t2 now would start it beside a run that has not ended.
  EXPECT_EQ(rig.on_gateway(), "t1");
  EXPECT_TRUE(rig.r().is_waiting("t2"));
  EXPECT_EQ(rig.gateway_state()["chat_sends"].size(), 1u);

  event("agent", {{"runId", "kelo-plan-t1"}, {"stream", "lifecycle"}, {"data", {{"phase", "end"}}}});
  // The waiting run is sent concurrently with the test, so the change is polled for rather than
  // read once.
  EXPECT_TRUE(test::eventually([&] { return rig.on_gateway() == "t2"; }));
  EXPECT_EQ(rig.gateway_state()["chat_sends"].back()["sessionKey"], "kelo-task-t2");
}

TEST(OrchestratorDrain, LogsEventNamesAndLag) {
  test::TestRuntime rt;
  test::LogCapture log("kelo_lib::orchestrator");
  Broadcast<EventFrame> bus{openclaw::OpenClawClient::kEventCapacity};
  auto rx = bus.subscribe();
  // 296 ticks and the 4 named events make 300 frames. With 256 kept, 44 are lost, all of them
  // ticks from the front.
  for (int i = 0; i < 296; ++i) bus.send(frame("tick", json::object()));
  for (const char* name : {"connect.challenge", "node.invoke.request", "chat", ""}) {
    // The payload must stay out of the log. Comparing whole lines below would catch any part of
    // it.
    bus.send(frame(name, {{"secret", "never logged"}}));
  }
  // Closed before the drain runs, so it reads what is left and returns. On an open broadcast
  // rt.run would wait for further frames.
  bus.close();
  rt.run(run_orchestrator_drain(std::move(rx)));
  // Ticks and connect.challenge leave no line, while an event with an empty name is logged with
  // nothing after the colon.
  EXPECT_EQ(test::lines_of(log),
            (std::vector<std::string>{"warning [orchestrator] drain lagged by 44 message(s) — continuing",
                                      "debug [orchestrator] event: node.invoke.request",
                                      "debug [orchestrator] event: chat", "debug [orchestrator] event: "}));
}

}  // namespace
}  // namespace kelo
