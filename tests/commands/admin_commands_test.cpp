/*
 * Sends commands by name through a Dispatcher, as a front-end would, and compares the JSON they
 * answer with exact expected values. The restart and health tests run over a gateway rig and share
 * its handles with the commands through a StateRegistry, so a test can break the gateway, or wait
 * on it, from outside. The relay tests use a plain HTTP server instead, since the status command
 * is an HTTP request. A promise filled by the resolver turns each asynchronous answer into a
 * future with a time limit. The relay's disabled switch is global to the process, so its fixture
 * has to reset it.
 */
#include "../openclaw/gateway_rig.hpp"
#include "support/log_capture.hpp"
#include "../vault/vault_fixture.hpp"
#include "agent/runner.hpp"
#include "commands/registry.hpp"
#include "fakes/http_server.hpp"
#include "openclaw/browser_relay.hpp"
#include "openclaw/watchdog.hpp"
#include "support/async.hpp"
#include "support/recording_sink.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Answer {
  bool ok;
  json value;
  bool operator==(const Answer&) const = default;
};

// Lets a failed comparison print as, for example, `err "timeout"`, so a lost answer can be told
// from a wrong one.
std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << (a.ok ? "ok " : "err ") << a.value.dump(); }

const char* kAdmin = "kelo_lib::commands::admin";

// Answers are compared whole, so this has to match the command's text exactly, dash included.
const char* kRestartFailed = "OpenClaw restart failed — check logs for details";

// The members depend on their order: `d` is built from the rig's executor and from `states`, so
// both must be declared before it, and it is destroyed ahead of them.
struct AdminBench {
  explicit AdminBench(GatewayRigOptions o = {}) : rig(std::move(o)) {
    commands::register_all(d);
    states->manage<openclaw::GatewayHandles>(rig.handles);
  }

  // Dispatches and hands back the answer to come; `then` runs inside the resolver.
  std::future<Answer> start(const std::string& name, json args = json::object(), std::function<void()> then = {}) {
    // Shared with the resolver, because start() returns while the command may still be running.
    auto p = std::make_shared<std::promise<Answer>>();
    auto fut = p->get_future();
    CommandCall c{name, std::move(args), Resolver([p, then](bool ok, json v) {
                    // Runs before the promise is set, so its effects are already visible to
                    // whoever sees the future become ready.
                    if (then) then();
                    p->set_value(Answer{ok, std::move(v)});
                  })};
    // A refused dispatch is answered here; otherwise the future would stay empty and the caller
    // would wait out its whole limit.
    if (!d.dispatch(c)) p->set_value({false, "not found"});
    return fut;
  }
  Answer call(const std::string& name, json args = json::object()) {
    auto fut = start(name, std::move(args));
    // A hung command becomes an ordinary failing answer, so the test reports it rather than
    // blocking for good.
    if (fut.wait_for(60s) != std::future_status::ready) return {false, "timeout"};
    return fut.get();
  }

  GatewayRig rig;
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{rig.rt.rt.executor(), states};
};

TEST(RestartCommand, AnswersRestartedOrTheFixedFailureText) {
  AdminBench b;
  EXPECT_EQ(b.call("restart_openclaw"), (Answer{true, {{"status", "restarted"}}}));
  // One start belongs to the rig's own set-up and one to the restart, hence 2.
  EXPECT_EQ(b.rig.exec.starts().size(), 2u);
  // The Orchestrator's failure leaves the answer alone; the Executor's decides it.
  b.rig.orch.break_entry();
  EXPECT_EQ(b.call("restart_openclaw"), (Answer{true, {{"status", "restarted"}}}));
  b.rig.exec.break_entry();
  EXPECT_EQ(b.call("restart_openclaw"), (Answer{false, kRestartFailed}));
}

// Two restarts asked for at once run one after the other, each a full
// restart, and each answers only after its own restart has finished.
TEST(RestartCommand, ConcurrentCallsAreServedOneAfterTheOther) {
  AdminBench b;
  LogCapture log(kAdmin);
  // Written to the logger that is being captured, so the answers and the command's own lines fall
  // into one ordered list.
  auto answered = [] { log::get(kAdmin)->info("answered"); };
  auto first = b.start("restart_openclaw", json::object(), answered);
  auto second = b.start("restart_openclaw", json::object(), answered);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get(), (Answer{true, {{"status", "restarted"}}}));
  EXPECT_EQ(second.get(), (Answer{true, {{"status", "restarted"}}}));
  // The set-up's start plus two full restarts makes 3; had the calls been merged into one restart
  // it would be 2.
  EXPECT_EQ(b.rig.exec.starts().size(), 3u);
  EXPECT_EQ(b.rig.orch.starts().size(), 3u);

  std::vector<std::string> marks;  // B: a restart begins, E: it ends, A: an answer
  for (const auto& l : log.trimmed_lines()) {
    if (l.find("Restarting OpenClaw") != std::string::npos) marks.push_back("B");
    if (l.find("Orchestrator reconnected.") != std::string::npos) marks.push_back("E");
    if (l == "info answered") marks.push_back("A");
  }
  // The restarts never overlap; no answer comes before the first restart has
  // ended, and the last thing is an answer (the second's, after its own restart).
  std::vector<std::string> restarts;
  // Answers are left out because the first one may land on either side of the second restart's
  // beginning: B E A B E A and B E B A E A are both correct.
  std::copy_if(marks.begin(), marks.end(), std::back_inserter(restarts), [](const std::string& m) { return m != "A"; });
  EXPECT_EQ(restarts, (std::vector<std::string>{"B", "E", "B", "E"})) << testing::PrintToString(marks);
  EXPECT_EQ(std::count(marks.begin(), marks.end(), "A"), 2) << testing::PrintToString(marks);
  // Compares positions in the list. A missing answer would give end() and pass here, which is why
  // the count of 2 is checked as well.
  EXPECT_GT(std::find(marks.begin(), marks.end(), "A"), std::find(marks.begin(), marks.end(), "E"));
  EXPECT_EQ(marks.back(), "A");
  EXPECT_TRUE(b.rig.handles->operator_client->is_connected());
  // The token sent with the very first connect still matches the executor's token after both
  // restarts.
  EXPECT_EQ(b.rig.exec.connects().at(0)["params"]["auth"]["token"], b.rig.token(b.rig.handles->executor));
}

// The watchdog's own restarts keep failing until it parks in its crash loop;
// the user's restart then wakes it, and the next crash is restarted again.
TEST(RestartCommand, WakesAWatchdogParkedInItsCrashLoop) {
  AdminBench b;
  // Counts the watchdog's attempts. The counter is atomic because the watchdog runs on the
  // executor while the test thread reads it.
  struct FailingRestarter : llm::GatewayRestarter {
    std::atomic<int> calls{0};
    Task<bool> restart_openclaw_internal() override {
      ++calls;
      co_return false;
    }
  };
  auto restarter = std::make_shared<FailingRestarter>();
  auto clock = std::make_shared<ManualClock>();
  auto sink = std::make_shared<RecordingSink>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  openclaw::WatchdogHandles h;
  h.clock = clock;
  h.check = []() -> Task<Status> { co_return Error{"not connected"}; };  // the gateway stays dead
  h.restarter = restarter;
  h.restart_in_progress = std::make_shared<std::atomic<bool>>(false);
  // The link between the two sides: this is the notifier in the command's own handles, so a
  // successful user restart reaches the parked watchdog.
  h.restart_notifier = b.rig.handles->restarted;
  h.events = sink;
  h.stop = stop;
  // One failed check is enough to count as dead and one restart uses up the window, so the first
  // failure leads straight to the crash loop: one call, one event.
  h.settings.dead_after = 1;
  h.settings.restarts_per_window = 1;
  // The handles and the flag are parameters, not captures: a coroutine keeps copies of its
  // parameters in its frame, while captures would die with the lambda object, possibly before the
  // detached task ends.
  auto run = [](openclaw::WatchdogHandles h, std::shared_ptr<std::atomic<bool>> ended) -> Task<void> {
    co_await openclaw::run_gateway_watchdog(std::move(h));
    ended->store(true);
  };
  spawn_detached(b.rig.rt.rt.executor(), run(h, ended));
  // Ticks until `done`; each tick is one check of the watchdog.
  auto tick_until = [&](auto done) {
    // Moves the manual clock ten seconds per round, then sleeps briefly in real time so the
    // watchdog's coroutine can act on it. Testing `done` first avoids a surplus tick, which could
    // trigger one more check.
    return eventually([&] {
      if (done()) return true;
      clock->advance(std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return done();
    });
  };
  auto crash_loops = [&] {
    auto seen = sink->events();
    return std::count(seen.begin(), seen.end(), RecordingSink::Event{"openclaw_health", {{"status", "crash_loop"}}});
  };
  // A waiter on the notifier is the sign that the watchdog has parked.
  ASSERT_TRUE(tick_until([&] { return b.rig.handles->restarted->waiting() == 1; }));
  EXPECT_EQ(restarter->calls, 1);
  EXPECT_EQ(crash_loops(), 1);

  EXPECT_EQ(b.call("restart_openclaw"), (Answer{true, {{"status", "restarted"}}}));
  // Checked without ticking: the waiter must already be released when the command has answered.
  EXPECT_EQ(b.rig.handles->restarted->waiting(), 0u);
  // Awake again: the next failed check restarts, and its failure parks it anew.
  ASSERT_TRUE(tick_until([&] { return restarter->calls == 2; }));
  ASSERT_TRUE(tick_until([&] { return b.rig.handles->restarted->waiting() == 1; }));
  // The sink keeps its earlier events, so this is the first crash loop plus the new one.
  EXPECT_EQ(crash_loops(), 2);

  // A restart that fails wakes nobody.
  b.rig.exec.break_entry();
  EXPECT_EQ(b.call("restart_openclaw"), (Answer{false, kRestartFailed}));
  EXPECT_EQ(b.rig.handles->restarted->waiting(), 1u);

  // The flag is set before the wake-up, because a parked watchdog can't look at it until it is
  // notified; the other way round it could wake, read false and carry on.
  stop->store(true);
  b.rig.handles->restarted->notify();
  ASSERT_TRUE(tick_until([&] { return ended->load(); }));
}

struct HealthBench : AdminBench {
  // The options come from a static function because the base is built before any member of this
  // class exists.
  HealthBench() : AdminBench(no_orchestrator()) {
    vault = std::make_shared<VaultCell>(Vault(folder.options()));
    runner = std::make_shared<agent::RunnerCell>(agent::RunnerHandles{});
    states->manage<VaultCell>(vault);
    states->manage<agent::RunnerCell>(runner);
  }
  static GatewayRigOptions no_orchestrator() {
    GatewayRigOptions o;
    o.orchestrator = false;
    return o;
  }
  VaultFolder folder;
  std::shared_ptr<VaultCell> vault;
  std::shared_ptr<agent::RunnerCell> runner;
};

TEST(HealthCommand, ReportsEachPartAsItIsNow) {
  HealthBench b;
  // Compared as text: the JSON object keeps its keys sorted, so this fixes the full set of keys
  // and the type of each value too.
  EXPECT_EQ(b.call("get_health_status").value.dump(),
            R"({"active_tasks":0,"openclaw_executor":"connected","openclaw_node":"connected",)"
            R"("openclaw_orchestrator":"disconnected","restart_in_progress":false,"vault":"locked"})");

  b.runner->runner.running_tasks["t1"] = {};
  b.runner->runner.running_tasks["t2"] = {};
  ASSERT_TRUE(b.vault->vault().create("correct horse battery"));
  b.rig.handles->restarting->store(true);  // as the watchdog does around its restart
  // Closes the node's connection alone; the executor must still read as connected below. The
  // client notices the close some time later, so the status is asked for after that wait.
  b.rig.exec.control.send({{"cmd", "close"}, {"role", "node"}});
  ASSERT_TRUE(GatewayRig::eventually_disconnected(b.rig.handles->node()));
  EXPECT_EQ(b.call("get_health_status").value.dump(),
            R"({"active_tasks":2,"openclaw_executor":"connected","openclaw_node":"disconnected",)"
            R"("openclaw_orchestrator":"disconnected","restart_in_progress":true,"vault":"unlocked"})");
}

// A restart asked for by the user is not reported as one in progress.
TEST(HealthCommand, UserRestartLeavesTheRestartFlagAlone) {
  HealthBench b;
  std::vector<bool> seen;
  auto during = b.start("restart_openclaw");
  // Asks for the health over and over until the restart has answered, so the samples are spread
  // across its whole course.
  while (during.wait_for(1ms) != std::future_status::ready) {
    auto h = b.call("get_health_status");
    seen.push_back(h.value["restart_in_progress"].get<bool>());
  }
  EXPECT_TRUE(during.get().ok);
  // Without a sample the count of zero below would prove nothing.
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 0);
}

struct RelayBench : ::testing::Test {
  RelayBench() {
    commands::register_all(d);
    states->manage<openclaw::BrowserRelaySettings>(settings);
    settings->status_url = server.base_url() + "/extension/status";
  }
  // The switch outlives the fixture, so a value left on would leak into later tests in the same
  // process.
  ~RelayBench() override { openclaw::browser_relay_disabled().store(false); }
  Answer call(const std::string& name, json args = json::object()) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto fut = p->get_future();
    CommandCall c{name, std::move(args), Resolver([p](bool ok, json v) { p->set_value(Answer{ok, std::move(v)}); })};
    if (!d.dispatch(c)) return {false, "not found"};
    if (fut.wait_for(20s) != std::future_status::ready) return {false, "timeout"};
    return fut.get();
  }
  Runtime rt{2, 1};
  HttpServer server;
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::shared_ptr<openclaw::BrowserRelaySettings> settings = std::make_shared<openclaw::BrowserRelaySettings>();
  Dispatcher d{rt.executor(), states};
};

TEST_F(RelayBench, StatusTable) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: nothing listens
    bool switch_on;
    bool connected;
  };
  // Says connected, but too late: the delay alone must turn the answer into false.
  auto slow = Reply::json(200, {{"connected", true}});
  slow.delay = 900ms;
  const Case cases[] = {
      {"not listening", std::nullopt, false, false},
      {"connected", Reply::json(200, {{"connected", true}}), false, true},
      {"connected, switch on", Reply::json(200, {{"connected", true}}), true, false},
      {"not connected", Reply::json(200, {{"connected", false}}), false, false},
      {"text true", Reply::json(200, {{"connected", "true"}}), false, false},
      {"number 1", Reply::json(200, {{"connected", 1}}), false, false},
      {"member missing", Reply::json(200, json::object()), false, false},
      {"not JSON", Reply::text(200, "connected"), false, false},
      {"error status, body says connected", Reply::json(503, {{"connected", true}}), false, true},
      {"dropped", Reply::dropped(), false, false},
      {"slower than the limit", slow, false, false},
  };
  for (const auto& c : cases) {
    // The server counts over all cases, so each one waits for its own request: with 1 seen before,
    // it waits for 2.
    auto before = server.request_count();
    if (c.reply) {
      settings->status_url = server.base_url() + "/extension/status";
      server.enqueue(*c.reply);
    } else {
      // A port just found free has no listener, so the connection fails.
      settings->status_url = "http://127.0.0.1:" + std::to_string(free_port()) + "/extension/status";
    }
    openclaw::browser_relay_disabled().store(c.switch_on);
    // The command succeeds even when the relay can't be reached; failure shows as connected=false.
    // A JSON true is required, not "true" or 1, the HTTP status is ignored (the 503 case reads as
    // connected), and the switch overrides a connected relay.
    EXPECT_EQ(call("openclaw_browser_relay_status"),
              (Answer{true, {{"connected", c.connected}, {"disabled", c.switch_on}}}))
        << c.name;
    if (c.reply) {
      // The request is sent whatever the switch says.
      ASSERT_TRUE(server.wait_for_requests(before + 1)) << c.name;
      auto req = server.requests().back();
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.target, "/extension/status");
    }
  }
}

TEST(BrowserRelay, DefaultAddressIsTheExecutorsRelayPort) {
  EXPECT_EQ(openclaw::BrowserRelaySettings{}.status_url, "http://127.0.0.1:18792/extension/status");
  // Shows the sixteen-bit wrap at the top of the range: 65534 + 3 = 65537, which becomes port 1.
  EXPECT_EQ(openclaw::relay_status_url(65534), "http://127.0.0.1:1/extension/status");
}

TEST_F(RelayBench, SetDisabledSwitchesAndLogs) {
  LogCapture log(kAdmin);
  const Answer on{true, {{"disabled", true}, {"ok", true}}};
  EXPECT_EQ(call("browser_relay_set_disabled", {{"disabled", true}}), on);
  EXPECT_TRUE(openclaw::browser_relay_disabled().load());
  // Setting the value it already has is answered and logged again, not skipped.
  EXPECT_EQ(call("browser_relay_set_disabled", {{"disabled", true}}), on);
  EXPECT_EQ(call("browser_relay_set_disabled", {{"disabled", false}}),
            (Answer{true, {{"disabled", false}, {"ok", true}}}));
  EXPECT_FALSE(openclaw::browser_relay_disabled().load());
  EXPECT_EQ(log.trimmed_lines(), (std::vector<std::string>{"info [BrowserRelay] disabled=true",
                                                   "info [BrowserRelay] disabled=true",
                                                   "info [BrowserRelay] disabled=false"}));
  // Argument errors come before the switch is touched.
  openclaw::browser_relay_disabled().store(true);
  auto missing = call("browser_relay_set_disabled");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, invalid_args("disabled", "browser_relay_set_disabled",
                                        "command browser_relay_set_disabled missing required key disabled"));
  // The text "false" is not converted. The switch was turned on beforehand so that a conversion
  // would show up as a change.
  auto wrong = call("browser_relay_set_disabled", {{"disabled", "false"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.value.get<std::string>().find("disabled"), std::string::npos);
  EXPECT_TRUE(openclaw::browser_relay_disabled().load());
  // Still the three lines from the valid calls: refused ones log nothing.
  EXPECT_EQ(log.trimmed_lines().size(), 3u);
}

}  // namespace
}  // namespace kelo::test
