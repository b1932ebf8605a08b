// The front-end's vault commands: each takes the vault's lock for its whole
// work and answers a small object; failures reach the front-end as the
// vault's text.
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "platform/event_sink.hpp"
#include "vault/store.hpp"

namespace kelo::commands {

namespace vault_commands_detail {

using CellPtr = std::shared_ptr<VaultCell>;

template <class F>
Task<Result<json>> locked(CellPtr cell, F work) {
  auto guard = co_await cell->mutex.lock();
  Result<json> r = co_await run_blocking(cell->worker(), [&cell, &work]() -> Result<json> { return work(cell->vault()); });
  co_return r;
}

Task<Result<json>> status(CommandContext& ctx) {
  auto cell = ctx.state<VaultCell>("state");
  if (!cell) co_return Error{cell.error()};
  auto guard = co_await (*cell)->mutex.lock();
  const Vault& v = (*cell)->vault();
  co_return json{{"initialized", v.initialized()}, {"unlocked", v.is_unlocked()}};
}

// Unlock and lock tell every window, before the lock is released.
Task<Result<json>> unlock(CommandContext& ctx) {
  auto app = ctx.state<EventSink>("app");
  if (!app) co_return Error{app.error()};
  auto cell = ctx.state<VaultCell>("state");
  if (!cell) co_return Error{cell.error()};
  auto pass = ctx.arg<std::string>("passphrase");
  if (!pass) co_return Error{pass.error()};
  auto guard = co_await (*cell)->mutex.lock();
  Vault& v = (*cell)->vault();
  Status s = co_await run_blocking((*cell)->worker(), [&v, &pass] { return v.unlock(*pass); });
  if (!s) co_return Error{s.error()};
  (*app)->emit("vault_status", json{{"unlocked", true}});
  co_return json{{"unlocked", true}};
}

Task<Result<json>> lock(CommandContext& ctx) {
  auto app = ctx.state<EventSink>("app");
  if (!app) co_return Error{app.error()};
  auto cell = ctx.state<VaultCell>("state");
  if (!cell) co_return Error{cell.error()};
  auto guard = co_await (*cell)->mutex.lock();
  (*cell)->vault().lock();
  (*app)->emit("vault_status", json{{"unlocked", false}});
  co_return json{{"unlocked", false}};
}

Task<Result<json>> get(CommandContext& ctx) {
  auto cell = ctx.state<VaultCell>("state");
  if (!cell) co_return Error{cell.error()};
  auto path = ctx.arg<std::string>("field_path");
  if (!path) co_return Error{path.error()};
  co_return co_await locked(*cell, [&path](Vault& v) -> Result<json> {
    auto r = v.get(*path);
    if (!r) return Error{r.error()};
    return json{{"value", r->value_or(json())}};
  });
}

Task<Result<json>> set(CommandContext& ctx) {
  auto cell = ctx.state<VaultCell>("state");
  if (!cell) co_return Error{cell.error()};
  auto path = ctx.arg<std::string>("field_path");
  if (!path) co_return Error{path.error()};
  auto value = ctx.arg<json>("value");
  if (!value) co_return Error{value.error()};
  co_return co_await locked(*cell, [&path, &value](Vault& v) -> Result<json> {
    if (auto s = v.set(*path, std::move(*value)); !s) return Error{s.error()};
    return json{{"status", "ok"}};
  });
}

Task<Result<json>> remove(CommandContext& ctx) {
  auto cell = ctx.state<VaultCell>("state");
  if (!cell) co_return Error{cell.error()};
  auto path = ctx.arg<std::string>("field_path");
  if (!path) co_return Error{path.error()};
  co_return co_await locked(*cell, [&path](Vault& v) -> Result<json> {
    if (auto s = v.remove(*path); !s) return Error{s.error()};
    return json{{"status", "deleted"}};
  });
}

Task<Result<json>> list(CommandContext& ctx) {
  auto cell = ctx.state<VaultCell>("state");
  if (!cell) co_return Error{cell.error()};
  auto prefix = ctx.arg<std::string>("prefix");
  if (!prefix) co_return Error{prefix.error()};
  auto guard = co_await (*cell)->mutex.lock();
  const Vault& v = (*cell)->vault();
  if (!v.is_unlocked()) co_return Error{"Vault is locked"};
  co_return json{{"keys", collect_vault_entry_names(v.entries(), *prefix)}};
}

Task<Result<json>> recovery_generate(CommandContext& ctx) {
  auto cell = ctx.state<VaultCell>("state");
  if (!cell) co_return Error{cell.error()};
  co_return co_await locked(*cell, [](Vault& v) -> Result<json> {
    auto codes = v.generate_recovery_codes();
    if (!codes) return Error{codes.error()};
    return json{{"codes", *codes}};
  });
}

Task<Result<json>> recovery_unlock(CommandContext& ctx) {
  auto cell = ctx.state<VaultCell>("state");
  if (!cell) co_return Error{cell.error()};
  auto code = ctx.arg<std::string>("code");
  if (!code) co_return Error{code.error()};
  co_return co_await locked(*cell, [&code](Vault& v) -> Result<json> {
    if (auto s = v.unlock_with_recovery_code(*code); !s) return Error{s.error()};
    return json{{"unlocked", true}};
  });
}

Task<Result<json>> reset(CommandContext& ctx) {
  auto cell = ctx.state<VaultCell>("state");
  if (!cell) co_return Error{cell.error()};
  co_return co_await locked(*cell, [](Vault& v) -> Result<json> {
    if (auto s = v.reset(); !s) return Error{s.error()};
    return json{{"status", "reset"}};
  });
}

Task<Result<json>> passphrase_set(CommandContext& ctx) {
  auto cell = ctx.state<VaultCell>("state");
  if (!cell) co_return Error{cell.error()};
  auto pass = ctx.arg<std::string>("new_passphrase");
  if (!pass) co_return Error{pass.error()};
  co_return co_await locked(*cell, [&pass](Vault& v) -> Result<json> {
    if (auto s = v.change_passphrase(*pass); !s) return Error{s.error()};
    return json{{"status", "ok"}};
  });
}

}  // namespace vault_commands_detail

void register_vault_commands(Dispatcher& d) {
  namespace vcd = vault_commands_detail;
  d.add("vault_status", vcd::status);
  d.add("vault_unlock", vcd::unlock);
  d.add("vault_lock", vcd::lock);
  d.add("vault_get", vcd::get);
  d.add("vault_set", vcd::set);
  d.add("vault_delete", vcd::remove);
  d.add("vault_list", vcd::list);
  d.add("vault_recovery_generate", vcd::recovery_generate);
  d.add("vault_recovery_unlock", vcd::recovery_unlock);
  d.add("vault_reset", vcd::reset);
  d.add("passphrase_set", vcd::passphrase_set);
}

}  // namespace kelo::commands
