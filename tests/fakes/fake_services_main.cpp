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
// With `--files <folder>` the program also runs the fakes of the connection
// features, each printed in the first line: "provider" (one tool provider's
// authorization server and MCP endpoint), "teller" (the bank API over mutual
// TLS) and "teller_connect" (its Connect script), "snaptrade" (the brokerage
// API's base URL); into the folder it writes "teller-ca.pem" (the CA the bank
// client must trust) and "teller.zip" (a client certificate of that CA and
// its key, as the bank's dashboard hands them out). Their orders:
//   {"cmd": "provider_accept_token", "token": T}   the MCP endpoint takes T
//   {"cmd": "provider_requests"}           as model_requests, for the provider
//   {"cmd": "cloud_oauth", "state": S, "code": C}  the relay's poll answers
//                                          {code, state} for S from now on
//   {"cmd": "teller_login", "token": T, "accounts": [{id, name, last_four,
//     subtype, institution}]}              an access token the bank knows
//   {"cmd": "teller_requests"}             {"requests": [{path, query, subject}]}
//   {"cmd": "snaptrade_authorizations", "authorizations": [...], "accounts": [...]}
//   {"cmd": "snaptrade_requests"}          as model_requests, for the brokerage
#include "fakes/cloud_server.hpp"
#include "fakes/model_server.hpp"
#include "fakes/provider_server.hpp"
#include "fakes/snaptrade_server.hpp"
#include "fakes/teller_server.hpp"
#include "fakes/test_pki.hpp"
#include "support/zip_writer.hpp"

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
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
  return {{"ok", false}, {"error", "unknown command"}};
}


// The fakes of the connection features: one tool provider, the bank, the
// brokerage. Started only when the test names a folder for their files.
struct ConnectionFakes {
  kelo::test::ProviderServer provider;
  kelo::test::TellerServer teller;
  kelo::test::SnapTradeServer snaptrade;

  explicit ConnectionFakes(const std::filesystem::path& files) {
    std::filesystem::create_directories(files);
    std::ofstream(files / "teller-ca.pem", std::ios::binary) << kelo::test::TellerServer::ca_pem();
    const auto& pki = kelo::test::test_pki();
    kelo::test::write_zip(files / "teller.zip", {kelo::test::ZipEntry::file("certificate.pem", pki.client.cert_pem, true),
                                                 kelo::test::ZipEntry::file("private_key.pem", pki.client.key_pem, true)});
  }

  json addresses() const {
    return {{"provider", provider.base_url()},
            {"provider_mcp", provider.mcp->url(provider.server)},
            {"teller", teller.base_url()},
            {"teller_connect", teller.connect_host()},
            {"snaptrade", snaptrade.base_url()}};
  }
};

kelo::test::FakeBankAccount bank_account(const json& a) {
  kelo::test::FakeBankAccount out;
  out.id = a.value("id", "");
  out.name = a.value("name", "");
  out.last_four = a.value("last_four", "");
  out.subtype = a.value("subtype", out.subtype);
  out.institution = a.value("institution", out.institution);
  return out;
}

// Nothing when the order is not one of these fakes'.
std::optional<json> run_connection_command(ConnectionFakes* fakes, kelo::test::CloudServer& cloud, const json& cmd) {
  std::string name = cmd.value("cmd", "");
  if (name == "cloud_oauth") {
    cloud.oauth_callback(cmd.value("state", ""), cmd.value("code", ""));
    return json{{"ok", true}};
  }
  bool theirs = name.starts_with("provider_") || name.starts_with("teller_") || name.starts_with("snaptrade_");
  if (!theirs) return std::nullopt;
  if (!fakes) return json{{"ok", false}, {"error", "started without --files"}};
  if (name == "provider_accept_token") {
    fakes->provider.mcp->accept_token(cmd.value("token", ""));
    return json{{"ok", true}};
  }
  if (name == "provider_requests") return listed(fakes->provider.server.requests());
  if (name == "teller_login") {
    std::vector<kelo::test::FakeBankAccount> accounts;
    for (const auto& a : cmd.value("accounts", json::array())) accounts.push_back(bank_account(a));
    fakes->teller.add_login(cmd.value("token", ""), std::move(accounts));
    return json{{"ok", true}};
  }
  if (name == "teller_requests") {
    json out = json::array();
    for (const auto& r : fakes->teller.requests()) {
      out.push_back({{"path", r.path}, {"query", r.query}, {"subject", r.subject}});
    }
    return json{{"requests", out}};
  }
  if (name == "snaptrade_authorizations") {
    fakes->snaptrade.set_authorizations(cmd.value("authorizations", json::array()));
    fakes->snaptrade.set_accounts(cmd.value("accounts", json::array()));
    return json{{"ok", true}};
  }
  if (name == "snaptrade_requests") return listed(fakes->snaptrade.api_requests());
  return json{{"ok", false}, {"error", "unknown command"}};
}

}  // namespace fake_services

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // A test that dies must not leave its services behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::uint16_t control = 0;
  std::optional<std::filesystem::path> files;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--control") control = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--files") files = argv[i + 1];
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
  std::unique_ptr<fake_services::ConnectionFakes> connection_fakes;
  json first{{"model", model.base_url()}, {"cloud", cloud.base_url()}, {"control", acceptor.local_endpoint().port()}};
  if (files) {
    connection_fakes = std::make_unique<fake_services::ConnectionFakes>(*files);
    first.update(connection_fakes->addresses());
  }
  std::cout << first.dump() << std::endl;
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
      std::optional<json> connection;
      if (!cmd.is_discarded()) connection = fake_services::run_connection_command(connection_fakes.get(), cloud, cmd);
      json out = cmd.is_discarded() ? json{{"ok", false}, {"error", "bad json"}}
                 : connection       ? *connection
                                    : fake_services::run_command(model, cloud, cmd);
      std::string text = out.dump() + "\n";
      asio::write(s, asio::buffer(text), ec);
      if (ec) break;
    }
  }
}
