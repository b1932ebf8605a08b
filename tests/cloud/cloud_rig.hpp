#pragma once
// A cloud session of the test's own: a data folder, a user key, the fake
// cloud service, and the session record made from that folder.
#include "cloud/cloud_client.hpp"
#include "cloud/cloud_state.hpp"
#include "core/base64.hpp"
#include "core/http_client.hpp"
#include "fakes/cloud_server.hpp"
#include "fakes/test_runtime.hpp"
#include "platform/data_protection.hpp"
#include "support/subprocess.hpp"
#include "../vault/vault_fixture.hpp"

#include <fstream>

namespace kelo::test {

// A data folder and a user key of the test's own.
using CloudFolder = VaultFolder;

struct CloudRig : CloudFolder {
  TestRuntime rt;
  CloudServer server;
  cloud::CloudSettings settings = cloud::CloudSettings::at(server.base_url());

  cloud::CloudFiles files() const { return {home, protection}; }
  std::shared_ptr<cloud::CloudCell> restore() { return cloud::make_cloud_cell(files(), settings, rt.rt.blocking_pool()); }

  void write(const char* name, const std::string& text) const { std::ofstream(file(name), std::ios::binary) << text; }
  // The file in its protected form, as this program writes it.
  void write_protected(const char* name, const std::string& json_text) const {
    write(name, base64::encode(*protection->protect(json_text)));
  }
  // The JSON of a protected file, or null when it does not open.
  nlohmann::json unprotected(const char* name) const {
    auto text = cloud::unprotect_file_text(*protection, bytes(name));
    if (!text) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
  }
};

}  // namespace kelo::test
