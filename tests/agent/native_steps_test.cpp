/*
 * Exercises the steps a plan leaves for the program itself to carry out after an agent run: they
 * are taken from the runner by run id, checked one at a time against the task's lease and the
 * sentinel, and then run, blocked or failed without stopping the steps behind them. Most tests
 * park steps in the runner, issue a lease, start run_native_steps and compare what the recording
 * tools received with the captured log lines. The GuardedStep tests call the single-step function
 * directly and read its result kind and message. The lease and the tools have to be in place
 * before the steps start, since both are looked up as each step runs.
 */
#include "agent/native_steps.hpp"

#include "agent/report_html.hpp"
#include "road_rig.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using nlohmann::json;
using test::RoadRig;

using test::plan_step;

// The rig gives task-1 a verdict whose constraint blocks deletion without a preview, so tests that
// expect that refusal have to use this task id. The consent waiters and gate exist from the start
// but reach the runner only through give_runner_prompts.
struct StepsRig : RoadRig {
  StepsRig() {
    safety::GuardianVerdict v;
    v.constraints = {"show_preview_first"};
    sentinel->sentinel.set_task_verdict("task-1", v);
    // The user lets Kelo mail without asking; what asks is tested on its own.
    auto policy = sentinel->sentinel.policy();
    // The policy is copied, changed in one entry and set back whole, so its other consent rules
    // stay in force; desktop.click, for one, still asks.
    policy.consent_overrides["gmail.send"] = models::ConsentMode::Observe;
    sentinel->sentinel.set_policy(std::move(policy));
  }
  // The guards the program's runner carries: the user's prompts included.
  ToolCallGuards prompting_guards() {
    // Leases, sentinel and registry are enough to check and run a step. The sink, waiters, gate
    // and clock are what let it ask the user; with only the first three, a step that needs consent
    // is blocked.
    return {leases, sentinel, registry, sink, consent_waiters, consent_gate, clock};
  }
  // Replaces the runner cell with a new one built from the old one's handles. Call it before
  // parking steps or calling handles(): steps parked earlier stay in the old cell, and handles
  // taken earlier still point to it.
  void give_runner_prompts() {
    agent::RunnerHandles h = runner->runner.handles();
    h.tool_calls = std::make_shared<const ToolCallGuards>(prompting_guards());
    runner = std::make_shared<agent::RunnerCell>(h);
  }
  std::shared_ptr<ConsentWaiters> consent_waiters = std::make_shared<ConsentWaiters>();
  // There is a single permit, so reading one available at the end of a test proves that no prompt
  // still holds it.
  std::shared_ptr<Semaphore> consent_gate = std::make_shared<Semaphore>(1, 1);
  void lease(const std::string& task, safety::ToolSet tools) {
    leases->leases.issue_lease(task, std::move(tools), {}, safety::kLeaseTtlSecs);
  }
  NativeStepHandles handles() { return {runner, registry, queue_run_texts, {leases, sentinel}}; }
  // Keeps the marked lines in the order they were logged, so other output captured from the same
  // target can't upset the exact comparisons.
  std::vector<std::string> native_lines(const test::LogCapture& log) {
    std::vector<std::string> out;
    for (auto& l : test::lines_of(log)) {
      if (l.find("[NativeExec]") != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// Six steps end in different ways: sent, outside the lease, held by the verdict's constraint,
// unknown to the registry, failed in the tool, and succeeded with a long answer. The last one
// running shows that none of the earlier endings stops the list.
TEST(NativeSteps, EveryStepPassesLeaseAndSentinelAndFailuresDontStopTheRest) {
  StepsRig rig;
  test::LogCapture log("kelo_lib::native_steps");
  auto mail = rig.add_recording_tool("gmail.send");
  auto shell = rig.add_recording_tool("shell.execute");
  auto del = rig.add_recording_tool("filesystem.delete");
  rig.add_recording_tool("notes.fail", Error{"disk full"});
  // The answer is longer than the log keeps. Its dump is 312 characters, and the expected line
  // holds the first 200: ten of JSON opening and 190 letters.
  auto notes = rig.add_recording_tool("notes.write", json{{"saved", std::string(300, 'n')}});
  // notes.missing is leased but never registered, so it passes the checks and ends as FAILED at
  // the lookup. shell.execute is registered but not leased, so it ends as BLOCKED and its tool is
  // never called.
  rig.lease("task-1", {"gmail.send", "filesystem.delete", "notes.fail", "notes.write", "notes.missing"});
  rig.runner->runner.pending_native_steps["run-1"] = {
      plan_step(1, "gmail.send", {{"to", "me@example.com"}, {"subject", "Weekly <sum>"}, {"body", "planned"}},
                "mail it"),
      plan_step(2, "shell.execute", {{"cmd", "rm -rf /"}}),
      plan_step(3, "filesystem.delete", {{"path", "/tmp/x"}}),
      plan_step(4, "notes.missing", json::object()),
      plan_step(5, "notes.fail", json::object()),
      plan_step(6, "notes.write", {{"text", "ok"}}),
  };
  rig.queue_run_texts->texts["run-1"] = "# Findings\n- **up** 3%";

  rig.run(run_native_steps("run-1", "task-1", rig.handles()));

  ASSERT_EQ(mail->size(), 1u);
  // The run's text, rendered with the subject as its title, replaces the planned body, while the
  // subject itself reaches the tool unchanged.
  EXPECT_EQ((*mail)[0]["body"], render_report_html("# Findings\n- **up** 3%", "Weekly <sum>"));
  EXPECT_EQ((*mail)[0]["subject"], "Weekly <sum>");
  EXPECT_TRUE(shell->empty());
  EXPECT_TRUE(del->empty());
  EXPECT_EQ(notes->size(), 1u);
  // One opening line and two per step make 13 lines. A refusal by lease or sentinel is a warning,
  // a lookup or tool failure an error.
  const std::vector<std::string> expect = {
      "info [NativeExec] task=task-1 executing 6 pending native steps",
      "info [NativeExec] task=task-1 step 1 tool=gmail.send desc=mail it",
      R"(info [NativeExec] task=task-1 step 1 (gmail.send) succeeded: {"ok":true})",
      "info [NativeExec] task=task-1 step 2 tool=shell.execute desc=d",
      "warning [NativeExec] task=task-1 step 2 (shell.execute) BLOCKED: Lease rejected: tool 'shell.execute' not in "
      "lease scope",
      "info [NativeExec] task=task-1 step 3 tool=filesystem.delete desc=d",
      "warning [NativeExec] task=task-1 step 3 (filesystem.delete) BLOCKED: Sentinel blocked: Guardian constraint: "
      "preview required before deletion",
      "info [NativeExec] task=task-1 step 4 tool=notes.missing desc=d",
      "error [NativeExec] task=task-1 step 4 (notes.missing) FAILED: Unknown tool: notes.missing",
      "info [NativeExec] task=task-1 step 5 tool=notes.fail desc=d",
      "error [NativeExec] task=task-1 step 5 (notes.fail) FAILED: disk full",
      "info [NativeExec] task=task-1 step 6 tool=notes.write desc=d",
      "info [NativeExec] task=task-1 step 6 (notes.write) succeeded: " +
          text::take_chars(json{{"saved", std::string(300, 'n')}}.dump(), 200),
  };
  EXPECT_EQ(rig.native_lines(log), expect);

  // The steps were taken: a second call finds none and logs nothing.
  rig.run(run_native_steps("run-1", "task-1", rig.handles()));
  EXPECT_EQ(rig.native_lines(log).size(), expect.size());
  EXPECT_EQ(mail->size(), 1u);
}

// What a step says and answers reaches the log redacted.
TEST(NativeSteps, LogLinesAreRedacted) {
  StepsRig rig;
  test::LogCapture log("kelo_lib::native_steps");
  // Secrets are planted in three places that feed the log: a tool's answer, a tool's error and a
  // step's description. Only the key is replaced, so the JSON around it stays readable.
  rig.add_recording_tool("notes.write", json{{"key", "sk-abcdefghijklmnopqrstuvwx"}});
  rig.add_recording_tool("notes.fail", Error{"refused key sk-mnopqrstuvwxyzabcdefghij"});
  rig.lease("task-1", {"notes.write", "notes.fail"});
  rig.runner->runner.pending_native_steps["run-1"] = {
      plan_step(1, "notes.write", {{"text", "ok"}}, "file under sk-zyxwvutsrqponmlkjihgfedc"),
      plan_step(2, "notes.fail", json::object())};
  rig.run(run_native_steps("run-1", "task-1", rig.handles()));
  const std::vector<std::string> expect = {
      "info [NativeExec] task=task-1 executing 2 pending native steps",
      "info [NativeExec] task=task-1 step 1 tool=notes.write desc=file under [REDACTED]",
      R"(info [NativeExec] task=task-1 step 1 (notes.write) succeeded: {"key":"[REDACTED]"})",
      "info [NativeExec] task=task-1 step 2 tool=notes.fail desc=d",
      "error [NativeExec] task=task-1 step 2 (notes.fail) FAILED: refused key [REDACTED]",
  };
  EXPECT_EQ(rig.native_lines(log), expect);
}

TEST(NativeSteps, MailBodyIsTheReportOnlyWithARunText) {
  struct Case {
    json args;
    std::string run_text;
    json expect;
  };
  const std::string text = "plain line";
  // A subject that is missing or not a string, such as 7, gives the default title but is itself
  // left alone; an empty string counts as a subject and gives an empty title. Without a run text
  // the planned body stays, and arguments that aren't an object pass through untouched.
  const Case cases[] = {
      {{{"subject", 7}, {"body", "planned"}},
       text,
       {{"subject", 7}, {"body", render_report_html(text, "Kelo Report")}}},
      {{{"body", "planned"}}, text, {{"body", render_report_html(text, "Kelo Report")}}},
      {{{"subject", ""}}, text, {{"subject", ""}, {"body", render_report_html(text, "")}}},
      {{{"subject", "s"}, {"body", "planned"}}, "", {{"subject", "s"}, {"body", "planned"}}},
      {json::array({"not", "an", "object"}), text, json::array({"not", "an", "object"})},
  };
  for (const auto& c : cases) {
    // A new rig for each case keeps recorded mails and kept texts from carrying over, so exactly
    // one mail is expected every time.
    StepsRig rig;
    auto mail = rig.add_recording_tool("gmail.send");
    rig.lease("task-1", {"gmail.send"});
    rig.runner->runner.pending_native_steps["run-1"] = {plan_step(1, "gmail.send", c.args)};
    // An empty run text here means no entry under the run id, not an entry holding an empty
    // string.
    if (!c.run_text.empty()) rig.queue_run_texts->texts["run-1"] = c.run_text;
    rig.run(run_native_steps("run-1", "task-1", rig.handles()));
    ASSERT_EQ(mail->size(), 1u) << c.args.dump();
    EXPECT_EQ((*mail)[0], c.expect) << c.args.dump();
    // The kept text stays for the queue row's result.
    EXPECT_EQ(rig.queue_run_texts->texts.contains("run-1"), !c.run_text.empty());
  }
}

// Covers both an empty list and a run id with no entry. The empty list's entry is removed too.
TEST(NativeSteps, NoStepsMeansNoLines) {
  StepsRig rig;
  test::LogCapture log("kelo_lib::native_steps");
  rig.runner->runner.pending_native_steps["run-e"] = {};
  rig.run(run_native_steps("run-e", "task-1", rig.handles()));
  rig.run(run_native_steps("run-none", "task-1", rig.handles()));
  EXPECT_TRUE(rig.native_lines(log).empty());
  EXPECT_FALSE(rig.runner->runner.pending_native_steps.contains("run-e"));
}

// A step the sentinel holds for consent asks the user as the gateway's calls
// do, and waits in a task of its own, never holding up the caller (the relay
// of every run's events): approved it runs (with the user's edits), denied it
// is skipped and logged with why, and the steps after it still run.
TEST(NativeSteps, AStepThatNeedsConsentAsksTheUser) {
  StepsRig rig;
  rig.give_runner_prompts();
  test::LogCapture log("kelo_lib::native_steps");
  auto click = rig.add_recording_tool("desktop.click");
  auto type = rig.add_recording_tool("desktop.type_text");
  auto notes = rig.add_recording_tool("notes.write");
  rig.lease("task-1", {"desktop.click", "desktop.type_text", "notes.write"});
  rig.runner->runner.pending_native_steps["run-1"] = {plan_step(1, "desktop.click", {{"x", 10}, {"y", 20}}),
                                                      plan_step(2, "desktop.type_text", {{"text", "hello"}}),
                                                      plan_step(3, "notes.write", {{"text", "done"}})};
  rig.run(run_native_steps("run-1", "task-1", rig.handles()));
  ASSERT_TRUE(rig.sink->wait_for("consent_required", 1));
  EXPECT_TRUE(click->empty()) << "the caller was answered while the first prompt is open";

  // Prompts are counted from one. The second appears only after the first is answered, so each
  // answer waits for its own prompt and finds it by draft id.
  auto answer = [&](std::size_t n, bool approved, json edits) {
    ASSERT_TRUE(rig.sink->wait_for("consent_required", n));
    auto prompt = rig.sink->payloads("consent_required").at(n - 1);
    rig.run(answer_consent(*rig.consent_waiters, prompt.value("draft_id", ""), approved, std::move(edits)));
  };
  // Edits are merged over the planned arguments: x changes from 10 to 11 and y stays 20.
  answer(1, true, {{"x", 11}});
  answer(2, false, nullptr);
  // The steps outlive the call that started them, so the test waits for the last step's line
  // before reading any records.
  ASSERT_TRUE(test::eventually([&] { return log.contains("step 3 (notes.write) succeeded"); }));

  auto prompts = rig.sink->payloads("consent_required");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["action_type"], "desktop.click");
  EXPECT_EQ(prompts[0]["task_id"], "task-1");
  // The prompt shows the arguments as planned, before the user's edits.
  EXPECT_EQ(prompts[0]["params"], (json{{"x", 10}, {"y", 20}}));
  EXPECT_EQ(prompts[1]["action_type"], "desktop.type_text");
  EXPECT_EQ(*click, (std::vector<json>{{{"x", 11}, {"y", 20}}}));
  EXPECT_TRUE(type->empty());
  EXPECT_EQ(notes->size(), 1u);
  EXPECT_TRUE(log.contains("warning [NativeExec] task=task-1 step 2 (desktop.type_text) BLOCKED: rejected: denied by "
                           "the user"));
  EXPECT_EQ(rig.consent_gate->available(), 1u) << "the permit is given back";
}

// A step where nobody can answer a prompt is refused, never run unasked, and
// missing guards refuse everything; what runs gets the sentinel's arguments.
TEST(GuardedStep, UnaskableConsentAndMissingGuardsRefuseAndRedactedArgsRun) {
  StepsRig rig;
  auto mail = rig.add_recording_tool("gmail.send");
  auto click = rig.add_recording_tool("desktop.click");
  rig.lease("task-1", {"gmail.send", "desktop.click"});
  using K = GuardedStepResult::Kind;
  auto step = [&](ToolCallGuards g, std::string task, std::string tool, json args) {
    return rig.run(run_guarded_step(std::move(g), std::move(task), std::move(tool), std::move(args)));
  };
  const ToolCallGuards bare{rig.leases, rig.sentinel, rig.registry};

  // The click asks whatever the verdict says, and no one is here to answer.
  auto r = step(bare, "task-1", "desktop.click", {{"x", 1}});
  EXPECT_EQ(r.kind, K::Blocked);
  EXPECT_EQ(r.message, "rejected: nobody here can answer a consent prompt");
  EXPECT_TRUE(click->empty());
  // With no lease store the step is refused, although the tool is registered and the task holds a
  // lease for it.
  auto none = step({nullptr, rig.sentinel, rig.registry}, "task-1", "gmail.send", json::object());
  EXPECT_EQ(none.kind, K::Blocked);
  EXPECT_EQ(none.message, "Lease rejected: no lease or sentinel to check against");
  // Leases belong to a task: task-1's lease for this tool doesn't help another id.
  auto expired = step(bare, "nobody", "gmail.send", json::object());
  EXPECT_EQ(expired.message, "Lease rejected: no active lease for task 'nobody'");
  EXPECT_TRUE(mail->empty());

  // The tool sees what the sentinel let through: a phone number masked, a card number never.
  auto ok = step(bare, "task-1", "gmail.send", {{"body", "Call 555-123-4567 today."}});
  ASSERT_EQ(ok.kind, K::Done) << ok.message;
  ASSERT_EQ(mail->size(), 1u);
  EXPECT_EQ((*mail)[0], (json{{"body", "Call ***-***-4567 today."}}));
  auto card = step(bare, "task-1", "gmail.send", {{"body", "card 4111 1111 1111 1111"}});
  EXPECT_EQ(card.kind, K::Blocked);
  EXPECT_EQ(card.message, "Sentinel blocked: PII detected and blocked: credit_card");
  EXPECT_EQ(mail->size(), 1u);
}

// A planned step spends the task's budget as the agent's own call does.
TEST(GuardedStep, PlannedStepsSpendTheTasksBudget) {
  StepsRig rig;
  rig.add_recording_tool("gmail.send");
  rig.lease("task-1", {"gmail.send"});
  auto budget = models::ActionBudget::make();
  budget.limits = {{"gmail.send", 2}};  // one call: the tool costs two units
  rig.sentinel->sentinel.register_task_budget("task-1", budget);
  using K = GuardedStepResult::Kind;
  const ToolCallGuards guards{rig.leases, rig.sentinel, rig.registry};

  EXPECT_EQ(rig.run(run_guarded_step(guards, "task-1", "gmail.send", json::object())).kind, K::Done);
  EXPECT_EQ(rig.sentinel->sentinel.budget("task-1")->total, 2u);
  // The same call again differs only in the budget: the first took the total from 0 to 2, and two
  // more units would pass the limit of 2.
  auto spent = rig.run(run_guarded_step(guards, "task-1", "gmail.send", json::object()));
  EXPECT_EQ(spent.kind, K::Blocked);
  EXPECT_EQ(spent.message, "Sentinel blocked: Task budget exhausted for 'gmail.send'");
}

}  // namespace
}  // namespace kelo
