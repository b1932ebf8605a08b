// Against the real outside gateway, installed by set-up: the Executor started
// the way Kelo starts it, both connections accepted, a request answered, the
// browser relay up.
#include "core/http_client.hpp"
#include "core/paths.hpp"
#include "fakes/fake_gateway.hpp"
#include "fakes/test_runtime.hpp"
#include "openclaw/client.hpp"
#include "openclaw/extension.hpp"
#include "openclaw/process.hpp"

#include "core/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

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
  // Each connect waits for connect.challenge and signs its nonce: an accepted
  // connect shows the challenge came and the device proof passed.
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

// The relay may come up a moment after the gateway's socket: asks for a while.
Task<std::string> relay_status(http::HttpClient& client, std::uint16_t relay_port, std::shared_ptr<Clock> clock) {
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(relay_port) + "/extension/status";
  req.timeout = std::chrono::seconds(5);
  std::string last;
  for (int i = 0; i < 60; ++i) {
    auto r = co_await client.send(req);
    if (r && r->status == 200) co_return r->body;
    last = r ? "HTTP " + std::to_string(r->status) : r.error();
    co_await clock->sleep_for(std::chrono::milliseconds(500));
  }
  co_return "no answer: " + last;
}

std::string command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Kelo runs both instances side by side: the Executor with its browser
// profiles driven by the extension relay on port + 3, and the Orchestrator
// with the browser off.
TEST(RealGateway, ExecutorAndOrchestratorStartAcceptBothConnectionsAndAnswer) {
  auto gw = installed_gateway();
  if (!gw) GTEST_SKIP() << "the agent gateway is not installed (bash scripts/gateway/install.sh)";
  // The extension the launcher copies into the user's profile ships with the package.
  ASSERT_TRUE(fs::is_regular_file(gw->package_dir / "assets" / "chrome-extension" / "manifest.json"));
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
  // The launcher's own bound, long enough for a cold start on a busy machine.
  auto executor = GatewayConfig::make_default();
  executor.port = test::free_gateway_port();
  executor.auth_profiles = {{"anthropic", "sk-test-not-a-key"}};
  auto orchestrator = GatewayConfig::make_default();
  orchestrator.name = "orchestrator";
  orchestrator.browser_disabled = true;
  orchestrator.state_dir = home.path() / ".openclaw-orchestrator";
  orchestrator.port = test::free_gateway_port();
  orchestrator.auth_profiles = executor.auth_profiles;
  std::vector<std::unique_ptr<GatewayProcess>> running;
  for (const auto& cfg : {executor, orchestrator}) {
    SCOPED_TRACE(cfg.name);
    auto started_at = std::chrono::steady_clock::now();
    auto p = rt.run(start_gateway(gw->package_dir, cfg, o), o.ready_timeout + std::chrono::seconds(60));
    ASSERT_TRUE(p) << p.error();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
    std::cerr << "real gateway (" << cfg.name << ") ready after " << took.count() << " ms\n";
    // The token is not readable by other accounts in the command line.
    ASSERT_TRUE((*p)->child);
    EXPECT_EQ(command_line_of(*(*p)->child).find(cfg.token), std::string::npos);
    running.push_back(std::move(*p));
  }
  EXPECT_TRUE(fs::is_regular_file(extension_target_dir(home.path()) / "config.json"));
  for (const auto& cfg : {executor, orchestrator}) {
    SCOPED_TRACE(cfg.name);
    auto result = rt.run(exercise(cfg.port, cfg.token, clock), std::chrono::seconds(60));
    EXPECT_EQ(result, R"({"runId":"kelo-test-run-1","status":"started"})");
  }
  http::HttpClient client(rt.rt.blocking_pool());
  auto status = rt.run(relay_status(client, relay_port_for(executor.port), clock), std::chrono::seconds(60));
  EXPECT_EQ(status, R"({"connected":false})");
}

}  // namespace
}  // namespace kelo::openclaw
