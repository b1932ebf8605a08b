// Against the real outside gateway, installed by set-up: started the way Kelo
// starts it, both connections accepted, a request answered.
#include "core/paths.hpp"
#include "fakes/fake_gateway.hpp"
#include "fakes/test_runtime.hpp"
#include "openclaw/client.hpp"
#include "openclaw/process.hpp"

#include "core/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>

namespace kelo::openclaw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Installed {
  fs::path node;
  fs::path package_dir;
};

std::optional<Installed> installed_gateway() {
  auto home = paths::compute_app_home(paths::process_env);
  Installed i{home / "node" / "bin" / "node", home / "sidecar" / "node_modules" / "openclaw"};
  if (!fs::exists(i.node) || !fs::exists(i.package_dir / "openclaw.mjs")) return std::nullopt;
  return i;
}

Task<std::string> exercise(std::uint16_t port, std::string token, std::shared_ptr<Clock> clock) {
  ConnectOptions op;
  op.clock = clock;
  op.port = port;
  op.token = token;
  op.role = "operator";
  auto operator_client = co_await OpenClawClient::connect(op);
  if (!operator_client) co_return "operator connect: " + operator_client.error();
  ConnectOptions np = op;
  np.role = "node";
  np.commands = {"desktop.click", "gmail.send"};
  auto node_client = co_await OpenClawClient::connect(np);
  if (!node_client) co_return "node connect: " + node_client.error();
  auto events = (*operator_client)->subscribe();
  json params = {{"sessionKey", "main"}, {"message", "hello"}, {"idempotencyKey", "kelo-test-run-1"}};
  auto reply = co_await (*operator_client)->request("chat.send", params, 30);
  if (!reply) co_return "chat.send: " + reply.error();
  auto ping = co_await (*operator_client)->ping();
  co_return reply->dump() + (ping ? "" : " ping: " + ping.error());
}

TEST(RealGateway, StartsAcceptsBothConnectionsAndAnswers) {
  auto gw = installed_gateway();
  if (!gw) GTEST_SKIP() << "the agent gateway is not installed (bash scripts/gateway/install.sh)";
  // The gateway's own lines help when it refuses to come up.
  auto out = log::get("openclaw");
  out->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  out->set_level(spdlog::level::info);
  test::TempDir home;
  // The gateway keeps its state under the home folder: keep it in the test's.
  ::setenv("HOME", home.path().c_str(), 1);
  test::TestRuntime rt;
  auto clock = make_system_clock(rt.rt.executor());
  LaunchOptions o;
  o.clock = clock;
  o.blocking = &rt.rt.blocking_pool();
  o.node_exe = gw->node;
  o.home = home.path();
  o.ready_timeout = std::chrono::seconds(90);  // a cold start on a busy machine
  // The Orchestrator's form of openclaw.json: this gateway version refuses the
  // Executor's browser profiles ("browser.profiles.chrome.driver: Invalid
  // input (allowed: "openclaw", "clawd", "existing-session")") and exits.
  auto cfg = GatewayConfig::make_default();
  cfg.name = "orchestrator";
  cfg.browser_disabled = true;
  cfg.state_dir = home.path() / ".openclaw-orchestrator";
  cfg.port = test::free_gateway_port();
  cfg.auth_profiles = {{"anthropic", "sk-test-not-a-key"}};
  auto p = rt.run(start_gateway(gw->package_dir, cfg, o), std::chrono::seconds(120));
  ASSERT_TRUE(p) << p.error();
  auto result = rt.run(exercise(cfg.port, cfg.token, clock), std::chrono::seconds(60));
  EXPECT_EQ(result, R"({"runId":"kelo-test-run-1","status":"started"})");
}

}  // namespace
}  // namespace kelo::openclaw
