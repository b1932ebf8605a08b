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

#include <archive.h>
#include <archive_entry.h>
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
    std::string bytes;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open(
        a, &bytes, nullptr,
        [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
          static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
          return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& [name, content] : entries) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0600);
      archive_write_header(a, e);
      archive_write_data(a, content.data(), content.size());
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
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
