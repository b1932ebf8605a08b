// Workflow runs over the real task database, queue and scheduler on a manual
// clock: the test plays the queue executor by ending each step's queued row
// as a run would, and the user by answering consent prompts.
#include "../webhooks/webhook_rig.hpp"

#include "agent/tool_dispatch.hpp"
#include "scheduler/scheduler.hpp"
#include "workflows/workflows.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

// Adds the workflow side to the webhook rig: a scheduler over the same database and clock, and a
// workflow service whose queued rows the test ends by hand. A typical test calls create, starts
// the run, calls finish_step once per step with the running total of rows, then wait_run_end.
struct WorkflowRig : WebhookRig {
  std::shared_ptr<scheduler::SchedulerCell> sched = std::make_shared<scheduler::SchedulerCell>(db, clock);
  std::shared_ptr<ConsentWaiters> waiters = std::make_shared<ConsentWaiters>();
  std::shared_ptr<workflows::WorkflowService> flows;

  // The two services need each other: make_service hands the webhook service to the workflow
  // service, so the webhook side's run_workflow handle can be set only once flows exists.
  WorkflowRig() {
    flows = make_service();
    service->handles().run_workflow = workflows::webhook_starter(flows);
    states->manage<workflows::WorkflowService>(flows);
  }

  // A service over the rig's database, as a process starting on it makes one.
  std::shared_ptr<workflows::WorkflowService> make_service() {
    workflows::WorkflowHandles h{db, sched, service, sink, clock, workflows::queue_step_runner(queue, clock), nullptr};
    // The lambda keeps a plain pointer to the rig, so a run that may still ask for consent has to
    // end before the rig is destroyed.
    h.ask_consent = [this](json prompt) { return ask(std::move(prompt)); };
    return std::make_shared<workflows::WorkflowService>(std::move(h));
  }
  // Suspends the run until answer_consent settles the prompt through the same waiters object. No
  // decision at all counts as a refusal, which is why timed_out is passed but not looked at.
  Task<bool> ask(json prompt) {
    bool timed_out = false;
    auto d = co_await prompt_consent(*sink, *waiters, *clock, std::move(prompt), timed_out);
    co_return d && d->approved;
  }

  static json step(const std::string& skill, const std::string& instruction, const std::string& key = "",
                   bool approval = false) {
    json s{{"skill", skill}, {"input", {{"instruction", instruction}}}, {"approval_gate", approval}};
    // An empty key is left out rather than stored as an empty string, so the service picks the
    // name itself; the second step of a workflow then answers to step_2.
    if (!key.empty()) s["output_key"] = key;
    return s;
  }
  std::string create(json steps, const std::string& on_error = "stop", json trigger = {{"type", "manual"}}) {
    auto a = call("workflow_create", {{"name", "Morning"}, {"steps", steps}, {"trigger", trigger}, {"on_error", on_error}});
    // EXPECT, not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a refused create the test goes on with whatever id the answer holds, or an
    // empty one.
    EXPECT_TRUE(a.ok) << a.value;
    return a.value.value("id", "");
  }

  // The queued rows, oldest first.
  std::vector<std::pair<std::string, std::string>> rows() const {
    // Opens its own read-only connection, apart from the one the services use. Ended rows stay in
    // the table, so the count grows by one per queued step. Rows made at the same moment of the
    // manual clock share created_at, and rowid then keeps them in insertion order.
    SQLite::Database c((dir.path() / "kelo.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement s(c, "SELECT id, instruction FROM task_queue ORDER BY created_at, rowid");
    std::vector<std::pair<std::string, std::string>> out;
    while (s.executeStep()) out.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
    return out;
  }
  // Waits (real time, bounded) until `n` rows are queued and the run sleeps
  // on its poll; then ends the last as completed (with `result`) or failed,
  // and lets the run look again.
  void finish_step(std::size_t n, bool ok, const std::string& result = "") {
    // Both conditions matter. With the row there but no timer pending, advancing the clock would
    // wake nobody, and the run would then go to sleep on a poll time that never comes. A failed
    // ASSERT here leaves only this helper, not the calling test.
    ASSERT_TRUE(eventually([&] { return rows().size() == n && clock->pending_timers() == 1; })) << rows().size();
    // Steps run one at a time, so the newest row belongs to the step the run is waiting for.
    auto id = rows().back().first;
    auto st = ok ? rt.run(db->mark_task_completed(id, result)) : rt.run(db->mark_task_failed(id, "the model gave up"));
    ASSERT_TRUE(st) << st.error();
    // One poll interval is enough to wake the run once; it then reads the row's new status and
    // either queues the next step or ends.
    clock->advance(workflows::kStepPoll);
  }
  json runs(const std::string& id) {
    auto a = call("workflow_history", {{"workflow_id", id}});
    return a.value["runs"];
  }
  json wait_run_end(const std::string& id) {
    // Polls the history instead of the event sink, so it returns once the stored record has left
    // "running". Callers that need the end event as well wait for it separately.
    EXPECT_TRUE(eventually([&] {
      auto r = runs(id);
      return !r.empty() && r[0]["status"] != "running";
    }));
    return runs(id)[0];
  }
  // Tries f first and sleeps after, up to 6000 times 5 ms, about 30 seconds of real time plus what
  // f itself takes. The manual clock isn't touched, so waiting here doesn't wake a sleeping run.
  bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 6000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST(Workflows, CommandsAreRegistered) {
  WorkflowRig rig;
  for (const char* name : {"workflow_list", "workflow_create", "workflow_delete", "workflow_run", "workflow_history"}) {
    EXPECT_TRUE(rig.d.contains(name)) << name;
  }
}

TEST(Workflows, ThreeStepsRunInOrderAndEachSeesTheEarlierOutputsByKey) {
  WorkflowRig rig;
  auto id = rig.create({WorkflowRig::step("email_triage", "Triage my inbox", "flagged"),
                        WorkflowRig::step("doc_summarizer", "Summarize the flagged docs"),
                        WorkflowRig::step("email_composer", "Send me a digest")});
  auto started = rig.call("workflow_run", {{"workflow_id", id}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value["status"], "started");
  EXPECT_TRUE(rig.sink->wait_for("workflow_started"));
  // A second start while it runs is refused.
  EXPECT_FALSE(rig.call("workflow_run", {{"workflow_id", id}}).ok);

  // The quotes in this result are there to show that an output reaches later prompts as an escaped
  // JSON string and can't be mistaken for the prompt's own text.
  rig.finish_step(1, true, "two \"urgent\" mails");
  rig.finish_step(2, true, "summary text");
  rig.finish_step(3, true, "sent");
  auto run = rig.wait_run_end(id);
  EXPECT_EQ(run["status"], "completed");
  EXPECT_EQ(run["steps_completed"], 3);
  EXPECT_EQ(run["steps_total"], 3);
  EXPECT_TRUE(run["error"].is_null());
  EXPECT_TRUE(rig.sink->wait_for("workflow_complete"));

  auto rows = rig.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[0].second.find("email_triage"), std::string::npos);
  EXPECT_NE(rows[0].second.find("Triage my inbox"), std::string::npos);
  // The first step has nothing before it, so its instruction must not carry the heading for
  // earlier outputs.
  EXPECT_EQ(rows[0].second.find("Outputs of the earlier steps"), std::string::npos);
  EXPECT_NE(rows[1].second.find("Summarize the flagged docs"), std::string::npos);
  EXPECT_NE(rows[1].second.find(R"(flagged: "two \"urgent\" mails")"), std::string::npos) << rows[1].second;
  // Step 2 was created without an output_key, so its result appears under step_2, counted from
  // one. The next check shows that step 3 still gets the output of step 1, not just that of the
  // step right before it.
  EXPECT_NE(rows[2].second.find(R"(step_2: "summary text")"), std::string::npos) << rows[2].second;
  EXPECT_NE(rows[2].second.find("flagged:"), std::string::npos);
  // Runs lists each step as the user wrote it, under the workflow's name.
  auto history = rig.rt.run(rig.db->task_history(10, 0));
  ASSERT_TRUE(history) << history.error();
  // Keyed by task id, so the checks don't depend on the order in which the history is returned;
  // the ids are those of the queue rows.
  std::map<std::string, std::pair<std::string, std::string>> shown;
  for (const auto& e : *history) shown[e["id"]] = {e["name"], e["instruction"]};
  EXPECT_EQ(shown[rows[0].first], std::make_pair(std::string("Morning \u00b7 Step 1 (email_triage)"),
                                                 std::string("Triage my inbox")));
  EXPECT_EQ(shown[rows[2].first], std::make_pair(std::string("Morning \u00b7 Step 3 (email_composer)"),
                                                 std::string("Send me a digest")));

  auto listed = rig.call("workflow_list").value["workflows"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0]["last_run_at"].is_string());
  EXPECT_EQ(listed[0]["steps"][1]["output_key"], "step_2");
}

// Step 2 fails in both cases. With "stop" the third step is never queued: 2 rows, 1 step
// completed, status error. With "skip" all 3 rows appear, 2 steps count as completed, and the run
// ends as completed while its error field still tells what was skipped.
TEST(Workflows, AFailingStepStopsOrIsSkippedAsSet) {
  struct Case {
    const char* on_error;
    std::size_t rows;
    std::string status;
    int completed;
    std::string error_head;
  } cases[] = {
      {"stop", 2, "error", 1, "Step 2 (doc_summarizer) failed: the model gave up"},
      {"skip", 3, "completed", 2, "Skipped Step 2 (doc_summarizer): the model gave up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_error);
    // A fresh rig per case, since finish_step counts the rows of the whole queue from zero.
    WorkflowRig rig;
    auto id = rig.create({WorkflowRig::step("email_triage", "one"), WorkflowRig::step("doc_summarizer", "two"),
                          WorkflowRig::step("email_composer", "three")},
                         c.on_error);
    ASSERT_TRUE(rig.call("workflow_run", {{"workflow_id", id}}).ok);
    rig.finish_step(1, true, "a");
    rig.finish_step(2, false);
    // Under "stop" no third row comes, and waiting for one would use up the whole bound and fail
    // the test.
    if (c.rows == 3) rig.finish_step(3, true, "c");
    auto run = rig.wait_run_end(id);
    EXPECT_EQ(rig.rows().size(), c.rows);
    EXPECT_EQ(run["status"], c.status);
    EXPECT_EQ(run["steps_completed"], c.completed);
    EXPECT_EQ(run["steps_total"], 3);
    EXPECT_EQ(run["error"], c.error_head);
  }
}

// The gate sits on the second step, so each pass first proves that an ungated step runs unasked,
// then answers the prompt one way. A refusal acts like a failed step under the default "stop"
// policy.
TEST(Workflows, AnApprovalStepWaitsForTheUsersConsent) {
  for (bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approved" : "denied");
    WorkflowRig rig;
    auto id = rig.create({WorkflowRig::step("email_triage", "one"),
                          WorkflowRig::step("email_composer", "send the digest", "", true)});
    ASSERT_TRUE(rig.call("workflow_run", {{"workflow_id", id}}).ok);
    rig.finish_step(1, true, "a");
    // Waiting for the prompt first gives the row count below its meaning: the run has reached the
    // gated step and stands at it.
    ASSERT_TRUE(rig.sink->wait_for("consent_required"));
    // Nothing of the gated step is queued while the prompt is open.
    EXPECT_EQ(rig.rows().size(), 1u);
    json prompt;
    for (const auto& e : rig.sink->events()) {
      if (e.name == "consent_required") prompt = e.payload;
    }
    EXPECT_EQ(prompt["action_type"], "workflow_step");
    EXPECT_EQ(prompt["params"]["instruction"], "send the digest");
    EXPECT_EQ(prompt["params"]["step"], 2);
    // The draft_id from the prompt's payload ties the answer to the waiting coroutine; the waiters
    // object must be the one that ask uses.
    rig.rt.run(answer_consent(*rig.waiters, prompt["draft_id"], approve, json()));
    if (approve) rig.finish_step(2, true, "sent");
    auto run = rig.wait_run_end(id);
    EXPECT_EQ(run["status"], approve ? "completed" : "error");
    EXPECT_EQ(rig.rows().size(), approve ? 2u : 1u);
    if (!approve) EXPECT_EQ(run["error"], "Step 2 (email_composer) failed: not approved by the user");
  }
}

// Plays a restart with two services over one database: the old one keeps its run in flight while
// the new one recovers. The record must then stay closed, even though the old run goes on to
// finish both steps.
TEST(Workflows, ARestartDuringARunEndsItAsAnErrorForGood) {
  WorkflowRig rig;
  auto id = rig.create({WorkflowRig::step("email_triage", "one"), WorkflowRig::step("doc_summarizer", "two")});
  ASSERT_TRUE(rig.call("workflow_run", {{"workflow_id", id}}).ok);
  // Makes sure the run is in the middle of step 1 before recovery; otherwise the test could
  // recover a run that had not yet queued anything.
  ASSERT_TRUE(rig.eventually([&] { return rig.rows().size() == 1; }));
  EXPECT_EQ(rig.runs(id)[0]["status"], "running");
  // The next start of the program finds the run it did not finish.
  auto next = rig.make_service();
  ASSERT_TRUE(rig.rt.run(next->recover_interrupted()));
  auto run = rig.runs(id)[0];
  EXPECT_EQ(run["status"], "error");
  EXPECT_NE(run["error"].get<std::string>().find("restarted"), std::string::npos);
  // What the old run still did afterwards changes nothing of that record.
  rig.finish_step(1, true, "a");
  rig.finish_step(2, true, "b");
  // The event marks the end of the old run, so the record is read again only after that run had
  // its chance to overwrite it. steps_completed stays 0 although two steps were ended.
  ASSERT_TRUE(rig.sink->wait_for("workflow_complete"));
  run = rig.runs(id)[0];
  EXPECT_EQ(run["status"], "error");
  EXPECT_EQ(run["steps_completed"], 0);
}

TEST(Workflows, ACronTriggerRunsThroughTheScheduler) {
  WorkflowRig rig;
  // json::array spells out a list of one, because bare braces around a single json value can be
  // read as a copy of that value.
  auto id = rig.create(json::array({WorkflowRig::step("email_triage", "one")}), "stop", {{"type", "cron"}, {"cron", "0 9 * * *"}});
  auto jobs = rig.rt.run(rig.sched->scheduler.list_scheduled_jobs());
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0]["skill_id"], std::string(workflows::kScheduleSkillPrefix) + id);
  EXPECT_EQ(rig.call("workflow_list").value["workflows"][0]["trigger"], json({{"type", "cron"}, {"cron", "0 9 * * *"}}));
  {
    SQLite::Database c((rig.dir.path() / "kelo.db").string(), SQLite::OPEN_READWRITE);
    // Puts the job's due time far in the past, so one tick picks it up without moving the clock to
    // nine. The inner scope closes this connection before the scheduler works on the file.
    c.exec("UPDATE scheduler_jobs SET next_run = 1");
  }
  // The claim is what lets the workflow service take over jobs whose skill_id carries its prefix;
  // the tick then starts a run for them.
  scheduler::SchedulerLoopHandles loop{rig.db, rig.queue, rig.clock, nullptr, workflows::schedule_claim(rig.flows)};
  ASSERT_TRUE(rig.rt.run(scheduler::scheduler_tick(loop)));
  // The workflow's step was queued, not the job's own words.
  rig.finish_step(1, true, "done");
  EXPECT_EQ(rig.wait_run_end(id)["status"], "completed");
  ASSERT_EQ(rig.rows().size(), 1u);
  EXPECT_NE(rig.rows()[0].second.find("one"), std::string::npos);
  jobs = rig.rt.run(rig.sched->scheduler.list_scheduled_jobs());
  // The tick has to replace the forced value of 1 with a new due time, or the job would be due
  // again on the next tick.
  EXPECT_GT((*jobs)[0]["next_run"].get<double>(), 1.0);

  EXPECT_EQ(rig.call("workflow_delete", {{"workflow_id", id}}), answered({{"status", "deleted"}}));
  // Deleting the workflow must take its scheduler job along, so that no job is left pointing at a
  // missing workflow.
  EXPECT_TRUE(rig.rt.run(rig.sched->scheduler.list_scheduled_jobs())->empty());
}

TEST(Workflows, AWebhookTriggerRunsWithThePayloadFilledIn) {
  WorkflowRig rig;
  auto made = rig.call("workflow_create", {{"name", "On push"},
                                           {"steps", {WorkflowRig::step("doc_summarizer", "Summarize {{payload.repo}}")}},
                                           {"trigger", {{"type", "webhook"}}}});
  ASSERT_TRUE(made.ok) << made.value;
  const std::string hook = made.value["hook_id"];
  const std::string id = made.value["id"];
  // The verdict is set up before the delivery because the model is asked while deliver runs.
  rig.model.reply_text(safe_reply());
  auto out = rig.deliver(WebhookRig::frame(hook, R"({"repo":"kelo"})"));
  ASSERT_EQ(out["status"], "executed") << out;
  rig.finish_step(1, true, "ok");
  EXPECT_EQ(rig.wait_run_end(id)["status"], "completed");
  // The placeholder is replaced by the JSON form of the value, so the word arrives with its
  // quotes.
  EXPECT_NE(rig.rows()[0].second.find("Summarize \"kelo\""), std::string::npos) << rig.rows()[0].second;
  // A MALICIOUS delivery starts no run.
  rig.model.reply_text(R"({"verdict":"MALICIOUS","reason":"injection"})");
  EXPECT_EQ(rig.deliver(WebhookRig::frame(hook, R"({"repo":"x"})"))["status"], "blocked");
  EXPECT_EQ(rig.runs(id).size(), 1u);

  EXPECT_TRUE(rig.call("workflow_delete", {{"workflow_id", id}}).ok);
  EXPECT_TRUE(rig.hook(hook).is_null());
}

// A workflow's hook is signed like any other when its trigger brings a
// secret: a delivery without the secret's signature starts nothing.
TEST(Workflows, AWebhookTriggerWithASecretIsSigned) {
  WorkflowRig rig;
  auto made = rig.call("workflow_create", {{"name", "On push"},
                                           {"steps", {WorkflowRig::step("doc_summarizer", "Summarize {{payload.repo}}")}},
                                           {"trigger", {{"type", "webhook"}, {"secret", "s3cret"}}}});
  ASSERT_TRUE(made.ok) << made.value;
  const std::string hook = made.value["hook_id"];
  const std::string id = made.value["id"];
  EXPECT_EQ(rig.hook(hook)["signed"], true);
  rig.model.reply_text(safe_reply());
  const std::string body = R"({"repo":"kelo"})";
  // The model is ready to call this delivery safe, so what keeps it from running is the missing
  // signature.
  EXPECT_NE(rig.deliver(WebhookRig::frame(hook, body))["status"], "executed");
  EXPECT_TRUE(rig.runs(id).empty());
  // The signature covers the exact bytes of the body, so the same string is used for signing and
  // for the frame.
  EXPECT_EQ(rig.deliver(WebhookRig::frame(hook, body, webhooks::sign_body("s3cret", body)))["status"], "executed");
  EXPECT_EQ(rig.runs(id).size(), 1u);
  // The run the signed delivery started ends before the rig does.
  rig.finish_step(1, true, "ok");
  EXPECT_EQ(rig.wait_run_end(id)["status"], "completed");
}

TEST(Workflows, AStoredStepThatCannotBeReadEndsTheRunAsAnError) {
  WorkflowRig rig;
  auto id = rig.create(json::array({WorkflowRig::step("email_triage", "one")}));
  {
    SQLite::Database c((rig.dir.path() / "kelo.db").string(), SQLite::OPEN_READWRITE);
    // Written straight into the table because workflow_create would not take such a step. There is
    // no WHERE, as this rig holds a single workflow.
    c.exec(R"(UPDATE workflows SET steps = '[{"skill": 5}]')");
  }
  ASSERT_TRUE(rig.call("workflow_run", {{"workflow_id", id}}).ok);
  auto run = rig.wait_run_end(id);
  EXPECT_EQ(run["status"], "error");
  EXPECT_EQ(run["error"], "Step 1 could not be read");
  EXPECT_TRUE(rig.rows().empty());
  // The workflow can run again.
  ASSERT_TRUE(rig.sink->wait_for("workflow_complete"));
  EXPECT_TRUE(rig.call("workflow_run", {{"workflow_id", id}}).ok);
  EXPECT_TRUE(rig.sink->wait_for("workflow_complete", 2));
}

TEST(Workflows, CreateRefusesWhatCannotRun) {
  WorkflowRig rig;
  const json good = json::array({WorkflowRig::step("email_triage", "x")});
  struct Case {
    const char* what;
    json args;
  } cases[] = {
      {"a blank name", {{"name", "  "}, {"steps", good}}},
      {"no steps", {{"name", "n"}, {"steps", json::array()}}},
      {"a step without a skill", {{"name", "n"}, {"steps", {{{"input", json::object()}}}}}},
      {"two steps with one key",
       {{"name", "n"}, {"steps", {WorkflowRig::step("a", "x", "k"), WorkflowRig::step("b", "y", "k")}}}},
      {"another error policy", {{"name", "n"}, {"steps", good}, {"on_error", "retry"}}},
      {"another trigger", {{"name", "n"}, {"steps", good}, {"trigger", {{"type", "email"}}}}},
      {"a bad cron", {{"name", "n"}, {"steps", good}, {"trigger", {{"type", "cron"}, {"cron", "every day"}}}}},
  };
  for (const auto& c : cases) EXPECT_FALSE(rig.call("workflow_create", c.args).ok) << c.what;
  // The refusals must also leave nothing behind: a workflow stored before its trigger was checked
  // would show up in this list.
  EXPECT_EQ(rig.call("workflow_list").value["workflows"], json::array());
  EXPECT_FALSE(rig.call("workflow_run", {{"workflow_id", "none"}}).ok);
  EXPECT_FALSE(rig.call("workflow_delete", {{"workflow_id", "none"}}).ok);
}

}  // namespace
}  // namespace kelo::test
