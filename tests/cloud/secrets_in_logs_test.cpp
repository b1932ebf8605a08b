/*
 * Runs the account's commands with marked secrets while the log targets listed in the test are
 * captured, then searches the captured lines for what must not be there. The steps go from
 * password sign-in over browser sign-in, the relay passphrase and token sync to the phone relay
 * and sign-out. Refusals are scripted among the successes, so that the lines written on failure
 * are searched too.
 */
#include "session_rig.hpp"

#include "core/url.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Every secret below carries "MARK"; the e-mail address is personal data.
TEST(CloudLogs, NoSecretOrAddressInAnyLine) {
  // Declared ahead of the rig, the captures are in place while it is built and are destroyed after
  // it.
  std::vector<std::unique_ptr<LogCapture>> logs;
  for (const char* target : {"kelo_lib::commands::cloud", "kelo_lib::cloud::client", "kelo_lib::cloud::relay",
                             "kelo_lib::cloud::oauth_callback", "kelo_lib::cloud::mobile_relay", "kelo_lib::dispatch"}) {
    logs.push_back(std::make_unique<LogCapture>(target));
  }
  const std::string email = "ada.lovelace@example.com";
  SessionRig r;
  // Password sign-in, refused with the request echoed, then accepted.
  r.server.script("POST", "/auth/login",
                  Reply::json(401, {{"detail", "no"}, {"echo", {{"email", email}, {"password", "pw-MARK-1"}}}}));
  (void)r.call("cloud_login", {{"email", email}, {"password", "pw-MARK-1"}});
  r.server.script("POST", "/auth/login",
                  Reply::json(200, {{"access_token", "at-MARK-2"}, {"refresh_token", "rt-MARK-2"}}));
  // The scripted reply has a token but no account, so the sign-in asks "/auth/me" with it. This
  // entry lets that request answer, with the e-mail address in its body.
  r.server.add_account("at-MARK-2", {{"email", email}});
  EXPECT_TRUE(r.call("cloud_login", {{"email", email}, {"password", "pw-MARK-1"}}).ok);
  r.server.script("POST", "/auth/register", Reply::json(200, {{"access_token", "at-MARK-3"}}));
  EXPECT_TRUE(r.call("cloud_register", {{"email", email}, {"password", "pw-MARK-4"}, {"display_name", "Ada"}}).ok);

  // Browser sign-in through the listener, then the application's link.
  EXPECT_TRUE(r.call("cloud_oauth_start", {{"provider", "google"}}).ok);
  // Has to be an ASSERT: back() on an empty list of opened links would be undefined behaviour.
  ASSERT_TRUE(r.opener->wait_opened(1));
  auto query = url::parse_query_string(r.opener->opened().back());
  auto port = static_cast<std::uint16_t>(std::stoi(query.at("local_port")));
  // Kept until the end, because the search below looks for this value as well as for the mark.
  const std::string state = query.at("state");  // lets a callback into the listener
  r.server.add_account("at-MARK-5", {{"email", email}});
  (void)raw_exchange(port, "GET /auth/callback?access_token=at-MARK-5&refresh_token=rt-MARK-5&state=" +
                               query.at("state") + " HTTP/1.1\r\n\r\n");
  // The exchange's own result is dropped. The two steps recorded by the shell show that the
  // callback was taken up before the next sign-in starts.
  ASSERT_TRUE(r.shell->wait_steps(2));
  EXPECT_TRUE(r.call("cloud_oauth_start", {{"provider", "google"}}).ok);
  (void)r.call("cloud_oauth_login", {{"access_token", "at-MARK-6"}, {"refresh_token", "rt-MARK-6"}});

  // Remote access and the token bundle.
  r.sign_in(kRelayToken);
  // kRelayToken carries the mark too, so the relay's connection falls under the same search.
  r.server.add_account(kRelayToken, {{"email", email}});
  EXPECT_TRUE(r.call("cloud_relay_set_passphrase", {{"passphrase", "pp-MARK-7"}}).ok);
  (void)r.call("cloud_relay_set_passphrase", {{"passphrase", "MRK"}});
  EXPECT_TRUE(r.call("cloud_relay_toggle", {{"enabled", true}}).ok);
  // Gives the sync marked tokens to send; the fetch after it then has a bundle to bring back.
  ASSERT_TRUE(r.app->vault->vault().set(
      "credentials", {{"gmail", {{"access_token", "vt-MARK-8"}, {"refresh_token", "vr-MARK-8"}, {"connected_at", 3}}}}));
  EXPECT_TRUE(r.call("relay_sync_tokens").ok);
  EXPECT_TRUE(r.call("relay_fetch_tokens").ok);
  // The second sync is refused, so that the failure path writes its lines as well.
  r.server.script("POST", "/relay/tokens/sync", Reply::text(500, "oops"));
  EXPECT_FALSE(r.call("relay_sync_tokens").ok);

  // The phone relay and sign-out.
  EXPECT_TRUE(r.call("mobile_access_set_enabled", {{"enabled", true}}).ok);
  // The relay connects in the background. Without this wait the switch-off could come before any
  // connection was made, and its lines would be missing from the search.
  ASSERT_TRUE(r.relay.wait_sessions(1));
  EXPECT_TRUE(r.call("mobile_access_set_enabled", {{"enabled", false}}).ok);
  EXPECT_TRUE(r.call("cloud_logout").ok);
  r.clock->advance(121s);

  std::size_t lines = 0;
  for (const auto& log : logs) {
    for (const auto& line : log->lines()) {
      ++lines;
      EXPECT_EQ(line.find("MARK"), std::string::npos) << line;
      EXPECT_EQ(line.find(email), std::string::npos) << line;
      EXPECT_EQ(line.find("ciphertext"), std::string::npos) << line;
      EXPECT_EQ(line.find(state), std::string::npos) << line;
    }
  }
  // Guards against an empty pass: if the captures held nothing, the loops above would check
  // nothing and still succeed.
  EXPECT_GT(lines, 20u);
}

}  // namespace
}  // namespace kelo::test
