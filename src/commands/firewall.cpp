// The domain firewall commands: each change is a read, a change and an
// atomic rewrite of firewall.json under the file's lock, and the agent's
// browser guard reads the rules in again before the lock is let go. The
// decision log lives in the task database.
#include "commands/registry.hpp"
#include "llm/settings_file.hpp"
#include "safety/firewall.hpp"
#include "safety/safety_state.hpp"
#include "storage/database.hpp"

namespace kelo::commands {

namespace firewall_commands_detail {

using safety::SafetyState;

// After a change, still under the file's lock: the browser guard's rules are
// read in again, so the agent's browser's next request meets the new ones.
// They are read after a failed change too, which may have moved the file.
template <class F>
auto then_guard_rules(const SafetyState& st, F work) {
  return [rules = st.firewall_rules, work = std::move(work)](const std::filesystem::path& home) -> Result<json> {
    Result<json> r = work(home);
    if (rules) rules->reload();
    return r;
  };
}

template <class F>
Task<Result<json>> under_lock(std::shared_ptr<SafetyState> st, F work) {
  auto guard = co_await llm::settings_file_lock(safety::firewall_path(st->home)).lock();
  auto pending = run_blocking(*st->pool, [st, work = std::move(work)]() -> Result<json> { return work(st->home); });
  auto r = co_await std::move(pending);
  co_return r;
}

// The stored configuration with the domains that are always allowed beside it.
json with_always_allow(json config, const SafetyState& st) {
  config["always_allow"] = st.always_allow;
  return config;
}

Task<Result<json>> get_config(std::shared_ptr<SafetyState> st) {
  auto pending = under_lock(st, [](const std::filesystem::path& home) -> Result<json> {
    return safety::firewall_get_config(home);
  });
  auto r = co_await std::move(pending);
  if (!r) co_return r;
  co_return with_always_allow(std::move(*r), *st);
}

// The default configuration (allow, no rules) replaces the stored one.
Task<Result<json>> reset_defaults(std::shared_ptr<SafetyState> st) {
  auto work = then_guard_rules(*st, [](const std::filesystem::path& home) -> Result<json> {
    // A whole save: an unreadable file is kept aside under a dated name first.
    auto defaults = safety::FirewallConfig::default_config().to_json();
    auto saved = safety::firewall_save_config(home, defaults);
    if (!saved) return Error{saved.error()};
    return defaults;
  });
  auto pending = under_lock(st, std::move(work));
  auto r = co_await std::move(pending);
  if (!r) co_return r;
  co_return with_always_allow(std::move(*r), *st);
}

Task<Result<json>> get_log(storage::Database& db, std::optional<std::uint32_t> limit) {
  const auto n = static_cast<std::uint32_t>(
      std::min<std::size_t>(limit.value_or(50), storage::Database::kFirewallLogRows));
  auto entries = co_await db.firewall_log(n);
  if (!entries) co_return Error{entries.error()};
  co_return json{{"entries", std::move(*entries)}};
}

Task<Result<json>> clear_log(storage::Database& db) {
  auto cleared = co_await db.clear_firewall_log();
  if (!cleared) co_return Error{cleared.error()};
  co_return json{{"status", "ok"}};
}

Task<Result<json>> save_config(std::shared_ptr<SafetyState> st, json config) {
  auto work = then_guard_rules(*st, [c = std::move(config)](const std::filesystem::path& home) {
    return safety::firewall_save_config(home, c);
  });
  auto pending = under_lock(std::move(st), std::move(work));
  co_return co_await std::move(pending);
}

Task<Result<json>> add_rule(std::shared_ptr<SafetyState> st, json rule) {
  auto work = then_guard_rules(*st, [r = std::move(rule)](const std::filesystem::path& home) {
    return safety::firewall_add_rule(home, r);
  });
  auto pending = under_lock(std::move(st), std::move(work));
  co_return co_await std::move(pending);
}

Task<Result<json>> remove_rule(std::shared_ptr<SafetyState> st, std::string id) {
  auto work = then_guard_rules(*st, [i = std::move(id)](const std::filesystem::path& home) {
    return safety::firewall_remove_rule(home, i);
  });
  auto pending = under_lock(std::move(st), std::move(work));
  co_return co_await std::move(pending);
}

Task<Result<json>> check(std::shared_ptr<SafetyState> st, std::string domain) {
  auto pending = under_lock(std::move(st), [d = std::move(domain)](const std::filesystem::path& home) -> Result<json> {
    return safety::firewall_check_domain(home, d);
  });
  co_return co_await std::move(pending);
}

}  // namespace firewall_commands_detail

void register_firewall_commands(Dispatcher& d) {
  namespace fcd = firewall_commands_detail;
  d.add("firewall_get_config", {"state"}, fcd::get_config);
  d.add("firewall_save_config", {"state", "config"}, fcd::save_config);
  d.add("firewall_add_rule", {"state", "rule"}, fcd::add_rule);
  d.add("firewall_remove_rule", {"state", "rule_id"}, fcd::remove_rule);
  d.add("firewall_check_domain", {"state", "domain"}, fcd::check);
  d.add("firewall_reset_defaults", {"state"}, fcd::reset_defaults);
  d.add("firewall_get_log", {"state", "limit"}, fcd::get_log);
  d.add("firewall_clear_log", {"state"}, fcd::clear_log);
}

}  // namespace kelo::commands
