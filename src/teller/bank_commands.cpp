/*
 * Carries out the front-end's bank commands over the shared vault, the tool registry and the bank
 * client. Vault writes run on the vault's worker while the calling coroutine holds the vault
 * mutex, and the bank is called only after any lock taken here is released. Linking a bank goes in
 * two parts: one command starts the local listener and opens the browser, then a detached task
 * waits for the callback, saves the login and reports by event. Credentials must be stored before
 * a login can be linked, because saving one needs the certificate and key to list its accounts.
 */
#include "teller/bank_commands.hpp"

#include "agent/runner.hpp"
#include "core/base64.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "models/bank.hpp"
#include "platform/bridge.hpp"
#include "platform/data_protection.hpp"
#include "platform/event_sink.hpp"
#include "skills/registry.hpp"
#include "teller/bundle.hpp"
#include "teller/client.hpp"
#include "teller/credentials.hpp"
#include "teller/tools.hpp"
#include "vault/store.hpp"

#include <fmt/format.h>

namespace kelo::teller {

namespace bank_commands_detail {

constexpr std::string_view kLogTarget = "kelo_lib::commands::teller";

// The first bytes of a text, cut back to a character boundary.
std::string head_bytes(std::string_view text, std::size_t n) {
  // Past this check text[n] exists, so the loop can look at the first byte left out. If that byte
  // continues a character, the cut moves back to the character's start: "abcé" is five bytes, and
  // a limit of 4 gives "abc".
  if (text.size() <= n) return std::string(text);
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

// Runs `work` on the vault's worker thread and resumes with its status. Both arguments are held by
// reference, so they must live in the awaiting caller's frame until this returns. The caller must
// already hold the cell's mutex, since nothing here takes it.
template <class F>
Task<Status> on_vault_worker(VaultCell& cell, F& work) {
  Status s = co_await run_blocking(cell.worker(), [&cell, &work]() -> Status { return work(cell.vault()); });
  co_return s;
}

void emit(const std::shared_ptr<EventSink>& app, std::string_view event, const json& payload) {
  emit_to_window(app.get(), event, payload);
}

// A stored text read for the save steps: missing or not a text is `missing`.
Result<std::string> stored_string(const Vault& vault, std::string_view path, std::string_view missing) {
  // A failed vault read keeps its own error; `missing` is used only when the read worked but gave
  // no text.
  auto v = vault.get(path);
  if (!v) return Error{v.error()};
  if (!v->has_value() || !(*v)->is_string()) return Error{std::string(missing)};
  return (*v)->get<std::string>();
}

}  // namespace bank_commands_detail

namespace bcd = bank_commands_detail;

std::string app_id_preview(std::string_view app_id) {
  // Four bytes or fewer would be shown whole, so they are masked entirely. "abcdefgh" becomes
  // "abcd****".
  if (app_id.size() <= 4) return "****";
  return bcd::head_bytes(app_id, 4) + "****";
}

Task<Result<json>> teller_has_credentials(VaultCell& vault) {
  auto guard = co_await vault.mutex.lock();
  auto v = vault.vault().get("teller.app_id");
  if (!v) co_return Error{v.error()};
  // A missing or non-text id is an ordinary answer, not an error; only a failed vault read is
  // reported as one.
  if (v->has_value() && (*v)->is_string()) {
    co_return json{{"configured", true}, {"app_id_preview", app_id_preview((*v)->get_ref<const std::string&>())}};
  }
  co_return json{{"configured", false}, {"app_id_preview", nullptr}};
}

Task<Result<json>> teller_save_credentials(BankHandles h, std::string zip_path, std::string app_id) {
  std::string id(text::trim(app_id));
  if (id.empty()) co_return Error{"Application ID is required"};
  // Declared outside the try so that the result outlives it. Unpacking and reading the zip happen
  // on the blocking pool, and an exception from there becomes an error text instead of leaving the
  // command.
  std::optional<Result<TellerBundle>> bundle;
  try {
    auto read = [path = std::filesystem::path(zip_path)] { return read_teller_zip(path); };
    auto pending = run_blocking(*h.env->blocking, std::move(read));
    bundle.emplace(co_await std::move(pending));
  } catch (const std::exception& e) {
    co_return Error{fmt::format("Zip extraction task failed: {}", e.what())};
  }
  if (!*bundle) co_return Error{bundle->error()};
  // The private key is protected before it goes near the vault, while the certificate is only
  // base64-encoded. Both are prepared before the lock is taken, so a failure here leaves the
  // stored section as it was.
  auto key = protect_to_stored((*bundle)->key_pem);
  if (!key) co_return Error{fmt::format("DPAPI protect failed: {}", key.error())};
  std::string cert = base64::encode((*bundle)->cert_pem);
  // Destroying the bundle wipes its plain key before the wait for the vault lock.
  bundle.reset();
  {
    auto guard = co_await h.vault->mutex.lock();
    // One write of the whole section: the new certificate never sits beside
    // the old key. The linked logins and anything else stored stay.
    auto write = [&](Vault& v) -> Status {
      auto current = v.get("teller");
      if (!current) return Error{current.error()};
      // Starts from a copy of the stored section so that its other members survive; a section that
      // is absent or not an object is replaced by a new one.
      json section = current->has_value() && (*current)->is_object() ? **current : json::object();
      section["app_id"] = id;
      section["cert_pem"] = cert;
      section["key_pem"] = *key;
      return v.set("teller", std::move(section));
    };
    Status written = co_await bcd::on_vault_worker(*h.vault, write);
    if (!written) co_return Error{written.error()};
  }
  // Runs after the scope above has released the vault lock, and only once the write has succeeded.
  co_await register_teller_tools(h.vault, h.env, h.skills);
  log::get(bcd::kLogTarget)->info("[Teller] Credentials saved for app_id: {}", bcd::head_bytes(id, 8));
  co_return json{{"status", "ok"}};
}

Task<Result<json>> teller_clear_credentials(BankHandles h) {
  {
    auto guard = co_await h.vault->mutex.lock();
    // Removes the whole section, so the linked logins under "teller.enrollments" go together with
    // the id, certificate and key.
    auto remove = [](Vault& v) -> Status { return v.remove("teller"); };
    Status removed = co_await bcd::on_vault_worker(*h.vault, remove);
    if (!removed) co_return Error{removed.error()};
  }
  {
    // The registry lock is taken after the vault lock is released, so the two are not held
    // together. If the removal failed, the command has already returned and the tools stay
    // registered.
    auto guard = co_await h.skills->mutex.lock();
    for (auto name : {"teller.list_accounts", "teller.get_balance", "teller.get_transactions",
                      "teller.get_account_details"}) {
      h.skills->registry.unregister_tool(name);
    }
  }
  log::get(bcd::kLogTarget)->info("[Teller] Credentials cleared");
  co_return json{{"status", "cleared"}};
}

Task<Result<json>> teller_get_accounts(BankHandles h) {
  auto log = log::get(bcd::kLogTarget);
  auto session = co_await open_teller_session(*h.vault, *h.env);
  if (!session) co_return Error{session.error()};
  json list = json::array();
  // Both callbacks borrow locals of this coroutine, which is sound because the walk is awaited
  // before they go out of scope.
  LoginAccounts visit = [&list](const TellerEnrollment& login, const std::string&,
                                const std::vector<TellerAccount>& accounts) -> Task<void> {
    // The stored form of each account, with the login that listed it.
    for (auto& item : models::map_enrollment_accounts_json(accounts)) {
      // The account's own JSON does not name its login here, so the id is added to let the
      // front-end group accounts by login.
      item["enrollment_id"] = login.enrollment_id;
      list.push_back(std::move(item));
    }
    co_return;
  };
  // A login whose listing fails is only logged. The command returns an error only when the walk
  // itself does.
  ListingFailed failed = [&log](const TellerEnrollment& login, const std::string& error) {
    log->warn("[Teller] get_accounts error for {}: {}", login.institution_name, error);
  };
  Status walked = co_await for_each_login_accounts(**session, visit, failed);
  if (!walked) co_return Error{walked.error()};
  co_return json{{"accounts", std::move(list)}};
}

Task<Result<json>> teller_get_balance(BankHandles h, std::string account_id) {
  // Opening the access finds the token that goes with this account id; the balance request then
  // uses that token and the same client.
  auto access = co_await open_account_access(*h.vault, *h.env, account_id);
  if (!access) co_return Error{access.error()};
  auto balance = co_await access->client().get_balances(access->token, account_id);
  if (!balance) co_return Error{balance.error()};
  co_return json{{"balance",
                  {{"account_id", balance->account_id},
                   {"available", balance->available},
                   {"ledger", balance->ledger},
                   {"currency", balance->currency}}}};
}

Task<Result<json>> teller_get_transactions(BankHandles h, std::string account_id, std::optional<std::uint32_t> count) {
  // No count means 50 and anything above 250 is cut to 250, so 400 asks for 250. Zero is passed on
  // as zero.
  std::uint32_t n = count ? std::min<std::uint32_t>(*count, 250) : 50;
  auto access = co_await open_account_access(*h.vault, *h.env, account_id);
  if (!access) co_return Error{access.error()};
  auto txs = co_await access->client().list_transactions(access->token, account_id, n);
  if (!txs) co_return Error{txs.error()};
  co_return json{{"transactions", models::map_transactions_json(*txs)}};
}

Task<Result<json>> teller_list_enrollments(VaultCell& vault) {
  auto guard = co_await vault.mutex.lock();
  // The lock is held until the reply is built from the loaded logins.
  auto enrollments = load_teller_enrollments(vault.vault());
  if (!enrollments) co_return Error{enrollments.error()};
  co_return json{{"enrollments", models::map_enrollments_json(*enrollments)}};
}

Task<Result<json>> teller_remove_enrollment(VaultCell& vault, std::string enrollment_id) {
  auto guard = co_await vault.mutex.lock();
  auto stored = vault.vault().get("teller.enrollments");
  if (!stored) co_return Error{stored.error()};
  // With no stored list there is nothing to take out and the reply is still "removed". With a
  // list, an unknown id is an error.
  if (stored->has_value() && (*stored)->is_array()) {
    json list = std::move(**stored);
    // The size shows whether the id was found: three logins before and three after means no match,
    // and the vault is not written.
    auto before = list.size();
    models::remove_enrollment_by_id(list, enrollment_id);
    if (list.size() == before) co_return Error{fmt::format("Enrollment '{}' not found", enrollment_id)};
    // The list is moved into the vault, so this closure can run only once.
    auto write = [&list](Vault& v) -> Status { return v.set("teller.enrollments", std::move(list)); };
    Status written = co_await bcd::on_vault_worker(vault, write);
    if (!written) co_return Error{written.error()};
  }
  co_return json{{"status", "removed"}};
}

Task<Result<json>> teller_start_connect(BankHandles h, std::shared_ptr<LinkOpener> opener) {
  std::string app_id;
  {
    // The lock covers only the read of the id. The copy lets the listener and browser start
    // without holding the vault.
    auto guard = co_await h.vault->mutex.lock();
    auto v = h.vault->vault().get("teller.app_id");
    if (!v) co_return Error{v.error()};
    if (!v->has_value() || !(*v)->is_string()) {
      co_return Error{"Teller credentials not configured. Import your teller.zip first."};
    }
    app_id = (*v)->get<std::string>();
  }
  auto ex = co_await asio::this_coro::executor;
  // The listener must be running before the browser opens, because the start address contains the
  // port it was bound to.
  auto started = start_teller_callback_server(ex, *h.env, std::move(app_id), h.env->settings.listener_lifetime);
  if (!started) co_return Error{fmt::format("Failed to start callback server: {}", started.error())};
  if (!opener) co_return Error{"Failed to open browser: no browser is available"};
  if (Status opened = opener->open(started->start_url); !opened) {
    // The receiver goes now; the listener runs out its own time.
    co_return Error{fmt::format("Failed to open browser: {}", opened.error())};
  }
  log::get(bcd::kLogTarget)
      ->info("[Teller] Opened Teller Connect launcher, waiting for callback on port {}", started->port);
  // The handles are copied into the detached task, so it can outlive this command. "connecting"
  // means only that the wait has begun; the outcome arrives as a "teller_enrollment_complete"
  // event.
  spawn_detached(ex, wait_for_teller_enrollment(h, std::move(*started->receiver)));
  co_return json{{"status", "connecting"}};
}

Task<void> wait_for_teller_enrollment(BankHandles h, EnrollmentReceiver receiver) {
  auto log = log::get(bcd::kLogTarget);
  bool timed_out = false;
  // There are three outcomes: a pair, no pair with `timed_out` set, or no pair because the channel
  // closed. Each ends in exactly one completion event, so the front-end does not wait forever.
  auto pair = co_await receiver.recv_for(*h.env->clock, h.env->settings.wait_limit, &timed_out);
  if (!pair && timed_out) {
    log->warn("[Teller] Enrollment callback timed out (5 minutes)");
    bcd::emit(h.app, "teller_enrollment_complete",
              json{{"error", "Connection timed out. Please try again."}, {"success", false}});
    co_return;
  }
  if (!pair) {
    log->error("[Teller] Callback server error (channel closed unexpectedly)");
    bcd::emit(h.app, "teller_enrollment_complete",
              json{{"error", "Callback server error. Please try again."}, {"success", false}});
    co_return;
  }
  // Copied first because the pair is moved into the save below, and the id is needed again for the
  // success event.
  std::string enrollment_id = pair->enrollment_id;
  // The id came in over HTTP, so it is passed through log_safe before it reaches the log.
  log->info("[Teller] Enrollment received: {}", text::log_safe(enrollment_id));
  auto saved = co_await save_teller_enrollment(h, std::move(*pair));
  if (!saved) {
    log->error("[Teller] Failed to save enrollment: {}", saved.error());
    bcd::emit(h.app, "teller_enrollment_complete", json{{"error", saved.error()}, {"success", false}});
    co_return;
  }
  bcd::emit(h.app, "teller_enrollment_complete",
            json{{"enrollment_id", enrollment_id}, {"institution_name", *saved}, {"success", true}});
  // The login is already saved and announced, so a missing runner only means that no tasks are
  // resumed.
  if (!h.runner) co_return;
  // The runner's lock is held through the resume and the events that follow, one for each resumed
  // task.
  auto guard = co_await h.runner->mutex.lock();
  auto resumed = co_await h.runner->runner.resume_after_dependency("teller");
  for (const auto& id : resumed) {
    log->info("[dep-gate] task={} resumed after Teller enrollment", id);
    bcd::emit(h.app, "task_dependency_resolved", json{{"resolved_by", "teller"}, {"task_id", id}});
  }
}

Task<Result<std::string>> save_teller_enrollment(BankHandles h, CallbackPair pair) {
  // Filled under a first, short lock. The lock is released before the bank is called, so a slow
  // reply does not block other vault users.
  TellerCredentials creds;
  {
    auto guard = co_await h.vault->mutex.lock();
    const Vault& v = h.vault->vault();
    auto cert = bcd::stored_string(v, "teller.cert_pem", "Teller cert not in vault");
    if (!cert) co_return Error{cert.error()};
    auto cert_pem = decode_stored_text(*cert);
    if (!cert_pem) co_return Error{cert_pem.error()};
    creds.cert_pem = std::move(*cert_pem);
    auto key = bcd::stored_string(v, "teller.key_pem", "Teller key not in vault");
    if (!key) co_return Error{key.error()};
    // Undoes the key's storage form step by step: base64 text to protected bytes, then DPAPI to
    // the plain PEM. The result must also be valid UTF-8 before the client gets it.
    auto blob = base64::decode(*key);
    if (!blob) co_return Error{base64_error()};
    auto plain = dpapi_unprotect(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    if (!plain) co_return Error{plain.error()};
    creds.key_pem = std::move(*plain);
    if (auto bad = utf8_error(creds.key_pem)) co_return Error{*bad};
  }
  auto http = build_teller_http_client(*h.env, creds.cert_pem, creds.key_pem);
  if (!http) co_return Error{http.error()};
  TellerClient client(std::move(*http), h.env->settings.api_base);
  // Listing the accounts also proves that the new token works: if the call fails, nothing is
  // stored.
  auto accounts = co_await client.list_accounts(pair.access_token);
  if (!accounts) co_return Error{accounts.error()};
  // The login takes its name from the first account. A login without accounts is still saved,
  // under "Unknown Bank".
  std::string institution = accounts->empty() ? std::string("Unknown Bank") : accounts->front().institution;
  // Only the protected form of the token goes into the stored login.
  auto token = protect_to_stored(pair.access_token);
  if (!token) co_return Error{token.error()};
  json login{{"access_token_encrypted", *token},
             {"accounts", models::map_enrollment_accounts_json(*accounts)},
             {"enrollment_id", pair.enrollment_id},
             {"institution_name", institution}};
  {
    auto guard = co_await h.vault->mutex.lock();
    auto write = [&](Vault& v) -> Status {
      // The list is read again under this second lock, because other commands may have changed it
      // during the bank call.
      auto stored = v.get("teller.enrollments");
      if (!stored) return Error{stored.error()};
      json list = stored->has_value() && (*stored)->is_array() ? **stored : json::array();
      // Linking the same login again replaces its old entry and moves it to the end, so an id is
      // not stored twice.
      models::remove_enrollment_by_id(list, pair.enrollment_id);
      list.push_back(std::move(login));
      return v.set("teller.enrollments", std::move(list));
    };
    Status written = co_await bcd::on_vault_worker(*h.vault, write);
    if (!written) co_return Error{written.error()};
  }
  // The tools are registered after the login is in the vault and the lock is free.
  co_await register_teller_tools(h.vault, h.env, h.skills);
  co_return institution;
}

}  // namespace kelo::teller
