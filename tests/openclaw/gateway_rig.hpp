#pragma once
// The Executor and the Orchestrator as fake gateways started through fake
// `node` installs, the way the launcher starts the real pair, with the three
// clients connected and the handles the restart and health commands take.
// A test arranges the next restart's failures per instance: a missing entry
// (the start fails) or refused roles (that client's reconnect fails).
#include "fakes/fake_gateway.hpp"
#include "fakes/test_runtime.hpp"
#include "openclaw/client.hpp"
#include "openclaw/process.hpp"
#include "openclaw/restart.hpp"
#include "skills/registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelo::test {

struct RigInstance {
  RigInstance(const std::filesystem::path& root, const std::string& name)
      : dir(root / name), control(free_port()) {
    std::filesystem::create_directories(dir);
    install_node(nlohmann::json::object());
  }

  // (Re)writes the fake `node`; the gateway it starts next holds `script`.
  void install_node(const nlohmann::json& script) {
    install = std::make_unique<FakeNodeInstall>(dir, "v22.0.0",
                                                Env{{"FAKE_GATEWAY_RECORD", (dir / "starts.jsonl").string()},
                                                    {"FAKE_GATEWAY_SCRIPT", script.dump()},
                                                    {"FAKE_GATEWAY_CONTROL_PORT", std::to_string(control.port())}});
  }

  // One record per start of this instance, with its argv and environment.
  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir / "starts.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The connect requests the running gateway received, parsed.
  std::vector<nlohmann::json> connects() const {
    std::vector<nlohmann::json> out;
    auto state = control.state();
    for (const auto& c : state["connects"]) {
      auto sent = nlohmann::json::parse(c["text"].get<std::string>());
      sent["error"] = c["error"];
      out.push_back(std::move(sent));
    }
    return out;
  }
  // The next start refuses these roles' connects.
  void refuse(const std::vector<std::string>& roles) { install_node({{"reject_roles", roles}}); }
  // The next start fails at once: the package's entry is gone.
  void break_entry() const { std::filesystem::remove(install->package_dir / "openclaw.mjs"); }
  std::filesystem::path entry() const { return install->package_dir / "openclaw.mjs"; }

  std::filesystem::path dir;
  FakeGatewayControl control;
  std::unique_ptr<FakeNodeInstall> install;
};

struct GatewayRigOptions {
  bool orchestrator = true;
  bool orchestrator_client = true;
  std::vector<std::string> tools = {"desktop.click", "gmail.send"};
  // The Executor's launch tells `executor_ended` of an end Kelo did not ask for.
  bool watch_executor_end = false;
};

struct GatewayRig {
  TempDir root;
  TestRuntime rt;
  std::shared_ptr<Clock> clock = make_system_clock(rt.rt.executor());
  RigInstance exec{root.path(), "executor"};
  RigInstance orch{root.path(), "orchestrator"};
  std::shared_ptr<skills::SkillRegistryCell> registry = std::make_shared<skills::SkillRegistryCell>();
  std::shared_ptr<openclaw::GatewayHandles> handles = std::make_shared<openclaw::GatewayHandles>();
  std::shared_ptr<Notifier> executor_ended;

  explicit GatewayRig(GatewayRigOptions o = {}) {
    if (o.watch_executor_end) executor_ended = std::make_shared<Notifier>();
    for (const auto& name : o.tools) add_tool(name);
    handles->registry = registry;
    handles->executor = start(exec, false);
    handles->operator_client = connect(*handles->executor, "operator", {});
    handles->set_node(connect(*handles->executor, "node", registry->registry.tool_names()));
    if (o.orchestrator) {
      handles->orchestrator = start(orch, true);
      if (o.orchestrator_client) handles->orchestrator_client = connect(*handles->orchestrator, "operator", {});
    }
  }

  void add_tool(const std::string& name) {
    skills::RegisteredTool t;
    t.name = name;
    t.provider_id = "test";
    t.input_schema = nlohmann::json::object();
    t.handler =
        skills::make_handler([](nlohmann::json) -> Task<Result<nlohmann::json>> { co_return nlohmann::json(); });
    registry->registry.register_tool(std::move(t));
  }

  openclaw::LaunchOptions launch_options(const RigInstance& i) {
    openclaw::LaunchOptions lo;
    lo.clock = clock;
    lo.blocking = &rt.rt.blocking_pool();
    lo.node_exe = i.install->node;
    lo.home = root.path() / "home";
    lo.ready_timeout = std::chrono::seconds(60);
    if (&i == &exec) lo.ended = executor_ended;
#if defined(__SANITIZE_ADDRESS__)
    lo.memory_limit_bytes = 0;
#endif
    return lo;
  }

  std::shared_ptr<openclaw::ProcessCell> start(RigInstance& i, bool orchestrator) {
    auto cfg = openclaw::GatewayConfig::make_default();
    cfg.port = free_gateway_port();
    if (orchestrator) {
      cfg.name = "orchestrator";
      cfg.browser_disabled = true;
      cfg.state_dir = root.path() / "home" / ".openclaw-orchestrator";
    }
    auto p = rt.run(openclaw::start_gateway(i.install->package_dir, std::move(cfg), launch_options(i)));
    if (!p) throw std::runtime_error("gateway start: " + p.error());
    if (!i.control.wait_ready()) throw std::runtime_error("control port not ready");
    return std::make_shared<openclaw::ProcessCell>(std::move(*p));
  }

  std::shared_ptr<openclaw::OpenClawClient> connect(const openclaw::ProcessCell& cell, std::string role,
                                                    std::vector<std::string> commands) {
    openclaw::ConnectOptions co;
    co.clock = clock;
    co.port = cell.process->port;
    co.token = cell.process->token;
    co.role = std::move(role);
    co.commands = std::move(commands);
    auto c = rt.run(openclaw::OpenClawClient::connect(std::move(co)));
    if (!c) throw std::runtime_error("connect: " + c.error());
    return *c;
  }

  bool restart() { return rt.run(openclaw::restart_openclaw_internal(handles->targets())); }

  // The Executor's state folder, below the rig's home.
  std::filesystem::path executor_state() const { return root.path() / "home" / ".openclaw"; }

  std::string token(const std::shared_ptr<openclaw::ProcessCell>& cell) const { return cell->process->token; }

  // A client whose gateway went away notices it on its own reader; give it a moment.
  static bool eventually_disconnected(const std::shared_ptr<openclaw::OpenClawClient>& c) {
    for (int i = 0; i < 5000 && c->is_connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return !c->is_connected();
  }
};

}  // namespace kelo::test
