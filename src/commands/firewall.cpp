// The domain firewall commands: each change is a read, a change and an
// atomic rewrite of firewall.json under the file's lock.
#include "commands/registry.hpp"
#include "llm/settings_file.hpp"
#include "safety/firewall.hpp"
#include "safety/safety_state.hpp"

namespace kelo::commands {

namespace firewall_commands_detail {

using safety::SafetyState;

template <class F>
Task<Result<json>> under_lock(std::shared_ptr<SafetyState> st, F work) {
  auto guard = co_await llm::settings_file_lock(safety::firewall_path(st->home)).lock();
  auto pending = run_blocking(*st->pool, [st, work = std::move(work)]() -> Result<json> { return work(st->home); });
  auto r = co_await std::move(pending);
  co_return r;
}

Task<Result<json>> get_config(CommandContext& ctx) {
  auto st = ctx.state<SafetyState>("state");
  if (!st) co_return Error{st.error()};
  auto pending = under_lock(*st, [](const std::filesystem::path& home) -> Result<json> {
    return safety::firewall_get_config(home);
  });
  co_return co_await std::move(pending);
}

Task<Result<json>> save_config(CommandContext& ctx) {
  auto st = ctx.state<SafetyState>("state");
  if (!st) co_return Error{st.error()};
  auto config = ctx.arg<json>("config");
  if (!config) co_return Error{config.error()};
  auto pending = under_lock(*st, [c = std::move(*config)](const std::filesystem::path& home) {
    return safety::firewall_save_config(home, c);
  });
  co_return co_await std::move(pending);
}

Task<Result<json>> add_rule(CommandContext& ctx) {
  auto st = ctx.state<SafetyState>("state");
  if (!st) co_return Error{st.error()};
  auto rule = ctx.arg<json>("rule");
  if (!rule) co_return Error{rule.error()};
  auto pending = under_lock(*st, [r = std::move(*rule)](const std::filesystem::path& home) {
    return safety::firewall_add_rule(home, r);
  });
  co_return co_await std::move(pending);
}

Task<Result<json>> remove_rule(CommandContext& ctx) {
  auto st = ctx.state<SafetyState>("state");
  if (!st) co_return Error{st.error()};
  auto id = ctx.arg<std::string>("rule_id");
  if (!id) co_return Error{id.error()};
  auto pending = under_lock(*st, [i = std::move(*id)](const std::filesystem::path& home) {
    return safety::firewall_remove_rule(home, i);
  });
  co_return co_await std::move(pending);
}

Task<Result<json>> check(CommandContext& ctx) {
  auto st = ctx.state<SafetyState>("state");
  if (!st) co_return Error{st.error()};
  auto domain = ctx.arg<std::string>("domain");
  if (!domain) co_return Error{domain.error()};
  auto pending = under_lock(*st, [d = std::move(*domain)](const std::filesystem::path& home) -> Result<json> {
    return safety::firewall_check_domain(home, d);
  });
  co_return co_await std::move(pending);
}

}  // namespace firewall_commands_detail

void register_firewall_commands(Dispatcher& d) {
  namespace fcd = firewall_commands_detail;
  d.add("firewall_get_config", fcd::get_config);
  d.add("firewall_save_config", fcd::save_config);
  d.add("firewall_add_rule", fcd::add_rule);
  d.add("firewall_remove_rule", fcd::remove_rule);
  d.add("firewall_check_domain", fcd::check);
}

}  // namespace kelo::commands
