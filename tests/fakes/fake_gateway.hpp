#pragma once
// Test side of the fake gateway program: starting it (directly, or through a
// fake `node` runtime as the launcher starts the real gateway) and ordering
// it about on its control port.
#include "openclaw/client.hpp"
#include "support/subprocess.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace kelo::test {

// A loopback port nobody listens on now (and, for gateways, the ports up to
// port + 4 too: the relay and the browser guard beside it).
std::uint16_t free_port();
std::uint16_t free_gateway_port();
// Somebody accepts connections on the loopback port now.
bool port_listens(std::uint16_t port);

std::filesystem::path fake_gateway_program();
// A fake gateway that runs under the program's bound on a gateway's memory.
// The sanitizers' shadow memory never fits that bound, so an instrumented
// tree takes the uninstrumented fake gateway that KELO_PLAIN_FAKE_GATEWAY
// names (the full run points it at the release tree's); empty when there is
// none.
std::filesystem::path bounded_fake_gateway_program();

// Sends one command to a fake gateway's control port and returns its answer.
class FakeGatewayControl {
 public:
  explicit FakeGatewayControl(std::uint16_t port) : port_(port) {}
  nlohmann::json send(const nlohmann::json& command) const;
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  nlohmann::json state() const { return send({{"cmd", "state"}}); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

// The fake gateway run directly as a child of the test.
class FakeGateway {
 public:
  explicit FakeGateway(std::string token = "0123456789abcdef0123456789abcdef", Env extra = {},
                       std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const FakeGatewayControl& control() const { return control_; }
  nlohmann::json send(const nlohmann::json& c) const { return control_.send(c); }
  // Kills the gateway now, as its end does; its clients see their
  // connections end.
  void stop() { process_.reset(); }
  // What a client of Kelo's needs to connect to this gateway in `role`.
  openclaw::ConnectOptions connect_options(std::shared_ptr<Clock> clock, std::string role) const {
    openclaw::ConnectOptions o;
    o.clock = std::move(clock);
    o.port = port_;
    o.token = token_;
    o.role = std::move(role);
    return o;
  }

 private:
  std::string token_;
  std::uint16_t port_;
  FakeGatewayControl control_;
  std::unique_ptr<Subprocess> process_;
};

// For a rig's end, before its run time goes: ends the client's event stream
// (its readers end), then the gateway, and waits (bounded) until the client
// has seen its connection end. A request still waiting then has failed and
// handed its coroutine back to the run time, whose stop destroys it; one
// still waiting on a live connection when the run time stops would keep its
// coroutine and the client holding each other for good.
void let_gateway_go(FakeGateway& gateway, openclaw::OpenClawClient& client);

// A folder with a `node` script that answers --version with `version` and
// otherwise runs the fake gateway with the given extra environment, and a
// package folder holding an `openclaw.mjs` entry.
// `program` is the fake gateway it runs (this tree's own by default).
struct FakeNodeInstall {
  FakeNodeInstall(const std::filesystem::path& root, const std::string& version, const Env& extra,
                  const std::filesystem::path& program = {});
  std::filesystem::path node;
  std::filesystem::path package_dir;
};

}  // namespace kelo::test
