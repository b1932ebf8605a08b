// The model services and the cloud service as one program of their own, for
// tests that run the whole application as a process: the loopback model
// server and the fake cloud service, scripted over a control port.
//   kelo_fake_services --control <port>
// Prints one line {"model": <base URL>, "cloud": <base URL>} once both listen.
// Control orders, one JSON object a line, each answered by one line:
//   {"cmd": "model_reply", "text": T}      the next model reply carries T
//   {"cmd": "model_default", "text": T}    replies once the script is used up
//   {"cmd": "model_requests"}              {"requests": [{method, target, body}]}
//   {"cmd": "cloud_account", "token": T, "account": {...}}
//   {"cmd": "cloud_user", "email": E, "password": P, "name": N}
//                                          an account that signs in with E and P
//   {"cmd": "cloud_requests"}              as model_requests, for the cloud
//   {"cmd": "cloud_account_fields", "email": E, "fields": {...}}
//                                          lays the fields over the account of E
//   {"cmd": "cloud_balance", "balance": {...}}
//                                          what "/developer/balance" answers
//   {"cmd": "cloud_payout", "payout": {...}}
//                                          a payout listed by "/developer/payouts"
//   {"cmd": "cloud_bearers", "path": P}    {"tokens": [...]}: the bearer tokens the
//                                          cloud's requests to path P (every path
//                                          when P is empty) carried, in order
#include "fakes/cloud_server.hpp"
#include "fakes/model_server.hpp"

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace fake_services {

json listed(const std::vector<kelo::test::RecordedRequest>& requests) {
  json out = json::array();
  for (const auto& r : requests) {
    json body = r.json();
    out.push_back({{"method", r.method}, {"target", r.target}, {"body", body.is_null() ? json(r.body) : body}});
  }
  return {{"requests", out}};
}

json run_command(kelo::test::ModelServer& model, kelo::test::CloudServer& cloud, const json& cmd) {
  std::string name = cmd.value("cmd", "");
  if (name == "model_reply") {
    model.reply_text(cmd.value("text", ""));
    return {{"ok", true}};
  }
  if (name == "model_default") {
    model.set_default_text(cmd.value("text", "ok"));
    return {{"ok", true}};
  }
  if (name == "model_requests") return listed(model.requests());
  if (name == "cloud_account") {
    cloud.add_account(cmd.value("token", ""), cmd.value("account", json::object()));
    return {{"ok", true}};
  }
  if (name == "cloud_user") {
    cloud.add_user(cmd.value("email", ""), cmd.value("password", ""), cmd.value("name", ""));
    return {{"ok", true}};
  }
  if (name == "cloud_requests") return listed(cloud.requests());
  // A developer's account: its record, its balance and its payouts.
  if (name == "cloud_account_fields") {
    bool known = cloud.update_account(cmd.value("email", ""), cmd.value("fields", json::object()));
    return known ? json{{"ok", true}} : json{{"ok", false}, {"error", "no such user"}};
  }
  if (name == "cloud_balance") {
    cloud.set_balance(cmd.value("balance", json::object()));
    return {{"ok", true}};
  }
  if (name == "cloud_payout") {
    cloud.add_payout(cmd.value("payout", json::object()));
    return {{"ok", true}};
  }
  if (name == "cloud_bearers") {
    const std::string path = cmd.value("path", "");
    const std::string prefix = "Bearer ";
    json tokens = json::array();
    for (const auto& r : cloud.requests()) {
      auto auth = r.header("authorization").value_or("");
      if ((path.empty() || r.path() == path) && auth.rfind(prefix, 0) == 0) tokens.push_back(auth.substr(prefix.size()));
    }
    return {{"tokens", tokens}};
  }
  return {{"ok", false}, {"error", "unknown command"}};
}

}  // namespace fake_services

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // A test that dies must not leave its services behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::uint16_t control = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--control") control = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
  }
  kelo::test::ModelServer model;
  kelo::test::CloudServer cloud;
  asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), control);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::cerr << "fake services: " << e.what() << std::endl;
    return 2;
  }
  std::cout << json{{"model", model.base_url()}, {"cloud", cloud.base_url()},
                    {"control", acceptor.local_endpoint().port()}}.dump()
            << std::endl;
  // One connection at a time is all a test script needs.
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s(io);
    acceptor.accept(s, ec);
    if (ec) continue;
    asio::streambuf buf;
    for (;;) {
      std::size_t n = asio::read_until(s, buf, '\n', ec);
      if (ec) break;
      std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      json cmd = json::parse(line, nullptr, false);
      json out = cmd.is_discarded() ? json{{"ok", false}, {"error", "bad json"}}
                                    : fake_services::run_command(model, cloud, cmd);
      std::string text = out.dump() + "\n";
      asio::write(s, asio::buffer(text), ec);
      if (ec) break;
    }
  }
}
