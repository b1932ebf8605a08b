#include "core/flags.hpp"
#include "core/paths.hpp"
#include "commands/registry.hpp"
#include "platform/relaunch.hpp"

namespace kelo::commands {

namespace core_commands_detail {

// Whether start-up ended and how, what it went on from, and whether it warms
// the gateway now: the start-up overlay asks once it listens, so an
// announcement made before the page loaded is not lost.
json startup_status() {
  json failed;
  if (auto f = flags::startup_failure().get()) failed = json{{"phase", f->phase}, {"reason", f->reason}};
  json vault;
  if (auto v = flags::vault_unlock_failure()) vault = json{{"file", v->file}, {"reason", v->reason}, {"damaged", v->damaged}};
  return json{{"failed", std::move(failed)},
              {"ready", flags::backend_ready().load()},
              {"vault_unlock_failed", flags::vault_auto_unlock_failed().load()},
              {"vault_unlock_failure", std::move(vault)},
              {"warming", flags::gateway_warming().load()},
              {"warnings", flags::startup_warnings()}};
}

Task<Result<json>> relaunch(Relauncher& r) {
  if (!r.relaunch) co_return Error{"Relaunching is not available here"};
  if (auto started = r.relaunch(); !started) co_return Error{"Could not relaunch Kelo: " + started.error()};
  co_return json{{"relaunching", true}};
}

}  // namespace core_commands_detail

void register_core_commands(Dispatcher& d) {
  namespace ccd = core_commands_detail;
  // Answered on the spot: they work before the back end is up.
  d.add_inline("is_backend_ready", [] { return json(flags::backend_ready().load()); });
  d.add_inline("get_log_dir", [] { return json(paths::display(paths::log_dir())); });
  d.add_inline("startup_status", [] { return ccd::startup_status(); });
  // Needs only the shell's relauncher, so it works after a failed start-up too.
  d.add("relaunch_app", {"relauncher"}, ccd::relaunch);
}

}  // namespace kelo::commands
