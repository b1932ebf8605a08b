// Stopping a task in each phase of its start, seen from the model's side of
// the real gateway: while the judge's plan is held the task commands still
// answer and a second task is planned beside the first; a task stopped while
// it is planned, while a planned step waits for consent, or while its run is
// on the gateway sends nothing more to any model; one stopped at its
// hand-off, before the gateway's agent has begun, has its model request
// closed unanswered and no run beside it; and a consent answered late still
// ends with the action and the agent's reply.
#include "gateway_real/real_task_rig.hpp"

#include "agent/supervisor.hpp"
#include "app/app_state.hpp"
#include "openclaw/restart.hpp"
#include "support/click_recorder.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <thread>


namespace kelo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::ModelServer;
using test::RealTaskRig;
using test::RecordedRequest;
using test::Reply;
using test::request_text;

bool from_agent(const RecordedRequest& req) {
  auto body = req.json();
  return body.is_object() && body.value("model", "") == "m1";
}

// The judge's plan held until the test releases it; the agent answers at
// once, or held too when `hold_agent`.
void hold_judge(RealTaskRig& rig, std::string plan, bool hold_agent = false) {
  rig.model.http().set_handler([=](const RecordedRequest& req) -> Reply {
    if (!from_agent(req)) return Reply::held_until_released(ModelServer::openai_text(plan, "gpt-judge"));
    auto reply = ModelServer::openai_stream("Done.", "m1");
    return hold_agent ? Reply::held_until_released(reply) : reply;
  });
}

// The judge plans at once; the agent's request naming `marker` is held until
// released (or hung up on), every other is answered.
void hold_agent_naming(RealTaskRig& rig, std::string marker) {
  rig.model.http().set_handler([marker](const RecordedRequest& req) -> Reply {
    if (!from_agent(req)) return ModelServer::openai_text(test::judge_plan(), "gpt-judge");
    if (request_text(req.json()).find(marker) != std::string::npos) {
      return Reply::held_until_released(ModelServer::openai_stream("Held answer.", "m1"));
    }
    return ModelServer::openai_stream("Next answer.", "m1");
  });
}

// The history row of a task: its status, or empty while it has none.
std::string status_of(RealTaskRig& rig, const std::string& task_id) {
  auto history = rig.call("get_task_history", json::object());
  if (!history.ok) return {};
  for (const auto& row : history.value) {
    if (row.value("id", "") == task_id) return row.value("status", "");
  }
  return {};
}

// Waits (bounded) until the task's history row reads `status`.
bool ends_as(RealTaskRig& rig, const std::string& task_id, const std::string& status) {
  for (int i = 0; i < 600; ++i) {
    if (status_of(rig, task_id) == status) return true;
    rig.backend->events().wait_for("__never__", 1, 100ms);
  }
  return false;
}

std::string started_id(RealTaskRig& rig, const std::string& instruction) {
  auto started = rig.call("start_task", {{"instruction", instruction}});
  EXPECT_TRUE(started.ok) << started;
  EXPECT_EQ(started.value.value("status", ""), "started") << started;
  return started.value.value("task_id", "");
}

std::size_t agent_requests_naming(RealTaskRig& rig, const std::string& text) {
  std::size_t n = 0;
  for (const auto& body : rig.agent_requests()) n += request_text(body).find(text) != std::string::npos;
  return n;
}

// The model's record for a failure's story: each request's model, whether
// it was answered or hung up on, and what was open beside it.
std::string model_record(test::HttpServer& http) {
  const auto requests = http.requests();
  json out = json::array();
  for (const auto& span : http.spans()) {
    if (span.index >= requests.size()) continue;
    auto body = requests[span.index].json();
    const std::string text = request_text(body);
    const auto marker = text.rfind("zh");
    out.push_back({{"request", span.index},
                   {"model", body.is_object() ? body.value("model", "") : ""},
                   {"names", marker == std::string::npos ? "" : text.substr(marker, 4)},
                   {"open_beside", span.open_beside},
                   {"ended", span.ended ? (span.hung_up ? "hung up" : "answered") : "open"}});
  }
  return out.dump();
}

// Runs `at_answer` on the logging thread each time the runner logs the
// gateway's answer to a `chat.send`, with the task it names, while it is on
// the runner's log.
class ChatSendAnswerHook : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Seen = std::function<void(std::string task_id)>;
  explicit ChatSendAnswerHook(Seen at_answer) : at_answer_(std::move(at_answer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view line(msg.payload.data(), msg.payload.size());
    if (line.find("chat.send ACK") == std::string_view::npos) return;
    const auto at = line.find("task=");
    if (at == std::string_view::npos) return;
    const auto id = line.substr(at + 5, line.find(' ', at) - at - 5);
    at_answer_(std::string(id));
  }
  void flush_() override {}

 private:
  Seen at_answer_;
};

// The hook on the runner's log for the lifetime of the guard.
struct HookedRunnerLog {
  std::shared_ptr<spdlog::logger> log = log::get("kelo_lib::agent::runner");
  std::shared_ptr<ChatSendAnswerHook> hook;
  spdlog::level::level_enum level = log->level();
  explicit HookedRunnerLog(ChatSendAnswerHook::Seen seen) : hook(std::make_shared<ChatSendAnswerHook>(std::move(seen))) {
    log->sinks().push_back(hook);
    if (!log->should_log(spdlog::level::info)) log->set_level(spdlog::level::info);
  }
  ~HookedRunnerLog() {
    auto& sinks = log->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), hook), sinks.end());
    log->set_level(level);
  }
};

// While the judge holds its plan, every task command answers, a second task
// is planned beside the first, both are listed as active while they plan,
// and both stopped there (one by its Stop, one by the kill switch) are heard
// ending at once, have their plan requests closed and never reach the
// agent's model. A queued row pending at the kill switch (held from starting
// by the runner's lock until the kill switch has told the queue) ends
// cancelled and no model hears of it. The next task works.
TEST(RealGatewayTaskStop, CommandsAnswerWhileTasksArePlannedAndStopsThereSendNothing) {
  test::show_warnings();
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  hold_judge(rig, test::judge_plan());
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();
  auto& http = rig.model.http();

  const std::string first = started_id(rig, "First question zq1");
  ASSERT_TRUE(http.wait_until([&] { return http.held_count() == 1; }, 60s)) << "the first plan was never asked for";

  // Each answers while the plan is held: the answers come before the reply.
  EXPECT_TRUE(rig.call("active_tasks", json::object()).ok);
  EXPECT_TRUE(rig.call("get_task_history", json::object()).ok);
  EXPECT_TRUE(rig.call("stop_task", {{"task_id", "no-such-task"}}).ok);
  EXPECT_EQ(status_of(rig, first), "active");
  const std::string second = started_id(rig, "Second question zq2");
  ASSERT_TRUE(http.wait_until([&] { return http.held_count() == 2; }, 60s))
      << "the second task was not planned beside the first";
  auto listed = rig.call("active_tasks", json::object());
  ASSERT_TRUE(listed.ok) << listed;
  std::map<std::string, std::string> states;
  for (const auto& t : listed.value) states[t.value("id", "")] = t.value("state", "");
  EXPECT_EQ(states, (std::map<std::string, std::string>{{first, "PENDING"}, {second, "PENDING"}})) << listed;

  auto& events = rig.backend->events();
  EXPECT_EQ(rig.call("stop_task", {{"task_id", first}}), test::answered(json{{"status", "stopped"}}));
  ASSERT_TRUE(events.wait_for("task_finished", 1, 10s)) << "the stopped task's end was not heard";
  EXPECT_EQ(events.payloads("task_finished").at(0), (json{{"state", "CANCELLED"}, {"task_id", first}}));

  // A queued row: while the runner's lock is held, the executor cannot start
  // it, whether it has claimed it yet or not.
  auto release = std::make_shared<Notifier>();
  auto locked = std::make_shared<std::promise<void>>();
  spawn_detached(rig.backend->runtime().executor(),
                 [](std::shared_ptr<agent::RunnerCell> cell, std::shared_ptr<Notifier> go,
                    std::shared_ptr<std::promise<void>> held) -> Task<void> {
                   auto guard = co_await cell->mutex.lock();
                   held->set_value();
                   co_await go->wait();
                 }(rig.backend->state()->runner, release, locked));
  locked->get_future().wait();
  auto queued = rig.call("job_create", {{"instruction", "Queued question zq0"}});
  ASSERT_TRUE(queued.ok) << queued;
  const std::string row = queued.value.value("id", "");
  const std::size_t updates = events.count("task_queue_updated");
  auto killing = std::async(std::launch::async, [&] { return rig.call("kill_switch", json::object()); });
  const bool told = events.wait_for("task_queue_updated", updates + 1, 60s);
  rig.backend->run([](std::shared_ptr<Notifier> go) -> Task<void> {
    go->notify();
    co_return;
  }(release));
  ASSERT_TRUE(told) << "the kill switch did not tell the queue";
  EXPECT_EQ(killing.get(), test::answered(json{{"status", "killed"}}));
  EXPECT_EQ(status_of(rig, first), "cancelled");
  EXPECT_EQ(status_of(rig, second), "cancelled");
  EXPECT_EQ(status_of(rig, row), "cancelled");
  ASSERT_TRUE(events.wait_for("task_finished", 2, 10s));
  EXPECT_EQ(events.payloads("task_finished").at(1), (json{{"state", "CANCELLED"}, {"task_id", second}}));
  // The plans were never released: every answer above came before them. The
  // stops cancelled both requests, and the model server saw them hang up.
  EXPECT_TRUE(http.wait_until([&] { return http.hung_up_while_held() == 2; }, 30s))
      << "a stopped task's plan request was left open";
  EXPECT_EQ(http.release_held(), 0u);

  // The next task goes through the gateway and back: behind it, nothing of
  // the stopped ones can still be on its way.
  http.set_handler([](const RecordedRequest& req) -> Reply {
    if (!from_agent(req)) return ModelServer::openai_text(test::judge_plan(), "gpt-judge");
    return ModelServer::openai_stream("Third answer.", "m1");
  });
  const std::string third = started_id(rig, "Third question zq3");
  ASSERT_TRUE(ends_as(rig, third, "completed"));
  EXPECT_EQ(agent_requests_naming(rig, "zq1"), 0u);
  EXPECT_EQ(agent_requests_naming(rig, "zq2"), 0u);
  EXPECT_EQ(agent_requests_naming(rig, "zq3"), 1u);
  EXPECT_EQ(events.count("task_finished"), 3u) << json(events.payloads("task_finished"));
  EXPECT_EQ(status_of(rig, first), "cancelled");
  EXPECT_EQ(status_of(rig, row), "cancelled");
  for (const auto& req : rig.model.requests()) {
    EXPECT_EQ(request_text(req.json()).find("zq0"), std::string::npos) << "a model heard of the cancelled row";
  }
  EXPECT_EQ(rig.left_in_runner(), 0u);
}

// A task stopped while its run is on the gateway: the agent's model sees its
// request's connection closed, the task ends cancelled, and the next task's
// run goes after it, its own request alone.
TEST(RealGatewayTaskStop, AStopOnTheGatewayAbortsTheRunAndTheNextGoesAfterIt) {
  test::show_warnings();
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  auto& http = rig.model.http();
  hold_agent_naming(rig, "zq4");
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  const std::string stopped = started_id(rig, "Fourth question zq4");
  ASSERT_TRUE(http.wait_until([&] { return http.held_count() == 1; }, 120s)) << "the run never reached the model";
  EXPECT_EQ(rig.call("stop_task", {{"task_id", stopped}}), test::answered(json{{"status", "stopped"}}));
  EXPECT_EQ(status_of(rig, stopped), "cancelled");
  EXPECT_TRUE(http.wait_until([&] { return http.hung_up_while_held() == 1; }, 60s))
      << "the stopped run's model call was not cancelled";

  const std::string next = started_id(rig, "Fifth question zq5");
  ASSERT_TRUE(ends_as(rig, next, "completed"));
  EXPECT_EQ(agent_requests_naming(rig, "zq4"), 1u);
  EXPECT_EQ(agent_requests_naming(rig, "zq5"), 1u);
  EXPECT_EQ(status_of(rig, stopped), "cancelled");
  EXPECT_EQ(rig.left_in_runner(), 0u);
}

// A Stop or the kill switch sent from the gateway's answer to `chat.send`
// (at once, 30 ms and 300 ms after it), when the run is known to the gateway
// but its agent has not yet asked the model: the stopped run's model request
// either never arrives or is closed by the gateway before it is answered,
// and the task started right after the stop is the only run at the model
// when its own request arrives. The figures (when the stopped request came
// and closed, after the stop) are printed for the record.
// How long a stopped run's model request may stay open after its Stop.
constexpr std::chrono::seconds kStoppedRequestCloses{5};

TEST(RealGatewayTaskStop, AStopAtTheHandOffEndsTheRunBeforeTheNextIsSent) {
  test::show_warnings();
  // The stop, sent from the hook on the first answer after it is armed.
  struct Armed {
    std::mutex m;
    RealTaskRig* rig = nullptr;
    std::string command;
    std::chrono::milliseconds after{0};
    bool armed = false;
    std::promise<std::pair<std::string, test::CommandAnswer>> answered;
    std::chrono::steady_clock::time_point sent;
    std::thread sender;
  };
  auto armed = std::make_shared<Armed>();
  // On the log before the rig and off it after: the program logs meanwhile.
  HookedRunnerLog hooked([armed](std::string task_id) {
    std::lock_guard lk(armed->m);
    if (!armed->armed) return;
    armed->armed = false;
    // On a thread of its own: the answer is logged inside the hand-off,
    // which the stop must not wait in.
    armed->sender = std::thread([armed, task_id] {
      std::this_thread::sleep_for(armed->after);
      const bool kill = armed->command == "kill_switch";
      armed->sent = std::chrono::steady_clock::now();
      auto answer = armed->rig->call(armed->command, kill ? json::object() : json{{"task_id", task_id}});
      armed->answered.set_value({task_id, std::move(answer)});
    });
  });
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  armed->rig = &rig;
  // A case that failed half way leaves its stop's thread to be joined here.
  struct JoinSender {
    std::shared_ptr<Armed> armed;
    ~JoinSender() {
      std::thread sender;
      {
        std::lock_guard lk(armed->m);
        sender = std::move(armed->sender);
      }
      if (sender.joinable()) sender.join();
    }
  } join_sender{armed};
  auto& http = rig.model.http();
  // The agent's requests of the stopped tasks (their instruction names
  // "zh<n>s") are held until the gateway closes them; every other is
  // answered at once.
  http.set_handler([](const RecordedRequest& req) -> Reply {
    if (!from_agent(req)) return ModelServer::openai_text(test::judge_plan(), "gpt-judge");
    const std::string text = request_text(req.json());
    for (std::size_t at = text.find("zh"); at != std::string::npos; at = text.find("zh", at + 2)) {
      if (at + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 2])) && text[at + 3] == 's') {
        return Reply::held_until_released(ModelServer::openai_stream("Held answer.", "m1"));
      }
    }
    return ModelServer::openai_stream("Next answer.", "m1");
  });

  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  struct Case {
    const char* command;
    std::chrono::milliseconds after;
  };
  const Case cases[] = {{"stop_task", 0ms}, {"stop_task", 30ms}, {"stop_task", 300ms}, {"kill_switch", 0ms}};
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.after.count()) + " ms after the answer");
    const std::string stopped_marker = "zh" + std::to_string(n) + "s";
    const std::string next_marker = "zh" + std::to_string(n) + "n";
    std::future<std::pair<std::string, test::CommandAnswer>> answered;
    {
      std::lock_guard lk(armed->m);
      armed->command = c.command;
      armed->after = c.after;
      armed->armed = true;
      armed->answered = {};
      answered = armed->answered.get_future();
    }
    const std::string stopped = started_id(rig, "Stopped question " + stopped_marker);
    ASSERT_EQ(answered.wait_for(180s), std::future_status::ready) << "the hand-off was never answered";
    {
      std::thread sender;
      {
        std::lock_guard lk(armed->m);
        sender = std::move(armed->sender);
      }
      if (sender.joinable()) sender.join();
    }
    const auto [named, stop_answer] = answered.get();
    EXPECT_EQ(named, stopped);
    EXPECT_TRUE(stop_answer.ok) << stop_answer;
    const auto sent = armed->sent;

    // Started at once: its run goes to the gateway once the stopped one has
    // ended there.
    const std::string next = started_id(rig, "Next question " + next_marker);
    ASSERT_TRUE(ends_as(rig, next, "completed")) << model_record(http);
    EXPECT_EQ(status_of(rig, stopped), "cancelled");

    const auto requests = http.requests();
    auto names = [&](std::size_t i, const std::string& marker) {
      auto body = requests.at(i).json();
      return from_agent(requests.at(i)) && request_text(body).find(marker) != std::string::npos;
    };
    // Every request of the stopped run is closed by the gateway, unanswered.
    EXPECT_TRUE(http.wait_until(
        [&] {
          for (const auto& span : http.spans()) {
            if (span.index < requests.size() && names(span.index, stopped_marker) && !span.ended) return false;
          }
          return true;
        },
        30s))
        << "a stopped run's model request was left open";
    const auto spans = http.spans();
    std::size_t stopped_requests = 0, next_requests = 0;
    for (const auto& span : spans) {
      if (span.index >= requests.size()) continue;
      if (names(span.index, stopped_marker)) {
        ++stopped_requests;
        EXPECT_TRUE(span.hung_up) << "the stopped run's request was answered";
        const auto ms = [&](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - sent).count(); };
        std::printf("[stop at the hand-off] %s +%lld ms: the stopped run's request came %+lld ms after the stop, "
                    "closed %+lld ms after it\n",
                    c.command, static_cast<long long>(c.after.count()), static_cast<long long>(ms(span.arrived)),
                    span.ended ? static_cast<long long>(ms(*span.ended)) : -1LL);
        // The gateway hangs it up at the Stop, not at some time limit of
        // its own: the bound leaves room for a busy machine only.
        if (span.ended) {
          EXPECT_LE(*span.ended - sent, kStoppedRequestCloses)
              << "the stopped run's request stayed open " << ms(*span.ended) << " ms after the stop";
        }
      }
      if (names(span.index, next_marker)) {
        ++next_requests;
        // The model's own record: no other agent request was open beside it.
        std::vector<std::size_t> beside;
        for (auto i : span.open_beside) {
          if (i < requests.size() && from_agent(requests.at(i))) beside.push_back(i);
        }
        EXPECT_TRUE(beside.empty()) << "the next run was at the model beside " << json(beside);
      }
    }
    if (stopped_requests == 0) {
      std::printf("[stop at the hand-off] %s +%lld ms: the stopped run never reached the model\n", c.command,
                  static_cast<long long>(c.after.count()));
    }
    EXPECT_LE(stopped_requests, 1u);
    EXPECT_EQ(next_requests, 1u);
  }
  EXPECT_EQ(http.release_held(), 0u);
  EXPECT_EQ(rig.left_in_runner(), 0u);
}

// A planned click waits for the user's consent without holding anything:
// the start answered before the prompt opened and the task commands answer
// while it is open. Approved late, it clicks once and the agent's reply
// follows; with the task stopped while it is open, the prompt closes, nothing
// clicks and no model hears of the task again.
TEST(RealGatewayTaskStop, APlannedClickWaitsForALateAnswerOrClosesAtAStop) {
  test::show_warnings();
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped while asking" : "approved late");
    RealTaskRig rig;
    if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
    auto clicks = std::make_shared<test::ClickRecorder>();
    rig.backend->options().extra_tools.push_back(test::recording_click_tool(clicks));
    const std::string plan = test::click_plan();
    rig.model.http().set_handler([=](const RecordedRequest& req) -> Reply {
      if (!from_agent(req)) return ModelServer::openai_text(plan, "gpt-judge");
      return ModelServer::openai_stream("Clicked it for you.", "m1");
    });
    ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();
    auto& events = rig.backend->events();

    const std::string id = started_id(rig, "Press OK zq6");
    ASSERT_TRUE(events.wait_for("consent_required", 1, 120s)) << "the planned click never asked";
    const json prompt = events.payloads("consent_required").at(0);
    EXPECT_EQ(prompt["task_id"], id);
    // The prompt is open: the commands answer, and nothing has clicked.
    EXPECT_TRUE(rig.call("active_tasks", json::object()).ok);
    EXPECT_EQ(status_of(rig, id), "active");
    EXPECT_EQ(clicks->count(), 0u);

    if (stop) {
      EXPECT_TRUE(rig.call("stop_task", {{"task_id", id}}).ok);
      ASSERT_TRUE(events.wait_for("consent_closed", 1, 10s)) << "the prompt stayed open";
      EXPECT_EQ(events.payloads("consent_closed").at(0), (json{{"draft_id", prompt["draft_id"]}, {"task_id", id}}));
      // A late approval of the closed prompt does nothing.
      EXPECT_TRUE(rig.call("consent_response", {{"draft_id", prompt["draft_id"]}, {"approved", true}}).ok);
      EXPECT_EQ(status_of(rig, id), "cancelled");
      // A task after it goes through: the stopped one is over by then.
      rig.model.http().set_handler([](const RecordedRequest& req) -> Reply {
        if (!from_agent(req)) return ModelServer::openai_text(test::judge_plan(), "gpt-judge");
        return ModelServer::openai_stream("Next answer.", "m1");
      });
      const std::string next = started_id(rig, "Next question zq7");
      ASSERT_TRUE(ends_as(rig, next, "completed"));
      EXPECT_EQ(clicks->count(), 0u);
      EXPECT_EQ(agent_requests_naming(rig, "zq6"), 0u);
    } else {
      EXPECT_TRUE(rig.call("consent_response", {{"draft_id", prompt["draft_id"]}, {"approved", true}}).ok);
      ASSERT_TRUE(ends_as(rig, id, "completed"));
      ASSERT_TRUE(events.wait_for("task_finished", 1, 10s));
      EXPECT_EQ(events.payloads("task_finished").at(0), (json{{"state", "COMPLETED"}, {"task_id", id}}));
      EXPECT_EQ(clicks->count(), 1u);
      std::string reply;
      for (const auto& m : events.payloads("agent_message")) {
        if (m.value("task_id", "") == id) reply += m.value("content", "");
      }
      EXPECT_NE(reply.find("Clicked it for you."), std::string::npos) << reply;
    }
    EXPECT_EQ(events.count("consent_required"), 1u);
    EXPECT_EQ(rig.left_in_runner(), 0u);
  }
}

// The Executor's process killed while a run is on it: the run ends failed
// with the restarted gateway's reason as soon as the operator connection
// closes, before the watchdog's pings have even found the gateway dead; the
// watchdog then brings it back and the next task works. The watchdog's
// restart is held (as a restart already under way holds it) from the kill
// until the run has ended, so its ticks, which keep their own time, can
// neither restart the gateway nor report on it first.
TEST(RealGatewayTaskStop, ADeadGatewayEndsItsRunBeforeTheWatchdogNoticesIt) {
  test::show_warnings();
  RealTaskRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  auto& http = rig.model.http();
  hold_agent_naming(rig, "zq8");
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();
  auto& events = rig.backend->events();

  const std::string id = started_id(rig, "Eighth question zq8");
  ASSERT_TRUE(http.wait_until([&] { return http.held_count() == 1; }, 120s)) << "the run never reached the model";
  pid_t group = -1;
  {
    auto cell = rig.backend->state()->gateway->executor;
    auto lock = rig.backend->run([](std::shared_ptr<openclaw::ProcessCell> c) -> Task<pid_t> {
      auto g = co_await c->mutex.lock();
      co_return c->process && c->process->job ? c->process->job->pgid : -1;
    }(cell));
    group = lock;
  }
  ASSERT_GT(group, 0);
  const auto restart_held = rig.backend->state()->restarting;
  restart_held->store(true);
  const std::size_t before_kill = events.events().size();
  ASSERT_EQ(::kill(-group, SIGKILL), 0);

  const bool finished = events.wait_for("task_finished", 1, 120s);
  // A task typed before the restart waits for it, and says so.
  std::string next;
  if (finished) next = started_id(rig, "Ninth question zq9");
  bool waited = false;
  if (!next.empty()) {
    for (int i = 0; i < 600 && !waited; ++i) {
      for (const auto& w : events.payloads("task_waiting")) waited = waited || w.value("task_id", "") == next;
      if (!waited) events.wait_for("__never__", 1, 100ms);
    }
  }
  restart_held->store(false);
  ASSERT_TRUE(finished);
  EXPECT_EQ(events.payloads("task_finished").at(0),
            (json{{"error", agent::kGatewayLost}, {"state", "FAILED"}, {"task_id", id}}));
  ASSERT_TRUE(waited) << "the task typed meanwhile did not say it waits";
  for (const auto& w : events.payloads("task_waiting")) {
    if (w.value("task_id", "") == next) EXPECT_EQ(w["message"], agent::kWaitingForRestart) << w;
  }
  EXPECT_TRUE(ends_as(rig, id, "failed"));
  // In the order things happened after the kill: the run's end came first.
  std::vector<std::string> order;
  const auto seen = events.events();
  for (std::size_t i = before_kill; i < seen.size(); ++i) {
    if (seen[i].name == "task_finished" || seen[i].name == "openclaw_health") order.push_back(seen[i].name);
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "task_finished") << json(order);

  // Once the watchdog has restarted the gateway, the waiting task runs on it.
  ASSERT_TRUE(events.wait_for("openclaw_restart", 1, 180s)) << "the watchdog did not restart the gateway";
  ASSERT_TRUE(ends_as(rig, next, "completed"));
  EXPECT_EQ(rig.left_in_runner(), 0u);
}

}  // namespace
}  // namespace kelo
