#pragma once
// The whole back end brought up as the program does it, against two fake
// gateway instances started through a fake `node` runtime, in temporary
// folders. Tests of every area that needs the running back end reuse it.
#include "app/app_state.hpp"
#include "app/startup.hpp"
#include "core/state_registry.hpp"
#include "fakes/fake_gateway.hpp"
#include "fakes/test_runtime.hpp"
#include "platform/event_sink.hpp"
#include "support/recording_sink.hpp"
#include "support/subprocess.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo::test {


struct BackendSetup {
  // Extra environment of each instance's fake gateway.
  Env executor_env;
  Env orchestrator_env;
  // A runtime version the launcher refuses fails both starts.
  std::string node_version = "v22.5.0";
  std::chrono::seconds ready_timeout{60};
  // The real gateway instead of the fake: its runtime and package folder.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> real_gateway;
  // False: the Orchestrator cannot start (a file holds the place of its state
  // folder), so the back end runs without it as it does when that gateway
  // fails. Tests of the agent's road on the real gateway save its start.
  bool orchestrator = true;
};

// The gateway that set-up installed for the data folder of this process's
// environment, when it is there.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> installed_real_gateway();

class Backend {
 public:
  explicit Backend(BackendSetup setup = {});
  // Stops it as the program's clean stop does, once: the tasks, the run
  // time, the task database, then the gateways.
  ~Backend();
  void stop();

  // Runs the initialisation and waits until it announced readiness or
  // failure; true on readiness.
  bool start(std::chrono::seconds limit = std::chrono::seconds(120));

  std::shared_ptr<AppState> state() const { return states_->get<AppState>(); }
  RecordingSink& events() { return *sink_; }
  const std::shared_ptr<StateRegistry>& states() const { return states_; }
  Runtime& runtime() { return rt_.rt; }
  BackendOptions& options() { return options_; }

  std::uint16_t executor_port() const { return executor_port_; }
  std::uint16_t orchestrator_port() const { return orchestrator_port_; }
  const FakeGatewayControl& executor() const { return executor_control_; }
  const FakeGatewayControl& orchestrator() const { return orchestrator_control_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& app_home() const { return app_home_; }
  // Vault options matching the back end's, to prepare a vault beforehand.
  VaultOptions vault_options() const;

  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return rt_.run(std::move(task), limit);
  }

 private:
  // First in, last out: whatever holds the run time's clock or executor
  // goes before it.
  TestRuntime rt_;
  TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path app_home_;
  std::filesystem::path install_;
  std::filesystem::path package_dir_;
  std::uint16_t executor_port_;
  std::uint16_t orchestrator_port_;
  FakeGatewayControl executor_control_;
  FakeGatewayControl orchestrator_control_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  BackendOptions options_;
  bool stopped_ = false;
};

}  // namespace kelo::test
