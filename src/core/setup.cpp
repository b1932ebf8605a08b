#include "core/setup.hpp"

#include "core/logging.hpp"
#include "core/paths.hpp"

namespace kelo {

void setup_app(Shell& shell) {
  auto log = log::get("kelo_lib::setup");
  log->info("[Setup] Application home: {}", paths::display(paths::app_home()));
  if (auto st = paths::ensure_data_dirs(); !st) {
    log->error("[Setup] Could not create the data folders: {}", st.error());
  }
}

}  // namespace kelo
