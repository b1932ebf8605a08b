// The local stand-in for the cloud service, as scripts/run.sh starts it: a
// browser-style account signs in, Kelo verifies the tokens and its relay
// holds a connection to the stand-in's relay endpoint.
#include "relay_rig.hpp"
#include "support/build_paths.hpp"

#include "cloud/cloud_client.hpp"
#include "core/http_client.hpp"
#include "fakes/fake_gateway.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(CloudStandin, SignInVerifyAndRelay) {
  PhoneRig rig;
  auto port = free_port();
  Subprocess standin({cloud_standin_binary(), "--folder", (rig.dir.path() / "standin").string(), "--port",
                      std::to_string(port)},
                     current_env());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  http::HttpClient client(rig.rt.rt.blocking_pool());
  Result<http::Response> made = Error{"not started"};
  for (int i = 0; i < 400; ++i) {
    http::Request r;
    r.method = "POST";
    r.url = base + "/auth/register";
    r.json_body({{"email", "ada@example.com"}, {"password", "pw"}, {"display_name", "Ada"}});
    made = rig.rt.run(client.send(std::move(r)));
    if (made) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->status, 200) << made->body;
  auto session = json::parse(made->body);

  auto cell = cloud::make_cloud_cell({rig.home, rig.protection}, cloud::CloudSettings::at(base), rig.rt.rt.blocking_pool());
  auto verified = rig.rt.run(cloud::verify_oauth_login(cell->state, session["access_token"], session["refresh_token"]));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["status"], "ok");
  EXPECT_EQ((*verified)["account"]["display_name"], "Ada");

  // A fresh account's Earnings page: every document it reads answers.
  for (const char* path : {"/developer/stats", "/developer/sales?limit=50", "/developer/payouts", "/developer/balance",
                           "/developer/reviews", "/developer/listings"}) {
    http::Request r;
    r.url = base + path;
    r.headers.emplace_back("Authorization", "Bearer " + session["access_token"].get<std::string>());
    auto got = rig.rt.run(client.send(std::move(r)));
    ASSERT_TRUE(got) << path << ": " << got.error();
    EXPECT_EQ(got->status, 200) << path << ": " << got->body;
  }

  LogCapture log("kelo_lib::cloud::mobile_relay");
  cloud::RelayOptions o;
  o.url = cell->state.settings.cloud_relay_url;
  o.token = *cell->state.auth_token;
  o.commands = agent::mobile_commands_for(rig.handles);
  o.clock = rig.clock;
  o.files = {rig.home, rig.protection};
  rig.start(o);
  EXPECT_TRUE(wait_lines(log, "[MobileRelay] connected, sent hello", 1));
  rig.stop();
  standin.signal(SIGTERM);
  EXPECT_EQ(standin.wait(), 0);
}

}  // namespace
}  // namespace kelo::test
