#pragma once
// The bank commands as the front-end calls them: through the dispatcher, with
// the managed states start-up provides, a recording window and link opener.
#include "agent/runner.hpp"
#include "bank_rig.hpp"
#include "commands/registry.hpp"
#include "core/dispatcher.hpp"
#include "platform/bridge.hpp"
#include "support/command_answer.hpp"
#include "support/recording_sink.hpp"

#include "zip_writer.hpp"
#include <sys/stat.h>

#include <fstream>
#include <mutex>

namespace kelo::test {

class RecordingOpener : public LinkOpener {
 public:
  Status open(const std::string& url) override {
    std::lock_guard lock(m_);
    urls_.push_back(url);
    if (fail_) return Error{"no browser here"};
    return {};
  }
  void fail() { fail_ = true; }
  std::vector<std::string> urls() const {
    std::lock_guard lock(m_);
    return urls_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> urls_;
  bool fail_ = false;
};

struct CommandRig : BankRig {
  explicit CommandRig(std::shared_ptr<Clock> c = nullptr) : BankRig(std::move(c)) {
    commands::register_all(d);
    states->manage<VaultCell>(vault);
    states->manage<teller::TellerEnv>(env);
    states->manage<skills::SkillRegistryCell>(skills);
    states->manage<EventSink>(app);
    states->manage<LinkOpener>(opener);
    agent::RunnerHandles h;
    h.clock = env->clock;
    h.vault = vault;
    h.registry = skills;
    runner = std::make_shared<agent::RunnerCell>(h);
    runner->runner.set_dependency_gate([this](agent::AgentRunner&, std::string dep) -> Task<std::vector<std::string>> {
      gate_calls.push_back(dep);
      co_return resumed;
    });
    states->manage<agent::RunnerCell>(runner);
  }
  CommandAnswer call(const std::string& name, json args = json::object()) {
    return call_command(d, name, std::move(args));
  }

  // A bundle in the test's own folder, readable by its owner only.
  std::string bundle(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string bytes = make_zip(entries, true);
    auto path = folder.dir.path() / ("teller" + std::to_string(++bundles) + ".zip");
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0600);
    return path.string();
  }
  std::string client_bundle() {
    return bundle({{"cert.pem", test_pki().client.cert_pem}, {"key.pem", test_pki().client.key_pem}});
  }

  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{rt.executor(), states};
  std::shared_ptr<RecordingSink> app = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<agent::RunnerCell> runner;
  std::vector<std::string> resumed;
  std::vector<std::string> gate_calls;
  int bundles = 0;
};

}  // namespace kelo::test
