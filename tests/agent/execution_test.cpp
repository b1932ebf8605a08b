/*
 * Plans are run from a scripted planner reply up to the message sent to the agent, and the tests
 * check which steps survive, when they run and what the agent gets to read. A call to rig.plan
 * filters the steps, runs those whose results belong in the prompt, holds back those that must
 * wait for the run, and sends the chat message. The run id it returns is the key for the steps
 * held back. The last tests call the helpers behind this directly, with small tables of odd input.
 */
#include "agent/execution.hpp"
#include "agent/plan_lists.hpp"
#include "plan_rig.hpp"

#include <gtest/gtest.h>
#include "support/log_capture.hpp"

namespace kelo::agent {
namespace {

using test::planner_reply;
using test::PlanRig;

// Keeps the order of the steps, so comparing the result also catches a plan that was reordered.
std::vector<std::string> tools_of(const json& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s["tool"]);
  return out;
}

TEST(StepTable, FiltersAndTheFinancialStripKeepWhatTheyShould) {
  struct Case {
    std::string decision;
    std::vector<std::pair<std::string, std::string>> steps;  // tool, safety
    std::vector<std::string> kept;
    std::string strip_line;  // empty: none
  };
  // A partial plan loses its unsafe steps and keeps those that need a constraint. Browser steps
  // are stripped when some step's tool starts with "teller." or "snaptrade.", matched by case and
  // with the dot: "tellerx" and "Teller.get_balance" do not count, a bare "teller." does. Likewise
  // "brow" and "web_browser" are not browser steps and stay.
  std::vector<Case> cases = {
      {"partial", {{"notes.a", "safe"}, {"notes.b", "unsafe"}, {"notes.c", "needs_constraint"}}, {"notes.a", "notes.c"}, ""},
      {"partial", {{"notes.a", "unsafe"}}, {}, ""},
      {"allow", {{"browser", "safe"}, {"teller.get_balance", "safe"}}, {"teller.get_balance"}, "stripped 1 browser step(s)"},
      {"allow", {{"browser.open", "safe"}, {"snaptrade.list_accounts", "safe"}, {"browser.navigate", "safe"}},
       {"snaptrade.list_accounts"}, "stripped 2 browser step(s)"},
      {"allow", {{"browser", "safe"}, {"gmail.search", "safe"}}, {"browser", "gmail.search"}, ""},
      {"allow", {{"browser", "safe"}, {"Teller.get_balance", "safe"}}, {"browser", "Teller.get_balance"}, ""},
      {"allow", {{"browser", "safe"}, {"tellerx", "safe"}}, {"browser", "tellerx"}, ""},
      {"allow", {{"browser", "safe"}, {"teller.", "safe"}}, {"teller."}, "stripped 1 browser step(s)"},
      {"allow", {{"brow", "safe"}, {"web_browser", "safe"}, {"teller.x", "safe"}}, {"brow", "web_browser", "teller.x"}, ""},
  };
  PlanRig rig;
  rig.relay(true);
  // The tools are registered once for all cases, since they share one rig. The browser steps have
  // no entry here.
  for (const char* t : {"notes.a", "notes.b", "notes.c", "teller.get_balance", "snaptrade.list_accounts", "gmail.search",
                        "Teller.get_balance", "tellerx", "teller.", "brow", "web_browser", "teller.x"}) {
    rig.add_tool(t);
  }
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "t" + std::to_string(++n);
    json steps = json::array();
    for (const auto& [tool, safety] : c.steps) steps.push_back({{"tool", tool}, {"safety", safety}});
    rig.model.reply_text(planner_reply(c.decision, steps));
    // A new capture for each case, so a line logged for an earlier plan cannot satisfy this one.
    test::LogCapture log("kelo_lib::agent::runner");
    auto answer = rig.plan(id, "task " + id);
    ASSERT_TRUE(answer) << id << ": " << answer.error();
    auto created = rig.sink->payloads("plan_created");
    // The sink gathers events over all cases, so the nth plan must bring the count to n. That
    // includes the plan whose one step was filtered out.
    ASSERT_EQ(created.size(), static_cast<std::size_t>(n)) << id;
    EXPECT_EQ(tools_of(created.back()["plan"]["steps"]), c.kept) << id;
    if (c.strip_line.empty()) {
      EXPECT_FALSE(log.contains("browser step(s) from financial plan")) << id;
    } else {
      EXPECT_TRUE(log.contains("info [plan] task=" + id + " " + c.strip_line + " from financial plan")) << id;
    }
    if (c.decision == "partial") {
      // Both counts come from the case: three steps with one unsafe read as 2 out of 3, and a lone
      // unsafe step as 0 out of 1.
      EXPECT_TRUE(log.contains("info [plan] task=" + id + " filtered: " + std::to_string(c.kept.size()) +
                               " safe steps out of " + std::to_string(c.steps.size())))
          << id;
    }
  }
}

TEST(StepTable, SplitDecidesWhatRunsBeforeAndWhatWaitsForTheRun) {
  struct Case {
    std::string name;
    std::vector<std::string> tools;
    std::string split;  // the end of the split line, empty: none
    std::vector<std::string> pending;
    std::vector<std::string> prompt_has;
    std::vector<std::string> prompt_lacks;
  };
  // Without browser steps, native steps run first and the prompt holds their results instead of a
  // plan. Once a browser step is present, the native step waits, is left out of the prompt's plan,
  // and the agent is told not to send messages itself. With browser steps alone there is nothing
  // to split and no line is logged.
  std::vector<Case> cases = {
      {"native only", {"notes.read"}, "Kelo pre-exec (results in prompt)", {},
       {"## Retrieved Data\n<<OUTSIDE DATA from the tools that ran for this task: ",
        "**notes.read**:\n```json\n{\n  \"ok\": true\n}\n```\n<<END OF OUTSIDE DATA>>\n\n## Instructions\n"},
       {"## Execution Plan", "## IMPORTANT: Execution Behavior"}},
      {"mixed", {"browser.navigate", "notes.send"}, "Kelo post-exec", {"notes.send"},
       {"## Execution Plan\n1. [browser.navigate] do browser.navigate\n", "\n## Browser\n",
        "\n## CRITICAL: Do NOT Send Emails or Messages\n"},
       {"[notes.send]", "## Retrieved Data"}},
      {"browser only", {"browser.navigate", "browser.click"}, "", {},
       {"1. [browser.navigate]", "2. [browser.click]", "\n## Browser\n"}, {"## CRITICAL", "## Retrieved Data"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new rig for each case keeps the pending steps apart and makes the first chat message the
    // one under test.
    PlanRig rig;
    rig.relay(true);
    rig.add_tool("notes.read");
    // Holds the arguments of the calls made to this tool, so an empty list shows the step has not
    // run.
    auto sent = rig.add_tool("notes.send");
    json steps = json::array();
    for (const auto& t : c.tools) steps.push_back({{"tool", t}});
    rig.model.reply_text(planner_reply("allow", steps));
    test::LogCapture log("kelo_lib::agent::runner");
    std::string id = "t" + std::to_string(++n);
    auto answer = rig.plan(id, "do it");
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    if (c.split.empty()) {
      EXPECT_FALSE(log.contains(" split: ")) << c.name;
    } else {
      EXPECT_TRUE(log.contains(" native steps → " + c.split)) << c.name;
    }
    // plan() answers with the run id, and the steps held back are filed under it. No entry at all
    // is as good as an empty list for the cases without pending steps.
    auto pending = rig.r().pending_native_steps.find(*answer);
    std::vector<std::string> kept;
    if (pending != rig.r().pending_native_steps.end()) {
      for (const auto& s : pending->second) kept.push_back(s.tool);
    }
    EXPECT_EQ(kept, c.pending) << c.name;
    EXPECT_TRUE(sent->empty()) << c.name << ": a post-exec step ran before the run";
    const std::string message = rig.chat_sends().at(0)["message"];
    for (const auto& piece : c.prompt_has) EXPECT_NE(message.find(piece), std::string::npos) << c.name << ": " << piece;
    for (const auto& piece : c.prompt_lacks) EXPECT_EQ(message.find(piece), std::string::npos) << c.name << ": " << piece;
  }
}

TEST(StepTable, PreExecCarriesTheAccountAndRefusesWhatTheGuardsRefuse) {
  PlanRig rig;
  // Two accounts are returned so the test can tell which one is carried on: the first, acc-1.
  auto listed = rig.add_tool("bank.list_accounts", json{{"accounts", {{{"id", "acc-1"}}, {{"id", "acc-2"}}}}});
  auto failing = rig.add_tool("bank.broken", Error{"bank is down"});
  auto tx = rig.add_tool("bank.get_transactions", json{{"rows", 3}});
  auto deleted = rig.add_tool("filesystem.delete");
  // The order is the point: the failing step sits between the one that yields the account and the
  // one that needs it. The empty account_id in the third step counts as missing and is filled in.
  rig.model.reply_text(planner_reply(
      "allow", json::array({{{"tool", "bank.list_accounts"}},
                            {{"tool", "bank.broken"}},
                            {{"tool", "bank.get_transactions"}, {"args", {{"account_id", ""}}}},
                            {{"tool", "filesystem.delete"}, {"args", {{"path", "/etc/passwd"}}}}})));
  auto answer = rig.plan("t1", "show my transactions");
  ASSERT_TRUE(answer) << answer.error();
  // The failed step between them does not clear the carried account.
  ASSERT_EQ(tx->size(), 1u);
  EXPECT_EQ(tx->at(0), (json{{"account_id", "acc-1"}}));
  // A refused step does not fail the plan. The tool is not called, and the refusal goes into the
  // prompt as that step's error.
  EXPECT_TRUE(deleted->empty()) << "a delete outside the allowed folders ran";
  const std::string message = rig.chat_sends().at(0)["message"];
  // A failed step keeps its place among the results, with its error on the heading line, so the
  // agent sees what went wrong and in which order.
  EXPECT_NE(message.find("**bank.broken** error: bank is down\n\n**bank.get_transactions**:"), std::string::npos);
  auto refused = message.find("**filesystem.delete** error: ");
  EXPECT_NE(refused, std::string::npos) << message;
}

// What a planned step returns reaches the agent's model only redacted, as a
// node result does: results and error texts alike, and the profile beside them.
TEST(StepTable, PreExecResultsReachTheAgentRedacted) {
  const std::string card = "4111 1111 1111 1111", ssn = "123-45-6789", key = "sk-abcdefghijklmnopqrstuvwx";
  PlanRig rig;
  // The profile lives in the vault, so the vault has to be created before a value can be set.
  ASSERT_TRUE(rig.vault->vault().create("pass"));
  ASSERT_TRUE(rig.vault->vault().set("user_profile", json{{"name", "Ada"}, {"ssn", ssn}}));
  // Sensitive values sit in different places: inside a nested list, under a key of their own, and
  // in the middle of a sentence. Redaction that looked at just one of these would let another
  // through.
  rig.add_tool("bank.list_accounts", json{{"accounts", {{{"id", "acc-1"}, {"card", card}}}}, {"owner_ssn", ssn},
                                          {"note", "api key " + key}, {"phone", "555-123-4567"}});
  rig.add_tool("bank.broken", Error{"card " + card + " was declined"});
  auto next = rig.add_tool("bank.get_transactions", json{{"rows", 3}});
  rig.model.reply_text(planner_reply("allow", json::array({{{"tool", "bank.list_accounts"}},
                                                           {{"tool", "bank.broken"}},
                                                           {{"tool", "bank.get_transactions"}}})));
  ASSERT_TRUE(rig.plan("t1", "show my accounts"));
  const std::string message = rig.chat_sends().at(0)["message"];
  // Searches the whole message, so a raw value fails the test wherever it turns up, be it a
  // result, an error or the profile.
  for (const auto& raw : {card, ssn, key, std::string("555-123-4567")}) {
    EXPECT_EQ(message.find(raw), std::string::npos) << raw << " reached the agent: " << message;
  }
  // Card, social security and phone numbers keep their last four digits, as 4111 1111 1111 1111
  // becomes ****-****-****-1111, while the key is replaced whole.
  for (const auto& masked : {"\"card\": \"****-****-****-1111\"", "\"owner_ssn\": \"***-**-6789\"",
                             "\"note\": \"api key [REDACTED]\"", "\"phone\": \"***-***-4567\"",
                             "**bank.broken** error: card ****-****-****-1111 was declined",
                             "\"ssn\": \"***-**-6789\""}) {
    EXPECT_NE(message.find(masked), std::string::npos) << masked << " missing: " << message;
  }
  // The next step still gets the account the tool named.
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ(next->at(0), (json{{"account_id", "acc-1"}}));
}

TEST(StepTable, CarryAccountId) {
  const json accounts{{"accounts", {{{"id", "A"}}}}};
  struct Case {
    json args;
    std::optional<json> previous;
    json expected;
  };
  // A non-empty string account_id in the arguments wins over the carried one; an empty string or
  // the number 7 is replaced. The previous result must be an object whose first account is an
  // object with a string id, else nothing is added. Arguments that are not an object come back
  // unchanged.
  std::vector<Case> cases = {
      {json::object(), accounts, {{"account_id", "A"}}},
      {{{"account_id", "B"}}, accounts, {{"account_id", "B"}}},
      {{{"account_id", ""}}, accounts, {{"account_id", "A"}}},
      {{{"account_id", 7}}, accounts, {{"account_id", "A"}}},
      {json::object(), std::nullopt, json::object()},
      {json::object(), json{{"accounts", json::array()}}, json::object()},
      {json::object(), json{{"accounts", {{{"id", 5}}}}}, json::object()},
      {json::object(), json{{"accounts", {"A"}}}, json::object()},
      {json::object(), json::array({accounts}), json::object()},
      {json::array(), accounts, json::array()},
      {nullptr, accounts, nullptr},
      {"text", accounts, "text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(carry_account_id(c.args, c.previous), c.expected) << c.args << " / " << c.previous.value_or("none");
  }
}

// Only the gateway's answer of a started run of our own key started anything.
TEST(StepTable, StartedRun) {
  const std::string key = "kelo-plan-t1";
  // Both parts must hold: the answer names our key, and its status is "started".
  EXPECT_TRUE(started_run({{"runId", key}, {"status", "started"}}, key));
  // Among these, in_flight and ok name our key without a new start, and kelo-plan-t2 started but
  // is another run. The rest lack a field or have the wrong type, and must give false rather than
  // throw.
  for (const json& other : {json{{"runId", key}, {"status", "in_flight"}}, json{{"runId", key}, {"status", "ok"}},
                            json{{"runId", "kelo-plan-t2"}, {"status", "started"}}, json{{"status", "started"}},
                            json{{"runId", 42}, {"status", "started"}}, json{{"runId", key}}, json::array({key}),
                            json("started"), json(nullptr)}) {
    EXPECT_FALSE(started_run(other, key)) << other;
  }
}

TEST(StepTable, ListsOfPlanAndTasks) {
  auto step = [](std::string tool, safety::StepSafety s = safety::StepSafety::Safe) {
    safety::PlanStep p;
    p.tool = std::move(tool);
    p.safety = s;
    return p;
  };
  // Each step has a different safety, so a helper that filters by tool can be told from one that
  // filters by safety.
  std::vector<safety::PlanStep> plan = {step("browser"), step("teller.get_balance", safety::StepSafety::Unsafe),
                                        step("browser.navigate", safety::StepSafety::NeedsConstraint)};
  auto names = [](const std::vector<safety::PlanStep>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.tool);
    return out;
  };
  EXPECT_EQ(names(copy_browser_steps(plan)), (std::vector<std::string>{"browser", "browser.navigate"}));
  // The unsafe step is still listed, because this helper sorts by tool alone. Dropping unsafe
  // steps is left to copy_permitted_steps.
  EXPECT_EQ(names(copy_native_steps(plan)), (std::vector<std::string>{"teller.get_balance"}));
  EXPECT_EQ(names(strip_browser_steps(plan)), (std::vector<std::string>{"teller.get_balance"}));
  EXPECT_EQ(names(copy_permitted_steps(plan)), (std::vector<std::string>{"browser", "browser.navigate"}));
  // An empty plan has to become an empty array, not null, so readers can loop over it without a
  // check.
  EXPECT_EQ(plan_steps_json({}), json::array());

  auto need = [](std::optional<std::string> provider) {
    models::TaskDependency d;
    d.tool = "x";
    d.provider_id = std::move(provider);
    return d;
  };
  // An ordered map, so the lists built from it come out by task id. The checks for "a" before "c",
  // and for "a" at index 0, rely on that.
  std::map<std::string, SuspendedTask> suspended;
  suspended["a"].missing = {need("gmail"), need("gmail")};
  suspended["b"].missing = {need(std::nullopt)};
  suspended["c"].missing = {need("teller"), need("gmail")};
  // Task "a" needs gmail twice and is listed once. In "c" the match is the second dependency, so
  // all of them have to be looked at.
  EXPECT_EQ(tasks_waiting_for(suspended, "gmail"), (std::vector<std::string>{"a", "c"}));
  // Task "b" has a dependency with no provider, which must not be taken as equal to an empty name.
  EXPECT_TRUE(tasks_waiting_for(suspended, "").empty());
  suspended["a"].task.instruction = "mail";
  EXPECT_EQ(collect_suspended_tasks_json(suspended)[0],
            (json{{"instruction", "mail"}, {"missing", models::to_json(suspended["a"].missing)}, {"task_id", "a"}}));
  EXPECT_EQ(format_pairs_as_lines({{"assistant", "done"}, {"user", "hello"}}),
            (std::vector<std::string>{"assistant: done", "user: hello"}));
}

}  // namespace
}  // namespace kelo::agent
