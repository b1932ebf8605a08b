// The model services, the cloud service, the skill hub and an image server
// as one program of their own, for tests that run the whole application as a
// process: the loopback model server, the fake cloud service, the fake skill
// hub and a server of logo images, scripted over a control port.
//   kelo_fake_services --control <port>   (0: one of its own choosing)
// Prints one line {"model", "cloud", "hub", "images": <base URL>, "control"}
// once all listen.
// Control orders, one JSON object a line, each answered by one line:
//   {"cmd": "model_reply", "text": T}      the next model reply carries T
//   {"cmd": "model_default", "text": T}    replies once the script is used up
//   {"cmd": "model_requests"}              {"requests": [{method, target, body,
//                                          authorization (when sent)}]}
//   {"cmd": "model_hold", "text": T}       the next model reply carries T and
//                                          is sent only once released
//   {"cmd": "model_held"}                  {"held": n, "hung_up": m}: replies
//                                          held now, and holds the client
//                                          ended by closing its connection
//   {"cmd": "model_release"}               {"released": n}: sends the held replies
//   {"cmd": "cloud_account", "token": T, "account": {...}}
//   {"cmd": "cloud_user", "email": E, "password": P, "name": N, "id": I}
//                                          an account that signs in with E and P
//                                          (I, optional: its id)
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
//   {"cmd": "hub_skill", "slug": S, "name": N, "summary": T, "downloads": D,
//    "files": {path: text}}                a hub skill: listed when browsing,
//                                          its detail, and a zip of the files
//                                          as its package
//   {"cmd": "hub_search", "results": [{slug, displayName, summary, version}]}
//                                          what every search answers
//   {"cmd": "hub_script", "path": P, "status": S, "body": B, "delay_ms": M,
//    "package": S}                         the next request of path P gets this
//                                          (with "package", skill S's zip as
//                                          the body)
//   {"cmd": "hub_requests"}                as model_requests, for the hub
//   {"cmd": "image_refuse", "path": P}     the image server answers P with 404
//   {"cmd": "image_requests"}              as model_requests, for the images
// The cloud's relay ("/desktop/relay" on the cloud's port) is the fake relay,
// which takes the tokens the cloud signed in and plays the phone:
//   {"cmd": "phone_send", "text": T}       the phone sends the frame T to the
//                                          desktop: {"sent": false} with no
//                                          desktop connected
//   {"cmd": "phone_state"}                 {"sessions": n, "frames": [...]}: the
//                                          desktop's relay sessions and frames
// A POST to the cloud's webhook address ("/webhooks/<user>/<hook>", <user>
// an account's id) goes to the desktop over that relay as a webhook delivery
// frame.
// With `--files <folder>` the program also runs the fakes of the connection
// features, each printed in the first line: "provider" (one tool provider's
// authorization server and MCP endpoint), "teller" (the bank API over mutual
// TLS) and "teller_connect" (its Connect script), "snaptrade" (the brokerage
// API's base URL); into the folder it writes "teller-ca.pem" (the CA the bank
// client must trust) and "teller.zip" (a client certificate of that CA and
// its key, as the bank's dashboard hands them out). Their orders:
//   {"cmd": "provider_accept_token", "token": T}   the MCP endpoint takes T
//   {"cmd": "provider_requests"}           as model_requests, for the provider
//   {"cmd": "provider_hold", "status": S, "body": B}
//                                          the provider's next request gets
//                                          S and the JSON B once released
//   {"cmd": "provider_release"}            {"released": n}: sends the held replies
//   {"cmd": "cloud_oauth", "state": S, "code": C}  the relay's poll answers
//                                          {code, state} for S from now on
//   {"cmd": "teller_login", "token": T, "accounts": [{id, name, last_four,
//     subtype, institution}]}              an access token the bank knows
//   {"cmd": "teller_requests"}             {"requests": [{path, query, subject}]}
//   {"cmd": "snaptrade_authorizations", "authorizations": [...], "accounts": [...]}
//   {"cmd": "snaptrade_requests"}          as model_requests, for the brokerage
#include "fakes/cloud_server.hpp"
#include "fakes/mcp_servers.hpp"
#include "fakes/model_server.hpp"
#include "fakes/provider_server.hpp"
#include "fakes/skill_hub.hpp"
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
    json entry{{"method", r.method}, {"target", r.target}, {"body", body.is_null() ? json(r.body) : body}};
    if (auto auth = r.header("authorization")) entry["authorization"] = *auth;
    out.push_back(std::move(entry));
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
  if (name == "model_hold") {
    model.reply(kelo::test::Reply::held_until_released(kelo::test::ModelServer::openai_text(cmd.value("text", ""))));
    return {{"ok", true}};
  }
  if (name == "model_held") return {{"held", model.http().held_count()}, {"hung_up", model.http().hung_up_while_held()}};
  if (name == "model_release") return {{"released", model.http().release_held()}};
  if (name == "cloud_account") {
    cloud.add_account(cmd.value("token", ""), cmd.value("account", json::object()));
    return {{"ok", true}};
  }
  if (name == "cloud_user") {
    cloud.add_user(cmd.value("email", ""), cmd.value("password", ""), cmd.value("name", ""), cmd.value("id", ""));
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
    stdio_mcp = kelo::test::write_stdio_mcp_fake(files / "stdio-mcp");
  }

  // The local MCP server's script, run by Node.js as a local provider's command.
  std::filesystem::path stdio_mcp;

  json addresses() const {
    return {{"provider", provider.base_url()},
            {"provider_mcp", provider.mcp->url(provider.server)},
            {"teller", teller.base_url()},
            {"teller_connect", teller.connect_host()},
            {"snaptrade", snaptrade.base_url()},
            {"stdio_mcp", stdio_mcp.string()}};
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
  if (name == "provider_hold") {
    auto reply = kelo::test::Reply::json(cmd.value("status", 200), cmd.value("body", json::object()));
    fakes->provider.server.enqueue(kelo::test::Reply::held_until_released(std::move(reply)));
    return json{{"ok", true}};
  }
  if (name == "provider_release") return json{{"released", fakes->provider.server.release_held()}};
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

// ---- the skill hub and the logo images ----

namespace hub_fakes {

using kelo::test::HttpServer;
using kelo::test::RecordedRequest;
using kelo::test::Reply;
using kelo::test::SkillHub;

// A 24 x 24 PNG of one colour: what every image address not refused shows.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x18, 0x00, 0x00, 0x00, 0x18, 0x08, 0x02, 0x00, 0x00, 0x00, 0x6f, 0x15, 0xaa, 0xaf, 0x00, 0x00, 0x00,
    0x1f, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x90, 0xef, 0x2a, 0xa0, 0x0a, 0x62, 0x18, 0x35, 0x68, 0xd4,
    0xa0, 0x51, 0x83, 0x46, 0x0d, 0x1a, 0x35, 0x68, 0xd4, 0xa0, 0x81, 0x37, 0x08, 0x00, 0x4a, 0x55, 0x78, 0x5f,
    0xf1, 0xb6, 0x17, 0x8b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Logo images by path: a refused path answers 404, any other the PNG.
class ImageServer {
 public:
  ImageServer() {
    server_.set_handler([this](const RecordedRequest& r) {
      std::lock_guard lk(m_);
      if (refused_.count(r.path())) return Reply::text(404, "no such image");
      Reply reply = Reply::text(200, std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
      reply.content_type = "image/png";
      return reply;
    });
  }
  std::string base_url() const { return server_.base_url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  void refuse(std::string path) {
    std::lock_guard lk(m_);
    refused_.insert(std::move(path));
  }

 private:
  std::mutex m_;
  std::set<std::string> refused_;
  HttpServer server_;
};

struct Fakes {
  SkillHub hub;
  ImageServer images;
  std::vector<json> browse;                  // the hub's browse list, in the order given
  std::map<std::string, std::string> zips;  // the packages by slug
};

// The hub's and the image server's orders; nothing for any other.
std::optional<json> run_command(Fakes& f, const json& cmd) {
  std::string name = cmd.value("cmd", "");
  if (name == "hub_skill") {
    std::string slug = cmd.value("slug", "");
    std::string display = cmd.value("name", slug);
    std::vector<kelo::test::ZipEntry> entries;
    const json files = cmd.value("files", json::object());
    for (const auto& [path, text] : files.items()) {
      entries.push_back(kelo::test::ZipEntry::file(path, text.is_string() ? text.get<std::string>() : text.dump(), true));
    }
    f.zips[slug] = kelo::test::zip_bytes(entries);
    f.hub.add_skill(slug, f.zips[slug], cmd.value("downloads", 1000), 0, nullptr, display);
    json item = SkillHub::browse_item(slug, display);
    if (cmd.contains("summary")) item["summary"] = cmd["summary"];
    item["stats"]["downloads"] = cmd.value("downloads", 1000);
    f.browse.push_back(std::move(item));
    f.hub.set_browse_items(f.browse, 100);
    return json{{"ok", true}};
  }
  if (name == "hub_search") {
    f.hub.set_search(cmd.value("results", std::vector<json>{}));
    return json{{"ok", true}};
  }
  if (name == "hub_script") {
    Reply reply = Reply::json(cmd.value("status", 200), cmd.value("body", json::object()));
    if (auto it = f.zips.find(cmd.value("package", "")); it != f.zips.end()) {
      reply.body = it->second;
      reply.content_type = "application/zip";
    }
    reply.delay = std::chrono::milliseconds(cmd.value("delay_ms", 0));
    f.hub.script(cmd.value("path", ""), std::move(reply));
    return json{{"ok", true}};
  }
  if (name == "hub_requests") return fake_services::listed(f.hub.server().requests());
  if (name == "image_refuse") {
    f.images.refuse(cmd.value("path", ""));
    return json{{"ok", true}};
  }
  if (name == "image_requests") return fake_services::listed(f.images.requests());
  return std::nullopt;
}

}  // namespace hub_fakes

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
  kelo::test::FakeRelay relay([&cloud](const std::string& token) { return cloud.knows_token(token); });
  cloud.http().forward_upgrades("/desktop/relay", relay.port());
  cloud.set_webhook_forward([&relay](const std::string& frame) { return relay.send_text(frame); });
  hub_fakes::Fakes hub_side;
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
  json first{{"model", model.base_url()}, {"cloud", cloud.base_url()}, {"hub", hub_side.hub.base_url()},
             {"images", hub_side.images.base_url()}, {"control", acceptor.local_endpoint().port()}};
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
      json out;
      if (cmd.is_discarded()) {
        out = json{{"ok", false}, {"error", "bad json"}};
      } else if (cmd.value("cmd", "") == "phone_send") {
        out = json{{"sent", relay.send_text(cmd.value("text", ""))}};
      } else if (cmd.value("cmd", "") == "phone_state") {
        out = json{{"sessions", relay.sessions()}, {"frames", relay.frames()}};
      } else if (auto answered = hub_fakes::run_command(hub_side, cmd)) {
        out = std::move(*answered);
      } else if (auto connection = fake_services::run_connection_command(connection_fakes.get(), cloud, cmd)) {
        out = std::move(*connection);
      } else {
        out = fake_services::run_command(model, cloud, cmd);
      }
      std::string text = out.dump() + "\n";
      asio::write(s, asio::buffer(text), ec);
      if (ec) break;
    }
  }
}
