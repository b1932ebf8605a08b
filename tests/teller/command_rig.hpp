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

#include <condition_variable>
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
      {
        std::lock_guard lock(gate_m_);
        gate_calls_.push_back(dep);
      }
      gate_cv_.notify_all();
      co_return resumed;
    });
    states->manage<agent::RunnerCell>(runner);
  }
  // The flow's last steps run on the run time's threads after the event the
  // test waits for: they stop before this rig's members are destroyed.
  ~CommandRig() { rt.stop(); }

  // The dependencies the runner was asked to resume, so far.
  std::vector<std::string> gate_calls() const {
    std::lock_guard lock(gate_m_);
    return gate_calls_;
  }
  // Waits until the runner was asked `n` times in all.
  bool wait_for_gate_calls(std::size_t n) {
    std::unique_lock lock(gate_m_);
    return gate_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return gate_calls_.size() >= n; });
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
  int bundles = 0;

 private:
  mutable std::mutex gate_m_;
  std::condition_variable gate_cv_;
  std::vector<std::string> gate_calls_;
};

}  // namespace kelo::test
