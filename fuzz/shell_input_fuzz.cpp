// What reaches the shell from outside: a second launch's arguments (any
// program can start kelo with a link), the page's bridge messages and the
// paths it requests from the embedded origin, and the addresses of the
// outside services that the environment sets for the pages. Any bytes must be handled
// without harm.
#include "fuzz_target.hpp"
#include "platform/asset_server.hpp"
#include "platform/bridge.hpp"
#include "platform/deep_link.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(shell_input) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* prefix : {"kelo://checkout/", "kelo://auth/callback?", ""}) {
    std::string arg = std::string(prefix) + std::string(text);
    if (auto p = kelo::deep_link_payload(arg)) (void)p->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
  (void)kelo::decode_query(text);
  (void)kelo::asset_request_path(text);
  (void)kelo::asset_mime_type(text, text);
  kelo::PageSettings page{{{"cloud_api_base", std::string(text)}}, {std::string(text)}, {std::string(text)}};
  (void)kelo::web_origin(text);
  (void)kelo::served_policy(text, {"'sha256-x'"}, page);
  (void)kelo::with_served_meta_policy(std::string(text), page);
  (void)kelo::bridge_script(page);
  (void)kelo::serve_asset(kelo::embedded_assets(), text, "script-src 'self'", "kelo-app://localhost");

  static auto context = std::make_shared<const kelo::AppContext>(kelo::build_app_context());
  kelo::Bridge::Deps deps;
  deps.context = context;
  std::size_t answered = 0;
  deps.sink = [&](std::string) { ++answered; };
  kelo::Bridge bridge(std::move(deps));
  bridge.on_message(text, kelo::CallOrigin{});
  return 0;
}
