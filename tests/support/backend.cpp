#include "support/backend.hpp"

#include "core/flags.hpp"
#include "core/paths.hpp"
#include "platform/data_protection.hpp"

#include <sys/stat.h>

#include <fstream>

namespace kelo::test {

std::optional<std::pair<std::filesystem::path, std::filesystem::path>> installed_real_gateway() {
  auto home = paths::compute_app_home(paths::process_env);
  auto node = home / "node" / "bin" / "node";
  auto package = home / "sidecar" / "node_modules" / "openclaw";
  std::error_code ec;
  if (!std::filesystem::exists(node, ec) || !std::filesystem::exists(package / "openclaw.mjs", ec)) return std::nullopt;
  return std::pair{node, package};
}

namespace backend_detail {

std::uint16_t second_gateway_port(std::uint16_t first) {
  for (;;) {
    auto p = free_gateway_port();
    if (p > first + 4 || p + 4 < first) return p;
  }
}

// A `node` that answers --version and otherwise runs the fake gateway, with
// the environment of the instance whose --port it is given.
void write_fake_node(const std::filesystem::path& node, const std::string& version,
                     const std::vector<std::pair<std::uint16_t, Env>>& per_port) {
  std::ofstream out(node);
  out << "#!/bin/sh\n";
  out << "if [ \"$1\" = \"--version\" ]; then printf '%s' '" << version << "'; exit 0; fi\n";
  out << "port=''; prev=''\n";
  out << "for a in \"$@\"; do [ \"$prev\" = '--port' ] && port=\"$a\"; prev=\"$a\"; done\n";
  out << "case \"$port\" in\n";
  for (const auto& [port, env] : per_port) {
    out << "  " << port << ")";
    for (const auto& [k, v] : env) out << " export " << k << "='" << v << "';";
    out << " ;;\n";
  }
  out << "esac\n";
  out << "shift\n";  // the entry path: the fake is the program itself
  out << "exec '" << fake_gateway_program().string() << "' \"$@\"\n";
  out.close();
  ::chmod(node.c_str(), 0755);
}

}  // namespace backend_detail

Backend::Backend(BackendSetup setup)
    : home_(root_.path() / "home"),
      app_home_(root_.path() / "kelo"),
      install_(root_.path() / "install"),
      executor_port_(free_gateway_port()),
      orchestrator_port_(backend_detail::second_gateway_port(executor_port_)),
      executor_control_(free_port()),
      orchestrator_control_(free_port()) {
  namespace fs = std::filesystem;
  // As the program's set-up does: commands that emit reach the same sink.
  states_->manage<EventSink>(sink_);
  // Each test's process starts with the process-wide flags down.
  flags::backend_ready().store(false);
  flags::clear_vault_unlock_failure();
  flags::gateway_warming().store(false);
  flags::startup_failure().clear();
  flags::clear_startup_warnings();
  fs::create_directories(home_);
  if (!setup.orchestrator) std::ofstream(home_ / ".openclaw-orchestrator") << "not a folder: no Orchestrator\n";
  package_dir_ = install_ / "sidecar" / "node_modules" / "openclaw";
  fs::create_directories(package_dir_);
  std::ofstream(package_dir_ / "openclaw.mjs") << "// entry\n";
  auto node = install_ / "node" / "bin" / "node";
  fs::create_directories(node.parent_path());

  Env exec_env = setup.executor_env;
  exec_env["FAKE_GATEWAY_CONTROL_PORT"] = std::to_string(executor_control_.port());
  Env orch_env = setup.orchestrator_env;
  orch_env["FAKE_GATEWAY_CONTROL_PORT"] = std::to_string(orchestrator_control_.port());
  backend_detail::write_fake_node(node, setup.node_version, {{executor_port_, exec_env}, {orchestrator_port_, orch_env}});
  if (setup.real_gateway) {
    node = setup.real_gateway->first;
    package_dir_ = setup.real_gateway->second;
  }

  auto clock = make_system_clock(rt_.rt.executor());
  options_.state.clock = clock;
  options_.state.executor = rt_.rt.executor();
  options_.state.blocking = &rt_.rt.blocking_pool();
  options_.state.app_home = app_home_;
  options_.state.user_home = home_;
  options_.state.protection = std::make_shared<DataProtection>(root_.path() / "keys" / "dp.key");
  options_.state.services = llm::ModelServiceAddresses::all_at("http://127.0.0.1:9");
  options_.state.vault_iterations = 1000;
  options_.launch.clock = clock;
  options_.launch.blocking = &rt_.rt.blocking_pool();
  options_.launch.node_exe = node;
  options_.launch.home = home_;
  options_.launch.data_dir = app_home_;
  // Every test starts on fresh folders: a warm-up start of its own only where
  // a test asks for one. The fakes read what their test made for them (gates,
  // records) wherever it lies in the machine's /tmp: a gateway on a /tmp of
  // its own, too, only where a test asks for it.
  options_.warm_gateway_cache = false;
  options_.launch.private_tmp = false;
  options_.launch.ready_timeout = setup.ready_timeout;
#if defined(__SANITIZE_ADDRESS__)
  options_.launch.memory_limit_bytes = 0;  // the sanitizer's shadow memory needs more than any bound
#endif
  options_.executor_port = executor_port_;
  options_.orchestrator_port = orchestrator_port_;
}

VaultOptions Backend::vault_options() const {
  VaultOptions o;
  o.home = app_home_;
  o.iterations = options_.state.vault_iterations;
  o.protection = options_.state.protection;
  return o;
}

Backend::~Backend() { stop(); }

void Backend::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The tasks go first, then the state with the gateway processes.
  auto s = state();
  if (s) s->stop_background_tasks();
  rt_.rt.stop();
  if (s) {
    s->close_storage();
    s->release_gateways();
  }
}

bool Backend::start(std::chrono::seconds limit) {
  asio::co_spawn(rt_.rt.executor(), initialize_backend(sink_, states_, package_dir_, options_), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Woken by readiness at once (the start-up benchmark times this); a
  // failure is seen within a slice.
  for (;;) {
    if (sink_->wait_for("backend_ready", 1, std::chrono::milliseconds(20))) return true;
    if (sink_->count("startup_failed") > 0) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

}  // namespace kelo::test
