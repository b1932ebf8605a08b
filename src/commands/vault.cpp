// The front-end's vault commands: each takes the vault's lock for its whole
// work and answers a small object; failures reach the front-end as the
// vault's text.
#include "commands/registry.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "platform/event_sink.hpp"
#include "core/crypto.hpp"
#include "vault/store.hpp"
#include "vault/unlock_requests.hpp"

namespace kelo::commands {

namespace vault_commands_detail {

template <class F>
Task<Result<json>> locked(VaultCell& cell, F work) {
  auto guard = co_await cell.mutex.lock();
  Result<json> r = co_await run_blocking(cell.worker(), [&cell, &work]() -> Result<json> { return work(cell.vault()); });
  co_return r;
}

Task<Result<json>> status(VaultCell& cell) {
  auto guard = co_await cell.mutex.lock();
  const Vault& v = cell.vault();
  co_return json{{"initialized", v.initialized()}, {"unlocked", v.is_unlocked()}};
}

// Unlock and lock tell every window, before the lock is released. Tasks
// waiting for the vault go on once it is open, whoever opened it.
Task<Result<json>> unlock(EventSink& app, VaultCell& cell, std::optional<std::shared_ptr<VaultUnlockRequests>> waiting,
                          std::string pass) {
  {
    auto guard = co_await cell.mutex.lock();
    Vault& v = cell.vault();
    Status s = co_await run_blocking(cell.worker(), [&v, &pass] { return v.unlock(pass); });
    crypto::wipe(pass);
    if (!s) co_return Error{s.error()};
    app.emit("vault_status", json{{"unlocked", true}});
  }
  if (waiting) {
    auto guard = co_await (*waiting)->mutex.lock();
    (*waiting)->answer_all(UnlockAnswer::Unlocked);
  }
  co_return json{{"unlocked", true}};
}

// On the vault's thread: a first start's vault still to be made is made
// before it locks.
Task<Result<json>> lock(EventSink& app, VaultCell& cell) {
  auto guard = co_await cell.mutex.lock();
  co_await run_blocking(cell.worker(), [&cell] { cell.vault().lock(); });
  app.emit("vault_status", json{{"unlocked", false}});
  co_return json{{"unlocked", false}};
}

Task<Result<json>> get(VaultCell& cell, std::string path) {
  co_return co_await locked(cell, [&path](Vault& v) -> Result<json> {
    auto r = v.get(path);
    if (!r) return Error{r.error()};
    return json{{"value", r->value_or(json())}};
  });
}

Task<Result<json>> set(VaultCell& cell, std::string path, json value) {
  co_return co_await locked(cell, [&path, &value](Vault& v) -> Result<json> {
    if (auto s = v.set(path, std::move(value)); !s) return Error{s.error()};
    return json{{"status", "ok"}};
  });
}

Task<Result<json>> remove(VaultCell& cell, std::string path) {
  co_return co_await locked(cell, [&path](Vault& v) -> Result<json> {
    if (auto s = v.remove(path); !s) return Error{s.error()};
    return json{{"status", "deleted"}};
  });
}

Task<Result<json>> list(VaultCell& cell, std::string prefix) {
  auto guard = co_await cell.mutex.lock();
  const Vault& v = cell.vault();
  if (!v.is_unlocked()) co_return Error{"Vault is locked"};
  co_return json{{"keys", collect_vault_entry_names(v.entries(), prefix)}};
}

Task<Result<json>> recovery_generate(VaultCell& cell) {
  co_return co_await locked(cell, [](Vault& v) -> Result<json> {
    auto codes = v.generate_recovery_codes();
    if (!codes) return Error{codes.error()};
    return json{{"codes", *codes}};
  });
}

Task<Result<json>> recovery_unlock(VaultCell& cell, std::string code) {
  co_return co_await locked(cell, [&code](Vault& v) -> Result<json> {
    if (auto s = v.unlock_with_recovery_code(code); !s) return Error{s.error()};
    return json{{"unlocked", true}};
  });
}

// A reset leaves a new, empty vault unlocked: every window is told, as for an
// unlock, and tasks waiting for the vault go on (they find it empty).
Task<Result<json>> reset(EventSink& app, VaultCell& cell, std::optional<std::shared_ptr<VaultUnlockRequests>> waiting) {
  {
    auto guard = co_await cell.mutex.lock();
    Vault& v = cell.vault();
    Status s = co_await run_blocking(cell.worker(), [&v] { return v.reset(); });
    if (!s) co_return Error{s.error()};
    app.emit("vault_status", json{{"unlocked", true}});
  }
  if (waiting) {
    auto guard = co_await (*waiting)->mutex.lock();
    (*waiting)->answer_all(UnlockAnswer::Unlocked);
  }
  co_return json{{"status", "reset"}};
}

Task<Result<json>> passphrase_set(VaultCell& cell, std::string pass) {
  co_return co_await locked(cell, [&pass](Vault& v) -> Result<json> {
    if (auto s = v.change_passphrase(pass); !s) {
      log::get("kelo_lib::commands::vault")->error("The vault passphrase was not changed: {}", s.error());
      return Error{s.error()};
    }
    return json{{"status", "ok"}};
  });
}

}  // namespace vault_commands_detail

void register_vault_commands(Dispatcher& d) {
  namespace vcd = vault_commands_detail;
  d.add("vault_status", {"state"}, vcd::status);
  d.add("vault_unlock", {"app", "state", "state", "passphrase"}, vcd::unlock);
  d.add("vault_lock", {"app", "state"}, vcd::lock);
  d.add("vault_get", {"state", "field_path"}, vcd::get);
  d.add("vault_set", {"state", "field_path", "value"}, vcd::set);
  d.add("vault_delete", {"state", "field_path"}, vcd::remove);
  d.add("vault_list", {"state", "prefix"}, vcd::list);
  d.add("vault_recovery_generate", {"state"}, vcd::recovery_generate);
  d.add("vault_recovery_unlock", {"state", "code"}, vcd::recovery_unlock);
  d.add("vault_reset", {"app", "state", "state"}, vcd::reset);
  d.add("passphrase_set", {"state", "new_passphrase"}, vcd::passphrase_set);
}

}  // namespace kelo::commands
