#include "agent/runner.hpp"
#include "agent/supervisor.hpp"
#include "core/atomic_file.hpp"
#include "safety/firewall.hpp"
#include "safety/lease.hpp"
#include "safety/policy.hpp"
#include "safety/sentinel.hpp"
#include "commands/registry.hpp"
#include "core/crypto.hpp"
#include "core/flags.hpp"
#include "app/startup.hpp"
#include "core/paths.hpp"
#include "openclaw/client.hpp"
#include "openclaw/process.hpp"
#include "openclaw/restart.hpp"
#include "openclaw/state_files.hpp"
#include "skills/registry.hpp"
#include "support/backend.hpp"
#include "support/async.hpp"
#include "support/command_answer.hpp"
#include "support/log_capture.hpp"
#include "vault/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <map>

namespace kelo {
namespace {

using nlohmann::json;

// The commands each node connect announced, as the fake gateway recorded them.
std::vector<std::vector<std::string>> node_commands(const test::FakeGatewayControl& gw) {
  std::vector<std::vector<std::string>> out;
  const json state = gw.state();
  for (const auto& c : state["connects"]) {
    json req = json::parse(c["text"].get<std::string>());
    if (req["params"].value("role", "") == "node") out.push_back(req["params"].value("commands", std::vector<std::string>{}));
  }
  return out;
}

// The vault's state read under its lock: whether a first start's making is
// done, and whether it is open.
struct VaultSeen {
  bool made = false;
  bool unlocked = false;
};
VaultSeen vault_seen(test::Backend& b) {
  auto cell = b.state()->vault;
  return b.run([](std::shared_ptr<VaultCell> cell) -> Task<VaultSeen> {
    auto guard = co_await cell->mutex.lock();
    co_return VaultSeen{!cell->vault().making_pending(), cell->vault().is_unlocked()};
  }(cell));
}
// Waits for the making that start-up runs once it is ready.
bool vault_made(test::Backend& b) {
  return test::eventually([&] { return vault_seen(b).made; }, std::chrono::seconds(60));
}

TEST(Startup, ReachesReadyWithBothGatewaysAndTheNodeAnnouncingTheRegistry) {
  test::LogCapture log("kelo_lib");
  // What the launcher and the gateways said, shown when start-up fails.
  test::LogCapture launch("kelo_lib::openclaw::process");
  test::LogCapture output("openclaw");
  test::Backend b;
  ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed")) << "\n"
                         << ::testing::PrintToString(launch.lines()) << "\n"
                         << ::testing::PrintToString(output.lines());
  EXPECT_EQ(b.events().count("startup_failed"), 0u);
  EXPECT_EQ(b.events().count("vault_unlock_failed"), 0u);
  EXPECT_TRUE(b.events().payloads("backend_ready").at(0).is_null());
  EXPECT_TRUE(flags::backend_ready().load());

  auto s = b.state();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->openclaw->is_connected());
  ASSERT_TRUE(s->openclaw_node);
  EXPECT_NE(s->openclaw_node, s->openclaw);
  EXPECT_TRUE(s->openclaw_node->is_connected());
  ASSERT_TRUE(s->orchestrator);
  EXPECT_TRUE(s->orchestrator->is_connected());
  ASSERT_TRUE(vault_made(b));
  EXPECT_TRUE(vault_seen(b).unlocked);
  EXPECT_TRUE(std::filesystem::exists(b.app_home() / "kelo.db"));
  EXPECT_TRUE(std::filesystem::exists(b.app_home() / ".vault_passphrase"));

  // Components are registered one by one for the commands.
  EXPECT_EQ(b.states()->get<VaultCell>(), s->vault);
  EXPECT_EQ(b.states()->get<agent::RunnerCell>(), s->runner);
  EXPECT_EQ(s->runner->runner.app().get(), &b.events());

  auto announced = node_commands(b.executor());
  ASSERT_EQ(announced.size(), 1u);
  // tools.list, the six built-in desktop, vault and provider-call tools, the
  // ten banking tools and the twelve trading tools, whatever is linked.
  const auto registered = s->skills->registry.tool_names();
  EXPECT_EQ(registered.size(), 29u);
  auto with_prefix = [&](const char* prefix) {
    return std::count_if(registered.begin(), registered.end(),
                         [&](const std::string& n) { return n.starts_with(prefix); });
  };
  EXPECT_EQ(with_prefix("teller."), 10);
  EXPECT_EQ(with_prefix("snaptrade."), 12);
  EXPECT_EQ(announced[0], registered);
  EXPECT_TRUE(log.contains("info [Setup] Connecting node with 29 commands: [\""));
  // The Executor let the registry's names through from its first start: no
  // second start before the node connects.
  EXPECT_FALSE(log.contains("[Setup] Restarting the Executor"));
  EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()),
            [&] {
              auto written = openclaw::written_node_commands(b.home() / ".openclaw");
              return std::set<std::string>(written.begin(), written.end());
            }());
  // The last line follows readiness and the steps after it.
  EXPECT_TRUE(test::eventually([&] { return log.contains("info [Setup] Asynchronous initialization complete."); }));
  // The Orchestrator's own state folder lies below the user's home.
  EXPECT_TRUE(std::filesystem::exists(b.home() / ".openclaw-orchestrator"));
}

// The list the Executor kept from its last start joins the guess at the
// registry; a name no longer registered starts it once more with the
// registry's names before the node connects, which then announces those.
// An extra tool known before the start needs no second start.
// The operator connections wait for the gateways, not for the application
// state: with the state's preparation held at a settings file that nobody
// has written yet (a pipe), both gateways already hold Kelo's operator
// connection. Start-up then goes on to readiness.
TEST(Startup, TheOperatorConnectionsAreMadeWhileTheStateIsStillBeingPrepared) {
  test::Backend b;
  std::filesystem::create_directories(b.app_home());
  const auto permissions = b.app_home() / "permissions.json";
  ASSERT_EQ(::mkfifo(permissions.c_str(), 0600), 0);
  auto ready = std::async(std::launch::async, [&b] { return b.start(); });
  auto operator_connected = [](const test::FakeGatewayControl& gateway) {
    try {
      const json state = gateway.state();
      for (const auto& c : state["connects"]) {
        auto frame = json::parse(c["text"].get<std::string>(), nullptr, false);
        if (frame.is_object() && frame["params"].value("role", "") == "operator") return true;
      }
    } catch (const std::exception&) {
      // Not listening yet.
    }
    return false;
  };
  const bool connected = test::eventually(
      [&] { return operator_connected(b.executor()) && operator_connected(b.orchestrator()); }, std::chrono::seconds(120));
  // The state reads the file now (it says nothing; the defaults stand).
  std::ofstream(permissions) << "";
  EXPECT_TRUE(connected) << "an operator connection waited for the application state";
  EXPECT_TRUE(ready.get()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
}

TEST(Startup, TheNodesCommandsLetThroughAreExactlyTheRegistrysAfterAStaleList) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "a stale kept name" : "an extra tool");
    test::LogCapture log("kelo_lib");
    test::Backend b;
    b.options().extra_tools.push_back(skills::RegisteredTool{
        "extra.tool", "extra", json{{"name", "extra.tool"}}, skills::make_handler([](json) -> Task<Result<json>> {
          co_return json::object();
        })});
    if (stale) {
      std::filesystem::create_directories(b.home() / ".openclaw");
      std::ofstream(b.home() / ".openclaw" / "openclaw.json")
          << R"({"gateway":{"nodes":{"allowCommands":["gone.tool"]}}})";
    }
    ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
    const auto registered = b.state()->skills->registry.tool_names();
    EXPECT_NE(std::find(registered.begin(), registered.end(), "extra.tool"), registered.end());
    EXPECT_EQ(node_commands(b.executor()), (std::vector<std::vector<std::string>>{registered}));
    using Names = std::set<std::string>;
    auto as_set = [](const std::vector<std::string>& v) { return Names(v.begin(), v.end()); };
    EXPECT_EQ(as_set(openclaw::written_node_commands(b.home() / ".openclaw")), as_set(registered));
    EXPECT_EQ(as_set(b.state()->executor_process->process->node_commands), as_set(registered));
    EXPECT_EQ(log.contains("[Setup] Restarting the Executor to let through the node's"), stale);
    EXPECT_TRUE(b.state()->openclaw->is_connected());
  }
}

// On a busy machine both gateways may take longer than a minute to listen:
// alive and starting, they are waited for. Here each listens only after 40 s
// on the launcher's clock, which the test moves.
TEST(Startup, ReachesReadyWhenBothGatewaysTakeFortySecondsToListen) {
  test::TempDir dir;
  const auto gate = dir.path() / "listen-now";
  const auto record = dir.path() / "started.jsonl";
  test::BackendSetup setup;
  for (auto* env : {&setup.executor_env, &setup.orchestrator_env}) {
    (*env)["FAKE_GATEWAY_LISTEN_AFTER"] = gate.string();
    (*env)["FAKE_GATEWAY_RECORD"] = record.string();
  }
  setup.ready_timeout = openclaw::LaunchOptions{}.ready_timeout;
  test::Backend b(setup);
  auto clock = std::make_shared<ManualClock>();
  b.options().launch.clock = clock;
  const auto begun = clock->steady_now();
  auto started_children = [&] {
    std::ifstream in(record);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  std::atomic<bool> stop{false};
  std::atomic<bool> opened{false};
  std::thread driver([&] {
    if (!test::eventually([&] { return started_children() == 2; }, std::chrono::seconds(120))) return;
    for (int i = 0; i < 160; ++i) {
      clock->advance(std::chrono::milliseconds(250));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    opened = true;
    std::ofstream(gate) << "";
    test::eventually([&] { return test::port_listens(b.executor_port()) && test::port_listens(b.orchestrator_port()); },
                     std::chrono::seconds(120));
    // Each start's next probe, at most one pause later, finds its gateway.
    // The clock moves only to end pauses, never near the bound.
    for (int i = 0; i < 400 && !stop; ++i) {
      clock->advance(std::chrono::milliseconds(250));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const bool ready = b.start(std::chrono::seconds(300));
  stop = true;
  driver.join();
  ASSERT_TRUE(ready) << ::testing::PrintToString(b.events().payloads("startup_failed"));
  EXPECT_TRUE(opened);
  EXPECT_EQ(b.events().count("startup_failed"), 0u);
  EXPECT_GE(clock->steady_now() - begun, std::chrono::seconds(40));
  auto s = b.state();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->orchestrator) << "the Orchestrator did not come up";
}

// A key saved from the settings page restarts both gateways, once the
// debounce has passed, with fresh tokens and every client back.
TEST(Startup, AKeyChangeRestartsTheGateways) {
  test::Backend b;
  ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
  auto s = b.state();
  ASSERT_TRUE(s);
  auto token_of = [](std::shared_ptr<openclaw::ProcessCell> c) -> Task<std::string> {
    auto g = co_await c->mutex.lock();
    co_return c->process->token;
  };
  const std::string executor_token = b.run(token_of(s->executor_process));
  const std::string orchestrator_token = b.run(token_of(s->orchestrator_process));

  Dispatcher d(b.runtime().executor(), b.states());
  commands::register_all(d);
  EXPECT_EQ(test::call_command(d, "set_api_key", {{"provider", "openai"}, {"api_key", "sk-test-restart-key"}}),
            test::answered({{"status", "ok"}}));
  ASSERT_TRUE(b.events().wait_for("openclaw_restart", 1, std::chrono::seconds(120)));
  EXPECT_EQ(b.events().payloads("openclaw_restart").at(0), (json{{"ok", true}}));
  EXPECT_NE(b.run(token_of(s->executor_process)), executor_token);
  EXPECT_NE(b.run(token_of(s->orchestrator_process)), orchestrator_token);
  EXPECT_TRUE(test::eventually([&] {
    return s->openclaw->is_connected() && s->openclaw_node->is_connected() && s->orchestrator->is_connected();
  }));
}

// The Executor dies under a running task: the watchdog restarts it, and the
// task, whose run went with the old process, fails saying the engine is being
// restarted, reported once, its history row failed and its lease gone.
TEST(Startup, ATaskOnAGatewayThatDiedFailsWhenTheWatchdogRestartsIt) {
  test::Backend b;
  b.options().watchdog.tick_period = std::chrono::seconds(1);
  ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
  auto s = b.state();
  b.executor().send({{"cmd", "chat"}, {"mode", "open"}});  // the run never ends by itself
  Dispatcher d(b.runtime().executor(), b.states());
  commands::register_all(d);
  auto started = test::call_command(d, "start_task", {{"instruction", "write the weekly note"}});
  ASSERT_TRUE(started.ok) << started.value;
  const std::string task = started.value["task_id"];
  ASSERT_TRUE(test::eventually([&] { return b.executor().state()["chat_sends"].size() == 1; }));

  try {
    b.executor().send({{"cmd", "exit"}});
  } catch (const std::exception&) {
    // The process ends before it answers.
  }
  ASSERT_TRUE(b.events().wait_for("task_finished", 1, std::chrono::seconds(120)));
  ASSERT_TRUE(b.events().wait_for("openclaw_restart", 1, std::chrono::seconds(120)));
  EXPECT_EQ(b.events().payloads("task_finished"),
            (std::vector<json>{{{"task_id", task}, {"state", "FAILED"}, {"error", agent::kGatewayLost}}}));
  auto history = test::call_command(d, "get_task_history", json::object());
  ASSERT_TRUE(history.ok) << history.value;
  json row;
  for (const auto& r : history.value) {
    if (r.value("id", "") == task) row = r;
  }
  EXPECT_EQ(row.value("status", ""), "failed") << history.value;
  EXPECT_EQ(row.value("error", ""), agent::kGatewayLost) << row;
  auto lease_of = [](std::shared_ptr<safety::LeaseCell> l, std::string id) -> Task<std::string> {
    auto g = co_await l->mutex.lock();
    auto st = l->leases.check_lease(id, "filesystem.read");
    co_return st ? std::string("in force") : st.error();
  };
  EXPECT_EQ(b.run(lease_of(s->leases, task)), "no active lease for task '" + task + "'");
  auto running = [](std::shared_ptr<agent::RunnerCell> r) -> Task<std::size_t> {
    auto g = co_await r->mutex.lock();
    co_return r->runner.running_tasks.size();
  };
  EXPECT_EQ(b.run(running(s->runner)), 0u);
  // The task is not reported again later.
  EXPECT_EQ(b.events().count("task_finished"), 1u);
}

// The Executor's process ends on its own: it is restarted at once, not after
// the checks' misses, which at an hour apart would take three hours.
TEST(Startup, AnExecutorWhoseProcessEndsIsRestartedWithoutWaitingForTheChecks) {
  test::Backend b;
  b.options().watchdog.tick_period = std::chrono::hours(1);
  ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
  auto s = b.state();
  try {
    b.executor().send({{"cmd", "exit"}});
  } catch (const std::exception&) {
    // The process ends before it answers.
  }
  ASSERT_TRUE(b.events().wait_for("openclaw_restart", 1, std::chrono::seconds(120)));
  EXPECT_EQ(b.events().payloads("openclaw_restart").at(0), (json{{"ok", true}}));
  EXPECT_TRUE(test::eventually([&] { return s->openclaw->is_connected() && s->openclaw_node->is_connected(); }));
}

struct FailureCase {
  const char* name;
  std::function<void(test::BackendSetup&)> setup;
  std::function<void(test::Backend&)> before_start;
  const char* phase;
  const char* reason_piece;
  const char* log_line;
};

TEST(Startup, RequiredStepsStopWithTheirPhase) {
  const std::vector<FailureCase> cases = {
      {"executor never listens",
       [](test::BackendSetup& s) {
         s.executor_env["FAKE_GATEWAY_NEVER_LISTEN"] = "1";
         s.ready_timeout = std::chrono::seconds(2);
       },
       nullptr, "process", "", "[Setup] Failed to spawn Executor OpenClaw: "},
      {"executor exits at once",
       [](test::BackendSetup& s) {
         s.executor_env["FAKE_GATEWAY_EXIT"] = "1";
         // Only the exit can end this start before the back end's own limit.
         s.ready_timeout = openclaw::LaunchOptions{}.ready_timeout;
       },
       nullptr, "process", "exited with status 1 before it was ready. Its last output:",
       "[Setup] Failed to spawn Executor OpenClaw: "},
      {"operator refused",
       [](test::BackendSetup& s) { s.executor_env["FAKE_GATEWAY_SCRIPT"] = R"({"reject_roles":["operator"]})"; },
       nullptr, "connection", "role refused by script: operator", "[Setup] Failed to connect operator to Executor: "},
      {"node refused",
       [](test::BackendSetup& s) { s.executor_env["FAKE_GATEWAY_SCRIPT"] = R"({"reject_roles":["node"]})"; },
       nullptr, "connection", "node connect: ", "[Setup] Failed to connect node to OpenClaw: "},
      {"the warm-up start exits at once",
       [](test::BackendSetup& s) {
         s.executor_env["FAKE_GATEWAY_EXIT"] = "1";
         s.ready_timeout = openclaw::LaunchOptions{}.ready_timeout;
       },
       [](test::Backend& b) { b.options().warm_gateway_cache = true; }, "process",
       "exited with status 1 before it was ready. Its last output:", "[Setup] Failed to spawn Executor OpenClaw: "},
      {"data folder unusable", nullptr,
       [](test::Backend& b) {
         std::filesystem::remove_all(b.app_home());
         std::ofstream(b.app_home()) << "not a folder";
       },
       "storage", "", "[Setup] Failed to init AppState: "},
      {"task database of random bytes", nullptr,
       [](test::Backend& b) {
         std::filesystem::create_directories(b.app_home());
         std::mt19937 bytes(36);  // the same bytes on every run
         std::string junk(4096, '\0');
         for (auto& c : junk) c = static_cast<char>(bytes() & 0xff);
         std::ofstream(b.app_home() / "kelo.db", std::ios::binary) << junk;
       },
       "storage", "/kelo.db is damaged (", "[Setup] Failed to init AppState: The task database "},
      // The vault's key derivation runs beside the gateways' start: an
      // Executor that fails is still what start-up reports.
      {"executor exits at once beside a vault that cannot be read",
       [](test::BackendSetup& s) {
         s.executor_env["FAKE_GATEWAY_EXIT"] = "1";
         s.ready_timeout = openclaw::LaunchOptions{}.ready_timeout;
       },
       [](test::Backend& b) { std::filesystem::create_directories(b.app_home() / "vault.json"); }, "process",
       "exited with status 1 before it was ready. Its last output:", "[Setup] Failed to spawn Executor OpenClaw: "},
      {"operator refused beside a vault that cannot be read",
       [](test::BackendSetup& s) { s.executor_env["FAKE_GATEWAY_SCRIPT"] = R"({"reject_roles":["operator"]})"; },
       [](test::Backend& b) { std::filesystem::create_directories(b.app_home() / "vault.json"); }, "connection",
       "role refused by script: operator", "[Setup] Failed to connect operator to Executor: "},
      {"vault path a folder", nullptr,
       [](test::Backend& b) { std::filesystem::create_directories(b.app_home() / "vault.json"); }, "storage",
       "/vault.json: Is a directory", "[Setup] Failed to init AppState: Failed to read vault file: cannot read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log("kelo_lib");
    // What the launcher and the gateways said, shown when a case fails in
    // another phase than its own.
    test::LogCapture launch("kelo_lib::openclaw::process");
    test::LogCapture output("openclaw");
    test::BackendSetup setup;
    if (c.setup) c.setup(setup);
    test::Backend b(setup);
    if (c.before_start) c.before_start(b);
    EXPECT_FALSE(b.start());
    auto failed = b.events().payloads("startup_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["phase"], c.phase) << failed[0] << "\n"
                                           << ::testing::PrintToString(launch.lines()) << "\n"
                                           << ::testing::PrintToString(output.lines());
    EXPECT_EQ(failed[0].size(), 2u);
    EXPECT_NE(failed[0]["reason"].get<std::string>().find(c.reason_piece), std::string::npos) << failed[0];
    if (std::string(c.reason_piece) == "node connect: ") {
      EXPECT_TRUE(failed[0]["reason"].get<std::string>().starts_with("node connect: "));
    }
    EXPECT_TRUE(log.contains(std::string("error ") + c.log_line)) << c.name;
    EXPECT_EQ(b.events().count("backend_ready"), 0u);
    EXPECT_FALSE(flags::backend_ready().load());
    // Nothing reaches the commands; no background task runs.
    EXPECT_FALSE(b.state());
    EXPECT_FALSE(log.contains("[Setup] Asynchronous initialization complete."));
    // A page that loads after the event still learns what stopped start-up.
    Dispatcher d(b.runtime().executor(), b.states());
    commands::register_all(d);
    EXPECT_EQ(test::call_command(d, "startup_status", json::object()),
              test::answered(json{{"failed", failed[0]},
                                  {"ready", false},
                                  {"vault_unlock_failed", false},
                                  {"vault_unlock_failure", nullptr},
                                  {"warming", false},
                                  {"warnings", json::array()}}));
  }
}

// The first start after an install warms the gateway's compiled code with
// one Executor start of its own, ended before the pair starts; meanwhile the
// overlay's install step says so, also to a page that asks only later.
TEST(Startup, AFirstStartWarmsTheGatewayWithAStartOfItsOwnWhileTheOverlaySaysSo) {
  test::TempDir files;
  const auto gate = files.path() / "listen";
  test::BackendSetup setup;
  setup.executor_env["FAKE_GATEWAY_LISTEN_AFTER"] = gate.string();
  setup.executor_env["FAKE_GATEWAY_RECORD"] = (files.path() / "executor.jsonl").string();
  setup.orchestrator_env["FAKE_GATEWAY_RECORD"] = (files.path() / "orchestrator.jsonl").string();
  test::Backend b(setup);
  b.options().warm_gateway_cache = true;
  Dispatcher d(b.runtime().executor(), b.states());
  commands::register_all(d);
  auto ready = std::async(std::launch::async, [&b] { return b.start(); });
  ASSERT_TRUE(b.events().wait_for("sidecar_download_progress", 1, std::chrono::seconds(60)));
  EXPECT_EQ(test::call_command(d, "startup_status", json::object()),
            test::answered(json{{"failed", nullptr},
                                {"ready", false},
                                {"vault_unlock_failed", false},
                                {"vault_unlock_failure", nullptr},
                                {"warming", true},
                                  {"warnings", json::array()}}));
  // Only the warm-up has started while it waits.
  auto starts = [&](const char* name) {
    std::vector<json> out;
    std::ifstream in(files.path() / name);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  };
  EXPECT_TRUE(test::eventually([&] { return starts("executor.jsonl").size() == 1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(starts("orchestrator.jsonl").empty());
  std::ofstream(gate) << "";
  ASSERT_TRUE(ready.get()) << ::testing::PrintToString(b.events().payloads("startup_failed"));

  EXPECT_EQ(b.events().payloads("sidecar_download_progress"),
            (std::vector<json>{{{"message", "Warming up the agent engine…"}, {"status", "warming"}},
                               {{"status", "complete"}}}));
  std::vector<std::string> names;
  for (auto& [n, p] : b.events().events()) names.push_back(n);
  EXPECT_LT(std::find(names.begin(), names.end(), "sidecar_download_progress"),
            std::find(names.begin(), names.end(), "backend_ready"));
  auto executor = starts("executor.jsonl");
  ASSERT_GE(executor.size(), 2u);
  EXPECT_EQ(::kill(executor[0]["pid"].get<int>(), 0), -1);  // ended before the pair started
  EXPECT_EQ(starts("orchestrator.jsonl").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(b.app_home() / "gateway" / "compile-cache.stamp"));
  EXPECT_EQ(test::call_command(d, "startup_status", json::object()),
            test::answered(json{{"failed", nullptr},
                                {"ready", true},
                                {"vault_unlock_failed", false},
                                {"vault_unlock_failure", nullptr},
                                {"warming", false},
                                  {"warnings", json::array()}}));
}

// Settings files that can't be read stop nothing, but nothing opens on
// defaults either: start-up warns once per file, naming it, the sentinel runs
// on the closed policy and the firewall blocks.
TEST(Startup, UnreadableSettingsFilesAreNamedOnceAndTheirGuardsStayClosed) {
  test::LogCapture log("kelo_lib");
  test::Backend b;
  std::filesystem::create_directories(b.app_home());
  const auto permissions = b.app_home() / "permissions.json";
  const auto firewall = safety::firewall_path(b.app_home());
  std::ofstream(permissions, std::ios::binary) << R"({"allowed_paths":"everything")";
  std::ofstream(firewall, std::ios::binary) << "{not json";
  ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
  auto s = b.state();
  ASSERT_TRUE(s);
  for (const auto& file : {permissions, firewall}) {
    SCOPED_TRACE(file.string());
    const std::string name = file.filename().string();
    std::size_t warnings = 0;
    for (const auto& line : log.trimmed_lines()) {
      if (line.starts_with("warning [Setup] " + name + " cannot be read (") &&
          line.ends_with(paths::display(file) + " stays closed until it is fixed or reset")) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, 1u) << ::testing::PrintToString(log.trimmed_lines());
  }
  auto policy = [](std::shared_ptr<safety::SentinelCell> c) -> Task<models::PolicyConfig> {
    auto g = co_await c->mutex.lock();
    co_return c->sentinel.policy();
  };
  EXPECT_EQ(b.run(policy(s->sentinel)), safety::closed_permissions_config());
  Dispatcher d(b.runtime().executor(), b.states());
  commands::register_all(d);
  auto checked = test::call_command(d, "firewall_check_domain", {{"domain", "example.com"}}).value;
  EXPECT_EQ(checked["allowed"], false);
  EXPECT_TRUE(checked["reason"].get<std::string>().starts_with("firewall.json cannot be read (")) << checked;
  EXPECT_EQ(test::read_file(permissions), R"({"allowed_paths":"everything")");
  EXPECT_EQ(test::read_file(firewall), "{not json");
}

TEST(Startup, RunsWithoutAnOrchestratorThatFails) {
  const std::vector<std::pair<const char*, std::function<void(test::BackendSetup&)>>> cases = {
      {"Orchestrator spawn failed: ",
       [](test::BackendSetup& s) {
         s.orchestrator_env["FAKE_GATEWAY_NEVER_LISTEN"] = "1";
         // One bound serves both instances: the Executor must still come up
         // within it on a loaded machine, while the Orchestrator waits it out.
         s.ready_timeout = std::chrono::seconds(30);
       }},
      {"Orchestrator connect failed: ",
       [](test::BackendSetup& s) { s.orchestrator_env["FAKE_GATEWAY_SCRIPT"] = R"({"reject_roles":["operator"]})"; }},
  };
  for (const auto& [line, setup_fn] : cases) {
    SCOPED_TRACE(line);
    test::LogCapture log("kelo_lib");
    test::BackendSetup setup;
    setup_fn(setup);
    test::Backend b(setup);
    ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
    auto s = b.state();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->orchestrator);
    EXPECT_FALSE(s->orchestrator_process);
    EXPECT_TRUE(log.contains(std::string("error [Setup] ") + line));
    EXPECT_TRUE(log.contains(". Running without orchestrator."));
  }
}

TEST(Startup, AVaultTheMachinePassphraseDoesNotOpenStaysLocked) {
  test::LogCapture log("kelo_lib");
  test::Backend b;
  {
    // A stored machine passphrase, and a vault the user re-keyed since.
    std::filesystem::create_directories(b.app_home());
    Vault v(b.vault_options());
    ASSERT_TRUE(v.store_machine_passphrase("machine"));
    ASSERT_TRUE(v.create("changed by the user"));
  }
  ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
  auto s = b.state();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->vault->vault().is_unlocked());
  ASSERT_TRUE(b.events().wait_for("vault_unlock_failed"));
  auto events = b.events().events();
  std::vector<std::string> names;
  for (auto& [n, p] : events) names.push_back(n);
  auto ready = std::find(names.begin(), names.end(), "backend_ready");
  auto locked = std::find(names.begin(), names.end(), "vault_unlock_failed");
  ASSERT_NE(ready, names.end());
  ASSERT_NE(locked, names.end());
  EXPECT_LT(ready, locked);
  // The line follows the event it names.
  EXPECT_TRUE(test::eventually(
      [&] { return log.contains("warning [Setup] Vault unlock failed at startup — emitted vault_unlock_failed event"); }));
  // A page that loads later learns it too, and the user's passphrase opens the vault.
  Dispatcher d(b.runtime().executor(), b.states());
  commands::register_all(d);
  const json why{{"file", (b.app_home() / ".vault_passphrase").string()}, {"reason", "Wrong passphrase"}, {"damaged", false}};
  EXPECT_EQ(b.events().payloads("vault_unlock_failed"), std::vector<json>{why});
  EXPECT_EQ(test::call_command(d, "startup_status", json::object()),
            test::answered(json{{"failed", nullptr},
                                {"ready", true},
                                {"vault_unlock_failed", true},
                                {"vault_unlock_failure", why},
                                {"warming", false},
                                  {"warnings", json::array()}}));
  EXPECT_FALSE(test::call_command(d, "vault_unlock", {{"passphrase", "machine"}}).ok);
  EXPECT_EQ(test::call_command(d, "vault_unlock", {{"passphrase", "changed by the user"}}),
            test::answered(json{{"unlocked", true}}));
  EXPECT_TRUE(s->vault->vault().is_unlocked());
  auto statuses = b.events().payloads("vault_status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), (json{{"unlocked", true}}));
}

// A damaged passphrase file stops nothing: start-up reaches backend_ready
// with the vault locked, names the file in the log and in the event, leaves
// the file as it was, and the user unlocks by hand and sets a passphrase.
TEST(Startup, ADamagedPassphraseFileLeavesTheVaultLockedAndStartUpGoesOn) {
  test::LogCapture log("kelo_lib::state");
  test::Backend b;
  const auto file = b.app_home() / ".vault_passphrase";
  const std::string junk = "\x01junk-junk-junk!\xfe\x7f";  // 18 bytes
  ASSERT_EQ(junk.size(), 18u);
  std::string machine;
  {
    std::filesystem::create_directories(b.app_home());
    auto v = open_vault_at_startup(b.vault_options());
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->set("user_profile", json{{"name", "Ada"}}));
    machine = *v->read_machine_passphrase();
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << junk;
  const std::string sealed_reason =
      "The vault passphrase file " + file.string() + " is damaged (it holds no sealed passphrase)";

  ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
  EXPECT_EQ(b.events().count("startup_failed"), 0u);
  auto s = b.state();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->vault->vault().is_unlocked());
  ASSERT_TRUE(b.events().wait_for("vault_unlock_failed"));
  EXPECT_EQ(b.events().payloads("vault_unlock_failed"),
            (std::vector<json>{{{"file", file.string()}, {"reason", sealed_reason}, {"damaged", false}}}));
  EXPECT_TRUE(log.contains("error Vault auto-unlock failed: " + sealed_reason + " (" + file.string() + ")"))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(test::read_file(file), junk);

  // Whatever needs no vault works; the user unlocks by hand, then sets the
  // passphrase, which mends the file for the next start.
  Dispatcher d(b.runtime().executor(), b.states());
  commands::register_all(d);
  EXPECT_TRUE(test::call_command(d, "active_tasks", json::object()).ok);
  EXPECT_EQ(test::call_command(d, "vault_get", {{"field_path", "user_profile"}}),
            test::refused("Vault is locked"));
  EXPECT_EQ(test::call_command(d, "vault_unlock", {{"passphrase", machine}}), test::answered(json{{"unlocked", true}}));
  EXPECT_EQ(test::call_command(d, "vault_get", {{"field_path", "user_profile"}}),
            test::answered(json{{"value", {{"name", "Ada"}}}}));
  EXPECT_EQ(test::call_command(d, "passphrase_set", {{"new_passphrase", "my own words"}}),
            test::answered(json{{"status", "ok"}}));
  EXPECT_EQ(*Vault(b.vault_options()).read_machine_passphrase(), "my own words");
}

// A damaged vault file is never a wrong passphrase: overwritten, it is named
// in the log and in the event (marked damaged, so no reset is offered) and
// kept byte for byte; with its salt alone damaged, the start opens it from
// the salt kept beside it and says so.
TEST(Startup, ADamagedVaultFileIsCalledDamagedAndOpensFromTheKeptSaltWhenItCan) {
  for (bool salt_only : {false, true}) {
    SCOPED_TRACE(salt_only ? "salt damaged" : "overwritten");
    test::LogCapture log("kelo_lib::state");
    test::Backend b;
    const auto file = b.app_home() / "vault.json";
    {
      std::filesystem::create_directories(b.app_home());
      auto v = open_vault_at_startup(b.vault_options());
      ASSERT_TRUE(v);
      ASSERT_TRUE(v->set("user_profile", json{{"name", "Ada"}}));
    }
    std::string bytes = test::read_file(file);
    if (salt_only) {
      for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    } else {
      bytes.assign(bytes.size(), 'j');
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
    auto s = b.state();
    ASSERT_TRUE(s);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("passphrase may have been changed"), std::string::npos) << line;
    if (salt_only) {
      EXPECT_TRUE(s->vault->vault().is_unlocked());
      EXPECT_EQ(b.events().count("vault_unlock_failed"), 0u);
      EXPECT_TRUE(log.contains("The vault file " + file.string() + " has a damaged salt"))
          << ::testing::PrintToString(log.lines());
      continue;
    }
    EXPECT_FALSE(s->vault->vault().is_unlocked());
    const std::string reason =
        "The vault file " + file.string() + " is damaged (its sealed data does not verify with the right key)";
    ASSERT_TRUE(b.events().wait_for("vault_unlock_failed"));
    EXPECT_EQ(b.events().payloads("vault_unlock_failed"),
              (std::vector<json>{{{"file", file.string()}, {"reason", reason}, {"damaged", true}}}));
    EXPECT_TRUE(log.contains("error Vault auto-unlock failed: " + reason)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(test::read_file(file), bytes);
  }
}

// A first start makes its vault after readiness on the vault's own thread,
// which outlives the run time's; a stop right after readiness waits for that
// work, so the vault is made and nothing of it runs once the stop returned.
TEST(Startup, AStopRightAfterAFirstStartWaitsForTheVaultsMaking) {
  test::Backend b;
  b.options().state.vault_iterations = kVaultKdfIterations;
  ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
  b.stop();
  EXPECT_TRUE(std::filesystem::exists(b.app_home() / "vault.json"));
  auto again = open_vault_at_startup(b.vault_options());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->is_unlocked());
}

// A clean stop closes the task database after its last write: no -wal or
// -shm is left, and kelo.db copied alone, as a backup copies it, holds the
// scheduled jobs.
TEST(Startup, ACleanStopLeavesTheWholeDatabaseInKeloDbAlone) {
  test::Backend b;
  ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
  Dispatcher d(b.runtime().executor(), b.states());
  commands::register_all(d);
  auto made = test::call_command(d, "schedule_create", {{"name", "Morning report"},
                                                        {"cron", "0 9 * * *"},
                                                        {"instruction", "Summarise the news"},
                                                        {"skill_id", nullptr}});
  ASSERT_TRUE(made.ok) << made;
  const auto db = b.app_home() / "kelo.db";
  ASSERT_TRUE(std::filesystem::exists(db.string() + "-wal"));
  b.stop();
  EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(db.string() + "-shm"));
  test::TempDir elsewhere;
  std::filesystem::copy_file(db, elsewhere.path() / "kelo.db");
  SQLite::Database copy((elsewhere.path() / "kelo.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(copy.execAndGet("SELECT group_concat(name) FROM scheduler_jobs").getString(), "Morning report");
}

// A first start is ready before its vault is made: nothing before
// readiness derives a key or writes a vault file. Start-up makes the vault
// right after, with the files a start made before; it opens at the next start.
TEST(Startup, AFirstStartIsReadyBeforeItsVaultIsMadeThenMakesIt) {
  test::Backend b;
  const auto before = crypto::derivation_count();
  std::optional<std::uint64_t> derived_at_ready;
  std::vector<std::string> files_at_ready;
  const std::vector<std::string> vault_files = {".vault_passphrase", ".vault_key", "vault.json", ".vault_check",
                                                ".vault_key_cache"};
  b.events().on_emit("backend_ready", [&] {
    derived_at_ready = crypto::derivation_count() - before;
    for (const auto& name : vault_files) {
      if (std::filesystem::exists(b.app_home() / name)) files_at_ready.push_back(name);
    }
  });
  ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
  ASSERT_TRUE(derived_at_ready);
  EXPECT_EQ(*derived_at_ready, 0u);
  EXPECT_EQ(files_at_ready, std::vector<std::string>{});

  ASSERT_TRUE(vault_made(b));
  EXPECT_EQ(crypto::derivation_count() - before, 1u);
  for (const auto& name : vault_files) EXPECT_TRUE(std::filesystem::exists(b.app_home() / name)) << name;
  EXPECT_EQ(b.events().count("startup_failed"), 0u);
  Dispatcher d(b.runtime().executor(), b.states());
  commands::register_all(d);
  EXPECT_EQ(test::call_command(d, "vault_status", json::object()),
            test::answered(json{{"initialized", true}, {"unlocked", true}}));
  EXPECT_EQ(test::call_command(d, "vault_set", {{"field_path", "llm_key_openai"}, {"value", "sk-first"}}),
            test::answered(json{{"status", "ok"}}));

  const auto made = crypto::derivation_count();
  auto next = open_vault_at_startup(b.vault_options());
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(next->is_unlocked());
  EXPECT_EQ(next->get("llm_key_openai")->value(), "sk-first");
  EXPECT_EQ(crypto::derivation_count(), made) << "the next start uses the kept key";
}

// A vault that cannot be made after readiness is start-up's failure, told
// as when the vault was made before it. Nothing is lost: the vault stays
// empty and open, a write says why it cannot be kept, and once the cause is
// gone a write makes the vault.
TEST(Startup, AFirstStartsVaultThatCannotBeMadeIsAStartUpFailure) {
  test::LogCapture log("kelo_lib");
  test::Backend b;
  std::filesystem::create_directories(atomic_file::temp_for(b.app_home() / "vault.json") / "inside");
  ASSERT_TRUE(b.start()) << ::testing::PrintToString(b.events().payloads("startup_failed"));
  ASSERT_TRUE(b.events().wait_for("startup_failed", 1, std::chrono::seconds(60)));
  auto failed = b.events().payloads("startup_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["phase"], "storage");
  const std::string reason = failed[0].value("reason", "");
  EXPECT_TRUE(reason.starts_with("Failed to write vault temp file: ")) << reason;
  EXPECT_TRUE(test::eventually([&] { return log.contains("error [Setup] Failed to make the vault: " + reason); }));

  Dispatcher d(b.runtime().executor(), b.states());
  commands::register_all(d);
  EXPECT_EQ(test::call_command(d, "startup_status", json::object()),
            test::answered(json{{"failed", failed[0]},
                                {"ready", true},
                                {"vault_unlock_failed", false},
                                {"vault_unlock_failure", nullptr},
                                {"warming", false},
                                  {"warnings", json::array()}}));
  EXPECT_EQ(test::call_command(d, "vault_status", json::object()),
            test::answered(json{{"initialized", true}, {"unlocked", true}}));
  EXPECT_EQ(test::call_command(d, "vault_set", {{"field_path", "llm_key_openai"}, {"value", "sk-kept"}}),
            test::refused(reason));
  EXPECT_EQ(test::call_command(d, "vault_get", {{"field_path", "llm_key_openai"}}),
            test::answered(json{{"value", nullptr}}));
  std::filesystem::remove_all(atomic_file::temp_for(b.app_home() / "vault.json"));
  EXPECT_EQ(test::call_command(d, "vault_set", {{"field_path", "llm_key_openai"}, {"value", "sk-kept"}}),
            test::answered(json{{"status", "ok"}}));
  auto next = open_vault_at_startup(b.vault_options());
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(next->is_unlocked());
  EXPECT_EQ(next->get("llm_key_openai")->value(), "sk-kept");
}

TEST(Startup, PackageFolderChoice) {
  test::TempDir d;
  auto installed = d.path() / "sidecar" / "node_modules" / "openclaw";
  auto fallback = d.path() / "sidecar" / "openclaw";
  EXPECT_EQ(choose_gateway_package_dir(installed, fallback), fallback);
  std::filesystem::create_directories(fallback);
  std::ofstream(fallback / "openclaw.mjs") << "";
  EXPECT_EQ(choose_gateway_package_dir(installed, fallback), fallback);
  std::filesystem::create_directories(installed);
  std::ofstream(installed / "openclaw.mjs") << "";
  EXPECT_EQ(choose_gateway_package_dir(installed, fallback), installed);
}

// The stand-in services a run names in the environment replace the outside
// ones; an empty variable keeps the default.
TEST(Startup, OutsideServiceAddressesFromTheEnvironment) {
  const std::pair<const char*, const char*> vars[] = {{"KELO_SKILL_HUB_URL", "http://127.0.0.1:9/hub//"},
                                                      {"KELO_ICON_ORIGIN", "http://127.0.0.1:9/icons"},
                                                      {"KELO_LOGO_ORIGIN", ""}};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  Runtime runtime(1, 1);
  auto named = BackendOptions::standard(runtime);
  ::unsetenv("KELO_SKILL_HUB_URL");
  auto unnamed = BackendOptions::standard(runtime);
  for (const auto& [name, old] : saved) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  EXPECT_EQ(named.state.skill_hub_url, "http://127.0.0.1:9/hub");
  EXPECT_EQ(named.state.cloud.icon_origin, "http://127.0.0.1:9/icons");
  EXPECT_EQ(named.state.cloud.logo_origin, "https://cdn.brandfetch.io");
  EXPECT_EQ(unnamed.state.skill_hub_url, "https://clawhub.ai");
}

TEST(Startup, ModelServicesFollowTheStandInAddress) {
  auto lookup = [](std::optional<std::string> value) {
    return paths::EnvLookup([value](std::string_view name) -> std::optional<std::string> {
      return name == "KELO_MODEL_URL" ? value : std::nullopt;
    });
  };
  const llm::ModelServiceAddresses public_services;
  for (const auto& unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto s = model_service_addresses(lookup(unset));
    EXPECT_EQ(s.openai, public_services.openai);
    EXPECT_EQ(s.anthropic, public_services.anthropic);
    EXPECT_EQ(s.openrouter, public_services.openrouter);
  }
  // Every service at the stand-in, the fixed sub-paths kept, no doubled "/".
  auto s = model_service_addresses(lookup("http://127.0.0.1:5123//"));
  EXPECT_EQ(s.openai, "http://127.0.0.1:5123");
  EXPECT_EQ(s.anthropic, "http://127.0.0.1:5123");
  EXPECT_EQ(s.gemini, "http://127.0.0.1:5123");
  EXPECT_EQ(s.groq, "http://127.0.0.1:5123/openai");
  EXPECT_EQ(s.openrouter, "http://127.0.0.1:5123/api");
}

TEST(Startup, OutsideServicesComeFromTheEnvironment) {
  test::TempDir d;
  const std::string ca = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::ofstream(d.path() / "ca.pem") << ca;
  std::ofstream(d.path() / "junk.pem") << "not a certificate";
  auto env_of = [](std::map<std::string, std::string> vars) -> paths::EnvLookup {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  const StateOptions defaults;
  {
    StateOptions s;
    apply_service_overrides(s, env_of({{"KELO_CLOUD_URL", "http://127.0.0.1:1"},
                                       {"KELO_SNAPTRADE_URL", "http://127.0.0.1:2/api/v1"},
                                       {"KELO_TELLER_API_URL", "https://127.0.0.1:3"},
                                       {"KELO_TELLER_CONNECT_HOST", "http://127.0.0.1:4"},
                                       {"KELO_TELLER_CA_FILE", (d.path() / "ca.pem").string()},
                                       {"KELO_ICON_ORIGIN", "http://127.0.0.1:5"}}));
    EXPECT_EQ(s.cloud.cloud_api_base, "http://127.0.0.1:1");
    EXPECT_EQ(s.cloud.icon_origin, "http://127.0.0.1:5");
    EXPECT_EQ(s.snaptrade.base_url, "http://127.0.0.1:2/api/v1");
    EXPECT_EQ(s.teller.api_base, "https://127.0.0.1:3");
    EXPECT_EQ(s.teller.connect_host, "http://127.0.0.1:4");
    EXPECT_EQ(s.teller.extra_ca_pem, ca);
  }
  // Unset and empty variables keep the service's own addresses.
  for (const auto& vars : std::vector<std::map<std::string, std::string>>{
           {}, {{"KELO_SNAPTRADE_URL", ""}, {"KELO_TELLER_API_URL", ""}, {"KELO_CLOUD_URL", ""}}}) {
    StateOptions s;
    apply_service_overrides(s, env_of(vars));
    EXPECT_EQ(s.snaptrade.base_url, defaults.snaptrade.base_url);
    EXPECT_EQ(s.teller.api_base, defaults.teller.api_base);
    EXPECT_EQ(s.cloud.cloud_api_base, defaults.cloud.cloud_api_base);
  }
  // A certificate authority is trusted only beside a stand-in bank, and only
  // when the file holds a certificate.
  for (const auto& vars : std::vector<std::map<std::string, std::string>>{
           {{"KELO_TELLER_CA_FILE", (d.path() / "ca.pem").string()}},
           {{"KELO_TELLER_API_URL", "https://127.0.0.1:3"}, {"KELO_TELLER_CA_FILE", (d.path() / "junk.pem").string()}},
           {{"KELO_TELLER_API_URL", "https://127.0.0.1:3"}, {"KELO_TELLER_CA_FILE", (d.path() / "missing.pem").string()}}}) {
    StateOptions s;
    apply_service_overrides(s, env_of(vars));
    EXPECT_TRUE(s.teller.extra_ca_pem.empty()) << vars.begin()->second;
    EXPECT_EQ(s.teller.api_base, vars.contains("KELO_TELLER_API_URL") ? "https://127.0.0.1:3" : defaults.teller.api_base);
  }
}

}  // namespace
}  // namespace kelo
