// The settings area's commands: the browser extension's folder and the
// guardian settings of the settings view.
#include "commands/registry.hpp"
#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "llm/settings_file.hpp"
#include "models/codec.hpp"
#include "openclaw/extension.hpp"
#include "safety/policy.hpp"
#include "safety/safety_state.hpp"
#include "safety/sentinel.hpp"

namespace kelo::commands {

namespace settings_commands_detail {

namespace fs = std::filesystem;

// The extension is copied once from the gateway package in the data folder
// to the data folder's `browser-relay`, the folder the user loads into the
// browser. The data folder is read from the environment on each call, as the
// home is. Empty while neither exists: there is no folder to point to yet.
Task<Result<json>> get_extension_path() {
  auto home = paths::user_home(paths::process_env);
  if (!home) co_return Error{"Cannot determine home directory"};
  fs::path data = paths::compute_app_home(paths::process_env);
  fs::path target = data / "browser-relay";
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    for (const auto& package : {paths::gateway_package_dir(data), paths::gateway_package_dir_fallback(data)}) {
      fs::path source = package / "assets" / "chrome-extension";
      if (!fs::exists(source, ec)) continue;
      if (auto st = openclaw::copy_dir_recursive(source, target); !st) co_return Error{st.error()};
      break;
    }
  }
  co_return json(fs::exists(target, ec) ? paths::display(target) : std::string());
}

json guardian_settings(const models::PolicyConfig& policy) {
  json all = models::to_value(policy);
  return json{{"pii_overrides", all["pii_overrides"]}, {"session_auto_approve", all["session_auto_approve"]}};
}

// A permissions.json that can't be read is said so: the sentinel runs on
// the closed policy meanwhile, which is no setting of the user's.
Task<Result<json>> get_guardian_config(safety::SafetyState& settings, safety::SentinelCell& cell) {
  const fs::path file = settings.home / "permissions.json";
  {
    auto file_guard = co_await llm::settings_file_lock(file).lock();
    auto read = co_await run_blocking(*settings.pool, [&file] { return safety::read_permissions_config(file.parent_path()); });
    if (!read) co_return Error{read.error()};
  }
  auto guard = co_await cell.mutex.lock();
  co_return guardian_settings(cell.sentinel.policy());
}

// The two guardian members are kept in permissions.json beside the other
// overrides, which stay as the file has them, and the sentinel follows at
// once. Other members of `config` are not the settings view's to change. A
// file that does not read is refused and left alone: rewriting it from the
// defaults would drop the user's other overrides.
Task<Result<json>> save_guardian_config(safety::SafetyState& settings, safety::SentinelCell& cell, json config) {
  if (!config.is_object()) co_return json(nullptr);
  const fs::path file = settings.home / "permissions.json";
  auto file_guard = co_await llm::settings_file_lock(file).lock();
  auto work = [&file, &config]() -> Result<models::PolicyConfig> {
    auto current = safety::read_permissions_config_for_change(file.parent_path());
    if (!current) return Error{current.error()};
    json doc = models::to_value(*current);
    for (const char* key : {"pii_overrides", "session_auto_approve"}) {
      if (config.contains(key)) doc[key] = config[key];
    }
    auto policy = models::read_value<models::PolicyConfig>(doc);
    if (!policy) return policy;
    if (auto st = atomic_file::write_file(file, models::to_text(*policy, 2)); !st) return Error{st.error()};
    return policy;
  };
  auto saved = co_await run_blocking(*settings.pool, std::move(work));
  if (!saved) co_return Error{saved.error()};
  auto guard = co_await cell.mutex.lock();
  auto policy = cell.sentinel.policy();
  policy.pii_overrides = saved->pii_overrides;
  policy.session_auto_approve = saved->session_auto_approve;
  cell.sentinel.set_policy(std::move(policy));
  co_return json(nullptr);
}

// The user's own choice for one of a provider's tools: run freely (the
// observe class, no prompt) or ask as what it is. Kept in permissions.json's
// consent overrides, which the sentinel follows at once; only a provider's
// listed tool can be set here.
Task<Result<json>> set_tool_consent(safety::SafetyState& settings, safety::SentinelCell& cell, std::string tool,
                                    bool run_freely) {
  {
    auto guard = co_await cell.mutex.lock();
    if (!cell.sentinel.provider_tool(tool)) co_return Error{"Not a connected provider's tool: " + tool};
  }
  const fs::path file = settings.home / "permissions.json";
  auto file_guard = co_await llm::settings_file_lock(file).lock();
  auto work = [&file, &tool, run_freely]() -> Result<models::PolicyConfig> {
    auto current = safety::read_permissions_config_for_change(file.parent_path());
    if (!current) return Error{current.error()};
    if (run_freely) {
      current->consent_overrides[tool] = models::ConsentMode::Observe;
    } else {
      current->consent_overrides.erase(tool);
    }
    if (auto st = atomic_file::write_file(file, models::to_text(*current, 2)); !st) return Error{st.error()};
    return current;
  };
  auto saved = co_await run_blocking(*settings.pool, std::move(work));
  if (!saved) co_return Error{saved.error()};
  auto guard = co_await cell.mutex.lock();
  auto policy = cell.sentinel.policy();
  if (run_freely) {
    policy.consent_overrides[tool] = models::ConsentMode::Observe;
  } else {
    policy.consent_overrides.erase(tool);
  }
  cell.sentinel.set_policy(std::move(policy));
  co_return json{{"run_freely", run_freely}, {"tool", tool}};
}

}  // namespace settings_commands_detail

void register_settings_commands(Dispatcher& d) {
  namespace scd = settings_commands_detail;
  d.add("get_extension_path", scd::get_extension_path);
  d.add("get_guardian_config", {"state", "state"}, scd::get_guardian_config);
  d.add("save_guardian_config", {"state", "state", "config"}, scd::save_guardian_config);
  d.add("set_tool_consent", {"state", "state", "tool", "run_freely"}, scd::set_tool_consent);
}

}  // namespace kelo::commands
