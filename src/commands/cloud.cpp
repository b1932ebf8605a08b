// The cloud account's commands of the session: password and browser
// sign-in, status and sign-out, the remote-access and mobile-access
// switches, and the relay-token synchronisation. Each works on the one
// session under its lock; the payment commands register beside them.
#include "cloud/cloud_client.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/mobile_relay.hpp"
#include "cloud/oauth_callback.hpp"
#include "cloud/relay_crypto.hpp"
#include "cloud/sign_in.hpp"
#include "cloud/token_sync.hpp"
#include "agent/mobile_commands.hpp"
#include "commands/registry.hpp"
#include "app/app_state.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "models/time.hpp"
#include "platform/bridge.hpp"
#include "platform/event_sink.hpp"
#include "platform/link_opener.hpp"
#include "platform/shell.hpp"
#include "safety/pii.hpp"
#include "vault/store.hpp"
#include "webhooks/webhooks.hpp"

namespace kelo::commands {

namespace cloud_commands_detail {

using cloud::CloudCell;
using cloud::CloudState;

auto logger() { return log::get("kelo_lib::commands::cloud"); }

constexpr std::uint64_t kSignInSeconds = 120;
constexpr const char* kSyncUnavailable = "Token sync not available — check login + relay config";

Task<std::shared_ptr<Clock>> session_clock(CloudCell& cell) {
  if (cell.clock) co_return cell.clock;
  co_return make_system_clock(co_await asio::this_coro::executor);
}

// ---- sign-in and registration ----

Task<Result<json>> cloud_login(CloudCell& cell, std::string email, std::string password) {
  logger()->info("[Cloud] cloud_login called for {}", safety::redact_for_log(email));
  auto guard = co_await cell.mutex.lock();
  co_return co_await cloud::password_sign_in(cell.state, cloud::SignInKind::Login, std::move(email), std::move(password));
}

Task<Result<json>> cloud_register(CloudCell& cell, std::string email, std::string password, std::string display_name) {
  logger()->info("[Cloud] cloud_register called for {}", safety::redact_for_log(email));
  auto guard = co_await cell.mutex.lock();
  co_return co_await cloud::password_sign_in(cell.state, cloud::SignInKind::Register, std::move(email),
                                             std::move(password), std::move(display_name));
}

// ---- status and sign-out ----

Task<Result<json>> cloud_status(CloudCell& cell) {
  auto guard = co_await cell.mutex.lock();
  co_return cloud::cloud_status_json(cell.state);
}

Task<Result<json>> cloud_account_status(CloudCell& cell) {
  logger()->info("[Cloud] cloud_account_status called");
  auto guard = co_await cell.mutex.lock();
  co_return cloud::account_status_json(cell.state);
}

// Local only: the tokens are not revoked at the cloud. The phone relay,
// which serves whoever holds the session, stops with it.
Task<Result<json>> cloud_logout(CloudCell& cell) {
  logger()->info("[Cloud] cloud_logout called");
  auto switching = co_await cell.mobile_switch.lock();
  auto guard = co_await cell.mutex.lock();
  co_await cloud::end_cloud_session(cell, std::move(guard));
  co_return json{{"ok", true}};
}

// ---- browser sign-in ----

void emit_complete(EventSink& app, json payload) {
  try {
    app.emit("cloud_oauth_complete", payload);
  } catch (const std::exception&) {
    // The front-end may be gone; the sign-in is over either way.
  }
}

// Waits for the pair that the sign-in page hands to this sign-in's listener
// and verifies it; reports through the event. A sign-in that a pair from
// elsewhere completed meanwhile ends quietly: that call had its answer.
Task<void> await_cloud_oauth_login(std::shared_ptr<EventSink> app, std::shared_ptr<CloudCell> cell,
                                   OneShotReceiver<cloud::TokenPair> tokens, std::uint64_t sign_in,
                                   std::shared_ptr<Clock> clock) {
  auto pair = co_await tokens.recv_for(*clock, std::chrono::seconds(kSignInSeconds));
  if (!cell->sign_ins.take(sign_in)) co_return;
  if (!pair) {
    logger()->warn("[Cloud] OAuth callback timed out or channel closed");
    emit_complete(*app, json{{"error", "Login timed out. Please try again."}, {"success", false}});
    co_return;
  }
  logger()->info("[Cloud] OAuth callback received, verifying tokens...");
  auto guard = co_await cell->mutex.lock();
  auto verified = co_await cloud::verify_oauth_login(cell->state, std::move(pair->access_token),
                                                     std::move(pair->refresh_token));
  if (!verified) {
    emit_complete(*app, json{{"error", verified.error()}, {"success", false}});
    co_return;
  }
  if (auto* shell = dynamic_cast<Shell*>(app.get())) shell->show_and_focus("main");
  emit_complete(*app, json{{"result", std::move(*verified)}, {"success", true}});
}

Task<Result<json>> cloud_oauth_start(std::shared_ptr<CloudCell> cell, std::shared_ptr<EventSink> app,
                                     std::shared_ptr<LinkOpener> opener, std::string provider) {
  logger()->info("[Cloud] cloud_oauth_start: provider={}", provider);
  auto ex = co_await asio::this_coro::executor;
  auto clock = co_await session_clock(*cell);
  auto listener = cloud::start_oauth_callback_server(ex, clock, kSignInSeconds);
  if (!listener) co_return Error{"Failed to start callback server: " + listener.error()};
  auto sign_in = cell->sign_ins.open(clock->steady_now() + std::chrono::seconds(kSignInSeconds));
  // The settings are fixed for the run: read without the session's lock.
  std::string shown = cell->state.settings.cloud_api_base + "/auth/" + cloud::segment(provider) +
                      "?local_port=" + std::to_string(listener->port);
  // The state is what lets a callback into the listener: it stays out of the log.
  std::string address = shown + "&state=" + cloud::query_value(listener->state);
  logger()->info("[Cloud] Opening OAuth URL: {}", shown);
  if (opener) (void)opener->open(address);  // a browser that does not open ends the sign-in by its time
  spawn_detached(ex, await_cloud_oauth_login(std::move(app), cell, std::move(listener->tokens), sign_in, clock));
  co_return json{{"status", "connecting"}};
}

// A pair that reached the front-end by the application's link is taken only
// for a browser sign-in the user started and that is still waiting: any web
// page can open that link.
Task<Result<json>> cloud_oauth_login(CloudCell& cell, std::string access_token, std::string refresh_token) {
  logger()->info("[Cloud] cloud_oauth_login called");
  auto clock = co_await session_clock(cell);
  if (!cell.sign_ins.take_any(clock->steady_now())) co_return Error{"No browser sign-in in progress"};
  auto guard = co_await cell.mutex.lock();
  co_return co_await cloud::verify_oauth_login(cell.state, std::move(access_token), std::move(refresh_token));
}

// ---- remote access ----

Task<Result<json>> cloud_relay_set_passphrase(CloudCell& cell, std::string passphrase) {
  auto guard = co_await cell.mutex.lock();
  if (Status set = cloud::set_relay_passphrase(cell.state, passphrase); !set) co_return Error{set.error()};
  co_return json{{"has_passphrase", true}, {"status", "ok"}};
}

Task<Result<json>> cloud_relay_toggle(CloudCell& cell, bool enabled) {
  auto guard = co_await cell.mutex.lock();
  auto& s = cell.state;
  if (enabled && !s.relay_passphrase) co_return Error{"A passphrase must be set before enabling remote access."};
  const bool before = std::exchange(s.relay_enabled, enabled);
  if (Status saved = cloud::save_relay_config(s); !saved) {
    s.relay_enabled = before;
    co_return Error{saved.error()};
  }
  co_return json{{"ok", true}, {"status", enabled ? "enabled" : "disabled"}};
}

Task<Result<json>> cloud_relay_status(CloudCell& cell) {
  auto guard = co_await cell.mutex.lock();
  co_return cloud::relay_status_json(cell.state);
}

// ---- mobile access ----

Task<Result<json>> mobile_access_get_status(CloudCell& cell) {
  auto guard = co_await cell.mutex.lock();
  co_return cloud::mobile_access_status_json(cell.state);
}

// The whole call holds the switch's own lock: the flag and the relay end as
// the last of overlapping calls says. The session and the relay's slot are
// locked one after the other, never together.
Task<Result<json>> mobile_access_set_enabled(CloudCell& cell, AppState& app, bool enabled) {
  auto switching = co_await cell.mobile_switch.lock();
  auto& slot = *app.mobile_relay_task;
  if (!enabled) {
    {
      auto guard = co_await cell.mutex.lock();
      if (Status saved = cloud::save_mobile_config(cell.state, false); !saved) co_return Error{saved.error()};
    }
    auto slot_guard = co_await slot.mutex.lock();
    cloud::stop_mobile_relay(slot);
    co_return json{{"enabled", false}, {"ok", true}};
  }
  auto clock = co_await session_clock(cell);
  cloud::RelayOptions relay;
  bool turned_on = false;
  {
    auto guard = co_await cell.mutex.lock();
    auto& s = cell.state;
    if (!s.auth_token) co_return Error{"Must be logged in to enable mobile access"};
    if (!s.mobile_access_enabled) {
      if (Status saved = cloud::save_mobile_config(s, true); !saved) co_return Error{saved.error()};
      turned_on = true;
    }
    relay = cloud::relay_options_for(s, *s.auth_token,
                                      agent::mobile_commands_for({app.db, app.runner, app.scheduler, app.queue}),
                                      webhooks::relay_handler(app.webhooks), clock);
  }
  // Also when the flag was on already: a relay that is not running starts.
  auto ex = co_await asio::this_coro::executor;
  auto slot_guard = co_await slot.mutex.lock();
  if (Status started = cloud::start_mobile_relay(slot, ex, std::move(relay)); !started) {
    // Its files could not be written: mobile access stays off, on disk too
    // where that can still be written.
    slot_guard.unlock();
    if (turned_on) {
      auto guard = co_await cell.mutex.lock();
      (void)cloud::save_mobile_config(cell.state, false);
    }
    co_return Error{started.error()};
  }
  co_return json{{"enabled", true}, {"ok", true}};
}

// ---- relay-token synchronisation ----

// The passphrase while sync is allowed: signed in, remote access on, a
// passphrase stored.
std::optional<http::SecretText> sync_passphrase(const CloudState& s) {
  if (!s.authenticated || !s.relay_enabled || !s.relay_passphrase) return std::nullopt;
  return http::SecretText(*s.relay_passphrase);
}

// The key derivation runs on the pool with neither the session nor the
// vault locked.
Task<Result<json>> relay_sync_tokens(CloudCell& cell, AppState& app) {
  http::SecretText passphrase;
  unsigned iterations = 0;
  {
    auto guard = co_await cell.mutex.lock();
    auto allowed = sync_passphrase(cell.state);
    if (!allowed) co_return Error{kSyncUnavailable};
    passphrase = std::move(*allowed);
    iterations = cell.state.settings.token_sync_iterations;
  }
  auto bundle = co_await cloud::collect_vault_tokens(*app.vault, models::now_secs());
  if (!bundle) co_return Error{"Export failed: " + bundle.error()};
  auto sealed = co_await run_blocking(*cell.pool, [&bundle, &passphrase, iterations] {
    return cloud::export_token_bundle(*bundle, passphrase.text, models::now_secs(), iterations);
  });
  if (!sealed) co_return Error{"Encryption failed: " + sealed.error()};
  auto guard = co_await cell.mutex.lock();
  if (Status sent = co_await cloud::upload_token_bundle(cell.state, *sealed); !sent) co_return Error{sent.error()};
  co_return json{{"ok", true}, {"tokens_synced", bundle->tokens.size()}};
}

Task<Result<json>> relay_fetch_tokens(CloudCell& cell, AppState& app) {
  http::SecretText passphrase;
  unsigned iterations = 0;
  std::optional<models::EncryptedTokenBundle> stored;
  {
    auto guard = co_await cell.mutex.lock();
    auto allowed = sync_passphrase(cell.state);
    if (!allowed) co_return Error{kSyncUnavailable};
    passphrase = std::move(*allowed);
    iterations = cell.state.settings.token_sync_iterations;
    auto downloaded = co_await cloud::download_token_bundle(cell.state);
    if (!downloaded) co_return Error{downloaded.error()};
    stored = std::move(*downloaded);
  }
  if (!stored) co_return json{{"message", "No token bundle found in cloud"}, {"ok", true}, {"tokens_imported", 0}};
  auto bundle = co_await run_blocking(*cell.pool, [&stored, &passphrase, iterations] {
    return cloud::import_token_bundle(*stored, passphrase.text, iterations);
  });
  if (!bundle) co_return Error{"Decryption failed: " + bundle.error()};
  auto merged = co_await cloud::merge_vault_tokens(*app.vault, *bundle);
  if (!merged) co_return Error{"Import failed: " + merged.error()};
  co_return json{{"ok", true}, {"tokens_imported", *merged}};
}

}  // namespace cloud_commands_detail

void register_cloud_commands(Dispatcher& d) {
  namespace c = cloud_commands_detail;
  using CellPtr = std::shared_ptr<cloud::CloudCell>;
  using OpenerOpt = std::optional<std::shared_ptr<LinkOpener>>;

  d.add("cloud_login", {"state", "email", "password"}, c::cloud_login);
  d.add("cloud_register", {"state", "email", "password", "display_name"}, c::cloud_register);

  d.add("cloud_status", {"state"}, c::cloud_status);
  d.add("cloud_account_status", {"state"}, c::cloud_account_status);
  d.add("cloud_logout", {"state"}, c::cloud_logout);

  d.add("cloud_oauth_start", {"state", "app", "app", "provider"},
        [](CellPtr cell, std::shared_ptr<EventSink> app, OpenerOpt opener, std::string provider) {
          // The window's own opener; without a window, the desktop's.
          return c::cloud_oauth_start(std::move(cell), std::move(app), opener && *opener ? *opener : system_link_opener(),
                                      std::move(provider));
        });
  d.add("cloud_oauth_login", {"state", "access_token", "refresh_token"}, c::cloud_oauth_login);

  d.add("cloud_relay_set_passphrase", {"state", "passphrase"}, c::cloud_relay_set_passphrase);
  d.add("cloud_relay_toggle", {"state", "enabled"}, c::cloud_relay_toggle);
  d.add("cloud_relay_status", {"state"}, c::cloud_relay_status);
  d.add("mobile_access_get_status", {"state"}, c::mobile_access_get_status);
  d.add("mobile_access_set_enabled", {"state", "app_state", "enabled"}, c::mobile_access_set_enabled);

  d.add("relay_sync_tokens", {"cloud_state", "state"}, c::relay_sync_tokens);
  d.add("relay_fetch_tokens", {"cloud_state", "state"}, c::relay_fetch_tokens);

  register_cloud_payment_commands(d);
}

}  // namespace kelo::commands
