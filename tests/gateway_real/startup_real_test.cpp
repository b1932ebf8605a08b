// Kelo's own start-up against the real gateway pair that set-up installed,
// the Executor with its browser profiles: readiness, then a restart that
// brings both instances back with new tokens and every client reconnected.
#include "commands/registry.hpp"
#include "core/logging.hpp"
#include "openclaw/client.hpp"
#include "openclaw/process.hpp"
#include "openclaw/restart.hpp"
#include "support/backend.hpp"
#include "support/command_answer.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <fstream>

namespace kelo {
namespace {

TEST(RealGatewayStartup, ReachesReadyAndRestartsInPlace) {
  auto real = test::installed_real_gateway();
  if (!real) GTEST_SKIP() << "the agent gateway is not installed (bash scripts/gateway/install.sh)";
  auto out = log::get("openclaw");
  out->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  out->set_level(spdlog::level::info);

  test::BackendSetup setup;
  setup.real_gateway = real;
  setup.ready_timeout = openclaw::LaunchOptions{}.ready_timeout;  // a cold start on a busy machine
  test::Backend b(setup);
  // The gateways keep their state below the home folder: the test's own.
  ::setenv("HOME", b.home().c_str(), 1);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.start(std::chrono::seconds(240))) << b.events().payloads("startup_failed").at(0).dump();
  auto ready_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("[figures] real gateway start-up to backend_ready: %lld ms\n", static_cast<long long>(ready_ms.count()));

  auto s = b.state();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->orchestrator) << "the Orchestrator did not come up";
  EXPECT_TRUE(s->openclaw->is_connected());
  EXPECT_TRUE(s->openclaw_node->is_connected());
  EXPECT_TRUE(s->orchestrator->is_connected());

  std::string executor_token, orchestrator_token;
  {
    auto t = [](std::shared_ptr<openclaw::ProcessCell> c) -> Task<std::string> {
      auto g = co_await c->mutex.lock();
      co_return c->process->token;
    };
    executor_token = b.run(t(s->executor_process));
    orchestrator_token = b.run(t(s->orchestrator_process));
  }
  // The front-end's own command, as the settings page sends it.
  Dispatcher d(b.runtime().executor(), b.states());
  commands::register_all(d);
  EXPECT_EQ(test::call_command(d, "restart_openclaw", nlohmann::json::object(), std::chrono::seconds(300)),
            test::answered({{"status", "restarted"}}));
  auto token_of = [](std::shared_ptr<openclaw::ProcessCell> c) -> Task<std::string> {
    auto g = co_await c->mutex.lock();
    co_return c->process->token;
  };
  EXPECT_NE(b.run(token_of(s->executor_process)), executor_token);
  EXPECT_NE(b.run(token_of(s->orchestrator_process)), orchestrator_token);
  EXPECT_TRUE(s->openclaw->is_connected());
  EXPECT_TRUE(s->openclaw_node->is_connected());
  EXPECT_TRUE(s->orchestrator->is_connected());
  auto ping = b.run(s->openclaw->ping());
  EXPECT_TRUE(ping) << ping.error();
}

// The gateway pairs the devices that connect to it (devices/paired.json in
// its state folder). Kelo presents one identity of its own, kept in its data
// folder, on every connection and every start: two starts leave one device,
// on the platform Kelo runs on, and the second start connects as that device.
TEST(RealGatewayStartup, TwoStartsLeaveOnePairedDevice) {
  auto real = test::installed_real_gateway();
  if (!real) GTEST_SKIP() << "the agent gateway is not installed (bash scripts/gateway/install.sh)";
  test::BackendSetup setup;
  setup.real_gateway = real;
  setup.ready_timeout = openclaw::LaunchOptions{}.ready_timeout;
  test::Backend first(setup);
  ::setenv("HOME", first.home().c_str(), 1);
  const auto paired_file = first.home() / ".openclaw" / "devices" / "paired.json";
  auto paired = [&] {
    std::ifstream in(paired_file);
    return nlohmann::json::parse(in, nullptr, false);
  };
  ASSERT_TRUE(first.start(std::chrono::seconds(240))) << first.events().payloads("startup_failed").at(0).dump();
  auto s = first.state();
  ASSERT_TRUE(s);
  auto after_first = paired();
  ASSERT_TRUE(after_first.is_object()) << "no paired.json at " << paired_file;
  ASSERT_EQ(after_first.size(), 1u) << after_first.dump(2);
  const std::string device = after_first.begin().key();
  EXPECT_EQ(after_first[device].value("platform", ""), "linux") << after_first.dump(2);
  // The first instance ends as the program does at exit.
  s->stop_background_tasks();
  s->release_gateways();
  s.reset();

  test::Backend second(setup);
  auto& o = second.options();
  o.state.app_home = first.app_home();
  o.state.user_home = first.home();
  o.state.protection = first.options().state.protection;
  o.launch.home = first.home();
  o.launch.data_dir = first.app_home();
  ASSERT_TRUE(second.start(std::chrono::seconds(240))) << second.events().payloads("startup_failed").at(0).dump();
  ASSERT_TRUE(second.state());
  EXPECT_TRUE(second.state()->openclaw_node->is_connected());
  auto after_second = paired();
  ASSERT_EQ(after_second.size(), 1u) << after_second.dump(2);
  EXPECT_TRUE(after_second.contains(device)) << after_second.dump(2);
}

}  // namespace
}  // namespace kelo
