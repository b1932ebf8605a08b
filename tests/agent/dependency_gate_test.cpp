/*
 * Covers what happens between a plan and its start: finding the tools that lack a browser relay or
 * a provider connection, parking the task, and resuming it once the needs are met. The tests drive
 * the runner of a PlanRig against a fake gateway and relay, and judge it by the sink's events, the
 * relay's request count and the runner's task tables. A missing browser also starts a watcher that
 * probes the relay on the rig's clock and signals the process-wide notifier. The tests call
 * resume_after_dependency themselves, with the id of the provider that became available. The
 * notifier and the relay's disabled flag are shared by the whole process, so a test that touches
 * them has to clean up.
 */
#include "agent/browser_relay.hpp"
#include "agent/dependency_gate.hpp"
#include "agent/browser_watcher.hpp"
#include "plan_rig.hpp"

#include <gtest/gtest.h>
#include "support/log_capture.hpp"

namespace kelo::agent {
namespace {

using namespace std::chrono_literals;
using test::planner_reply;
using test::PlanRig;

safety::PlanStep step(std::string tool) {
  safety::PlanStep s;
  s.step_number = 1;
  s.tool = std::move(tool);
  s.description = "d";
  return s;
}

// Provider keys and their aliases, as the tool gateway's catalogue will hold them.
class TestProviders : public ProviderLookup {
 public:
  // The entry's id can differ from the key asked for: "mail" yields "gmail". For a key without an
  // entry, such as "notes", the gate falls back on the key itself.
  std::optional<ProviderEntry> get(std::string_view key) const override {
    if (key == "gmail" || key == "mail") return ProviderEntry{"gmail", "Gmail"};
    return std::nullopt;
  }
};

// The vault and the connection store are made on the first call only, so a test can call this
// again to change a provider's state. A failed ASSERT here leaves only this helper, not the test
// that called it.
void connect_provider(PlanRig& rig, const std::string& provider, bool active) {
  if (!rig.services->connections) {
    ASSERT_TRUE(rig.vault->vault().create("pass"));
    rig.services->connections = new_token_vault(rig.vault);
  }
  models::UserConnection c;
  c.provider_id = provider;
  c.access_token_bytes = {1, 2, 3};
  c.is_active = active;
  ASSERT_TRUE(rig.rt.run(rig.services->connections->save_connection(c)));
}

std::vector<models::TaskDependency> check(PlanRig& rig, std::vector<std::string> tools) {
  std::vector<safety::PlanStep> steps;
  for (auto& t : tools) steps.push_back(step(std::move(t)));
  return rig.rt.run(rig.r().check_task_dependencies(std::move(steps)));
}

// Polls for about 5 s of real time (1000 rounds of 5 ms) and checks once more after the last
// sleep. It returns at the first true, so a condition that consumes something, such as try_take,
// is not run again after it succeeds.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(DependencyGate, RelayProbeAnswersOnlyAJsonTrue) {
  PlanRig rig(false);
  struct Case {
    std::string name;
    json relay;  // the fake relay's setting
    bool connected;
  };
  // Only an object whose "connected" is the JSON value true counts; the text "true", the number 1
  // and a bare true do not. The last case would say true, but its 2000 ms delay is longer than the
  // probe waits.
  std::vector<Case> cases = {
      {"connected", {{"connected", true}}, true},
      {"not connected", {{"connected", false}}, false},
      {"text true", {{"body", R"({"connected": "true"})"}}, false},
      {"bare true", {{"body", "true"}}, false},
      {"number", {{"body", R"({"connected": 1})"}}, false},
      {"html", {{"body", "<html><body>Relay</body></html>"}}, false},
      {"empty", {{"body", ""}}, false},
      {"slower than the bound", {{"connected", true}, {"delay_ms", 2000}}, false},
  };
  for (const auto& c : cases) {
    json cmd = c.relay;
    cmd["cmd"] = "relay";
    rig.gateway.send(cmd);
    EXPECT_EQ(rig.rt.run(relay_extension_connected(rig.services->relay, rig.services->pool)), c.connected) << c.name;
  }
  openclaw::BrowserRelaySettings nobody;
  // Nothing listens on this port, so the failed connection must come back as a plain false.
  nobody.status_url = openclaw::relay_status_url(test::free_gateway_port());
  EXPECT_FALSE(rig.rt.run(relay_extension_connected(nobody, rig.services->pool))) << "no listener";

  // With the relay answering true, a false below can come only from the disabled flag.
  rig.relay(true);
  auto before = rig.relay_requests();
  openclaw::browser_relay_disabled().store(true);
  EXPECT_FALSE(rig.rt.run(relay_extension_connected(rig.services->relay, rig.services->pool)));
  auto missing = check(rig, {"browser.navigate"});
  // The flag is process-wide and would switch off the relay for later tests. The checks before
  // this line are EXPECTs, which do not leave the test early.
  openclaw::browser_relay_disabled().store(false);
  EXPECT_EQ(missing.size(), 1u);
  EXPECT_EQ(rig.relay_requests(), before) << "a disabled relay was asked";
}

TEST(DependencyGate, EachNeedOnceAndOneProbePerCheck) {
  PlanRig rig(false);
  rig.services->providers = std::make_shared<TestProviders>();
  rig.add_tool("calendar.list");
  auto before = rig.relay_requests();
  // Six tools give four needs: the two browser tools share one, named after the first of them, and
  // calendar.list has none because it was added as a tool. The needs keep the order of the steps.
  auto missing = check(rig, {"browser.navigate", "browser.click", "gmail.search", "mail.send", "calendar.list", "notes"});
  EXPECT_EQ(rig.relay_requests(), before + 1);
  ASSERT_EQ(missing.size(), 4u);
  EXPECT_EQ(models::to_json(std::vector{missing[0]})[0],
            (json{{"dependency_type", "browser"},
                  {"display_name", "Kelo Browser Relay"},
                  {"provider_id", "browser-relay"},
                  {"resolution", std::string(kBrowserResolution)},
                  {"tool", "browser.navigate"}}));
  EXPECT_EQ(models::to_json(std::vector{missing[1]})[0], (json{{"dependency_type", "mcp"},
                                                {"display_name", "Gmail"},
                                                {"provider_id", "gmail"},
                                                {"resolution", "Connect Gmail to use gmail.search"},
                                                {"tool", "gmail.search"}}));
  // "mail" is an alias of gmail, but a key of its own: asked once more.
  EXPECT_EQ(missing[2].tool, "mail.send");
  EXPECT_EQ(missing[2].provider_id, "gmail");
  EXPECT_EQ(missing[3].tool, "notes");
  EXPECT_EQ(missing[3].provider_id, "notes");
  // No entry exists for "notes", so there is no display name and the resolution text uses the key
  // instead.
  EXPECT_EQ(missing[3].display_name, std::nullopt);
  EXPECT_EQ(missing[3].resolution, "Connect notes to use notes");
}

TEST(DependencyGate, ConnectionsCountOnlyWhenActive) {
  PlanRig rig(false);
  rig.services->providers = std::make_shared<TestProviders>();
  connect_provider(rig, "gmail", false);
  EXPECT_EQ(check(rig, {"gmail.search"}).size(), 1u);
  connect_provider(rig, "gmail", true);
  // mail.read passes as well, because its alias leads to the same active gmail connection.
  EXPECT_TRUE(check(rig, {"gmail.search", "mail.read"}).empty());
  rig.relay(true);
  EXPECT_TRUE(check(rig, {"browser"}).empty());
}

TEST(DependencyGate, SuspensionCountsReadyStepsAndKeepsOneWatcher) {
  PlanRig rig(false);
  // The last check of this test waits for a signal, and one left from an earlier test would
  // satisfy it too soon.
  while (browser_relay_notify().try_take()) {
  }
  auto dep = [](models::DependencyType type, std::optional<std::string> provider) {
    models::TaskDependency d;
    d.tool = "t";
    d.dependency_type = type;
    d.provider_id = std::move(provider);
    return d;
  };
  struct Case {
    std::vector<std::string> tools;
    models::TaskDependency missing;
    int ready;
  };
  // A step is blocked when its tool belongs to the missing provider. In the first case both
  // browser steps wait and teller.list_accounts is ready, so 1 is ready and 2 are blocked. The
  // third need names no provider and so blocks neither step.
  std::vector<Case> cases = {
      {{"browser", "teller.list_accounts", "browser.navigate"}, dep(models::DependencyType::Browser, "browser-relay"), 1},
      {{"gmail.search", "gmail.send", "calendar.list"}, dep(models::DependencyType::Mcp, "gmail"), 1},
      {{"gmail.search", "calendar.list"}, dep(models::DependencyType::Mcp, std::nullopt), 2},
      {{"gmail.search"}, dep(models::DependencyType::Skill, ""), 1},
  };
  auto ex = rig.rt.rt.executor();
  int n = 0;
  for (const auto& c : cases) {
    std::vector<safety::PlanStep> steps;
    for (const auto& t : c.tools) steps.push_back(step(t));
    models::Task task;
    task.id = "s" + std::to_string(++n);
    safety::PlannerResponse plan;
    plan.reasoning = "why";
    rig.r().suspend_for_dependencies(task, plan, steps, {}, {c.missing}, ex);
    auto payload = rig.sink->payloads("task_dependency_required").back();
    EXPECT_EQ(payload["steps_ready"], c.ready) << task.id;
    EXPECT_EQ(payload["steps_blocked"], static_cast<int>(c.tools.size()) - c.ready) << task.id;
    EXPECT_EQ(payload["plan_summary"], "why");
    EXPECT_EQ(payload["task_id"], task.id);
  }
  EXPECT_EQ(rig.r().suspended_tasks.size(), 4u);

  // Two browser suspensions: the second's watcher alone probes, 5 s after it started.
  rig.wait_for_timers(1);
  // Holding the old handle keeps that watcher alive, so it can be asked below whether it stopped,
  // and its address cannot be reused by the new one.
  auto first = rig.r().relay_watcher();
  rig.clock->advance(3s);
  models::Task again;
  again.id = "s5";
  rig.r().suspend_for_dependencies(again, {}, {step("browser")}, {}, {cases[0].missing}, ex);
  EXPECT_NE(rig.r().relay_watcher(), first);
  EXPECT_TRUE(std::static_pointer_cast<RelayWatcher>(first)->stopped());
  ASSERT_TRUE(eventually([&] { return rig.clock->pending_timers() == 1; }));
  auto before = rig.relay_requests();
  // The clock now stands 5 s after the first watcher began but only 2 s after the second, so a
  // probe here could come only from the replaced one.
  rig.clock->advance(2s);  // the first watcher's time: it has stopped
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.relay_requests(), before);
  // This completes the second watcher's 5 s. The relay still answers no, so the watcher sets
  // another timer instead of signalling.
  rig.clock->advance(3s);
  EXPECT_TRUE(eventually([&] { return rig.relay_requests() == before + 1; }));
  ASSERT_TRUE(eventually([&] { return rig.clock->pending_timers() == 1; }));
  rig.relay(true);
  rig.clock->advance(5s);
  // Taking the signal inside the poll also leaves the notifier empty for the next test.
  EXPECT_TRUE(eventually([&] { return browser_relay_notify().try_take(); }));
  EXPECT_EQ(rig.relay_requests(), before + 2);
}

TEST(DependencyGate, ResumptionReportsProgressThenResumesInOrder) {
  PlanRig rig;
  rig.services->providers = std::make_shared<TestProviders>();
  // This sets up the connection store without meeting either need of the plan: teller is not in
  // it, and the connection is inactive.
  connect_provider(rig, "teller", false);
  rig.model.reply_text(planner_reply("allow", json::array({{{"tool", "browser.navigate"}}, {{"tool", "gmail.search"}}})));
  auto answer = rig.plan("t1", "find and mail");
  // Suspension reaches the caller as an error, yet the task stays in running_tasks as well as in
  // suspended_tasks.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Task suspended: waiting for dependencies");
  ASSERT_EQ(rig.r().suspended_tasks.at("t1").missing.size(), 2u);
  EXPECT_TRUE(rig.r().running_tasks.contains("t1"));

  EXPECT_TRUE(rig.rt.run(rig.r().resume_after_dependency("snaptrade")).empty());
  connect_provider(rig, "gmail", true);
  rig.sink->clear();
  // One of two needs is met, so no task id is returned; the sink gets a progress event listing
  // what remains.
  EXPECT_TRUE(rig.rt.run(rig.r().resume_after_dependency("gmail")).empty());
  auto browser_need = models::to_json(rig.r().suspended_tasks.at("t1").missing);
  EXPECT_EQ(browser_need.size(), 1u);
  EXPECT_EQ(rig.sink->events(), (std::vector<test::RecordingSink::Event>{
                                    {"task_dependency_progress", {{"remaining", browser_need}, {"task_id", "t1"}}}}));

  rig.relay(true);
  rig.sink->clear();
  // The last need is met, so the id is returned and the plan goes on to the chat with a key built
  // from the task id.
  EXPECT_EQ(rig.rt.run(rig.r().resume_after_dependency("browser-relay")), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(rig.sink->names(), (std::vector<std::string>{"task_resumed", "agent_message", "plan_created"}));
  EXPECT_EQ(rig.sink->payloads("agent_message").at(0),
            (json{{"content", "Browser connected — continuing your task..."}, {"task_id", "t1"}}));
  EXPECT_FALSE(rig.r().suspended_tasks.contains("t1"));
  EXPECT_EQ(rig.chat_sends().at(0)["idempotencyKey"], "kelo-plan-t1");
}

TEST(DependencyGate, FailedResumeEndsTheTaskAsFailed) {
  PlanRig rig;
  rig.model.reply_text(planner_reply("allow", json::array({{{"tool", "browser.navigate"}}})));
  ASSERT_FALSE(rig.plan("t1", "browse"));
  rig.relay(true);
  // The relay is up, so the need itself is met and the failure comes from sending the plan to the
  // chat.
  rig.chat_mode("error");
  rig.sink->clear();
  test::LogCapture log("kelo_lib::agent::runner");
  // A task whose start fails is not listed as resumed. It ends with task_finished and leaves both
  // task tables and its budget.
  EXPECT_TRUE(rig.rt.run(rig.r().resume_after_dependency("browser-relay")).empty());
  auto names = rig.sink->names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "task_finished");
  const std::string error = "Failed to start task via OpenClaw: OpenClaw error: UNAVAILABLE: agent busy";
  EXPECT_EQ(rig.sink->payloads("task_finished").at(0),
            (json{{"error", error}, {"state", "FAILED"}, {"task_id", "t1"}}));
  EXPECT_TRUE(log.contains("error [dep-gate] task=t1 resume failed: " + error));
  EXPECT_FALSE(rig.r().suspended_tasks.contains("t1"));
  EXPECT_FALSE(rig.r().running_tasks.contains("t1"));
  EXPECT_FALSE(rig.has_budget("t1"));
}

}  // namespace
}  // namespace kelo::agent
