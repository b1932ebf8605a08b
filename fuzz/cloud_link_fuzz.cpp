// What reaches the cloud link from outside: relay frames from the phone,
// requests to the sign-in listener, the session's protected files, token
// bundles downloaded from the cloud, and links handed to the opener. Each
// must be judged without a crash on any bytes. The first byte picks the
// reader; the rest is its input.
#include "fuzz_target.hpp"
#include "agent/mobile_commands.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/mobile_relay.hpp"
#include "cloud/oauth_callback.hpp"
#include "cloud/relay_crypto.hpp"
#include "core/url.hpp"
#include "core/whatwg_url.hpp"
#include "models/cloud.hpp"
#include "platform/data_protection.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path dir;
  std::shared_ptr<kelo::DataProtection> dp;
  Folder() {
    char tmpl[] = "/tmp/kelo-cloud-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl);
    dp = std::make_shared<kelo::DataProtection>(dir / "key");
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

}  // namespace

KELO_FUZZ_TARGET_MAIN(cloud_link) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto frame = kelo::cloud::read_inbound(in);
      if (frame.kind == kelo::cloud::Inbound::Kind::Command) {
        (void)kelo::cloud::reply_frame(frame.command.params, frame.command.req_id);
        (void)kelo::agent::mobile_task_json(frame.command.params);
        (void)kelo::agent::mobile_schedule_json(frame.command.params);
      }
      break;
    }
    case 1:
      (void)kelo::cloud::decide_oauth_reply(in, "state");
      (void)kelo::url::parse_query_string(in);
      break;
    case 2: {
      if (auto text = kelo::cloud::unprotect_file_text(*folder().dp, in)) (void)kelo::models::AuthState::from_text(*text);
      (void)kelo::models::AuthState::from_text(in);
      (void)kelo::models::RelayConfig::from_text(in);
      (void)kelo::models::MobileConfig::from_text(in);
      (void)kelo::models::DeviceFile::from_text(in);
      break;
    }
    case 3: {
      if (auto bundle = kelo::models::EncryptedTokenBundle::from_text(in)) {
        (void)kelo::cloud::import_token_bundle(*bundle, "passphrase", 1);
      }
      break;
    }
    case 4:
      (void)kelo::whatwg::parse_url(in);
      break;
    default:
      (void)kelo::agent::truncate_for_mobile(in, in.size() / 2);
      break;
  }
  return 0;
}
