#pragma once
// Where the bank connection goes and how long it waits: the application's
// values, or a test's fakes and free ports.
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kelo::teller {

struct TellerSettings {
  // The bank API's origin, without a trailing slash.
  std::string api_base = "https://api.teller.io";
  // The origin the Connect page loads "/connect/connect.js" from.
  std::string connect_host = "https://cdn.teller.io";
  // Certificates trusted besides the system's; empty in the application.
  std::string extra_ca_pem;
  // The Connect listener binds the first free port of this range.
  std::uint16_t first_port = 17360;
  std::uint16_t port_count = 10;
  std::chrono::seconds listener_lifetime{300};
  std::chrono::seconds wait_limit{300};
  // A bank that does not answer ends the request instead of holding a tool.
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};
  // A browser's callback request must arrive whole within this time.
  std::chrono::seconds request_timeout{10};
};

// What every bank operation needs besides the vault.
struct TellerEnv {
  TellerSettings settings;
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<Clock> clock;
  // Asked before every request of the clients built from this env; empty:
  // none (the front-end's own commands).
  http::HostGate gate;
  // The user's domain firewall: the agent's bank tools run under a copy of
  // this env whose `gate` is this one.
  http::HostGate agent_gate;
};

}  // namespace kelo::teller
