#include "core/setup.hpp"

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/startup.hpp"

namespace kelo {

void setup_app(Shell& shell, Runtime& runtime) {
  auto log = log::get("kelo_lib::setup");
  log->info("[Setup] Application home: {}", paths::display(paths::app_home()));
  // The folders exist from the first moment, whatever the gateways do; the
  // application state ensures them again when it is built.
  if (auto st = paths::ensure_data_dirs(); !st) {
    log->error("[Setup] Could not create the data folders: {}", st.error());
  }
  // The deep-link plug-in answers the launch's own link to the front-end.
  shell.register_plugin("deep-link");
  // The shell is the application handle: commands and tasks emit through it.
  // It outlives the run time's tasks, so the handle does not own it.
  std::shared_ptr<EventSink> app(std::shared_ptr<void>(), &shell);
  shell.states().manage<EventSink>(app);
  auto package_dir = choose_gateway_package_dir(paths::gateway_package_dir(), paths::gateway_package_dir_fallback());
  auto options = BackendOptions::standard(runtime);
  // The cloud session is restored before any command can ask for it.
  auto& so = options.state;
  so.cloud_session = cloud::make_cloud_cell({so.app_home, so.protection}, so.cloud, *so.blocking);
  so.cloud_session->clock = so.clock;
  shell.states().manage<cloud::CloudCell>(so.cloud_session);
  runtime.spawn(initialize_backend(app, shell.states_handle(), package_dir, std::move(options)));
}

}  // namespace kelo
