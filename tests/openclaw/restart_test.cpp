/*
 * Restarts two scripted OpenClaw gateways, an Executor with an operator and a node client and an
 * Orchestrator with one client, and checks what comes back. The restart tests build a GatewayRig,
 * change the registry, the script or the handles, run the routine, then compare tokens, recorded
 * handshakes, start counts and log lines. The last test lets the watchdog run detached on a manual
 * clock and kills the Executor's process. Its fixture has to end the watchdog before the rig goes
 * away.
 */
#include "openclaw/restart.hpp"

#include "openclaw/state_files.hpp"
#include "openclaw/watchdog.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "gateway_rig.hpp"
#include "platform/data_protection.hpp"
#include "safety/safety_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>

namespace kelo::openclaw {
namespace {

using nlohmann::json;
using test::GatewayRig;
using test::GatewayRigOptions;

const char* kAdmin = "kelo_lib::commands::admin";


// Takes the first handshake with the node role; a node that announced no commands gives an empty
// list. The marker for no node at all keeps that case from passing as an empty list, and shows up
// readably in a failed comparison.
std::vector<std::string> node_commands(const std::vector<json>& connects) {
  for (const auto& c : connects) {
    if (c["params"]["role"] == "node") return c["params"].value("commands", std::vector<std::string>{});
  }
  return {"<no node connect>"};
}

// The routine's opening line says "OpenClaw instance(s)" and so is not picked up; only lines
// naming the Orchestrator are.
std::vector<std::string> orchestrator_lines(const test::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.trimmed_lines()) {
    if (l.find("Orchestrator") != std::string::npos) out.push_back(l);
  }
  return out;
}

std::set<std::string> as_set(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

// Connected now, or (for a client whose gateway went away) disconnected soon.
bool in_state(const std::shared_ptr<OpenClawClient>& c, bool up) {
  // The two directions differ on purpose: a reconnect is finished when the restart returns, so it
  // is read at once, while a client notices a lost gateway only some time later and has to be
  // waited for.
  return up ? c->is_connected() : GatewayRig::eventually_disconnected(c);
}

TEST(GatewayRestartRoutine, BringsBothInstancesBackWithNewTokensAndTheCurrentToolNames) {
  GatewayRig rig;
  auto& h = *rig.handles;
  // Read once before the first restart, so that both rounds are held against the original ports: a
  // restart renews the token but keeps the port.
  auto exec_port = h.executor->process->port;
  auto orch_port = h.orchestrator->process->port;
  // The second round restarts what the first restart left behind, not just what the rig set up.
  for (int round = 0; round < 2; ++round) {
    // The registry changes between restarts; the node announces what it holds now.
    if (round == 0) {
      rig.add_tool("vault.get");
    } else {
      rig.registry->registry.unregister_tool("gmail.send");
    }
    // Copied before the restart, which replaces the token held by the process.
    std::string old_exec = rig.token(h.executor), old_orch = rig.token(h.orchestrator);
    test::LogCapture log(kAdmin);
    ASSERT_TRUE(rig.restart()) << round;

    EXPECT_NE(rig.token(h.executor), old_exec);
    EXPECT_NE(rig.token(h.orchestrator), old_orch);
    EXPECT_EQ(h.executor->process->port, exec_port);
    EXPECT_EQ(h.orchestrator->process->port, orch_port);
    EXPECT_TRUE(h.operator_client->is_connected());
    EXPECT_TRUE(h.node()->is_connected());
    EXPECT_TRUE(h.orchestrator_client->is_connected());

    auto connects = rig.exec.connects();
    // Two in the second round as well, so this record covers the latest start only, while starts()
    // below keeps counting up.
    ASSERT_EQ(connects.size(), 2u);
    for (const auto& c : connects) {
      EXPECT_EQ(c["error"], "");
      EXPECT_EQ(c["params"]["auth"]["token"], rig.token(h.executor));
    }
    // Compared as a list: the node announces the names in the registry's own order. The sets below
    // leave order out, as the file holds the names sorted.
    EXPECT_EQ(node_commands(connects), rig.registry->registry.tool_names());
    // The Executor lets through exactly what the node announces.
    auto registered = as_set(rig.registry->registry.tool_names());
    EXPECT_EQ(as_set(written_node_commands(rig.executor_state())), registered);
    EXPECT_EQ(as_set(h.executor->process->node_commands), registered);
    EXPECT_EQ(rig.orch.connects().at(0)["params"]["auth"]["token"], rig.token(h.orchestrator));
    // The rig's own start is the first, so round 0 expects 2 and round 1 expects 3.
    EXPECT_EQ(rig.exec.starts().size(), static_cast<std::size_t>(round + 2));
    EXPECT_EQ(rig.orch.starts().size(), static_cast<std::size_t>(round + 2));

    // Compared whole and in order. The instances restart concurrently, yet the Executor's lines
    // come before the Orchestrator's, so the order of the report does not depend on which one is
    // up first.
    EXPECT_EQ(log.trimmed_lines(), (std::vector<std::string>{
                               "info [restart_openclaw] Restarting OpenClaw instance(s) concurrently...",
                               "info [restart_openclaw] Executor restarted on port=" + std::to_string(exec_port),
                               "info [restart_openclaw] Executor done — both clients reconnected.",
                               "info [restart_openclaw] Orchestrator restarted on port=" + std::to_string(orch_port),
                               "info [restart_openclaw] Orchestrator reconnected.",
                           }));
  }
  // Round 0 added vault.get and round 1 removed gmail.send; desktop.click was there throughout.
  auto names = rig.registry->registry.tool_names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"desktop.click", "vault.get"}));
  // The reconnected clients carry requests again.
  auto echo = rig.rt.run(h.operator_client->request("test.echo", {{"payload", 5}}, 10));
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(*echo, json(5));
}

// Start-up registers the tools after the Executor started: an Executor that
// lets through other node commands than the registry's starts once more with
// them, its operator connection back; the same names in any order change
// nothing, and a start that fails is the answer.
TEST(GatewayRestartRoutine, StartUpRestartsTheExecutorOnlyForOtherNodeCommands) {
  GatewayRigOptions o;
  o.orchestrator = false;
  GatewayRig rig(o);
  auto& h = *rig.handles;
  EXPECT_TRUE(h.executor->process->node_commands.empty());  // its file named none
  // The Executor holds no names and two are asked for, so it starts again: the rig's start plus
  // this one makes 2.
  ASSERT_TRUE(rig.rt.run(start_with_node_commands(*h.executor, *h.operator_client, {"tools.list", "desktop.click"})));
  EXPECT_EQ(rig.exec.starts().size(), 2u);
  EXPECT_TRUE(h.operator_client->is_connected());
  EXPECT_EQ(written_node_commands(rig.executor_state()), (std::vector<std::string>{"desktop.click", "tools.list"}));
  auto echo = rig.rt.run(h.operator_client->request("test.echo", {{"payload", 7}}, 10));
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(*echo, json(7));

  // The same two names turned round; the start count staying at 2 shows that the comparison
  // ignores order.
  ASSERT_TRUE(rig.rt.run(start_with_node_commands(*h.executor, *h.operator_client, {"desktop.click", "tools.list"})));
  EXPECT_EQ(rig.exec.starts().size(), 2u);

  rig.exec.break_entry();
  // The list has to differ from the two names held now. With equal names nothing would start, and
  // the broken entry would go unnoticed.
  auto failed = rig.rt.run(start_with_node_commands(*h.executor, *h.operator_client, {"tools.list"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "OpenClaw entry point not found: " + rig.exec.entry().string());
}

// Each stage failing in turn: what the routine answers, the line it logs and
// which clients are connected afterwards.
TEST(GatewayRestartRoutine, EachStageFailingInTurn) {
  // The gateway's refusal as the routine prints it. The role is the only part that varies, and the
  // Orchestrator's client connects as "operator" too, so two rows below share one text.
  auto refused = [](const std::string& role) {
    return R"(OpenClaw reconnect rejected: Some(ProtocolError { code: "INVALID_REQUEST", )"
           R"(message: "role refused by script: )" + role + R"(", details: None }))";
  };
  // The expected line is a function because the entry path in it is known only once the row's rig
  // exists. The start counts include the rig's own start.
  struct Case {
    const char* name;
    std::function<void(GatewayRig&)> arrange;
    bool answer;
    std::function<std::string(GatewayRig&)> line;
    bool operator_up, node_up, orchestrator_up;
    std::size_t executor_starts, orchestrator_starts;
  };
  // The answer follows the Executor alone: the Orchestrator's failures are logged but still answer
  // true. A broken entry leaves the count at 1, while a refused client leaves it at 2, as the
  // process is up before the handshake. When the Executor fails, the Orchestrator has started
  // again too (2) but its client is not reconnected, hence false in the last client column.
  const Case cases[] = {
      {"executor start fails", [](GatewayRig& r) { r.exec.break_entry(); }, false,
       [](GatewayRig& r) {
         return "error [restart_openclaw] Executor restart failed: OpenClaw entry point not found: " +
                r.exec.entry().string();
       },
       false, false, false, 1, 2},
      {"operator refused", [](GatewayRig& r) { r.exec.refuse({"operator"}); }, false,
       [&](GatewayRig&) { return "error [restart_openclaw] Operator reconnect failed: " + refused("operator"); },
       false, false, false, 2, 2},
      {"node refused", [](GatewayRig& r) { r.exec.refuse({"node"}); }, false,
       [&](GatewayRig&) { return "error [restart_openclaw] Node reconnect failed: " + refused("node"); },
       true, false, false, 2, 2},
      {"orchestrator start fails", [](GatewayRig& r) { r.orch.break_entry(); }, true,
       [](GatewayRig& r) {
         return "error [restart_openclaw] Orchestrator restart failed: OpenClaw entry point not found: " +
                r.orch.entry().string();
       },
       true, true, false, 2, 1},
      {"orchestrator refused", [](GatewayRig& r) { r.orch.refuse({"operator"}); }, true,
       [&](GatewayRig&) {
         return "error [restart_openclaw] Orchestrator reconnect failed: " + refused("operator") +
                " — client stale until next restart";
       },
       true, true, false, 2, 2},
  };
  for (const auto& c : cases) {
    GatewayRig rig;
    auto& h = *rig.handles;
    // Runs after the rig is built, so the first start and its handshakes succeed and only the
    // restart meets the failure.
    c.arrange(rig);
    test::LogCapture log(kAdmin);
    EXPECT_EQ(rig.restart(), c.answer) << c.name;
    auto lines = log.trimmed_lines();
    std::vector<std::string> errors;
    for (const auto& l : lines) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test for the level.
      if (l.rfind("error ", 0) == 0) errors.push_back(l);
    }
    // Exactly one error: a failing stage must not set off further error lines from the stages
    // behind it.
    EXPECT_EQ(errors, std::vector<std::string>{c.line(rig)}) << c.name;
    EXPECT_TRUE(in_state(h.operator_client, c.operator_up)) << c.name;
    EXPECT_TRUE(in_state(h.node(), c.node_up)) << c.name;
    EXPECT_TRUE(in_state(h.orchestrator_client, c.orchestrator_up)) << c.name;
    // Both instances were restarted side by side, whichever failed.
    EXPECT_EQ(rig.exec.starts().size(), c.executor_starts) << c.name;
    EXPECT_EQ(rig.orch.starts().size(), c.orchestrator_starts) << c.name;
    bool executor_back = c.answer;
    if (executor_back) {
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "info [restart_openclaw] Executor done — both clients reconnected."),
                lines.end())
          << c.name;
    }
    if (std::string(c.name) == "node refused") {
      // The list was replaced before the node's handshake was refused.
      EXPECT_EQ(node_commands(rig.exec.connects()), rig.registry->registry.tool_names());
    }
    // After an Executor failure the routine ends without a word on the Orchestrator, even though
    // that process was restarted.
    if (!c.answer) {
      EXPECT_TRUE(orchestrator_lines(log).empty()) << c.name;
    }
  }
}

// Without an Orchestrator client neither success nor failure of that instance is logged, but a
// process that exists is still restarted.
TEST(GatewayRestartRoutine, OrchestratorOutcomeIsOnlyLoggedWithItsClient) {
  struct Case {
    bool process, client;
    std::size_t orchestrator_starts;
  };
  // No process gives 0 starts; a process without a client gives 2, the rig's and the restart's.
  for (const Case c : {Case{false, false, 0}, Case{true, false, 2}}) {
    GatewayRigOptions o;
    o.orchestrator = c.process;
    o.orchestrator_client = c.client;
    GatewayRig rig(o);
    test::LogCapture log(kAdmin);
    EXPECT_TRUE(rig.restart());
    EXPECT_TRUE(orchestrator_lines(log).empty()) << c.process;
    EXPECT_EQ(rig.orch.starts().size(), c.orchestrator_starts);
    // The opening line and the Executor's two.
    EXPECT_EQ(log.trimmed_lines().size(), 3u);
  }
}

// The restarter the watchdog and the delayed restart hold: the credential
// files are rewritten before either instance restarts, and the node the
// start-up put in last is the one reconnected.
TEST(GatewayRestartRoutine, RestarterRefreshesCredentialsFirstAndUsesTheCurrentNode) {
  GatewayRig rig;
  auto settings = std::make_shared<safety::SafetyState>();
  settings->home = rig.root.path() / "data";
  settings->user_home = rig.root.path() / "user";
  settings->protection = std::make_shared<DataProtection>(rig.root.path() / "dp.key");
  settings->pool = &rig.rt.rt.blocking_pool();
  std::mutex m;
  std::vector<std::pair<std::string, std::size_t>> written;  // folder, executor starts at that moment
  settings->auth_writer = [&](const std::map<std::string, std::string>&, const std::filesystem::path& dir) {
    // Keeps the record whole whichever thread calls the writer.
    std::lock_guard lk(m);
    written.emplace_back(dir.filename().string(), rig.exec.starts().size());
    return ok();
  };
  rig.handles->settings = settings;
  auto second_node = rig.connect(*rig.handles->executor, "node", {"x"});
  // Kept from before the swap, so that the test can see below that the replaced node stays
  // disconnected.
  auto first_node = rig.handles->node();
  rig.handles->set_node(second_node);

  std::shared_ptr<llm::GatewayRestarter> restarter = std::make_shared<GatewayRestart>(rig.handles);
  ASSERT_TRUE(rig.rt.run(restarter->restart_openclaw_internal()));
  using Written = std::vector<std::pair<std::string, std::size_t>>;
  // The count of 1 is the rig's own start: both folders were written before the Executor
  // restarted. A 2 would mean that the new process could have read old credentials.
  EXPECT_EQ(written, (Written{{".openclaw", 1}, {".openclaw-orchestrator", 1}}));
  EXPECT_TRUE(second_node->is_connected());
  EXPECT_TRUE(GatewayRig::eventually_disconnected(first_node));
}


// The watchdog over a real Executor, on a manual clock that the test never
// moves while the gateway is killed: every check passes, so a restart can
// only come from the process's end.
struct WatchedExecutor {
  // Passes the restart on and counts those that succeeded. The count goes up only after the inner
  // routine has returned, so a test that waits for it finds the clients connected again.
  struct CountingRestart : llm::GatewayRestarter {
    explicit CountingRestart(std::shared_ptr<GatewayHandles> h) : inner(std::move(h)) {}
    Task<bool> restart_openclaw_internal() override {
      bool back = co_await inner.restart_openclaw_internal();
      if (back) ++done;
      co_return back;
    }
    GatewayRestart inner;
    // Raised by the watchdog's coroutine and polled from the test's thread.
    std::atomic<int> done{0};
  };

  static GatewayRigOptions watching() {
    GatewayRigOptions o;
    o.watch_executor_end = true;
    return o;
  }

  // Has to stay the first member: the restarter below is built from its handles, and members are
  // destroyed in reverse order, so the rig goes last.
  GatewayRig rig{watching()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CountingRestart> restarter = std::make_shared<CountingRestart>(rig.handles);
  // This counter and the two flags are shared with the detached watchdog, which holds references
  // of its own to them.
  std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);

  // Static and with parameters by value, so that the coroutine's frame owns what it uses across
  // suspensions. The flag is set only once the watchdog has returned.
  static Task<void> run(WatchdogHandles h, std::shared_ptr<std::atomic<bool>> over) {
    co_await run_gateway_watchdog(std::move(h));
    over->store(true);
  }

  WatchedExecutor() {
    WatchdogHandles h;
    h.clock = clock;
    // The captured counter lives in the closure, not in the coroutine's frame, so the handle
    // holding this function must outlive a running check.
    h.check = [c = checks]() -> Task<Status> {
      ++*c;
      co_return ok();
    };
    h.restarter = restarter;
    // The same flag and notifier that the rig's handles carry, so a restart made through the rig
    // is visible to the watchdog.
    h.restart_in_progress = rig.handles->restarting;
    h.restart_notifier = rig.handles->restarted;
    h.process_ended = rig.executor_ended;
    h.stop = stop;
    spawn_detached(rig.rt.rt.executor(), run(std::move(h), over));
    // Tests start from a count of 1, with further checks due only when the clock is moved.
    wait_for([&] { return *checks == 1; });  // the first check, at once
  }
  // The watchdog may be waiting on the manual clock, which moves only when told to. The loop
  // therefore keeps advancing it after the stop flag is set, until the watchdog has returned and
  // no longer uses the rig.
  ~WatchedExecutor() {
    stop->store(true);
    while (!over->load()) {
      clock->advance(std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  template <class F>
  static bool wait_for(F done) {
    return test::eventually(std::move(done), std::chrono::seconds(60));
  }
  // Looked up on each call, because every restart puts another process in place.
  pid_t executor_pid() { return *rig.handles->executor->process->child; }
};

TEST(GatewayProcessEnd, KilledExecutorIsRestartedAtOnceButNotAfterAStopKeloAskedFor) {
  WatchedExecutor w;
  auto& h = *w.rig.handles;

  // A stop Kelo asks for (the restart command's) is no end to answer: the
  // watchdog's next check runs, and nothing restarts before or after it.
  ASSERT_TRUE(w.rig.restart());
  // Ten seconds on the manual clock bring one more check, from 1 to 2.
  w.clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(WatchedExecutor::wait_for([&] { return *w.checks == 2; }));
  // The rig's restart does not pass through the counting restarter, so any count here would be the
  // watchdog taking the requested stop for a crash.
  EXPECT_EQ(w.restarter->done, 0);

  // Killed under it, twice (the restarted process is watched too).
  for (int round = 1; round <= 2; ++round) {
    std::string old_token = w.rig.token(h.executor);
    const int checks_before = *w.checks;
    // SIGKILL cannot be caught, so the process gets no chance to shut down in order.
    ASSERT_EQ(::kill(w.executor_pid(), SIGKILL), 0);
    ASSERT_TRUE(WatchedExecutor::wait_for([&] { return w.restarter->done == round; })) << round;
    EXPECT_EQ(*w.checks, checks_before) << "restarted without a check, the clock never moved";
    EXPECT_NE(w.rig.token(h.executor), old_token);
    EXPECT_TRUE(h.operator_client->is_connected());
    EXPECT_TRUE(h.node()->is_connected());
  }
}

}  // namespace
}  // namespace kelo::openclaw
