/*
 * Drives the bank linking flow from the command to its final event. A test starts the flow, reads
 * port and state from the link handed to the browser opener, and posts a callback as the browser
 * would. The work after that callback runs in the background, so tests wait for an event or a gate
 * call before they look at the vault, the registry or the log. On success the login is stored,
 * then announced, then waiting tasks are resumed; a failure ends in one event carrying the error.
 */
#include "command_rig.hpp"
#include "core/url.hpp"
#include "fakes/fake_gateway.hpp"
#include "support/raw_http.hpp"
#include "support/log_capture.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

// Gives the base rig a ManualClock, so the flow's time limits pass when a test advances the clock
// and not by real waiting.
struct FlowRig : CommandRig {
  FlowRig() : CommandRig(std::make_shared<ManualClock>()) {
    // The environment holds the clock under its general type. The cast shares ownership of that
    // same object, so advancing it here moves the time the flow sees.
    clock = std::static_pointer_cast<ManualClock>(env->clock);
    env->settings.first_port = free_port();
    // Two ports are enough for one flow that lingers and a second one, and few enough for a test
    // to use up.
    env->settings.port_count = 2;
  }
  // The listener's port and the flow's state, from the link the browser got.
  std::pair<std::uint16_t, std::string> opened() {
    auto urls = opener->urls();
    EXPECT_FALSE(urls.empty());
    const auto& u = urls.back();
    // The search starts at index 6 to skip the colon of "http:" at index 4, so it finds the one
    // before the port. The conversion stops at the slash that follows the digits.
    auto port = static_cast<std::uint16_t>(std::stoi(u.substr(u.find(':', 6) + 1)));
    return {port, url::parse_query_string(u).at("state")};
  }
  // The values go into the form body as given, so a caller must percent-encode special characters
  // itself. The link must have been opened first, because port and state come from it.
  std::string callback(const std::string& token, const std::string& enrollment) {
    auto [port, state] = opened();
    return raw_exchange(port, post_form("/teller/callback",
                                        "state=" + state + "&accessToken=" + token + "&enrollmentId=" + enrollment));
  }
  json only_event() {
    EXPECT_TRUE(app->wait_for("teller_enrollment_complete"));
    auto p = app->payloads("teller_enrollment_complete");
    // Without an event this yields a null value, which makes the caller's comparison fail instead
    // of reading from an empty list.
    return p.empty() ? json() : p.front();
  }
  std::shared_ptr<ManualClock> clock;
};

TEST(TellerConnectFlow, ACompletedLinkIsStoredRegisteredAnnouncedAndResumesWaitingTasks) {
  FlowRig rig;
  rig.store_client_identity();
  rig.bank.add_login("tok_new", {account("n1", "4444", "", {}), account("n2", "5555", "Other")});
  // "enr_1" is already stored with an old token, so linking it again must replace that entry and
  // leave "keep" alone.
  rig.store_logins({BankRig::login("enr_1", "old", "Stale"), BankRig::login("keep", "k", "Kept")});
  // The ids are not in alphabetical order, so the events below show that the given order is kept.
  rig.resumed = {"task_b", "task_a"};
  LogCapture log("kelo_lib::commands::teller");
  LogCapture bank_log("kelo_lib::teller");
  LogCapture listener_log("kelo_lib::teller::callback");
  EXPECT_EQ(rig.call("teller_start_connect"), answered({{"status", "connecting"}}));
  auto reply = rig.callback("tok_new", "enr_1");
  EXPECT_EQ(status_of(reply), "HTTP/1.1 200 OK");
  // Waiting for the second resolved event means that the whole sequence is done before the list is
  // read.
  ASSERT_TRUE(rig.app->wait_for("task_dependency_resolved", 2));
  auto events = rig.app->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "teller_enrollment_complete");
  // The first account's institution names the login, even when empty.
  EXPECT_EQ(events[0].payload, json({{"enrollment_id", "enr_1"}, {"institution_name", ""}, {"success", true}}));
  EXPECT_EQ(events[1].payload, json({{"resolved_by", "teller"}, {"task_id", "task_b"}}));
  EXPECT_EQ(events[2].payload, json({{"resolved_by", "teller"}, {"task_id", "task_a"}}));
  EXPECT_EQ(rig.gate_calls(), std::vector<std::string>{"teller"});
  auto stored = *rig.get("teller.enrollments");
  ASSERT_EQ(stored.size(), 2u);
  // The replaced login moves to the end: "keep" is now first and the new "enr_1" second, with no
  // trace of the stale one.
  EXPECT_EQ(stored[0]["enrollment_id"], "keep");
  EXPECT_EQ(stored[1]["enrollment_id"], "enr_1");
  EXPECT_EQ(stored[1]["accounts"].size(), 2u);
  EXPECT_EQ(stored.dump().find("tok_new"), std::string::npos);
  auto creds = rig.run(teller::load_teller_credentials(*rig.vault));
  // The token is absent from the stored text above, yet decrypting the stored bytes gives it back,
  // so it was protected and not lost.
  EXPECT_EQ(*teller::decrypt_enrollment_token(creds->enrollments[1].access_token_encrypted), "tok_new");
  EXPECT_EQ(rig.skills->registry.size(), 10u);
  EXPECT_TRUE(log.contains("[Teller] Enrollment received: enr_1"));
  EXPECT_TRUE(log.contains("[dep-gate] task=task_b resumed after Teller enrollment"));
  // A full run logs no token, key or certificate text.
  EXPECT_TRUE(listener_log.contains("[TellerCallback] Listening on localhost:"));
  for (const auto* capture : {&log, &bank_log, &listener_log}) {
    for (const auto& l : capture->lines()) {
      EXPECT_EQ(l.find("tok_new"), std::string::npos) << l;
      EXPECT_EQ(l.find("BEGIN"), std::string::npos) << l;
      // A piece from inside the key is searched for as well, since a logged fragment need not
      // contain the header.
      EXPECT_EQ(l.find(test_pki().client.key_pem.substr(30, 20)), std::string::npos) << l;
    }
  }
}

// The enrollment id is the callback's to choose: its log line stays one line.
TEST(TellerConnectFlow, AHostileEnrollmentIdIsEscapedInItsLogLine) {
  FlowRig rig;
  rig.store_client_identity();
  rig.bank.add_login("tok", {});
  LogCapture log("kelo_lib::commands::teller");
  ASSERT_TRUE(rig.call("teller_start_connect").ok);
  // Decoded, the id holds both kinds of quote, a line break and text that looks like a log line of
  // its own. The event carries it unchanged; the log shows the break as the characters \r\n.
  rig.callback("tok", "e%27%22%0D%0A%5BTeller%5D%20forged");
  EXPECT_EQ(rig.only_event()["enrollment_id"], "e'\"\r\n[Teller] forged");
  auto lines = log.trimmed_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info [Teller] Enrollment received: e\\'\\\"\\r\\n[Teller] forged"),
            lines.end());
}

TEST(TellerConnectFlow, ALoginWithoutAccountsIsAnUnknownBankAndNoWaitingTaskMeansNoResolvedEvent) {
  FlowRig rig;
  rig.store_client_identity();
  rig.bank.add_login("tok", {});
  // Stored text that is not a list does not block the save. It is replaced by a new list with one
  // login.
  rig.set("teller.enrollments", "not a list");
  ASSERT_TRUE(rig.call("teller_start_connect").ok);
  rig.callback("tok", "e9");
  // The fallback name applies when there are no accounts at all; an account with an empty
  // institution keeps the empty name.
  EXPECT_EQ(rig.only_event(), json({{"enrollment_id", "e9"}, {"institution_name", "Unknown Bank"}, {"success", true}}));
  EXPECT_EQ(rig.get("teller.enrollments")->size(), 1u);
  // The runner was asked after the event; nothing was waiting.
  ASSERT_TRUE(rig.wait_for_gate_calls(1));
  EXPECT_EQ(rig.gate_calls(), std::vector<std::string>{"teller"});
  EXPECT_EQ(rig.app->count("task_dependency_resolved"), 0u);
}

TEST(TellerConnectFlow, TheCommandFailsBeforeAnythingStartsWhenItCannot) {
  FlowRig rig;
  EXPECT_EQ(rig.call("teller_start_connect"),
            refused("Teller credentials not configured. Import your teller.zip first."));
  EXPECT_TRUE(rig.opener->urls().empty());
  // The id alone is enough to start. Certificate and key are missed only later, when the callback
  // is processed.
  rig.set("teller.app_id", "app");
  rig.opener->fail();
  EXPECT_EQ(rig.call("teller_start_connect"), refused("Failed to open browser: no browser here"));
  // The listener keeps its port for its lifetime; a callback finds nobody waiting.
  EXPECT_EQ(status_of(rig.callback("tok", "e")), "HTTP/1.1 200 OK");
  EXPECT_EQ(rig.app->count("teller_enrollment_complete"), 0u);
  // Both ports of the range taken: the start fails with the bind text.
  auto third = rig.call("teller_start_connect");
  auto fourth = rig.call("teller_start_connect");
  EXPECT_EQ(fourth.value.get<std::string>(),
            "Failed to start callback server: Could not bind Teller callback server to any port in " +
                std::to_string(rig.env->settings.first_port) + "-" + std::to_string(rig.env->settings.first_port + 1));
  EXPECT_FALSE(rig.get("teller.enrollments").has_value());
  (void)third;
}

TEST(TellerConnectFlow, SaveFailuresAreReportedAndStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(FlowRig&)> arrange;
    std::string error;
  };
  // The command succeeds in every case here, and the fault shows up only after the callback. The
  // first two texts come from the save step and differ from those of load_teller_credentials.
  const std::vector<Case> cases = {
      {"no certificate", [](FlowRig& r) { r.set("teller.app_id", "app"); }, "Teller cert not in vault"},
      {"no key",
       [](FlowRig& r) {
         r.set("teller.app_id", "app");
         r.set("teller.cert_pem", base64::encode(test_pki().client.cert_pem));
       },
       "Teller key not in vault"},
      {"bank refuses the token", [](FlowRig& r) { r.store_client_identity(); },
       "Teller API error (401 Unauthorized): {\"error\":{\"code\":\"unauthorized\",\"message\":\"bad token\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowRig rig;
    c.arrange(rig);
    // A task is ready to resume, so a gate call after a failed save would not go unnoticed.
    rig.resumed = {"t"};
    ASSERT_EQ(rig.call("teller_start_connect"), answered({{"status", "connecting"}}));
    rig.callback("tok_unknown", "e1");
    EXPECT_EQ(rig.only_event(), json({{"error", c.error}, {"success", false}}));
    EXPECT_FALSE(rig.get("teller.enrollments").has_value());
    EXPECT_TRUE(rig.gate_calls().empty());
    EXPECT_EQ(rig.skills->registry.size(), 0u);
  }
}

TEST(TellerConnectFlow, WhicheverTimerEndsFirstEndsTheFlow) {
  struct Case {
    std::chrono::seconds listener;
    std::chrono::seconds wait;
    std::string error;
  };
  // The shorter limit decides the message. When the listener ends first its channel closes, which
  // is reported as a server error; when the wait ends first it is a timeout.
  for (const auto& c : {Case{100s, 300s, "Callback server error. Please try again."},
                        Case{300s, 100s, "Connection timed out. Please try again."}}) {
    FlowRig rig;
    rig.set("teller.app_id", "app");
    rig.env->settings.listener_lifetime = c.listener;
    rig.env->settings.wait_limit = c.wait;
    ASSERT_TRUE(rig.call("teller_start_connect").ok);
    // Both timers are set once the command has answered and its waiter started.
    ASSERT_TRUE(eventually([&] { return rig.clock->pending_timers() >= 2; }));
    // 101 seconds pass the limit of 100 but not the one of 300.
    rig.clock->advance(101s);
    EXPECT_EQ(rig.only_event(), json({{"error", c.error}, {"success", false}}));
    // The clock now stands at 401 seconds, past the longer limit too, so neither timer is left
    // pending when the rig is torn down.
    rig.clock->advance(300s);
  }
}

}  // namespace
}  // namespace kelo::test
