// Several tasks at once on the real gateway: each in a session of its own,
// one run on the gateway at a time, each ended by its own run, each reply and
// tool call where it belongs. The loopback model holds every reply of the
// gateway's agent until the test lets it go, so the tasks really overlap.
#include "core/logging.hpp"
#include "real_task_rig.hpp"
#include "safety/sentinel.hpp"
#include "scheduler/scheduler.hpp"
#include "support/subprocess.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

namespace kelo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::ModelServer;
using test::RealTaskRig;
using test::RecordedRequest;
using test::Reply;
using test::request_text;

const char* const kTooMany = "Too many concurrent tasks (max 3). Wait for an active task to finish.";

bool is_agent(const json& body) { return body.is_object() && body.value("model", "") == "m1"; }

// The instruction of a test task names its word: "Task word alpha: …".
std::string instruction(const std::string& word) { return "Task word " + word + ": say it back"; }
std::string reply_for(const std::string& word) { return "Reply for " + word; }

// The word of the task an agent request is for: the first one named after
// the "## Task" heading of its prompt (a scheduled job's rules come first).
std::string word_of(const json& body, const std::vector<std::string>& words) {
  const std::string text = request_text(body);
  const auto task = text.find("## Task\\n");
  if (task == std::string::npos) return {};
  std::string found;
  auto first = std::string::npos;
  for (const auto& w : words) {
    auto at = text.find(instruction(w), task);
    if (at < first) first = at, found = w;
  }
  return found;
}

std::size_t count_role(const json& body, const std::string& role) {
  std::size_t n = 0;
  for (const auto& m : body.value("messages", json::array())) n += m.value("role", "") == role;
  return n;
}

// What the chat heard of one task: its agent_message contents, joined.
std::string relayed(test::RecordingSink& events, const std::string& task_id) {
  std::string out;
  for (const auto& m : events.payloads("agent_message")) {
    if (m.value("task_id", "") == task_id) out += m.value("content", "");
  }
  return out;
}

struct TurnsRig : RealTaskRig {
  std::vector<std::string> words;

  // The judge plans nothing; the agent's answer for each task is held until
  // released.
  void hold_every_reply() {
    model.http().set_handler([words = words](const RecordedRequest& req) -> Reply {
      auto body = req.json();
      if (!is_agent(body)) return ModelServer::openai_text(test::judge_plan(), "gpt-judge");
      const std::string w = word_of(body, words);
      return Reply::held_until_released(ModelServer::openai_stream(w.empty() ? "?" : reply_for(w), "m1"));
    });
  }

  std::string start_word(const std::string& word) {
    auto started = call("start_task", {{"instruction", instruction(word)}});
    EXPECT_TRUE(started.ok) << started;
    EXPECT_EQ(started.value.value("status", ""), "started") << started.value;
    return started.value.value("task_id", "");
  }

  // Waits until one agent request is held and answers with its word.
  std::string next_held() {
    if (!model.http().wait_until([&] { return model.http().held_count() == 1; }, 120s)) return "<none held>";
    auto requests = agent_requests();
    return requests.empty() ? "<no request>" : word_of(requests.back(), words);
  }
};

// Three tasks started together take the gateway in turn: the model sees one
// request at a time, each carrying its own task alone, and each task ends
// COMPLETED with its own reply; the fourth start is refused.
TEST(RealGatewayTurns, ThreeTasksTakeTheGatewayInTurnEachWithItsOwnReply) {
  test::show_warnings();
  TurnsRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  rig.words = {"alpha", "beta", "gamma"};
  rig.hold_every_reply();
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();
  auto& events = rig.backend->events();

  // Each start answers at its admission; the next one is started once the
  // one before is on the gateway or waits for it, so that they queue in
  // this order.
  std::vector<std::string> ids;
  for (const auto& w : rig.words) {
    ids.push_back(rig.start_word(w));
    if (ids.size() == 1) {
      ASSERT_TRUE(rig.model.http().wait_until([&] { return rig.model.http().held_count() == 1; }, 120s));
    } else {
      ASSERT_TRUE(events.wait_for("task_waiting", ids.size() - 1, 120s)) << w;
    }
  }
  auto fourth = rig.call("start_task", {{"instruction", instruction("delta")}});
  EXPECT_FALSE(fourth.ok);
  EXPECT_EQ(fourth.value, kTooMany);
  // The two behind the first say they wait.
  std::vector<std::string> waiting;
  for (const auto& p : events.payloads("task_waiting")) waiting.push_back(p.value("task_id", ""));
  EXPECT_EQ(waiting, (std::vector<std::string>{ids[1], ids[2]}));

  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(rig.next_held(), rig.words[i]) << i;
    auto requests = rig.agent_requests();
    ASSERT_EQ(requests.size(), i + 1) << "one request at a time";
    // The task's own session: its one message, no other task's turn or reply.
    EXPECT_EQ(count_role(requests[i], "user"), 1u) << i;
    EXPECT_EQ(count_role(requests[i], "assistant"), 0u) << i;
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_EQ(request_text(requests[i]).find(reply_for(rig.words[j])), std::string::npos) << i << " holds " << j;
    }
    EXPECT_EQ(rig.model.http().release_held(), 1u);
    ASSERT_TRUE(events.wait_for("task_finished", i + 1, 120s)) << i;
  }

  std::vector<json> expected;
  for (const auto& id : ids) expected.push_back({{"state", "COMPLETED"}, {"task_id", id}});
  EXPECT_EQ(events.payloads("task_finished"), expected);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(relayed(events, ids[i]), reply_for(rig.words[i])) << i;
  }
  EXPECT_EQ(rig.left_in_runner(), 0u);
}

// A scheduled job that fires while a chat task runs waits its turn, records
// its own reply on its queue row, and says nothing to the chat; its prompt
// carries none of the chat's conversation.
TEST(RealGatewayTurns, AScheduledJobFiredDuringAChatTaskKeepsItsOwnReply) {
  test::show_warnings();
  TurnsRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  rig.words = {"alpha", "omega"};
  rig.hold_every_reply();
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();
  auto& events = rig.backend->events();

  const std::string chat = rig.start_word("alpha");
  EXPECT_EQ(rig.next_held(), "alpha");

  // The job is due now; the scheduler's tick enqueues it.
  auto created = rig.call("schedule_create", {{"name", "nightly"}, {"cron", "0 3 * * *"}, {"instruction", instruction("omega")}});
  ASSERT_TRUE(created.ok) << created;
  {
    SQLite::Database db((rig.backend->app_home() / "kelo.db").string(), SQLite::OPEN_READWRITE, 5000);
    db.exec("UPDATE scheduler_jobs SET next_run = 1");
  }
  auto state = rig.backend->state();
  scheduler::SchedulerLoopHandles tick{state->db, state->queue, rig.backend->options().state.clock};
  ASSERT_TRUE(rig.backend->run(scheduler::scheduler_tick(tick)));
  auto row_status = [&] {
    SQLite::Database db((rig.backend->app_home() / "kelo.db").string(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement s(db, "SELECT status || '|' || COALESCE(result, '') FROM task_queue WHERE parent_schedule_id IS NOT NULL");
    return s.executeStep() ? s.getColumn(0).getString() : std::string("<no row>");
  };
  ASSERT_TRUE(test::eventually([&] { return row_status() == "active|"; }, 30s)) << row_status();
  EXPECT_EQ(rig.agent_requests().size(), 1u) << "the job waits while the chat task runs";

  EXPECT_EQ(rig.model.http().release_held(), 1u);
  ASSERT_TRUE(events.wait_for("task_finished", 1, 120s));
  EXPECT_EQ(rig.next_held(), "omega");
  auto requests = rig.agent_requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string job_prompt = request_text(requests[1]);
  EXPECT_EQ(job_prompt.find("## Conversation Context"), std::string::npos) << job_prompt;
  EXPECT_EQ(job_prompt.find(reply_for("alpha")), std::string::npos);
  EXPECT_EQ(rig.model.http().release_held(), 1u);
  ASSERT_TRUE(test::eventually([&] { return row_status() == "completed|" + reply_for("omega"); }, 60s)) << row_status();

  // The chat heard its own task only.
  EXPECT_EQ(events.payloads("task_finished"), (std::vector<json>{{{"state", "COMPLETED"}, {"task_id", chat}}}));
  EXPECT_EQ(relayed(events, chat), reply_for("alpha"));
  for (const auto& m : events.payloads("agent_message")) EXPECT_EQ(m.value("task_id", ""), chat) << m;
}

// The kill switch during three tasks ends them all: the run on the gateway is
// aborted (the model sees its connection closed), the two waiting never reach
// the model, and no reply of theirs reaches the chat; the gateway is free for
// the next task at once.
TEST(RealGatewayTurns, TheKillSwitchEndsEveryTaskAndNoReplyFollows) {
  test::show_warnings();
  TurnsRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  rig.words = {"alpha", "beta", "gamma", "omega"};
  rig.hold_every_reply();
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();
  auto& events = rig.backend->events();

  std::vector<std::string> killed;
  for (const char* w : {"alpha", "beta", "gamma"}) {
    killed.push_back(rig.start_word(w));
    if (killed.size() == 1) {
      ASSERT_TRUE(rig.model.http().wait_until([&] { return rig.model.http().held_count() == 1; }, 120s));
    } else {
      ASSERT_TRUE(events.wait_for("task_waiting", killed.size() - 1, 120s)) << w;
    }
  }
  EXPECT_EQ(rig.next_held(), "alpha");
  EXPECT_EQ(rig.call("kill_switch", json::object()).value, (json{{"status", "killed"}}));
  ASSERT_TRUE(rig.model.http().wait_until([&] { return rig.model.http().hung_up_while_held() == 1; }, 60s))
      << "the aborted run's model request is still open";
  EXPECT_EQ(rig.call("active_tasks", json::object()).value, json::array());
  // Each killed task's end is heard at once, the running one's and the waiting ones' alike.
  std::set<std::string> ended;
  for (const auto& p : events.payloads("task_finished")) {
    EXPECT_EQ(p.value("state", ""), "CANCELLED") << p;
    ended.insert(p.value("task_id", ""));
  }
  EXPECT_EQ(ended, std::set<std::string>(killed.begin(), killed.end()));

  // The next task runs to its end: anything late of the killed ones would be
  // on the gateway's connection before its reply.
  const std::string next = rig.start_word("omega");
  EXPECT_EQ(rig.next_held(), "omega");
  EXPECT_EQ(rig.model.http().release_held(), 1u);
  ASSERT_TRUE(events.wait_for("task_finished", killed.size() + 1, 120s));
  EXPECT_EQ(events.payloads("task_finished").back(), (json{{"state", "COMPLETED"}, {"task_id", next}}));
  EXPECT_EQ(events.count("task_finished"), killed.size() + 1);

  std::vector<std::string> asked;
  for (const auto& r : rig.agent_requests()) asked.push_back(word_of(r, rig.words));
  EXPECT_EQ(asked, (std::vector<std::string>{"alpha", "omega"}));
  for (const auto& id : killed) EXPECT_EQ(relayed(events, id), "") << id;
  EXPECT_EQ(relayed(events, next), reply_for("omega"));
  EXPECT_EQ(rig.left_in_runner(), 0u);
}

// Two tasks started together each call a node tool inside their own lease,
// and both calls run for their own task; the second task's call of the first
// task's tool is refused, although the first task's lease (kept after it
// finished) holds it: a call belongs to the run on the gateway, never to
// another task's lease.
TEST(RealGatewayTurns, EachNodeCallRunsUnderItsOwnTasksLease) {
  test::show_warnings({"openclaw", "kelo_lib::core::tool_dispatch"});
  TurnsRig rig;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  rig.words = {"alpha", "beta"};

  struct Calls {
    std::mutex m;
    std::vector<std::pair<std::string, json>> seen;
  };
  auto calls = std::make_shared<Calls>();
  for (const char* tool : {"gmail.search", "gmail.read"}) {
    rig.backend->options().extra_tools.push_back(
        {tool, "test",
         json{{"description", "Reads mail"},
              {"parameters", {{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}}}},
         skills::make_handler([calls, tool = std::string(tool)](json args) -> Task<Result<json>> {
           {
             std::lock_guard lock(calls->m);
             calls->seen.emplace_back(tool, args);
           }
           co_return json{{"tool", tool}, {"answered", args}};
         }),
         0});
  }
  auto step = [](const std::string& tool, const std::string& query) {
    return json::array({{{"step_number", 1},
                         {"tool", tool},
                         {"args", {{"query", query}}},
                         {"description", "read the mail"},
                         {"safety", "safe"}}});
  };
  auto invoke = [](const std::string& tool, const std::string& query) {
    return json{{"action", "invoke"},
                {"node", "Kelo"},
                {"invokeCommand", tool},
                {"invokeParamsJson", json{{"query", query}}.dump()}};
  };
  // alpha's plan leases gmail.search, beta's gmail.read. Each agent calls its
  // own tool; beta's then reaches for alpha's, and answers once refused.
  const std::string refused = "LEASE_REJECTED: Lease rejected: tool 'gmail.search' not in lease scope";
  rig.model.http().set_handler([=, words = rig.words](const RecordedRequest& req) -> Reply {
    auto body = req.json();
    const std::string text = request_text(body);
    if (!is_agent(body)) {
      const bool beta = text.find(instruction("beta")) != std::string::npos;
      return ModelServer::openai_text(
          test::judge_plan(beta ? step("gmail.read", "planned beta") : step("gmail.search", "planned alpha")),
          "gpt-judge");
    }
    const std::string w = word_of(body, words);
    if (w == "alpha") {
      if (text.find("agent alpha") == std::string::npos) {
        return ModelServer::openai_tool_call_stream("nodes", invoke("gmail.search", "agent alpha"), "m1");
      }
      return ModelServer::openai_stream(reply_for("alpha"), "m1");
    }
    if (text.find("agent beta") == std::string::npos) {
      return ModelServer::openai_tool_call_stream("nodes", invoke("gmail.read", "agent beta"), "m1");
    }
    if (text.find("LEASE_REJECTED") == std::string::npos) {
      return ModelServer::openai_tool_call_stream("nodes", invoke("gmail.search", "stolen by beta"), "m1");
    }
    return ModelServer::openai_stream(reply_for("beta"), "m1");
  });
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();
  auto& events = rig.backend->events();

  const std::string alpha = rig.start_word("alpha");
  const std::string beta = rig.start_word("beta");
  ASSERT_TRUE(events.wait_for("task_finished", 2, 180s));
  // The two plans are judged side by side, so either task may take the
  // gateway first.
  auto finished = events.payloads("task_finished");
  std::sort(finished.begin(), finished.end());
  std::vector<json> both{{{"state", "COMPLETED"}, {"task_id", alpha}},
                         {{"state", "COMPLETED"}, {"task_id", beta}}};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(finished, both);

  // The planned step and the agent's call of each task ran; beta's reach for
  // alpha's tool never did.
  std::vector<std::pair<std::string, json>> seen;
  {
    std::lock_guard lock(calls->m);
    seen = calls->seen;
  }
  using Call = std::pair<std::string, json>;
  // Each task's planned step ran before its agent's call; the two tasks'
  // calls interleave in whichever order their plans were judged.
  const Call planned_alpha{"gmail.search", {{"query", "planned alpha"}}};
  const Call agent_alpha{"gmail.search", {{"query", "agent alpha"}}};
  const Call planned_beta{"gmail.read", {{"query", "planned beta"}}};
  const Call agent_beta{"gmail.read", {{"query", "agent beta"}}};
  auto sorted_seen = seen;
  std::sort(sorted_seen.begin(), sorted_seen.end());
  auto expected = std::vector<Call>{planned_alpha, planned_beta, agent_alpha, agent_beta};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_seen, expected) << testing::PrintToString(seen);
  auto at = [&seen](const Call& c) { return std::find(seen.begin(), seen.end(), c) - seen.begin(); };
  EXPECT_LT(at(planned_alpha), at(agent_alpha)) << testing::PrintToString(seen);
  EXPECT_LT(at(planned_beta), at(agent_beta)) << testing::PrintToString(seen);
  std::string beta_last;
  for (const auto& r : rig.agent_requests()) {
    if (word_of(r, rig.words) == "beta") beta_last = request_text(r);
  }
  EXPECT_NE(beta_last.find(refused), std::string::npos) << beta_last;

  // Each call was counted against its own task's budget.
  auto counts = rig.backend->run([](std::shared_ptr<safety::SentinelCell> cell, std::string a,
                                    std::string b) -> Task<json> {
    auto guard = co_await cell->mutex.lock();
    json out = json::object();
    for (const auto& id : {a, b}) {
      const auto* budget = cell->sentinel.budget(id);
      out[id] = budget ? json(budget->counts) : json(nullptr);
    }
    co_return out;
  }(rig.backend->state()->sentinel, alpha, beta));
  EXPECT_GE(counts[alpha].value("gmail.search", 0), 1) << counts;
  EXPECT_FALSE(counts[alpha].contains("gmail.read")) << counts;
  EXPECT_GE(counts[beta].value("gmail.read", 0), 1) << counts;
  EXPECT_FALSE(counts[beta].contains("gmail.search")) << counts;
  EXPECT_EQ(rig.left_in_runner(), 0u);
}

}  // namespace
}  // namespace kelo
