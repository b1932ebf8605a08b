// The front-end's bank commands. The bodies live in teller/bank_commands;
// this table reads their arguments and managed states.
#include "agent/runner.hpp"
#include "commands/registry.hpp"
#include "platform/bridge.hpp"
#include "platform/event_sink.hpp"
#include "platform/link_opener.hpp"
#include "skills/registry.hpp"
#include "teller/bank_commands.hpp"
#include "vault/store.hpp"

namespace kelo::commands {

namespace teller_commands_detail {

using VaultPtr = std::shared_ptr<VaultCell>;
using EnvPtr = std::shared_ptr<teller::TellerEnv>;
using SkillsPtr = std::shared_ptr<skills::SkillRegistryCell>;
using RunnerOpt = std::optional<std::shared_ptr<agent::RunnerCell>>;
using AppOpt = std::optional<std::shared_ptr<EventSink>>;

// Collects the shared pointers into the one bundle that the bank calls take. The parameters are by
// value and then moved, so a caller that passes its own pointer copies it once and the bundle
// holds its own share of the object. An empty runner or app leaves that field as BankHandles made
// it, which is what the calls with three arguments rely on.
teller::BankHandles handles(VaultPtr vault, EnvPtr env, SkillsPtr skills, RunnerOpt runner = {}, AppOpt app = {}) {
  teller::BankHandles h;
  h.vault = std::move(vault);
  h.env = std::move(env);
  h.skills = std::move(skills);
  if (runner) h.runner = std::move(*runner);
  if (app) h.app = std::move(*app);
  return h;
}

}  // namespace teller_commands_detail

void register_teller_commands(Dispatcher& d) {
  namespace tcd = teller_commands_detail;
  using tcd::EnvPtr;
  using tcd::SkillsPtr;
  using tcd::VaultPtr;

  // The names pair by position with the handler's parameters, here and in the entries below:
  // "state" stands for a managed object, while a name such as "zip_path" is an argument of the
  // call. A reordered parameter needs its name moved too. This handler uses only the vault, so it
  // takes the cell by reference and builds no bundle.
  d.add("teller_has_credentials", {"state"}, [](VaultCell& vault) { return teller::teller_has_credentials(vault); });
  d.add("teller_save_credentials", {"state", "state", "state", "zip_path", "app_id"},
        [](VaultPtr vault, EnvPtr env, SkillsPtr skills, std::string zip_path, std::string app_id) {
          return teller::teller_save_credentials(tcd::handles(vault, env, skills), std::move(zip_path),
                                                 std::move(app_id));
        });
  d.add("teller_clear_credentials", {"state", "state", "state"}, [](VaultPtr vault, EnvPtr env, SkillsPtr skills) {
    return teller::teller_clear_credentials(tcd::handles(vault, env, skills));
  });

  d.add("teller_get_accounts", {"state", "state", "state"}, [](VaultPtr vault, EnvPtr env, SkillsPtr skills) {
    return teller::teller_get_accounts(tcd::handles(vault, env, skills));
  });
  d.add("teller_get_balance", {"state", "state", "state", "account_id"},
        [](VaultPtr vault, EnvPtr env, SkillsPtr skills, std::string account_id) {
          return teller::teller_get_balance(tcd::handles(vault, env, skills), std::move(account_id));
        });
  // An empty count is handed on as it is; no default is chosen here.
  d.add("teller_get_transactions", {"state", "state", "state", "account_id", "count"},
        [](VaultPtr vault, EnvPtr env, SkillsPtr skills, std::string account_id, std::optional<std::uint32_t> count) {
          return teller::teller_get_transactions(tcd::handles(vault, env, skills), std::move(account_id), count);
        });

  d.add("teller_list_enrollments", {"state"}, [](VaultCell& vault) { return teller::teller_list_enrollments(vault); });
  d.add("teller_remove_enrollment", {"state", "enrollment_id"}, [](VaultCell& vault, std::string enrollment_id) {
    return teller::teller_remove_enrollment(vault, std::move(enrollment_id));
  });

  // The only command here that fills in the runner and the app of the bundle. Those two and the
  // opener are optional parameters, so the handler can be called without them. The four "state"
  // names cover the vault, env, skills and runner, the two "app" names the event sink and the
  // opener, in that order.
  d.add("teller_start_connect", {"state", "state", "state", "state", "app", "app"},
        [](VaultPtr vault, EnvPtr env, SkillsPtr skills, tcd::RunnerOpt runner, tcd::AppOpt app,
           std::optional<std::shared_ptr<LinkOpener>> opener) {
          // Both tests are needed: the optional may be empty, or it may hold a null pointer, and
          // either way the desktop's opener is used.
          return teller::teller_start_connect(tcd::handles(vault, env, skills, std::move(runner), std::move(app)),
                                              // The window's own opener; without a window, the desktop's.
                                              opener && *opener ? *opener : system_link_opener());
        });
}

}  // namespace kelo::commands
