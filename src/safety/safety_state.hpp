#pragma once
// What the model, budget and firewall commands share: where the settings
// files lie, the sealing of model keys, the model services' base addresses
// and the blocking pool. Start-up registers one; tests register their own.
#include "core/runtime.hpp"
#include "llm/gateway_restart.hpp"
#include "llm/services.hpp"
#include "platform/data_protection.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelo::safety {

class FirewallRules;

struct SafetyState {
  std::filesystem::path home;
  std::shared_ptr<DataProtection> protection;
  llm::ModelServiceAddresses services;
  asio::thread_pool* pool = nullptr;
  // Where the gateway state folders lie, and the writer of their credential
  // files (the gateway's own; none: the files are left alone).
  std::filesystem::path user_home;
  llm::AuthProfileWriter auth_writer;
  // The domains Kelo itself must reach (the model services, the cloud
  // service); its own requests are not filtered, and the page shows them.
  std::vector<std::string> always_allow;
  // The firewall's rules as the agent's browser guard holds them; the
  // firewall's commands read them in again after each change (none: no
  // guard to tell).
  std::shared_ptr<FirewallRules> firewall_rules;

  // The data folder, the user's protection and the public addresses.
  static std::shared_ptr<SafetyState> standard(asio::thread_pool& pool);
};

}  // namespace kelo::safety
