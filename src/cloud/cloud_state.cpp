/*
 * Keeps the cloud session in memory and on disk: restores it from its files at start, saves
 * changes, reports it as JSON and ends it. Sign-in and relay data are sealed and then
 * Base64-encoded; reading undoes both steps and otherwise tries the text as plain JSON, which the
 * restore then saves in sealed form. Setters undo or delay the change in memory when the write
 * fails, so that record and file agree. Sign-out releases the session lock before it takes the
 * relay slot's lock.
 */
#include "cloud/cloud_state.hpp"

#include "cloud/mobile_relay.hpp"

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/flags.hpp"
#include "core/http_client.hpp"
#include "core/kept_copy.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "models/cloud.hpp"
#include "platform/data_protection.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace kelo::cloud {

namespace cloud_state_detail {

auto logger() { return log::get("kelo_lib::cloud::client"); }

// A file's whole text, or nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto text = atomic_file::read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Seals the JSON text and writes its Base64 form; a failed seal or write is
// the caller's error and leaves the file as it was.
Status write_protected(const CloudFiles& files, const fs::path& path, const std::string& text, const char* what) {
  // Without a key nothing is written; there is no fall back to plain text.
  if (!files.protection) return unsaved_file(what, path, "no data protection key is available");
  auto sealed = files.protection->protect(text);
  if (!sealed) return unsaved_file(what, path, sealed.error());
  if (auto st = atomic_file::write_file(path, base64::encode(*sealed), atomic_file::Mode::Secret); !st) {
    return unsaved_file(what, path, st.error());
  }
  return ok();
}

// A file of the session that is there but can't be used is moved aside
// under a dated name, said with the reason, so that no later save writes
// over it.
// Said in the log and among start-up's warnings, which the window shows.
void keep_unusable(const fs::path& path, const std::string& why) {
  // If the move fails the file stays where it is, and the message carries the reason for that as
  // well.
  auto kept = kept_copy::move_dated(path, "damaged");
  std::string text = kept ? fmt::format("{} cannot be used ({}); it was kept as {}", path.string(), why, kept->string())
                          : fmt::format("{} cannot be used ({}) and could not be moved aside ({})", path.string(), why,
                                        kept.error());
  logger()->warn("[Cloud] {}", text);
  flags::add_startup_warning(std::move(text));
}

// Why the file at `path` has no text to read: none when it is missing.
std::optional<std::string> unreadable_reason(const fs::path& path) {
  // The result has three states: an error, no file, or the text. Only the first, and text that is
  // not UTF-8, give a reason.
  auto text = atomic_file::read_file_if_present(path);
  if (!text) return text.error();
  if (!*text) return std::nullopt;
  if (!text::is_valid_utf8(**text)) return std::string("it is not UTF-8 text");
  // The file was read afresh here, so one that has become readable since the caller's first try
  // gives no reason and is left in place.
  return std::nullopt;
}

// The protected chain first, then the plain text, as the record `T`.
template <class T>
std::optional<T> read_record(const CloudFiles& files, const fs::path& path, const char* migration_line) {
  auto text = read_utf8_file(path);
  if (!text) {
    // A missing file is normal, as on a first run, and passes without a warning; one that is there
    // but unreadable is moved aside.
    if (auto why = unreadable_reason(path)) keep_unusable(path, *why);
    return std::nullopt;
  }
  if (files.protection) {
    // Base64, unsealing and parsing must all succeed; a failure in any of them falls through to
    // the plain reading below.
    if (auto plain = unprotect_file_text(*files.protection, *text)) {
      if (auto parsed = T::from_text(*plain)) return std::move(*parsed);
    }
  }
  // Also reached when there is no key at all, not just after a failed unsealing.
  logger()->info("{}", migration_line);
  auto parsed = T::from_text(*text);
  if (!parsed) {
    // When both readings fail, the reason reported is the plain reading's, even if the file was
    // once sealed.
    keep_unusable(path, parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

void remove_quietly(const fs::path& path) {
  // With an error_code the removal does not throw on a file system error, and a missing file is no
  // error at all.
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace cloud_state_detail

CloudSettings CloudSettings::at(std::string base) {
  CloudSettings s;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now, so paths appended to the base, which begin with one, do not
  // produce a double slash.
  s.cloud_api_base = base;
  std::string relay = base;
  // rfind at position 0 tests only the prefix. The secure scheme with its colon and slashes is 8
  // characters long and the plain one 7, which is what substr cuts off; a base with neither keeps
  // its text.
  if (relay.rfind("https://", 0) == 0) {
    relay = "wss://" + relay.substr(8);
  } else if (relay.rfind("http://", 0) == 0) {
    relay = "ws://" + relay.substr(7);
  }
  s.cloud_relay_url = relay + "/desktop/relay";
  s.webhook_root = base + "/webhooks";
  return s;
}

std::optional<std::string> unprotect_file_text(DataProtection& protection, std::string_view text) {
  // Trimmed first, so that a line break at the end of the file does not spoil the decoding.
  auto bytes = base64::decode(text::trim(text));
  if (!bytes) return std::nullopt;
  auto plain = protection.unprotect(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // Unsealed bytes that are not UTF-8 count as a failure, so callers get only text fit for the
  // JSON parser.
  if (!plain || !text::is_valid_utf8(*plain)) return std::nullopt;
  return std::move(*plain);
}

Status unsaved_file(const char* what, const fs::path& path, const std::string& why) {
  std::string text = fmt::format("Could not save {} to {}: {}", what, path.string(), why);
  // Logged here as well as returned, so callers that drop the Status, as the restore does, still
  // leave a trace.
  cloud_state_detail::logger()->error("[Cloud] {}", text);
  return Error{std::move(text)};
}

Status save_auth_state(const CloudState& s) {
  // The `authenticated` flag is not stored; the restore derives it from the presence of a token.
  models::AuthState record{s.auth_token, s.refresh_token, s.account_info};
  return cloud_state_detail::write_protected(s.files, s.files.auth_file(), record.to_text(), "the sign-in");
}

Status save_relay_config(const CloudState& s) {
  models::RelayConfig record{s.relay_enabled, s.relay_passphrase};
  return cloud_state_detail::write_protected(s.files, s.files.relay_file(), record.to_text(), "the remote access settings");
}

Status save_mobile_config(CloudState& s, bool enabled) {
  const auto path = s.files.mobile_file();
  // The write comes first and the flag changes after it, so a failure needs no undo.
  // set_relay_passphrase has to work the other way round, because save_relay_config reads the new
  // value from the record.
  if (auto st = atomic_file::write_file(path, models::MobileConfig{enabled}.to_text()); !st) {
    return unsaved_file("mobile access", path, st.error());
  }
  s.mobile_access_enabled = enabled;
  cloud_state_detail::logger()->info("[Cloud] mobile_access_enabled={}", enabled);
  return ok();
}

Status set_relay_passphrase(CloudState& s, const std::string& passphrase) {
  // Checked before anything changes: 3 characters are refused, 4 are accepted.
  if (text::char_count(passphrase) < 4) return Error{"Passphrase must be at least 4 characters."};
  // `before` may be empty, in which case a failed save leaves the session without a passphrase
  // again.
  auto before = std::exchange(s.relay_passphrase, passphrase);
  if (Status saved = save_relay_config(s); !saved) {
    s.relay_passphrase = std::move(before);
    return saved;
  }
  cloud_state_detail::logger()->info("[Cloud] relay passphrase set");
  return ok();
}

// Expects the new sign-in to be in `s` already and `before` to have been taken earlier. Only the
// four sign-in members are put back; relay and mobile settings are not touched.
Status save_auth_or_restore(CloudState& s, SavedAuth before) {
  if (Status saved = save_auth_state(s); !saved) {
    s.auth_token = std::move(before.auth_token);
    s.refresh_token = std::move(before.refresh_token);
    s.account_info = std::move(before.account_info);
    s.authenticated = before.authenticated;
    return saved;
  }
  return ok();
}

json cloud_status_json(const CloudState& s) {
  return json{{"logged_in", s.authenticated}, {"relay_enabled", s.relay_enabled}};
}

json relay_status_json(const CloudState& s) {
  // Tells whether a passphrase is set without giving it out.
  return json{{"connected", false}, {"enabled", s.relay_enabled}, {"has_passphrase", s.relay_passphrase.has_value()}};
}

json account_status_json(const CloudState& s) {
  // Both the flag and the token are required, since one can be set without the other.
  if (!s.authenticated || !s.auth_token) return json{{"authenticated", false}};
  return json{{"account", s.account_info.value_or(json::object())}, {"authenticated", true}};
}

json mobile_access_status_json(const CloudState& s) {
  return json{{"authenticated", s.authenticated}, {"enabled", s.mobile_access_enabled}};
}

// Each file is read on its own, so a damaged one costs its own settings and not the others'.
CloudState restore_cloud_session(CloudFiles files, CloudSettings settings, asio::thread_pool& pool) {
  CloudState s;
  s.files = std::move(files);
  s.settings = std::move(settings);
  http::ClientOptions options;
  options.timeout = s.settings.request_timeout;
  s.client = std::make_shared<http::HttpClient>(pool, options);

  if (auto auth = cloud_state_detail::read_record<models::AuthState>(s.files, s.files.auth_file(),
                                                 "[Cloud] DPAPI decrypt failed, trying plaintext migration")) {
    // A record without a token counts as signed out, and its refresh token and account are not
    // taken over.
    if (auth->auth_token) {
      s.auth_token = std::move(auth->auth_token);
      s.refresh_token = std::move(auth->refresh_token);
      s.account_info = std::move(auth->account_info);
      // Rests on the stored token alone; verify_persisted_session asks the service later. The save
      // that follows seals a file that was read as plain text.
      s.authenticated = true;
      (void)save_auth_state(s);  // a failed rewrite is logged; the file read stays
      cloud_state_detail::logger()->info("[Cloud] restored auth from disk");
    }
  }
  if (auto relay = cloud_state_detail::read_record<models::RelayConfig>(
          s.files, s.files.relay_file(), "[Cloud] DPAPI decrypt failed for relay config, trying plaintext migration")) {
    s.relay_enabled = relay->enabled;
    s.relay_passphrase = std::move(relay->passphrase);
    (void)save_relay_config(s);  // likewise
    cloud_state_detail::logger()->info("[Cloud] restored relay config: enabled={}, has_passphrase={}", s.relay_enabled,
                   s.relay_passphrase.has_value());
  }
  // This file is never sealed, so it does not go through read_record. A missing one leaves mobile
  // access off, the default; one that cannot be read or parsed is moved aside.
  if (auto text = cloud_state_detail::read_utf8_file(s.files.mobile_file())) {
    if (auto mobile = models::MobileConfig::from_text(*text)) {
      s.mobile_access_enabled = mobile->enabled;
      cloud_state_detail::logger()->info("[Cloud] restored mobile config: enabled={}", s.mobile_access_enabled);
    } else {
      cloud_state_detail::keep_unusable(s.files.mobile_file(), mobile.error());
    }
  } else if (auto why = cloud_state_detail::unreadable_reason(s.files.mobile_file())) {
    cloud_state_detail::keep_unusable(s.files.mobile_file(), *why);
  }
  return s;
}

std::shared_ptr<CloudCell> make_cloud_cell(CloudFiles files, CloudSettings settings, asio::thread_pool& pool) {
  auto cell = std::make_shared<CloudCell>();
  cell->state = restore_cloud_session(std::move(files), std::move(settings), pool);
  // A plain pointer: the pool must outlive the cell.
  cell->pool = &pool;
  return cell;
}

void clear_auth_file(const CloudFiles& files) { cloud_state_detail::remove_quietly(files.auth_file()); }

Task<void> end_cloud_session(CloudCell& cell, AsyncMutex::Guard guard) {
  auto& s = cell.state;
  // Only the sign-in is cleared; the relay switch, its passphrase and the mobile switch keep their
  // values.
  s.auth_token.reset();
  s.refresh_token.reset();
  s.account_info.reset();
  s.authenticated = false;
  clear_auth_file(s.files);
  cloud_state_detail::remove_quietly(s.files.relay_token_file());
  // Must happen before the wait for the slot's lock. Holding both would block every session user
  // behind the relay and could deadlock with a task that takes them in the opposite order. `s`
  // must not be touched after this.
  guard.unlock();
  // The copied pointer keeps the slot alive during the wait for its mutex.
  auto slot = cell.relay;
  if (!slot) co_return;
  auto relay_guard = co_await slot->mutex.lock();
  stop_mobile_relay(*slot);
}

// Takes the cell by shared_ptr so that it outlives the waits of a task nobody else may be holding
// it for.
Task<void> verify_persisted_session(std::shared_ptr<CloudCell> cell) {
  auto guard = co_await cell->mutex.lock();
  auto& s = cell->state;
  if (!s.authenticated) co_return;
  if (!s.auth_token) {
    s.authenticated = false;
    co_return;
  }
  http::Request req;
  req.url = s.settings.cloud_api_base + "/auth/me";
  req.bearer(*s.auth_token);
  // The session lock is held during this request, so its bound is shorter than the usual one: by
  // default 5 seconds instead of 30.
  req.timeout = s.settings.session_check_timeout;
  auto client = s.client;
  auto reply = co_await client->send(std::move(req));
  // No reply says nothing about the token, so the restored session stays signed in for offline
  // use.
  if (!reply) {
    cloud_state_detail::logger()->warn("[Cloud] couldn't verify token (offline?): {}", reply.error());
    co_return;
  }
  if (!reply->success()) {
    cloud_state_detail::logger()->warn("[Cloud] persisted token invalid ({}), clearing session", http::status_line(reply->status));
    // The guard is handed over because end_cloud_session must release the session lock itself
    // before it stops the relay.
    co_await end_cloud_session(*cell, std::move(guard));
    co_return;
  }
  auto body = reply->json();
  // The status was a success, so an unreadable body only means that the stored account is kept.
  if (!body) co_return;
  s.account_info = std::move(*body);
  (void)save_auth_state(s);  // a failed write is logged; the session goes on
  cloud_state_detail::logger()->info("[Cloud] persisted session verified OK");
}

}  // namespace kelo::cloud
