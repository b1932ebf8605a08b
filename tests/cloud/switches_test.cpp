/*
 * Sends the remote-access and mobile-access commands through a SessionRig and compares three
 * things after a call: the answer, the session state in memory and the JSON file on disk. The
 * passphrase and toggle tests read relay.json through sealed(), while the mobile tests read
 * mobile.json as plain text and look into the relay slot. Switching mobile access on needs a
 * session, so sign_in() comes before any call expected to succeed. Outside the last test,
 * wait_sessions(1) precedes the check for a running relay.
 */
#include "session_rig.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Never blocks: a slot locked by someone else reads as not running. Call it only when no switch is
// in flight, or a false result says nothing about the relay.
bool relay_running(SessionRig& r) {
  auto g = r.slot->mutex.try_lock();
  return g && r.slot->stop != nullptr;
}

TEST(RemoteAccess, PassphraseCountsCharacters) {
  struct Case {
    std::string passphrase;
    bool accepted;
  };
  // Three accented letters fill six bytes in UTF-8 and are still refused, while four of them pass.
  // Blanks count as characters, so " ab " reaches four and is stored untrimmed.
  const std::vector<Case> cases = {
      {"", false}, {"abc", false}, {"abcd", true}, {"\u00e9\u00e8\u00ea", false},  // six bytes
      {"\u00e9\u00e8\u00ea\u00eb", true}, {" ab ", true},
  };
  SessionRig r;
  // Carries over from row to row, as the rig does: after "abcd" is accepted, the refused six-byte
  // row must leave "abcd" in the state.
  std::optional<std::string> stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passphrase);
    auto before = r.bytes("relay.json");
    auto answer = r.call("cloud_relay_set_passphrase", {{"passphrase", c.passphrase}});
    if (c.accepted) {
      EXPECT_EQ(answer, answered(json{{"has_passphrase", true}, {"status", "ok"}}));
      stored = c.passphrase;
      // Storing a passphrase does not switch remote access on.
      EXPECT_EQ(r.sealed("relay.json"), (json{{"enabled", false}, {"passphrase", c.passphrase}}));
    } else {
      EXPECT_EQ(answer, refused("Passphrase must be at least 4 characters."));
      EXPECT_EQ(r.bytes("relay.json"), before);
    }
    EXPECT_EQ(r.s().relay_passphrase, stored);
  }
  // The status tells only that a passphrase exists, not its text.
  EXPECT_EQ(r.call("cloud_relay_status"),
            answered(json{{"connected", false}, {"enabled", false}, {"has_passphrase", true}}));
}

TEST(RemoteAccess, ToggleTable) {
  struct Case {
    std::optional<std::string> passphrase;
    bool signed_in;
    bool enabled;
    CommandAnswer answer;
  };
  const auto on = answered(json{{"ok", true}, {"status", "enabled"}});
  const auto off = answered(json{{"ok", true}, {"status", "disabled"}});
  // Sign-in varies to show that it plays no part: without a passphrase switching on is refused
  // either way, and with one it works signed out. Switching off needs neither.
  const std::vector<Case> cases = {
      {std::nullopt, false, true, refused("A passphrase must be set before enabling remote access.")},
      {std::nullopt, true, true, refused("A passphrase must be set before enabling remote access.")},
      {std::nullopt, false, false, off},
      {"four", false, true, on},
      {"", true, true, on},  // a stored text of any length counts
      {"four", true, false, off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.passphrase ? *c.passphrase : "(none)") + " " + std::to_string(c.enabled));
    // A fresh rig for each row, since the refused rows expect that no relay.json exists.
    SessionRig r;
    r.s().relay_passphrase = c.passphrase;
    if (c.signed_in) r.sign_in();
    EXPECT_EQ(r.call("cloud_relay_toggle", {{"enabled", c.enabled}}), c.answer);
    if (c.answer.ok) {
      EXPECT_EQ(r.s().relay_enabled, c.enabled);
      // A missing passphrase is written as null, not left out.
      EXPECT_EQ(r.sealed("relay.json"),
                (json{{"enabled", c.enabled}, {"passphrase", c.passphrase ? json(*c.passphrase) : json()}}));
    } else {
      EXPECT_FALSE(r.s().relay_enabled);
      EXPECT_FALSE(r.has("relay.json"));
    }
  }
  SessionRig r;
  EXPECT_EQ(r.call("cloud_relay_toggle", {{"enabled", "yes"}}).ok, false);
}

TEST(MobileAccess, OnAndOffAgainstTheRelay) {
  SessionRig r;
  LogCapture log("kelo_lib::cloud::client");
  EXPECT_EQ(r.call("mobile_access_set_enabled", {{"enabled", true}}),
            refused("Must be logged in to enable mobile access"));
  EXPECT_FALSE(r.has("mobile.json"));
  EXPECT_FALSE(relay_running(r));
  EXPECT_EQ(r.call("mobile_access_get_status"), answered(json{{"authenticated", false}, {"enabled", false}}));

  r.sign_in();
  EXPECT_EQ(r.call("mobile_access_set_enabled", {{"enabled", true}}), answered(json{{"enabled", true}, {"ok", true}}));
  // The connection is awaited first, so the count taken further down cannot miss it.
  ASSERT_TRUE(r.relay.wait_sessions(1));
  EXPECT_TRUE(relay_running(r));
  EXPECT_EQ(json::parse(r.bytes("mobile.json")), (json{{"enabled", true}}));
  // Twice: the same answer, no second relay.
  EXPECT_EQ(r.call("mobile_access_set_enabled", {{"enabled", true}}), answered(json{{"enabled", true}, {"ok", true}}));
  EXPECT_EQ(r.relay.connections(), 1u);
  EXPECT_EQ(r.call("mobile_access_get_status"), answered(json{{"authenticated", true}, {"enabled", true}}));

  EXPECT_EQ(r.call("mobile_access_set_enabled", {{"enabled", false}}), answered(json{{"enabled", false}, {"ok", true}}));
  EXPECT_FALSE(relay_running(r));
  EXPECT_EQ(json::parse(r.bytes("mobile.json")), (json{{"enabled", false}}));
  // Off again with nothing running: the file is written, nothing else.
  std::filesystem::remove(r.file("mobile.json"));
  EXPECT_EQ(r.call("mobile_access_set_enabled", {{"enabled", false}}), answered(json{{"enabled", false}, {"ok", true}}));
  EXPECT_EQ(json::parse(r.bytes("mobile.json")), (json{{"enabled", false}}));
  EXPECT_TRUE(log.contains("info [Cloud] mobile_access_enabled=false"));
}

TEST(MobileAccess, FlagOnWithoutARelayStartsOneAndStillWantsAToken) {
  SessionRig r;
  // The flag is on but no relay runs, so the call cannot stop at "already on": it has to check the
  // session and then start one.
  r.write("mobile.json", R"({"enabled":true})");  // as an earlier run left it
  r.restore();
  ASSERT_TRUE(r.s().mobile_access_enabled);
  EXPECT_EQ(r.call("mobile_access_set_enabled", {{"enabled", true}}),
            refused("Must be logged in to enable mobile access"));
  EXPECT_FALSE(relay_running(r));
  r.sign_in();
  EXPECT_EQ(r.call("mobile_access_set_enabled", {{"enabled", true}}), answered(json{{"enabled", true}, {"ok", true}}));
  ASSERT_TRUE(r.relay.wait_sessions(1));
  EXPECT_TRUE(relay_running(r));
  EXPECT_EQ(r.bytes("mobile.json"), R"({"enabled":true})");  // not rewritten
}

// Signing out ends the relay but not the user's choice, so flag and relay may differ until the
// next sign-in.
TEST(MobileAccess, SignOutStopsTheRelay) {
  SessionRig r;
  r.sign_in();
  ASSERT_TRUE(r.call("mobile_access_set_enabled", {{"enabled", true}}).ok);
  ASSERT_TRUE(r.relay.wait_sessions(1));
  EXPECT_EQ(r.call("cloud_logout"), answered(json{{"ok", true}}));
  EXPECT_FALSE(relay_running(r));
  // The switch itself stays as the user set it.
  EXPECT_TRUE(r.s().mobile_access_enabled);
  EXPECT_EQ(r.call("mobile_access_set_enabled", {{"enabled", true}}),
            refused("Must be logged in to enable mobile access"));
}

TEST(MobileAccess, OverlappingSwitchesEndAsTheFlagSays) {
  SessionRig r;
  r.sign_in();
  for (int round = 0; round < 5; ++round) {
    std::vector<std::future<CommandAnswer>> calls;
    for (int i = 0; i < 8; ++i) {
      // Each round sends four on and four off, starting with on in even rounds and off in odd
      // ones.
      bool on = (i + round) % 2 == 0;
      calls.push_back(std::async(std::launch::async, [&r, on] {
        return r.call("mobile_access_set_enabled", {{"enabled", on}});
      }));
    }
    for (auto& c : calls) EXPECT_TRUE(c.get().ok);
    bool flag = false;
    {
      // Which call wins is open, so the flag is read under the session lock and then serves as the
      // expected value for relay and file.
      auto g = r.rt.run(r.cell->mutex.lock());
      flag = r.s().mobile_access_enabled;
    }
    EXPECT_EQ(relay_running(r), flag) << "round " << round;
    EXPECT_EQ(json::parse(r.bytes("mobile.json")), (json{{"enabled", flag}}));
  }
}

}  // namespace
}  // namespace kelo::test
