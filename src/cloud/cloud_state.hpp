#pragma once
// The cloud session: one record saying whether the user is signed in to the
// cloud service, with which tokens and account, whether remote and mobile
// access are on, and the one HTTP client of every cloud request. The record
// lives behind one asynchronous mutex for the whole process; its secrets go
// to disk only in protected form (`auth.json`, `relay.json`), the mobile
// switch in plain `mobile.json`.
#include "cloud/relay_crypto.hpp"
#include "cloud/sign_in.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelo {
class DataProtection;
namespace http {
class HttpClient;
}
}  // namespace kelo

namespace kelo::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

// Where the cloud service lives; settings, so a run can point them at a
// stand-in service.
struct CloudSettings {
  std::string cloud_api_base = "https://api.kelo.ai";
  // The loopback port a provider's authorization returns to, for clients
  // registered with the provider on the fly.
  std::uint16_t oauth_listener_port = 17342;
  std::string cloud_relay_url = "wss://api.kelo.ai/desktop/relay";
  // Services the window's pages reach themselves: brand logos by web domain
  // (with the client identifier that service asks for; none is built in),
  // brand icons by slug (provider listings point at them too), the bank's and the broker's sign-up pages, where
  // the cloud service takes webhook deliveries, and the maker's web site.
  std::string logo_origin = "https://cdn.brandfetch.io";
  std::string logo_client_id;
  std::string icon_origin = "https://cdn.simpleicons.org";
  std::string teller_signup_url = "https://teller.io/signup";
  std::string snaptrade_docs_url = "https://docs.snaptrade.com/docs/getting-started";
  std::string webhook_root = "https://api.kelo.ai/webhooks";
  std::string maker_web_base = "https://kelo.ai";
  // Every cloud request's bound: a silent service must not hold the session
  // lock for ever.
  std::chrono::milliseconds request_timeout{30'000};
  // A PEM file of certificate authorities the relay's TLS trusts besides
  // the system's roots; empty: the system's alone.
  std::string relay_ca_file;
  // The start-up session check's bound.
  std::chrono::milliseconds session_check_timeout{5'000};
  // The token bundle's key derivation; every installation must use the same.
  unsigned token_sync_iterations = kRelayKdfIterations;

  // The cloud service at `base`, its relay and webhook root at the same host.
  static CloudSettings at(std::string base);
};

// Where the session's files live and how they are sealed.
struct CloudFiles {
  fs::path home;  // the data folder; never created here
  std::shared_ptr<DataProtection> protection;

  fs::path auth_file() const { return home / "auth.json"; }
  fs::path relay_file() const { return home / "relay.json"; }
  fs::path mobile_file() const { return home / "mobile.json"; }
  fs::path relay_token_file() const { return home / "relay_token.json"; }
  fs::path device_file() const { return home / "device.json"; }
};

struct CloudState {
  std::optional<std::string> auth_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> relay_passphrase;
  std::optional<json> account_info;
  std::shared_ptr<http::HttpClient> client;
  bool authenticated = false;
  bool relay_enabled = false;
  bool mobile_access_enabled = false;

  CloudFiles files;
  CloudSettings settings;
};

// The running phone relay's handle: stopping it ends the relay task. Empty
// while no relay runs.
struct RelaySlot {
  AsyncMutex mutex;
  std::function<void()> stop;
  // Relay tasks whose loop has not ended yet: a stopped task still closes
  // its connection and leaves its loop afterwards.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
};

// The shared, locked record; every reader and writer takes `mutex`.
struct CloudCell {
  AsyncMutex mutex;
  CloudState state;
  // The relay slot that sign-out and a refused session check stop; the
  // application state's own slot once it exists.
  std::shared_ptr<RelaySlot> relay = std::make_shared<RelaySlot>();
  // The pool the session's client and its slow local work (the token
  // bundle's key derivation) run on.
  asio::thread_pool* pool = nullptr;
  // The clock of the session's waits; the system's when null. Set before the
  // cell is shared.
  std::shared_ptr<Clock> clock;
  // Held for a whole mobile-access switch or sign-out, so that calls which
  // overlap leave the relay as the last of them says.
  AsyncMutex mobile_switch;
  // The browser sign-ins under way.
  BrowserSignIns sign_ins;
};

// A session file's write that failed, in the words a command answers with:
// "Could not save <what> to <file>: <the system's reason>"; logged too.
Status unsaved_file(const char* what, const fs::path& path, const std::string& why);

// Operations on the locked record. A save that fails is "Could not save …
// to <file>: <the system's reason>", logged, and leaves the file as it was;
// the setters then leave the record as it was too.
Status save_auth_state(const CloudState& s);
Status save_relay_config(const CloudState& s);
Status save_mobile_config(CloudState& s, bool enabled);
Status set_relay_passphrase(CloudState& s, const std::string& passphrase);

// The session's members a sign-in replaces, to put back when it is not saved.
struct SavedAuth {
  std::optional<std::string> auth_token;
  std::optional<std::string> refresh_token;
  std::optional<json> account_info;
  bool authenticated = false;
  static SavedAuth of(const CloudState& s) { return {s.auth_token, s.refresh_token, s.account_info, s.authenticated}; }
};
// Saves the signed-in session; when that fails the session is `before` again.
Status save_auth_or_restore(CloudState& s, SavedAuth before);
json cloud_status_json(const CloudState& s);
json relay_status_json(const CloudState& s);
json account_status_json(const CloudState& s);
json mobile_access_status_json(const CloudState& s);

// Makes the record and fills it from the three files; never fails. The
// client is made on `pool` with the request bound of the settings.
CloudState restore_cloud_session(CloudFiles files, CloudSettings settings, asio::thread_pool& pool);
std::shared_ptr<CloudCell> make_cloud_cell(CloudFiles files, CloudSettings settings, asio::thread_pool& pool);

// Deletes `auth.json`; every failure is ignored.
void clear_auth_file(const CloudFiles& files);

// Signs the session out: clears tokens, account and the signed-in flag,
// deletes `auth.json` and `relay_token.json`, then, with the session lock
// released, stops the phone relay under its slot's lock. Takes the caller's
// guard of the session lock.
Task<void> end_cloud_session(CloudCell& cell, AsyncMutex::Guard guard);

// The start-up check of a restored session against "/auth/me".
Task<void> verify_persisted_session(std::shared_ptr<CloudCell> cell);

// File readers, shared with the fuzz targets: a protected file's text to its
// JSON text, or nothing when any step fails.
std::optional<std::string> unprotect_file_text(DataProtection& protection, std::string_view text);

}  // namespace kelo::cloud
