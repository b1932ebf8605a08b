#pragma once
// The cloud account's commands as the front-end calls them: the dispatcher
// with the session, an application state holding a real vault, the task
// database and the relay slot, the fake cloud service, the fake relay, a
// shell that records focus and events, and a link opener that records what
// it was asked to open.
#include "relay_rig.hpp"

#include "commands/registry.hpp"
#include "app/app_state.hpp"
#include "core/dispatcher.hpp"
#include "platform/bridge.hpp"
#include "platform/shell.hpp"
#include "support/async.hpp"
#include "support/command_answer.hpp"
#include "support/recording_shell.hpp"

#include <mutex>

namespace kelo::test {

class RecordingOpener final : public LinkOpener {
 public:
  Status open(const std::string& url) override {
    {
      std::lock_guard lk(m_);
      opened_.push_back(url);
    }
    cv_.notify_all();
    if (fail) return Error{"no browser"};
    return ok();
  }
  std::vector<std::string> opened() const {
    std::lock_guard lk(m_);
    return opened_;
  }
  bool wait_opened(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return opened_.size() >= n; });
  }
  bool fail = false;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> opened_;
};

inline constexpr const char* kRelayToken = "relay-MARK-token";
inline constexpr const char* kVaultPassphrase = "vault passphrase";

struct SessionRig : PhoneRig {
  CloudServer server;
  FakeRelay relay{kRelayToken};
  cloud::CloudSettings settings = [this] {
    auto s = cloud::CloudSettings::at(server.base_url());
    s.cloud_relay_url = relay.url();
    s.token_sync_iterations = 1000;
    return s;
  }();
  std::shared_ptr<cloud::CloudCell> cell;
  std::shared_ptr<AppState> app = std::make_shared<AppState>();
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<StateRegistry> states;
  std::unique_ptr<Dispatcher> d;

  SessionRig() {
    Vault v = vault();
    if (Status made = v.create(kVaultPassphrase); !made) throw std::runtime_error(made.error());
    app->vault = std::make_shared<VaultCell>(std::move(v));
    app->db = handles.database;
    app->runner = handles.runner;
    app->scheduler = handles.scheduler;
    app->queue = handles.queue;
    app->mobile_relay_task = slot;
    restore();
  }

  // The session made again from the data folder, as at a start.
  void restore() {
    auto fresh = cloud::make_cloud_cell({home, protection}, settings, rt.rt.blocking_pool());
    fresh->clock = clock;
    fresh->relay = slot;
    cell = fresh;
    app->cloud = fresh;
    // A registry keeps its first value of a type: a new one for the new session.
    states = std::make_shared<StateRegistry>();
    states->manage<cloud::CloudCell>(cell);
    states->manage<AppState>(app);
    states->manage<EventSink>(shell);
    states->manage<LinkOpener>(opener);
    d = std::make_unique<Dispatcher>(rt.rt.executor(), states);
    commands::register_all(*d);
  }

  cloud::CloudState& s() { return cell->state; }
  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return call_command(*d, name, std::move(args));
  }
  // Signed in as the relay's account, without a request.
  void sign_in(const std::string& token = kRelayToken) {
    s().auth_token = token;
    s().authenticated = true;
  }
  std::size_t requests() const { return server.requests().size(); }
  void write(const char* name, const std::string& text) const { std::ofstream(file(name), std::ios::binary) << text; }
  // The file in its protected form, as this program writes it.
  void write_protected(const char* name, const std::string& json_text) const {
    write(name, base64::encode(*protection->protect(json_text)));
  }
  // The JSON of a protected file of the data folder; null when it is missing
  // or does not open.
  nlohmann::json sealed(const char* name) const {
    if (!has(name)) return nullptr;
    auto text = cloud::unprotect_file_text(*protection, bytes(name));
    if (!text) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
  }
};

}  // namespace kelo::test
