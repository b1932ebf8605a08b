#include "core/flags.hpp"
#include "core/paths.hpp"
#include "commands/registry.hpp"

namespace kelo::commands {

void register_core_commands(Dispatcher& d) {
  // The two commands answered on the spot: they work before the back end is up.
  d.add_inline("is_backend_ready", [] { return json(flags::backend_ready().load()); });
  d.add_inline("get_log_dir", [] { return json(paths::display(paths::log_dir())); });
}

}  // namespace kelo::commands
