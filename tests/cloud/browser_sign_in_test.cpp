#include "session_rig.hpp"

#include "cloud/oauth_callback.hpp"
#include "core/url.hpp"
#include "port_holder.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const json kComplete = "emit:cloud_oauth_complete";

struct BrowserRig : SessionRig {
  std::string address;  // what the browser was asked to open
  std::uint16_t port = 0;
  std::string state;

  // Starts a sign-in and reads the page address the browser got.
  void start(const std::string& provider = "github") {
    auto before = opener->opened().size();
    auto answer = call("cloud_oauth_start", {{"provider", provider}});
    ASSERT_EQ(answer, answered(json{{"status", "connecting"}}));
    ASSERT_TRUE(opener->wait_opened(before + 1));
    address = opener->opened().back();
    auto query = url::parse_query_string(address);
    port = static_cast<std::uint16_t>(std::stoi(query.at("local_port")));
    state = query.at("state");
  }
  // The sign-in page handing the pair to the listener, as a browser does.
  std::string callback(const std::string& access, const std::string& refresh = "r") const {
    return raw_exchange(port, "GET /auth/callback?access_token=" + access + "&refresh_token=" + refresh +
                                  "&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Moves the clock once the listener's and the waiter's timers are armed.
  void advance(std::chrono::seconds d, std::size_t timers = 2) {
    for (int i = 0; i < 6000 && clock->pending_timers() < timers; ++i) std::this_thread::sleep_for(5ms);
    clock->advance(d);
  }
};

TEST(BrowserSignIn, TheListenersPairSignsInFocusesAndReports) {
  BrowserRig r;
  r.server.add_account("good", {{"id", "acct-1"}});
  LogCapture log("kelo_lib::commands::cloud");
  r.start("git/hub?x");
  const std::string base = r.server.base_url();
  EXPECT_EQ(r.address, base + "/auth/git%2Fhub%3Fx?local_port=" + std::to_string(r.port) + "&state=" + r.state);
  EXPECT_EQ(r.callback("good", "refresh+1"), cloud::kCallbackReply);
  ASSERT_TRUE(r.shell->wait_steps(2));
  EXPECT_EQ(r.shell->steps(), (std::vector<std::string>{"focus:main", "emit:cloud_oauth_complete"}));
  EXPECT_EQ(r.shell->payloads().at(0),
            (json{{"result", {{"account", {{"id", "acct-1"}}}, {"status", "ok"}}}, {"success", true}}));
  EXPECT_TRUE(r.s().authenticated);
  EXPECT_EQ(r.s().refresh_token, "refresh+1");
  EXPECT_EQ(r.sealed("auth.json")["auth_token"], "good");
  // The line shows the page's address without the state that lets a callback in.
  const auto lines = log.trimmed_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info [Cloud] Opening OAuth URL: " + base + "/auth/git%2Fhub%3Fx?local_port=" + std::to_string(r.port)),
            lines.end());
  ASSERT_GE(r.state.size(), 16u);
  EXPECT_FALSE(log.contains(r.state));
  EXPECT_FALSE(log.contains("refresh+1"));
  // The sign-in is spent: the application's link is refused now.
  auto count = r.requests();
  EXPECT_EQ(r.call("cloud_oauth_login", {{"access_token", "good"}, {"refresh_token", "x"}}),
            refused("No browser sign-in in progress"));
  EXPECT_EQ(r.requests(), count);
  r.advance(120s, 1);
}

TEST(BrowserSignIn, RefusedTokenIsStillASuccessfulReport) {
  BrowserRig r;
  r.sign_in("earlier");
  r.start();
  EXPECT_EQ(r.callback("unknown"), cloud::kCallbackReply);
  ASSERT_TRUE(r.shell->wait_steps(2));
  EXPECT_EQ(r.shell->steps(), (std::vector<std::string>{"focus:main", "emit:cloud_oauth_complete"}));
  EXPECT_EQ(r.shell->payloads().at(0),
            (json{{"result", {{"error", "Authentication failed: 401 Unauthorized"}}}, {"success", true}}));
  EXPECT_FALSE(r.s().auth_token);
  EXPECT_FALSE(r.s().refresh_token);
  EXPECT_FALSE(r.s().authenticated);
  r.advance(120s, 1);
}

TEST(BrowserSignIn, CloudDownReportsTheFailureWithoutFocus) {
  BrowserRig r;
  r.sign_in("earlier");
  r.server.script("GET", "/auth/me", Reply::dropped());
  r.start();
  EXPECT_EQ(r.callback("pair", "pair-refresh"), cloud::kCallbackReply);
  ASSERT_TRUE(r.shell->wait_steps(1));
  EXPECT_EQ(r.shell->steps(), (std::vector<std::string>{"emit:cloud_oauth_complete"}));
  auto payload = r.shell->payloads().at(0);
  EXPECT_EQ(payload["success"], false);
  EXPECT_FALSE(payload["error"].get<std::string>().empty());
  EXPECT_EQ(payload.size(), 2u);
  // The unverified pair is not the session's: the earlier one stays.
  EXPECT_EQ(r.s().auth_token, "earlier");
  EXPECT_FALSE(r.s().refresh_token);
  EXPECT_TRUE(r.s().authenticated);
  EXPECT_FALSE(r.has("auth.json"));
  r.advance(120s, 1);
}

TEST(BrowserSignIn, TimesOutOnTheClockOnceEvenWithALateCallback) {
  BrowserRig r;
  r.opener->fail = true;  // the browser did not open: the sign-in ends by its time
  LogCapture log("kelo_lib::commands::cloud");
  r.start();
  r.advance(120s);
  ASSERT_TRUE(r.shell->wait_steps(1));
  EXPECT_EQ(r.shell->payloads().at(0), (json{{"error", "Login timed out. Please try again."}, {"success", false}}));
  EXPECT_TRUE(log.contains("warning [Cloud] OAuth callback timed out or channel closed"));
  // The listener has closed; a late pair reaches nobody and the link is refused.
  EXPECT_EQ(r.call("cloud_oauth_login", {{"access_token", "late"}, {"refresh_token", "x"}}),
            refused("No browser sign-in in progress"));
  EXPECT_EQ(r.shell->steps().size(), 1u);
  EXPECT_EQ(r.requests(), 0u);
}

TEST(BrowserSignIn, PortsTheListenerBinds) {
  BrowserRig r;
  {
    PortHolder first(cloud::kOAuthFirstPort);
    ASSERT_GE(first.fd, 0);
    r.start();
    EXPECT_EQ(r.port, 17344);
    EXPECT_NE(r.address.find("?local_port=17344&state="), std::string::npos) << r.address;
    r.advance(120s);
    ASSERT_TRUE(r.shell->wait_steps(1));
  }
  std::vector<std::unique_ptr<PortHolder>> all;
  for (std::uint16_t p = cloud::kOAuthFirstPort; p <= cloud::kOAuthLastPort; ++p) {
    // The closed listener's port may take a moment to be free again.
    for (int i = 0; i < 500; ++i) {
      auto h = std::make_unique<PortHolder>(p);
      if (h->fd >= 0) {
        all.push_back(std::move(h));
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(all.size(), 10u);
  auto opened = r.opener->opened().size();
  EXPECT_EQ(r.call("cloud_oauth_start", {{"provider", "github"}}),
            refused("Failed to start callback server: Could not bind OAuth callback server to any port in 17343-17352"));
  EXPECT_EQ(r.opener->opened().size(), opened);
  EXPECT_EQ(r.clock->pending_timers(), 0u);
  EXPECT_EQ(r.shell->steps().size(), 1u);
}

TEST(BrowserSignIn, ApplicationLinkOnlyForAPendingSignInAndOnce) {
  BrowserRig r;
  r.server.add_account("linked", {{"id", "acct-2"}});
  // Nothing started: refused before any request, the session untouched.
  EXPECT_EQ(r.call("cloud_oauth_login", {{"access_token", "linked"}, {"refresh_token", "x"}}),
            refused("No browser sign-in in progress"));
  EXPECT_EQ(r.requests(), 0u);
  EXPECT_FALSE(r.s().auth_token);

  r.start();
  EXPECT_EQ(r.call("cloud_oauth_login", {{"access_token", "linked"}, {"refresh_token", "x"}}),
            answered(json{{"account", {{"id", "acct-2"}}}, {"status", "ok"}}));
  EXPECT_EQ(r.s().auth_token, "linked");
  EXPECT_EQ(r.server.last().target, "/auth/me");
  EXPECT_EQ(r.server.last().header("authorization"), "Bearer linked");
  EXPECT_TRUE(r.server.last().body.empty());
  EXPECT_EQ(r.call("cloud_oauth_login", {{"access_token", "other"}, {"refresh_token", "x"}}),
            refused("No browser sign-in in progress"));
  // The listener's pair for the spent sign-in is not verified, and its
  // waiter reports nothing: the link's call had the answer.
  auto count = r.requests();
  EXPECT_EQ(r.callback("other"), cloud::kCallbackReply);
  r.advance(120s, 1);
  EXPECT_TRUE(eventually([&] { return r.clock->pending_timers() == 0; }));
  EXPECT_EQ(r.requests(), count);
  EXPECT_EQ(r.s().auth_token, "linked");
  EXPECT_TRUE(r.shell->steps().empty());

  // A refusal by the cloud answers the call with the refusal.
  r.start();
  EXPECT_EQ(r.call("cloud_oauth_login", {{"access_token", "refused"}, {"refresh_token", "x"}}),
            answered(json{{"error", "Authentication failed: 401 Unauthorized"}}));
  EXPECT_FALSE(r.s().authenticated);
  r.advance(120s);
  // Past its time a sign-in takes no link either.
  r.start();
  r.advance(121s);
  EXPECT_EQ(r.call("cloud_oauth_login", {{"access_token", "linked"}, {"refresh_token", "x"}}),
            refused("No browser sign-in in progress"));
}

}  // namespace
}  // namespace kelo::test
