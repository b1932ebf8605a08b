// The model settings, connection test, cost budget and token usage
// commands. Every change of llm_config.json is a read, a change and an
// atomic rewrite under the file's lock.
#include "commands/registry.hpp"
#include "core/atomic_file.hpp"
#include "llm/connection_test.hpp"
#include "llm/hardware_tier.hpp"
#include "llm/model_settings.hpp"
#include "llm/settings_file.hpp"
#include "core/logging.hpp"
#include "platform/event_sink.hpp"
#include "safety/guardian.hpp"
#include "safety/safety_state.hpp"
#include "vault/store.hpp"
#include "storage/database.hpp"

#include <unistd.h>

namespace kelo::commands {

namespace llm_commands_detail {

using safety::SafetyState;

// Commands without the application state answer during start-up too: they
// use the registered settings when there are any, else the standard ones on
// the run time's blocking pool (their work is a small file read or write).
using MaybeSettings = std::optional<std::shared_ptr<SafetyState>>;

// Takes the registered state when the caller has one. Otherwise it asks for the executor running
// this coroutine, because the standard state is built on that executor's blocking pool.
Task<std::shared_ptr<SafetyState>> settings_or_standard(MaybeSettings st) {
  if (st) co_return std::move(*st);
  auto ex = co_await asio::this_coro::executor;
  co_return SafetyState::standard(blocking_pool_of(ex));
}

// Runs `work` on the document under its lock; `work` may change the document
// and says whether to write it back.
template <class F>
Task<Result<json>> with_document(std::shared_ptr<SafetyState> st, F work) {
  // The guard stays in this coroutine's frame until the job has finished, so the read, the change
  // and the write count as one step for every other holder of this path's lock.
  auto guard = co_await llm::settings_file_lock(llm::llm_config_path(st->home)).lock();
  // The job has its own copy of `st`, which keeps the home path and the protection alive on the
  // pool thread. It is not a mutable lambda, so `work` must be callable as const; a callback hands
  // out extra results through references it captured.
  auto job = [st, work = std::move(work)]() -> Result<json> {
    auto doc = llm::read_llm_config_json(st->home, *st->protection);
    if (!doc) return Error{doc.error()};
    // Starts as false, so a callback that ignores the flag is a plain read and leaves the file
    // untouched.
    bool write = false;
    auto answer = work(*doc, write);
    // A callback that fails returns before the write is considered. Whatever it had already
    // changed in `doc` is dropped and the file keeps its old content.
    if (!answer) return answer;
    if (write) {
      // A failed save replaces the callback's answer, so a command does not report success for a
      // change that was not stored.
      auto saved = llm::write_llm_config_json(st->home, *doc, *st->protection);
      if (!saved) return Error{saved.error()};
    }
    return answer;
  };
  auto pending = run_blocking(*st->pool, std::move(job));
  auto r = co_await std::move(pending);
  co_return r;
}

// The provider, model, key and base to test come from the call's arguments, not from the stored
// document, so settings can be tried before they are saved.
Task<Result<json>> test_connection(SafetyState& st, std::string provider, std::string model, std::string key,
                                   std::optional<std::string> base) {
  llm::ConnectionTestEnv env{st.pool, st.services, st.home, st.protection};
  auto pending =
      llm::complete_with_provider(env, std::move(provider), std::move(model), std::move(key), std::move(base));
  co_return co_await std::move(pending);
}

// The callback leaves the write flag alone, yet the read still goes through the file's lock and so
// waits for a change in progress.
Task<Result<json>> get_llm_config(MaybeSettings maybe) {
  auto settings = settings_or_standard(std::move(maybe));
  auto st = co_await std::move(settings);
  auto pending = with_document(std::move(st), [](json& doc, bool&) -> Result<json> {
    return llm::llm_config_summary(doc);
  });
  co_return co_await std::move(pending);
}

Task<Result<json>> clear_llm_tier(std::string tier, MaybeSettings maybe) {
  auto clear = [t = std::move(tier)](json& doc, bool& write) -> Result<json> {
    // Only an object can have a member erased by name; the library throws on other types. Erasing
    // an absent tier is no error, so clearing twice succeeds both times. The erased name comes
    // from stored_tier_name, while the answer repeats the tier as the caller wrote it.
    if (doc.is_object()) doc.erase(llm::stored_tier_name(t));
    write = true;
    return json{{"status", "cleared"}, {"tier", t}};
  };
  auto settings = settings_or_standard(std::move(maybe));
  auto st = co_await std::move(settings);
  auto pending = with_document(std::move(st), std::move(clear));
  co_return co_await std::move(pending);
}

// Both limits go through one callback. If set_budgets refuses them, the error returns before the
// write flag is set, so the stored document keeps both old values.
Task<Result<json>> set_cost_budgets(std::shared_ptr<SafetyState> st, double task_cost, double daily_cost) {
  auto pending = with_document(std::move(st), [t = task_cost, d = daily_cost](json& doc, bool& write) -> Result<json> {
    auto s = llm::set_budgets(doc, t, d);
    if (!s) return Error{s.error()};
    write = true;
    return json{{"status", "ok"}};
  });
  co_return co_await std::move(pending);
}

Task<Result<json>> get_budget_status(MaybeSettings maybe) {
  auto settings = settings_or_standard(std::move(maybe));
  auto st = co_await std::move(settings);
  auto pending = with_document(std::move(st), [](json& doc, bool&) -> Result<json> {
    return llm::budget_status(doc);
  });
  co_return co_await std::move(pending);
}

// The totals come from the database and not from the settings document, so no settings lock is
// involved. They are returned under the one member "session".
Task<Result<json>> token_usage_stats(storage::Database& db) {
  auto pending = db.usage_since();
  auto totals = co_await std::move(pending);
  if (!totals) co_return Error{totals.error()};
  co_return json{{"session", std::move(*totals)}};
}

// Callers pass the document copied inside their own callback, after its change, and call this only
// once the write has succeeded. A state without a writer costs a warning and does not fail the
// command.
void refresh_credentials(const SafetyState& st, const json& doc) {
  if (!st.auth_writer) {
    log::get("kelo_lib::commands::llm")->warn("No gateway credential writer; auth-profiles left as they are");
    return;
  }
  llm::refresh_auth_profiles(doc, st.user_home, st.auth_writer);
}

// Stores the keys of provider_keys in the vault, in provider order; a vault
// failure skips that key and goes on, as does a provider the model settings
// do not know (its key still reaches the document).
Task<void> store_provider_keys(std::shared_ptr<VaultCell> cell, json keys) {
  // Null and any other non-object hold no named keys, so they end here before the vault lock is
  // taken.
  if (!keys.is_object()) co_return;
  auto guard = co_await cell->mutex.lock();
  // The job copies the cell pointer and the keys because it runs on the vault's worker, while the
  // guard above stays held in this frame until it is done.
  auto job = [cell, keys]() {
    for (const auto& [provider, key] : keys.items()) {
      // The type is tested first because get_ref throws on a value that is not a string. An empty
      // text leaves an earlier vault entry as it was: of {"a": "", "b": 5, "c": "k"} only "c" can
      // be stored.
      if (!key.is_string() || key.get_ref<const std::string&>().empty()) continue;
      if (!llm::check_known_provider(provider)) continue;  // no vault entry named by an unknown name
      (void)cell->vault().set("llm_key_" + provider, key);
    }
  };
  auto pending = run_blocking(cell->worker(), std::move(job));
  co_await std::move(pending);
}

// The judge takes the stored model settings again.
Task<void> reload_judge(std::shared_ptr<SafetyState> st, safety::GuardianCell& guardian) {
  // The lock covers both the load and set_config. With two reloads at once, the second reads the
  // file only after the first has installed its settings, so older settings cannot replace newer
  // ones.
  auto guard = co_await guardian.mutex.lock();
  auto home = st->home;
  auto protection = st->protection;
  // This reads the stored file again, so a caller must have finished its with_document write
  // before it starts a reload.
  auto load = run_blocking(*st->pool, [home, protection]() { return llm::load_llm_config(home, *protection); });
  auto config = co_await std::move(load);
  guardian.guardian.set_config(std::move(config));
}

// Two forms share this command: `tiers` for the whole set, or tier, provider and model for a
// single one. The steps run as check, vault, document, credentials, judge and restart, and a
// failed check or document change ends the command before the gateways are restarted.
Task<Result<json>> configure_llm(EventSink&, std::shared_ptr<SafetyState> st, std::shared_ptr<VaultCell> cell,
                                 safety::GuardianCell& guardian, llm::ConfigRestart& restart,
                                 std::optional<std::string> tier, std::optional<std::string> provider,
                                 std::optional<std::string> model, std::optional<std::string> key,
                                 std::optional<std::string> base, std::optional<json> tiers,
                                 std::optional<json> provider_keys) {
  // The document must be readable before anything changes.
  auto check = with_document(st, [](json&, bool&) -> Result<json> { return json(); });
  // The lock is released again after this check. The change further down therefore reads the
  // document anew and does not rely on what was seen here.
  if (auto r = co_await std::move(check); !r) co_return Error{r.error()};

  bool tiers_form = tiers.has_value();
  // This test is what makes the dereferences of tier, provider and model in the callback below
  // valid. With `tiers` present they may be absent, since that branch never reads them.
  if (!tiers_form && (!tier || !provider || !model)) co_return Error{llm::kMissingConfigureParams};
  if (tiers_form && provider_keys.has_value()) {
    auto storing = store_provider_keys(cell, *provider_keys);
    co_await std::move(storing);
  }
  json written;
  // Capturing by reference is sound because this frame stays suspended until `change` has been
  // awaited, so the arguments and `written` outlive the job on the pool.
  auto change = with_document(st, [&](json& doc, bool& write) -> Result<json> {
    Status s = tiers_form ? llm::apply_tiers(doc, *tiers, provider_keys.value_or(json()))
                          : llm::apply_single_tier(doc, *tier, *provider, *model, key, base);
    if (!s) return Error{s.error()};
    write = true;
    // `doc` belongs to the job and is gone once it ends, so the changed document is copied out for
    // refresh_credentials. The copy is used only if the save succeeded.
    written = doc;
    return json();
  });
  if (auto r = co_await std::move(change); !r) co_return Error{r.error()};
  refresh_credentials(*st, written);
  if (tiers_form) co_await reload_judge(st, guardian);
  // Scheduled last, so the restart is requested when the document and the credentials are already
  // in place.
  restart.schedule();
  co_return json{{"status", "configured"}};
}

// The memory of /proc/meminfo and the processors online, with the hardware
// tier they suit.
Task<Result<json>> get_hardware_info(MaybeSettings maybe) {
  auto settings = settings_or_standard(std::move(maybe));
  auto st = co_await std::move(settings);
  auto read = run_blocking(*st->pool, []() -> Result<json> {
    auto text = atomic_file::read_file("/proc/meminfo");
    if (!text) return Error{"Could not read the memory size: " + text.error()};
    auto kib = llm::mem_total_kib(*text);
    if (!kib) return Error{"Could not read the memory size: /proc/meminfo has no MemTotal"};
    // sysconf gives -1 when it cannot tell; that would become a huge number as unsigned, so
    // anything below 1 counts as one processor: -1 gives 1, and 8 stays 8.
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return llm::hardware_info(*kib, cores > 0 ? static_cast<unsigned>(cores) : 1u);
  });
  co_return co_await std::move(read);
}

// The hardware tier's models become the local runtime's agent and advisor
// tiers; the gateways restart on them as after any model change.
Task<Result<json>> apply_setup_config(std::shared_ptr<SafetyState> st, safety::GuardianCell& guardian,
                                      llm::ConfigRestart& restart, json config) {
  json written;
  auto change = with_document(st, [&](json& doc, bool& write) -> Result<json> {
    Status s = llm::apply_hardware_tier(doc, config);
    if (!s) return Error{s.error()};
    write = true;
    written = doc;
    return json();
  });
  if (auto r = co_await std::move(change); !r) co_return Error{r.error()};
  refresh_credentials(*st, written);
  co_await reload_judge(st, guardian);
  restart.schedule();
  // A config without a "tier" member is answered with an empty text.
  co_return json{{"status", "applied"}, {"tier", config.value("tier", "")}};
}

Task<Result<json>> set_api_key(EventSink&, std::shared_ptr<SafetyState> st, std::shared_ptr<VaultCell> cell,
                               llm::ConfigRestart& restart, std::string provider, std::string key) {
  // The name becomes part of a vault entry, so it is checked before anything is stored. A known
  // provider "abc" would use "llm_key_abc", the same entry store_provider_keys writes.
  if (Status known = llm::check_known_provider(provider); !known) co_return Error{known.error()};
  // This guard lives to the end of the command, so the settings file lock is taken while the vault
  // lock is held. Code that needs both must take them in this order, or two commands could wait
  // for each other.
  auto vault_guard = co_await cell->mutex.lock();
  auto store =
      run_blocking(cell->worker(), [cell, p = provider, k = key]() { return cell->vault().set("llm_key_" + p, k); });
  // Here a vault failure ends the command with the document unchanged, unlike store_provider_keys,
  // which passes over a failed key.
  if (auto s = co_await std::move(store); !s) co_return Error{s.error()};
  json written;
  auto change = with_document(st, [&](json& doc, bool& write) -> Result<json> {
    llm::apply_api_key(doc, provider, key);
    write = true;
    written = doc;
    return json();
  });
  if (auto r = co_await std::move(change); !r) co_return Error{r.error()};
  refresh_credentials(*st, written);
  restart.schedule();
  co_return json{{"status", "ok"}};
}

}  // namespace llm_commands_detail

// The listed names match the handler's parameters by position, and "state" is repeated for each
// shared object. For configure_llm, "app" is the event sink and the four "state" entries are the
// safety state, vault cell, guardian cell and restart, in that order.
void register_llm_commands(Dispatcher& d) {
  namespace lcd = llm_commands_detail;
  d.add("test_llm_connection", {"state", "provider", "model", "api_key", "base_url"}, lcd::test_connection);
  d.add("configure_llm",
        {"app", "state", "state", "state", "state", "tier", "provider", "model", "api_key", "base_url", "tiers",
         "provider_keys"},
        lcd::configure_llm);
  d.add("set_api_key", {"app", "state", "state", "state", "provider", "api_key"}, lcd::set_api_key);
  d.add("get_llm_config", {"state"}, lcd::get_llm_config);
  d.add("get_hardware_info", {"state"}, lcd::get_hardware_info);
  d.add("apply_setup_config", {"state", "state", "state", "config"}, lcd::apply_setup_config);
  // The state comes second here because clear_llm_tier takes the tier first.
  d.add("clear_llm_tier", {"tier", "state"}, lcd::clear_llm_tier);
  d.add("set_cost_budgets", {"state", "max_task_cost", "max_daily_cost"}, lcd::set_cost_budgets);
  d.add("get_budget_status", {"state"}, lcd::get_budget_status);
  d.add("token_usage", {"state"}, lcd::token_usage_stats);
  d.add("get_token_usage", {"state"}, lcd::token_usage_stats);
}

}  // namespace kelo::commands
