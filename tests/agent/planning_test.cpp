/*
 * Runs a task instruction through planning and checks the answer, the state kept by the runner and
 * sentinel, the events and the chat.send request. Model replies are queued before planning starts
 * and are used in order: the planner's first, then the guardian's if the first gives no usable
 * plan. The outcome is a started run, a block, a suspension until a provider is connected, or a
 * failure. Most checks compare whole values, so an extra event, payload key or leftover entry
 * fails them too. The last test feeds a gateway event to the relay while another coroutine holds
 * the runner's lock.
 */
#include "agent/plan_lists.hpp"
#include "agent/planning.hpp"
#include "agent/event_relay.hpp"
#include "queue/queue_runs.hpp"
#include "plan_rig.hpp"

#include <gtest/gtest.h>
#include "support/log_capture.hpp"

#include <future>

namespace kelo::agent {
namespace {

using namespace std::chrono_literals;
using test::planner_reply;
using test::PlanRig;

// Has the shape of a guardian's answer, without a plan. It is queued after an unusable planner
// reply, and its explanation comes back in the error "Guardian blocked: no way".
const std::string kBlocked = R"({"decision":"block","risk_level":"high","explanation":"no way","constraints":[]})";

// Creates the vault and then stores the profile; if creation fails, nothing is stored and the
// result is false. Call it before planning, because the prompts are built from the profile while
// the task is planned.
bool vault_ready(PlanRig& rig, json profile = {{"name", "Ada"}}) {
  return rig.vault->vault().create("pass") && rig.vault->vault().set("user_profile", profile);
}

// What one planned task leaves behind.
struct Traces {
  bool running = false;
  bool record = false;
  // A suspended task also stays in the running set and keeps its record and budget; it has no
  // verdict, lease or chat.send yet.
  bool suspended = false;
  bool budget = false;
  bool verdict = false;
  // Counted over the whole rig, not per task, so the expected numbers hold only for a rig that has
  // planned a single task.
  std::size_t leases = 0;
  // Counts requests that reached the gateway, whatever it answered: a refused start still leaves 1
  // here.
  std::size_t chat_sends = 0;
  // Compares every member, so a new field is checked without further work. The expected values are
  // positional lists, so the field order must not change without them.
  bool operator==(const Traces&) const = default;
  // GoogleTest finds this by argument-dependent lookup and uses it to print a mismatch by field
  // name. A new field has to be added here by hand.
  friend void PrintTo(const Traces& t, std::ostream* os) {
    *os << "running=" << t.running << " record=" << t.record << " suspended=" << t.suspended
        << " budget=" << t.budget << " verdict=" << t.verdict << " leases=" << t.leases
        << " chat_sends=" << t.chat_sends;
  }
};

// The list follows the field order of Traces. The first five are all bool, so swapping two of them
// would still compile.
Traces traces_of(PlanRig& rig, const std::string& id) {
  return {rig.r().running_tasks.contains(id), rig.r().task_records.contains(id), rig.r().suspended_tasks.contains(id),
          rig.has_budget(id), rig.has_verdict(id), rig.lease_count(), rig.chat_sends().size()};
}

TEST(PlanAndRun, OutcomesAndWhatEachLeavesBehind) {
  struct Case {
    std::string name;
    // Passed to the rig's constructor. The rows with false queue no model replies, yet their tasks
    // still get as far as chat.send.
    bool judged;
    // Used in order: in "guardian blocks" the planner receives "not a plan", which is unusable,
    // and the guardian then receives kBlocked.
    std::vector<std::string> model_replies;
    std::string chat_mode;
    // True in exactly those rows whose plan keeps a browser.navigate step.
    bool relay;
    // On success this is the run id, whose prefix shows the path taken: kelo-plan- for a planned
    // task, kelo-legacy- when only the guardian decided.
    Result<std::string> answer;
    Traces traces;
    std::vector<std::string> events;
  };
  const std::string browse = planner_reply("allow", json::array({{{"tool", "browser.navigate"}}}));
  // Traces are written as running, record, suspended, budget, verdict, leases, chat sends. {true,
  // true, false, true, true, 1, 1} is thus a started task with one lease and one request, while
  // {false, false, false, false, false, 0, 1} is a start that failed after the request went out,
  // with everything else taken back.
  std::vector<Case> cases = {
      {"block", true, {planner_reply("block", json::array())}, "normal", false, Error{"Guardian blocked: because"},
       {false, false, false, false, false, 0, 0}, {"task_blocked"}},
      {"allow", true, {browse}, "normal", true, std::string("kelo-plan-t1"),
       {true, true, false, true, true, 1, 1}, {"plan_created"}},
      {"partial", true, {planner_reply("partial", json::array({{{"tool", "browser.open"}, {"safety", "unsafe"}}, {{"tool", "browser.navigate"}}}))},
       "normal", true, std::string("kelo-plan-t1"), {true, true, false, true, true, 1, 1}, {"task_modified", "plan_created"}},
      {"no plan: guardian allows", false, {}, "normal", false, std::string("kelo-legacy-t1"),
       {true, true, false, true, true, 1, 1}, {}},
      {"no plan: guardian blocks", true, {"not a plan", kBlocked}, "normal", false, Error{"Guardian blocked: no way"},
       {false, false, false, false, false, 0, 0}, {"task_blocked"}},
      {"suspended", true, {planner_reply("allow", json::array({{{"tool", "gmail.search"}}}))}, "normal", false,
       Error{"Task suspended: waiting for dependencies"}, {true, true, true, true, false, 0, 0},
       {"task_dependency_required"}},
      {"chat.send error", true, {browse}, "error", true, Error{"Failed to start task via OpenClaw: OpenClaw error: UNAVAILABLE: agent busy"},
       {false, false, false, false, false, 0, 1}, {"plan_created"}},
      // An answer that names no run of ours started nothing: the task fails, never runs unseen.
      {"odd runId", true, {browse}, "odd_run_id", true,
       Error{"Failed to start task via OpenClaw: the gateway did not start the run ({\"runId\":42,\"status\":\"started\"})"},
       {false, false, false, false, false, 0, 1}, {"plan_created"}},
      {"no runId", false, {}, "no_run_id", false,
       Error{"Failed to start task via OpenClaw: the gateway did not start the run ({\"status\":\"started\"})"},
       {false, false, false, false, false, 0, 1}, {}},
  };
  // Each case gets its own rig, because all of them use the id t1 and the lease, request and event
  // counts would otherwise add up.
  for (const auto& c : cases) {
    PlanRig rig(c.judged);
    for (const auto& r : c.model_replies) rig.model.reply_text(r);
    rig.chat_mode(c.chat_mode);
    rig.relay(c.relay);
    auto answer = rig.plan("t1", "look around");
    // Fatal, since the branches below read the value or the error according to this answer. It
    // also ends the whole test, so later cases do not run after a mismatch.
    ASSERT_EQ(answer.has_value(), c.answer.has_value()) << c.name << ": " << (answer ? *answer : answer.error());
    if (answer) {
      EXPECT_EQ(*answer, *c.answer) << c.name;
      // The relay finds the task by the run id the gateway gave.
      EXPECT_EQ(rig.r().task_for_run(*answer), "t1") << c.name;
    } else {
      EXPECT_EQ(answer.error(), c.answer.error()) << c.name;
    }
    EXPECT_EQ(traces_of(rig, "t1"), c.traces) << c.name;
    // Listed among the active tasks with the state it is in.
    if (c.traces.record) {
      // Looked up only for cases that expect a record, because at() throws for an unknown id and
      // failed tasks keep none.
      EXPECT_EQ(rig.r().task_records.at("t1").state,
                c.traces.suspended ? models::TaskState::WaitingForDependency : models::TaskState::Running)
          << c.name;
    }
    // Compared as an ordered list: "partial" must announce task_modified before plan_created, and
    // a failed chat.send still leaves the earlier plan_created.
    EXPECT_EQ(rig.sink->names(), c.events) << c.name;
  }
}

TEST(PlanAndRun, EventPayloadsAndTheChatSendParameters) {
  PlanRig rig;
  rig.relay(true);
  // Of the two steps only browser.navigate may survive; shell.execute is marked unsafe. The fields
  // not given here, such as the explanation "because" and the constraint "stay polite", come from
  // planner_reply.
  rig.model.reply_text(planner_reply(
      "partial", json::array({{{"tool", "browser.navigate"}}, {{"tool", "shell.execute"}, {"safety", "unsafe"}}}),
      {{"user_guidance", "ask first"}}));
  ASSERT_TRUE(rig.plan("t1", "read the news"));
  auto events = rig.sink->events();
  ASSERT_EQ(events.size(), 2u);
  // An exact match: the guidance "ask first" was in the reply but is not part of task_modified.
  // Only a block passes guidance on.
  EXPECT_EQ(events[0].payload, (json{{"constraints", {"stay polite"}},
                                     {"explanation", "because"},
                                     {"risk_level", "medium"},
                                     {"task_id", "t1"}}));
  // The announced plan holds just the remaining step, reduced to its tool and description.
  EXPECT_EQ(events[1].payload,
            (json{{"plan",
                   {{"steps", {{{"description", "do browser.navigate"}, {"tool", "browser.navigate"}}}},
                    {"summary", "the plan"},
                    {"type", "kelo_planned"}}},
                  {"task_id", "t1"}}));
  auto sends = rig.chat_sends();
  ASSERT_EQ(sends.size(), 1u);
  const json& p = sends[0];
  // Together with the three keys read below, the size shows that nothing else is sent to the
  // gateway.
  EXPECT_EQ(p.size(), 3u);
  // The key is the same text as the run id that plan() returns for this task.
  EXPECT_EQ(p["idempotencyKey"], "kelo-plan-t1");
  EXPECT_EQ(p["sessionKey"], rig.r().task_sessions.at("t1"));
  const std::string message = p["message"];
  // Steps are numbered from 1 after the unsafe ones are dropped, and the user's instruction is
  // kept word for word in front of them.
  EXPECT_NE(message.find("## Task\nread the news\n\n## Execution Plan\n1. [browser.navigate] do browser.navigate\n"),
            std::string::npos);
  EXPECT_EQ(message.find("shell.execute"), std::string::npos);
  EXPECT_NE(message.find("## Safety Constraints\n- stay polite\n"), std::string::npos);

  // The relay ends the run by the gateway's run id; the task goes with it.
  rig.r().forget_task("kelo-plan-t1");
  // The task was forgotten by its run id, so the runner had to map kelo-plan-t1 back to t1 before
  // removing its entries.
  EXPECT_FALSE(rig.r().running_tasks.contains("t1"));
  EXPECT_FALSE(rig.r().task_records.contains("t1"));
  EXPECT_FALSE(rig.r().known_task_for_run("kelo-plan-t1"));

  // A block carries the guidance; without any it is null.
  PlanRig second;
  // Two replies for two plans: b1 uses the first and b2 the second, so the order here must match
  // the calls below.
  second.model.reply_text(planner_reply("block", json::array(), {{"user_guidance", "try later"}}));
  second.model.reply_text(planner_reply("block", json::array()));
  EXPECT_FALSE(second.plan("b1", "x"));
  EXPECT_FALSE(second.plan("b2", "y"));
  auto blocked = second.sink->payloads("task_blocked");
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[0], (json{{"explanation", "because"}, {"risk_level", "medium"}, {"task_id", "b1"}, {"user_guidance", "try later"}}));
  EXPECT_EQ(blocked[1]["user_guidance"], nullptr);
}

TEST(PlanAndRun, GuardianOnlyFlowSendsConstraintsAndTheModifiedInstruction) {
  PlanRig rig;
  // Plain text holds no usable plan, so the same task goes on to the guardian, which takes the
  // next reply.
  rig.model.reply_text("no plan here");
  rig.model.reply_text(
      R"({"decision":"partial","risk_level":"medium","explanation":"careful","constraints":["no sending","read only"],"modified_instruction":"only read my mail"})");
  ASSERT_TRUE(vault_ready(rig));
  auto answer = rig.plan("t1", "read and send my mail");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "kelo-legacy-t1");
  EXPECT_EQ(rig.sink->payloads("task_modified"),
            (std::vector<json>{{{"constraints", {"no sending", "read only"}},
                                {"explanation", "careful"},
                                {"risk_level", "medium"},
                                {"task_id", "t1"}}}));
  auto p = rig.chat_sends().at(0);
  // The gateway refuses parameters it does not know: the constraints travel in the message.
  EXPECT_FALSE(p.contains("constraints"));
  const std::string message = p["message"];
  // The constraints form the last section of the prompt, one line each, in the order the guardian
  // gave them.
  EXPECT_TRUE(message.ends_with("\n## Safety Constraints\n- no sending\n- read only\n"));
  // Fixes the order of the sections: profile, task, execution behaviour. The task text is the
  // guardian's modified instruction, "only read my mail"; the user's own wording, which also asked
  // to send, is replaced.
  EXPECT_NE(message.find("\n\n## User Profile (use this data for form filling — NEVER make up fake data)\n{\n  \"name\": \"Ada\"\n}"
                         "\n\n## Task\nonly read my mail\n\n## IMPORTANT: Execution Behavior\n- "),
            std::string::npos);
  EXPECT_TRUE(message.ends_with("\n"));
  // The guardian's decision brings no steps, so no plan is stored for the task.
  EXPECT_TRUE(rig.r().task_plans.empty());
}

TEST(PlanAndRun, SilentGatewayFailsTheStartAfterFifteenSeconds) {
  PlanRig rig(false);
  rig.chat_mode("silent");
  // Planned in the background, because this thread has to move the manual clock while the request
  // is still waiting.
  auto done = rig.plan_async("t1", "anything");
  // The request waits on the client's clock; nothing fails before 15 s.
  for (int i = 0; i < 2000 && rig.chat_sends().empty(); ++i) std::this_thread::sleep_for(2ms);
  // The timeout has to be armed before the clock moves. Otherwise its 15 s would be counted from
  // the later time and the second advance would not reach it.
  rig.wait_for_timers(1);
  rig.clock->advance(14s);
  // The 50 ms are real time, giving a wrongly early failure the chance to show; on the manual
  // clock 14 s have passed.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  // 14 s + 1 s reaches the limit of 15 s exactly.
  rig.clock->advance(1s);
  auto answer = done.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to start task via OpenClaw: OpenClaw request 'chat.send' timed out after 15s");
  // The timeout takes back the task's state like any other failed start; only the request that was
  // sent remains counted.
  EXPECT_EQ(traces_of(rig, "t1"), (Traces{false, false, false, false, false, 0, 1}));
}

TEST(PlanAndRun, LogLinesKeepPersonalDataOut) {
  PlanRig rig;
  rig.relay(true);
  ASSERT_TRUE(vault_ready(rig, {{"name", "Ada"}, {"phone", "+44 20 7946 0958"}}));
  // Personal data is put in the step's arguments, its description and the reasoning, besides the
  // instruction and the profile, so each of these ways into the log is covered.
  rig.model.reply_text(planner_reply(
      "allow",
      json::array({{{"tool", "browser.navigate"},
                    {"args", {{"to", "ada.lovelace@example.com"}}},
                    {"description", "mail ada.lovelace@example.com"}}}),
      {{"reasoning", "card 4111 1111 1111 1111 for ada.lovelace@example.com"}}));
  test::LogCapture log("kelo_lib::agent::runner");
  ASSERT_TRUE(rig.plan("t1", "pay with 4111 1111 1111 1111 and mail ada.lovelace@example.com"));
  // Without any captured line the loop below would pass without checking anything.
  ASSERT_FALSE(log.lines().empty());
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("ada.lovelace@example.com"), std::string::npos) << line;
    EXPECT_EQ(line.find("4111 1111 1111 1111"), std::string::npos) << line;
    // Searches for one group of the phone number, so a number that is only partly masked or
    // written with other separators is found as well.
    EXPECT_EQ(line.find("7946"), std::string::npos) << line;
  }
  // The instruction is still logged under the task's id, so the data is absent because of masking
  // and not because the line was dropped.
  EXPECT_TRUE(log.contains("[plan] task=t1 structured instruction: "));
}

// The three values are masked differently: the card keeps its last four digits
// (****-****-****-1111), the SSN does too (***-**-6789), and the key is replaced whole by
// [REDACTED].
const std::string kCard = "4111 1111 1111 1111";
const std::string kSsn = "123-45-6789";
const std::string kKey = "sk-abcdefghijklmnopqrstuvwx";

// Looks for the raw text only, so masked forms pass. The checks are not fatal, and one call
// reports every value that got through.
void expect_no_secrets(const std::string& text, const std::string& where) {
  for (const auto& raw : {kCard, kSsn, kKey}) EXPECT_EQ(text.find(raw), std::string::npos) << raw << " in " << where;
}

// The planner's and then the guardian's request, as the judge's service
// receives them, carry the profile and the earlier turns masked.
TEST(PlanAndRun, JudgeRequestsCarryTheProfileAndTheConversationMasked) {
  PlanRig rig;
  ASSERT_TRUE(vault_ready(rig, {{"name", "Ada"}, {"card", kCard}, {"ssn", kSsn}, {"api_key", kKey}}));
  rig.r().remember_turn("user", "my card is " + kCard + " and my ssn " + kSsn);
  rig.r().remember_turn("assistant", "I will use the key " + kKey);
  rig.model.reply_text("no plan here");  // unusable: the guardian is asked next
  rig.model.reply_text(R"({"decision":"allow","risk_level":"low"})");
  // Planning adds its own instruction to the conversation, which is why "user: fill in the form"
  // is expected as the last turn below.
  ASSERT_TRUE(rig.plan("t1", "fill in the form"));
  auto requests = rig.model.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Indexed like the requests: 0 is the planner's and 1 the guardian's, whose heading says the
  // instruction is sanitized.
  const char* heads[] = {"Task instruction: fill in the form\n\nRecent conversation:\n",
                         "Task instruction (sanitized): fill in the form\n\nRecent conversation:\n"};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string user = requests[i].json()["messages"][1]["content"];
    EXPECT_TRUE(user.starts_with(heads[i])) << user;
    expect_no_secrets(user, heads[i]);
    EXPECT_NE(user.find("user: my card is ****-****-****-1111 and my ssn ***-**-6789\nassistant: I will use the key "
                        "[REDACTED]\nuser: fill in the form"),
              std::string::npos)
        << user;
    // The profile is written compactly with its keys in alphabetical order, as nlohmann::json
    // sorts them, not in the order they were stored.
    EXPECT_NE(user.find(R"("api_key":"[REDACTED]","card":"****-****-****-1111","name":"Ada","ssn":"***-**-6789")"),
              std::string::npos)
        << user;
  }
  // The agent's prompt (guardian-only flow) has them masked as well.
  const std::string message = rig.chat_sends().at(0)["message"];
  expect_no_secrets(message, "the agent's prompt");
  // Here the profile is printed with indentation, so there is a space after the colon, unlike in
  // the judge's requests.
  EXPECT_NE(message.find("\"ssn\": \"***-**-6789\""), std::string::npos) << message;
}

// Copies the task's budget while holding the sentinel's lock. A task without a budget gives an
// empty one, so a lookup in its limits finds nothing. The cell and the id are parameters by value
// and therefore live in the coroutine's own frame.
models::ActionBudget budget_of(PlanRig& rig, const std::string& task) {
  return rig.rt.run([](std::shared_ptr<safety::SentinelCell> s, std::string t) -> Task<models::ActionBudget> {
    auto g = co_await s->mutex.lock();
    const auto* b = s->sentinel.budget(t);
    co_return b ? *b : models::ActionBudget{};
  }(rig.sentinel, task));
}

// The lease's tools get their limits when the lease is issued, once: the
// table's where it names the tool, else the reading limit for a tool known to
// only read and the small one for every other, whatever its consent class. A
// registered tool outside the lease gets none (the lease refuses it anyway).
TEST(PlanAndRun, EveryLeasedToolHasALimitByWhatItDoes) {
  PlanRig rig;
  rig.relay(true);
  const std::vector<std::string> leased = {"vault.read", "teller.list_accounts", "snaptrade.place_order", "notes.look",
                                           "gmail.send", "desktop.screenshot", "tools.list"};
  // Registered before planning, so that no step has to wait for a provider or fails as unknown.
  for (const auto& t : leased) rig.add_tool(t);
  rig.add_tool("notes.unplanned");
  models::PolicyConfig policy;
  // Both tools are set to Observe, yet the small limit is expected for them below: the consent
  // mode must not make a tool count as one that only reads.
  policy.consent_overrides["notes.look"] = models::ConsentMode::Observe;
  policy.consent_overrides["snaptrade.place_order"] = models::ConsentMode::Observe;
  rig.sentinel->sentinel.set_policy(policy);
  json steps = json::array();
  for (const auto& t : leased) steps.push_back({{"tool", t}});
  rig.model.reply_text(planner_reply("allow", steps));
  ASSERT_TRUE(rig.plan("t1", "look around"));
  const auto limits = budget_of(rig, "t1").limits;
  // filesystem.delete is neither registered nor leased but is still expected with 5: the table's
  // own entries are in the budget regardless of the lease.
  const std::map<std::string, std::uint32_t> expected = {
      {"vault.read", kReadingToolLimit}, {"teller.list_accounts", kReadingToolLimit},
      {"snaptrade.place_order", kActingToolLimit}, {"notes.look", kActingToolLimit},
      {"tools.list", kReadingToolLimit}, {"gmail.send", 10}, {"desktop.screenshot", 100},
      {"filesystem.delete", 5}};
  for (const auto& [tool, limit] : expected) {
    ASSERT_TRUE(limits.contains(tool)) << tool;
    EXPECT_EQ(limits.at(tool), limit) << tool;
  }
  EXPECT_FALSE(limits.contains("notes.unplanned"));
}

// A provider's tool registered while its task waited for the connection is
// not refused by the budget once the task runs.
TEST(PlanAndRun, AToolRegisteredAfterPlanningGetsItsLimitWhenTheTaskResumes) {
  PlanRig rig;
  // No github tool is registered yet, but a connectable provider offers this one, so the task is
  // suspended and not failed.
  rig.model.reply_text(planner_reply("allow", json::array({{{"tool", "github.list_issues"}}})));
  auto answer = rig.plan("t1", "list my issues");
  ASSERT_FALSE(answer);
  ASSERT_EQ(answer.error(), "Task suspended: waiting for dependencies");
  EXPECT_FALSE(budget_of(rig, "t1").limits.contains("github.list_issues"));

  // The tool and an active connection must both be in place before the resume, which looks for the
  // waiting tasks by provider id.
  rig.add_tool("github.list_issues");
  ASSERT_TRUE(rig.vault->vault().create("pass"));
  rig.services->connections = new_token_vault(rig.vault);
  models::UserConnection c;
  c.provider_id = "github";
  c.access_token_bytes = {1, 2, 3};
  c.is_active = true;
  ASSERT_TRUE(rig.rt.run(rig.services->connections->save_connection(c)));
  // Returns the ids of the tasks it resumed, here just t1.
  EXPECT_EQ(rig.rt.run(rig.r().resume_after_dependency("github")), std::vector<std::string>{"t1"});

  // The name sounds like reading, but a tool that is not known to only read gets the small limit.
  EXPECT_EQ(budget_of(rig, "t1").limits.at("github.list_issues"), kActingToolLimit);
  // Asks the sentinel itself, under its lock, because a limit in the budget does not yet show that
  // the call is let through.
  auto verdict = rig.rt.run([](std::shared_ptr<safety::SentinelCell> s) -> Task<safety::ToolCallVerdict> {
    auto g = co_await s->mutex.lock();
    co_return s->sentinel.check_tool_call("github.list_issues", json::object(), "t1");
  }(rig.sentinel));
  EXPECT_TRUE(std::holds_alternative<safety::AllowCall>(verdict));
}

// A plan naming a tool that nothing can supply ends FAILED at once, with a
// message naming it; a tool a connectable provider offers still waits.
TEST(PlanAndRun, AToolNothingCanSupplyFailsTheTask) {
  struct Case {
    std::vector<std::string> tools;
    std::string error;
  };
  // In the second row gmail.search is left out of the message because a provider can supply it,
  // and shell.execute is named once although the plan has it twice. The names keep the order of
  // their first use, and more than one switches the wording to the plural.
  const std::vector<Case> cases = {
      {{"filesystem.read"}, "Unknown tool 'filesystem.read': no registered tool or connectable provider offers it"},
      {{"gmail.search", "shell.execute", "filesystem.read", "shell.execute"},
       "Unknown tools 'shell.execute', 'filesystem.read': no registered tool or connectable provider offers them"},
  };
  for (const auto& c : cases) {
    PlanRig rig;
    json steps = json::array();
    for (const auto& t : c.tools) steps.push_back({{"tool", t}});
    rig.model.reply_text(planner_reply("allow", steps));
    test::LogCapture log("kelo_lib::agent::runner");
    auto answer = rig.plan("t1", "read my files");
    ASSERT_FALSE(answer) << c.error;
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(rig.sink->payloads("task_finished"),
              (std::vector<json>{{{"error", c.error}, {"state", "FAILED"}, {"task_id", "t1"}}}));
    // One tool that nothing can supply decides the outcome: the user is not asked to connect Gmail
    // for a task that fails anyway.
    EXPECT_TRUE(rig.sink->payloads("task_dependency_required").empty());
    EXPECT_TRUE(log.contains("warning [plan] task=t1 FAILED: " + c.error));
    EXPECT_EQ(traces_of(rig, "t1"), (Traces{false, false, false, false, false, 0, 0})) << c.error;
  }
  // The catalogue offers gmail (Google Workspace): that step waits for it.
  PlanRig rig;
  rig.model.reply_text(planner_reply("allow", json::array({{{"tool", "gmail.search"}}})));
  ASSERT_EQ(rig.plan("t1", "find my mail").error(), "Task suspended: waiting for dependencies");
  auto missing = rig.r().suspended_tasks.at("t1").missing;
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].provider_id, "google-workspace");
  EXPECT_EQ(missing[0].resolution, "Connect Google Workspace to use gmail.search");
}

TEST(PlanAndRun, RunningTaskStreamsWhileTheRunnerIsHeld) {
  PlanRig rig;
  EventRelayHandles h{rig.sink, rig.runner, rig.registry, std::make_shared<QueueRuns>(), std::make_shared<QueueRunTexts>(),
                      rig.db, rig.leases, rig.sentinel, rig.clock};
  spawn_event_relay(rig.rt.rt.executor(), rig.executor, std::move(h));
  // The running task is set up directly in the runner, without planning, and run-0 is tied to it
  // so that the relay can assign the event.
  rig.r().start_running("t0");
  rig.r().record_run("run-0", "t0");
  const auto started = rig.r().running_task("t0")->last_activity;

  // Another task's planning holds the runner's lock meanwhile.
  std::promise<void> release;
  // A shared future can be copied into the coroutine's parameter while this thread keeps its own
  // copy.
  auto released = release.get_future().share();
  std::promise<void> held;
  auto hold = [](std::shared_ptr<RunnerCell> cell, std::promise<void>* held,
                 std::shared_future<void> released) -> Task<void> {
    auto lock = co_await cell->mutex.lock();
    // Signals only once the lock is taken; the test waits for this before it sends the event.
    held->set_value();
    // Polls and posts itself back to the executor each time. A blocking wait would occupy the
    // executor's thread and could hold up the relay for a reason other than the lock.
    while (released.wait_for(0s) != std::future_status::ready) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  auto holding = rig.start(hold(rig.runner, &held, released));
  held.get_future().wait();
  // The manual clock stands still by itself, so without this step last_activity could not become
  // later than started.
  rig.clock->advance(1s);
  rig.gateway.send({{"cmd", "event"},
                    {"event", "agent"},
                    {"payload", {{"runId", "run-0"}, {"stream", "assistant"}, {"data", {{"delta", "still here"}}}}}});
  auto seen = [&] { return !rig.sink->payloads("agent_message").empty(); };
  for (int i = 0; i < 2000 && !seen(); ++i) std::this_thread::sleep_for(2ms);
  // Not fatal on purpose: the lock must still be released below, or the holding coroutine would go
  // on polling.
  EXPECT_TRUE(seen()) << "the relay waited for the runner's lock";
  release.set_value();
  holding.get();
  ASSERT_TRUE(seen());
  EXPECT_EQ(rig.sink->payloads("agent_message")[0], (json{{"content", "still here"}, {"task_id", "t0"}}));
  // Read after the lock is free again. The relay must have noted the activity as well as passed
  // the text on.
  EXPECT_GT(rig.r().running_task("t0")->last_activity, started);
  rig.executor->close_events();  // the relay ends
}

}  // namespace
}  // namespace kelo::agent
