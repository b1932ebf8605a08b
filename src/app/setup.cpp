#include "app/setup.hpp"

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "app/startup.hpp"
#include "cloud/cloud_state.hpp"

namespace kelo {

PageSettings page_settings_for(const cloud::CloudSettings& c) {
  PageSettings p;
  p.values = {
      {"cloud_api_base", c.cloud_api_base},
      {"logo_origin", c.logo_origin},
      {"logo_client_id", c.logo_client_id},
      {"icon_origin", c.icon_origin},
      {"teller_signup_url", c.teller_signup_url},
      {"snaptrade_docs_url", c.snaptrade_docs_url},
      {"webhook_root", c.webhook_root},
      {"maker_web_base", c.maker_web_base},
  };
  p.connect = {c.cloud_api_base};
  p.images = {c.logo_origin, c.icon_origin};
  return p;
}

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
  shell.set_page_settings(page_settings_for(so.cloud));
  so.cloud_session = cloud::make_cloud_cell({so.app_home, so.protection}, so.cloud, *so.blocking);
  so.cloud_session->clock = so.clock;
  shell.states().manage<cloud::CloudCell>(so.cloud_session);
  runtime.spawn(initialize_backend(app, shell.states_handle(), package_dir, std::move(options)));
}

}  // namespace kelo
