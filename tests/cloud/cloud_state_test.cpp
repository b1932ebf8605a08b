/*
 * Checks how a cloud session is restored from a data folder, changed and saved again, and how the
 * start-up check of a stored token ends the session or leaves it alone. A test prepares a folder
 * of its own, builds the cell with restore(), and compares the state in memory, the bytes on disk
 * and the captured log lines. The order matters: restore() takes its state from the files present
 * at that moment, so they must be written before it. The session check tests script the fake
 * service's answer to GET /auth/me before they run the check.
 */
#include "cloud_rig.hpp"
#include "cloud/mobile_relay.hpp"
#include "core/flags.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Log target for the captures in this file; the restore and session check lines asserted below are
// written under it.
const char* kTarget = "kelo_lib::cloud::client";

// Gives the position of the first line that contains the piece, or lines.size() when none does.
// Callers must test for that value before they compare two positions, since an absent line would
// count as the last one.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& piece) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(piece) != std::string::npos) return i;
  }
  return lines.size();
}

// The file starts as plain JSON, so opening it as protected text fails and the plaintext path
// takes it. No save is called here: the protected rewrite happens inside restore().
TEST(CloudFiles, PlainAuthFileIsReadOnceThenRewrittenProtected) {
  CloudRig rig;
  LogCapture log(kTarget);
  rig.write("auth.json", R"({"auth_token": "tok", "refresh_token": "ref", "account_info": {"display_name": "Ada"}})");
  auto cell = rig.restore();
  EXPECT_TRUE(cell->state.authenticated);
  EXPECT_EQ(cell->state.auth_token, "tok");
  EXPECT_EQ(cell->state.refresh_token, "ref");
  auto lines = log.lines();
  auto migrate = index_of(lines, "[Cloud] DPAPI decrypt failed, trying plaintext migration");
  auto restored = index_of(lines, "[Cloud] restored auth from disk");
  // Both lines must be found before their order means anything. If the second were absent, its
  // index would be lines.size() and the order check would still pass.
  ASSERT_LT(migrate, lines.size());
  ASSERT_LT(restored, lines.size());
  EXPECT_LT(migrate, restored);
  // Base64 text alone now, opening to the same three members.
  auto text = rig.bytes("auth.json");
  // The Base64 alphabet has no brace, so this shows that no plain JSON is left in the file.
  EXPECT_EQ(text.find('{'), std::string::npos);
  EXPECT_EQ(rig.unprotected("auth.json"),
            json::parse(R"({"auth_token": "tok", "refresh_token": "ref", "account_info": {"display_name": "Ada"}})"));
  // Pretty-printed inside: one member per line, two spaces.
  EXPECT_EQ(*cloud::unprotect_file_text(*rig.protection, text),
            "{\n  \"auth_token\": \"tok\",\n  \"refresh_token\": \"ref\",\n  \"account_info\": {\n    \"display_name\": "
            "\"Ada\"\n  }\n}");
}

// The line break after the Base64 text must not spoil the decoding. If it did, the restore would
// fall back to the plaintext path, which the absent migration line rules out.
TEST(CloudFiles, ProtectedAuthFileWithTrailingLineBreakRestores) {
  CloudRig rig;
  LogCapture log(kTarget);
  rig.write("auth.json", base64::encode(*rig.protection->protect(R"({"auth_token": "t1"})")) + "\r\n");
  auto cell = rig.restore();
  EXPECT_TRUE(cell->state.authenticated);
  EXPECT_EQ(cell->state.auth_token, "t1");
  EXPECT_FALSE(log.contains("plaintext migration"));
}

// A null auth_token means there is no session, so the refresh token beside it is not taken either.
// The file keeps its exact bytes: it is neither protected nor moved aside.
TEST(CloudFiles, AuthFileWithoutTokenIsNotTakenNorRewritten) {
  CloudRig rig;
  const std::string text = R"({"auth_token": null, "refresh_token": "r"})";
  rig.write("auth.json", text);
  auto cell = rig.restore();
  EXPECT_FALSE(cell->state.authenticated);
  EXPECT_FALSE(cell->state.refresh_token);
  EXPECT_EQ(rig.bytes("auth.json"), text);
}

TEST(CloudFiles, RelayAndMobileFilesNeedTheirEnabledMember) {
  struct Case {
    const char* relay;
    bool is_protected;
    bool enabled;
    std::optional<std::string> passphrase;
  };
  // Without an enabled member the passphrase is dropped too, in plain and protected files alike.
  // When the member is repeated the last value counts, so true followed by false reads as false.
  for (const auto& c : std::vector<Case>{
           {R"({"passphrase": "secret"})", false, false, std::nullopt},
           {R"({"passphrase": "secret"})", true, false, std::nullopt},
           {R"({"enabled": true, "passphrase": "secret"})", true, true, "secret"},
           {R"({"enabled": true})", false, true, std::nullopt},
           {R"({"enabled": true, "enabled": false})", false, false, std::nullopt},
       }) {
    SCOPED_TRACE(c.relay);
    CloudRig rig;
    if (c.is_protected) {
      rig.write_protected("relay.json", c.relay);
    } else {
      rig.write("relay.json", c.relay);
    }
    auto cell = rig.restore();
    EXPECT_EQ(cell->state.relay_enabled, c.enabled);
    EXPECT_EQ(cell->state.relay_passphrase, c.passphrase);
  }
  // Only a JSON true turns mobile access on. The number 1, a missing member and text that does not
  // parse all read as off.
  for (const auto& [text, on] : std::vector<std::pair<const char*, bool>>{
           {R"({"enabled": true})", true}, {R"({"enabled": 1})", false}, {"{}", false}, {"not json", false}}) {
    SCOPED_TRACE(text);
    CloudRig rig;
    rig.write("mobile.json", text);
    EXPECT_EQ(rig.restore()->state.mobile_access_enabled, on);
  }
}

// A session file that can't be used is moved aside under a dated name and
// said with the reason, in the log and among the start-up warnings the
// window shows, so that the next save does not write over it. The session's
// files are read when it is restored, the phone relay's device file when the
// relay starts.
TEST(CloudFiles, UnusableFilesAreKeptAsideAndSaid) {
  struct Case {
    const char* file;
    std::string text;
    const char* log_target;
    std::string words;  // before the path
    std::string after_kept;
  };
  const std::string session = "kelo_lib::cloud::client";
  // The four texts are unusable for different reasons: JSON cut short, valid JSON that is not an
  // object, bytes that are not UTF-8, and a member of the wrong type.
  for (const auto& c : std::vector<Case>{
           {"auth.json", "{\"auth_token\": ", "kelo_lib::cloud::client", "", ""},
           {"relay.json", "[1]", "kelo_lib::cloud::client", "", ""},
           {"mobile.json", "\xff\xfe not UTF-8", "kelo_lib::cloud::client", "", ""},
           {"device.json", "{\"device_id\": 5}", "kelo_lib::cloud::mobile_relay", "The phone relay's device file ",
            ", and a new device id replaces it"}}) {
    SCOPED_TRACE(c.file);
    CloudRig rig;
    rig.write(c.file, c.text);
    test::LogCapture log(c.log_target);
    // The warnings are shared by the whole process, so those of the case before must go before
    // exactly one is expected.
    flags::clear_startup_warnings();
    // session is a std::string, so this compares the text and not two pointers. It also picks the
    // reader that is under test.
    if (c.log_target == session) {
      EXPECT_FALSE(rig.restore()->state.authenticated);
    } else {
      auto id = cloud::load_device_id(rig.files());
      // An unusable device file does not fail the call; a fresh id comes back instead.
      ASSERT_TRUE(id) << id.error();
      EXPECT_EQ(id->size(), 36u);
    }
    // The dated part of the name is not known here, so the kept file is found by its prefix.
    // Exactly one must exist, with the original bytes.
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(rig.home)) {
      if (e.path().filename().string().starts_with(std::string(c.file) + ".damaged-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.text);
    // The reason between the parentheses is left open and only the words around it are fixed. The
    // warning has the same text as the log line, but without the [Cloud] tag.
    const std::string begins = c.words + (rig.home / c.file).string() + " cannot be used (";
    const std::string ends = "it was kept as " + kept[0].string() + c.after_kept;
    EXPECT_TRUE(log.contains("[Cloud] " + begins)) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains(ends)) << ::testing::PrintToString(log.lines());
    // The window's start-up warnings say it too.
    auto warnings = flags::startup_warnings();
    EXPECT_EQ(warnings.size(), 1u);
    // Guards the index below. Using continue lets the remaining cases run, where a fatal assertion
    // would end the test.
    if (warnings.size() != 1) continue;
    EXPECT_TRUE(warnings[0].starts_with(begins)) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(ends)) << warnings[0];
  }
  // Leaves no warnings behind for later tests in the same process.
  flags::clear_startup_warnings();
}

TEST(CloudFiles, PassphraseLengthCountsCharacters) {
  CloudRig rig;
  auto cell = rig.restore();
  auto& s = cell->state;
  for (const auto& [pass, accepted] : std::vector<std::pair<std::string, bool>>{
           {"abc", false}, {"abcd", true}, {"\u00e9\u00e9\u00e9", false}, {"\u00e9\u00e9\u00e9\u00e9", true}, {"  a ", true}}) {
    SCOPED_TRACE(pass);
    auto before = s.relay_passphrase;
    auto r = cloud::set_relay_passphrase(s, pass);
    if (accepted) {
      ASSERT_TRUE(r);
      EXPECT_EQ(s.relay_passphrase, pass);
      // Saving a passphrase does not switch the relay on; enabled is written as it stands in the
      // state, still false.
      EXPECT_EQ(rig.unprotected("relay.json"), (json{{"enabled", false}, {"passphrase", pass}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Passphrase must be at least 4 characters.");
      EXPECT_EQ(s.relay_passphrase, before);
    }
  }
}

TEST(CloudFiles, StatusAnswers) {
  CloudRig rig;
  auto cell = rig.restore();
  auto& s = cell->state;
  s.relay_enabled = true;
  s.relay_passphrase = "pass";
  EXPECT_EQ(cloud::relay_status_json(s).dump(), R"({"connected":false,"enabled":true,"has_passphrase":true})");
  EXPECT_EQ(cloud::cloud_status_json(s).dump(), R"({"logged_in":false,"relay_enabled":true})");
  s.authenticated = true;  // without a token: signed out all the same
  EXPECT_EQ(cloud::account_status_json(s).dump(), R"({"authenticated":false})");
  s.auth_token = "t";
  // With a token but no account data the account is an empty object, not null.
  EXPECT_EQ(cloud::account_status_json(s).dump(), R"({"account":{},"authenticated":true})");
  ASSERT_TRUE(cloud::save_mobile_config(s, true));
  EXPECT_EQ(cloud::mobile_access_status_json(s).dump(), R"({"authenticated":true,"enabled":true})");
  EXPECT_EQ(rig.bytes("mobile.json"), "{\n  \"enabled\": true\n}");
}

// A folder where nothing can be written: each save is the error with its
// file's name and the system's reason, and the record stays as it was.
TEST(CloudFiles, MissingDataFolderWritesNothingAndTheRecordStaysAsItWas) {
  CloudRig rig;
  auto files = rig.files();
  // The parent folder exists but this one does not, and the last check of the test shows that no
  // save creates it.
  files.home = rig.dir.path() / "absent";
  auto cell = cloud::make_cloud_cell(files, rig.settings, rig.rt.rt.blocking_pool());
  auto& s = cell->state;
  // Checks one failed save. A fatal assertion in here leaves only the lambda, so the saves after
  // it are still tried.
  auto said = [&files](const Status& st, const char* what, const char* name) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with(std::string("Could not save ") + what + " to " + (files.home / name).string() +
                                       ": cannot create "))
        << st.error();
    EXPECT_TRUE(st.error().ends_with(": No such file or directory (os error 2)")) << st.error();
  };
  said(cloud::set_relay_passphrase(s, "long enough"), "the remote access settings", "relay.json");
  said(cloud::save_mobile_config(s, true), "mobile access", "mobile.json");
  s.auth_token = "t";
  s.authenticated = true;
  // The sign-in is put in the record first and saved afterwards. With the save failing and an
  // empty second argument, the record ends up signed out.
  said(cloud::save_auth_or_restore(s, {}), "the sign-in", "auth.json");
  EXPECT_EQ(s.relay_passphrase, std::nullopt);
  EXPECT_FALSE(s.mobile_access_enabled);
  EXPECT_FALSE(s.authenticated);
  EXPECT_EQ(s.auth_token, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(files.home));
}

// ---- the start-up session check ----

struct SignedIn {
  // Declared before the cell, so the folder, runtime and service are destroyed after it.
  CloudRig rig;
  std::shared_ptr<cloud::CloudCell> cell;
  std::atomic<int> relay_stops{0};

  SignedIn() {
    rig.write_protected("auth.json", R"({"auth_token": "tok", "refresh_token": "ref", "account_info": {"n": 1}})");
    rig.write_protected("relay.json", R"({"enabled": true, "passphrase": "pass"})");
    rig.write("mobile.json", R"({"enabled": true})");
    rig.write("relay_token.json", "sealed");
    // Set before restore() hands the settings to the cell. It bounds the wait in the case where
    // the service never answers.
    rig.settings.session_check_timeout = 500ms;
    cell = rig.restore();
    // Takes the place of a running relay and counts the calls. It captures this, so it is usable
    // only while this object lives.
    cell->relay->stop = [this] { ++relay_stops; };
  }
  void check() { rig.rt.run(cloud::verify_persisted_session(cell)); }
};

// A 401 clears the tokens and the account and deletes both token files, but the user's settings
// outlive the sign-out: relay.json keeps its bytes and mobile.json stays.
TEST(SessionCheck, RefusalSignsOutDeletesTheFilesAndStopsTheRelay) {
  SignedIn t;
  LogCapture log(kTarget);
  t.rig.server.script("GET", "/auth/me", Reply::json(401, {{"detail", "expired"}}));
  auto relay_before = t.rig.bytes("relay.json");
  t.check();
  auto& s = t.cell->state;
  EXPECT_FALSE(s.authenticated);
  EXPECT_FALSE(s.auth_token);
  EXPECT_FALSE(s.refresh_token);
  EXPECT_FALSE(s.account_info);
  EXPECT_FALSE(t.rig.has("auth.json"));
  EXPECT_FALSE(t.rig.has("relay_token.json"));
  EXPECT_EQ(t.rig.bytes("relay.json"), relay_before);
  EXPECT_TRUE(t.rig.has("mobile.json"));
  EXPECT_TRUE(s.relay_enabled);
  EXPECT_EQ(t.relay_stops.load(), 1);
  EXPECT_TRUE(log.contains("warning [Cloud] persisted token invalid (401 Unauthorized), clearing session"));
  EXPECT_EQ(t.rig.server.last().header("authorization"), "Bearer tok");
  // The session lock is free again.
  EXPECT_TRUE(t.cell->mutex.try_lock().has_value());
}

// Only a refusal signs out. A stopped server and one that never answers both count as being
// offline, so the session, its file and the relay are left alone.
TEST(SessionCheck, UnreachableOrStalledServiceKeepsTheSession) {
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stall" : "unreachable");
    SignedIn t;
    LogCapture log(kTarget);
    auto before = t.rig.bytes("auth.json");
    if (stall) {
      t.rig.server.script("GET", "/auth/me", Reply::hanging());
    } else {
      t.rig.server.http().stop();
    }
    t.check();
    EXPECT_TRUE(t.cell->state.authenticated);
    EXPECT_EQ(t.cell->state.auth_token, "tok");
    EXPECT_EQ(t.rig.bytes("auth.json"), before);
    EXPECT_EQ(t.relay_stops.load(), 0);
    EXPECT_TRUE(log.contains("[Cloud] couldn't verify token (offline?): "));
  }
}

// A 200 answer that is not JSON, such as a login page put in between, is neither a refusal nor an
// account, so nothing is changed or logged.
TEST(SessionCheck, HtmlChangesNothingAndJsonRefreshesTheAccount) {
  SignedIn t;
  LogCapture log(kTarget);
  t.rig.server.script("GET", "/auth/me", Reply::text(200, "<html>hi</html>"));
  auto before = t.rig.bytes("auth.json");
  t.check();
  EXPECT_EQ(t.cell->state.account_info, (json{{"n", 1}}));
  EXPECT_EQ(t.rig.bytes("auth.json"), before);
  EXPECT_TRUE(log.lines().empty());

  // The same session is checked again, now with a JSON account. It replaces the old object whole,
  // so the member n is gone in memory and on disk.
  t.rig.server.script("GET", "/auth/me", Reply::json(200, {{"display_name", "Ada"}}));
  t.check();
  EXPECT_EQ(t.cell->state.account_info, (json{{"display_name", "Ada"}}));
  EXPECT_EQ(t.rig.unprotected("auth.json")["account_info"], (json{{"display_name", "Ada"}}));
  EXPECT_TRUE(log.contains("info [Cloud] persisted session verified OK"));
}

TEST(SessionCheck, SignedOutSendsNothing) {
  CloudRig rig;
  auto cell = rig.restore();
  cell->state.authenticated = true;  // a flag without a token is cleared
  rig.rt.run(cloud::verify_persisted_session(cell));
  EXPECT_FALSE(cell->state.authenticated);
  EXPECT_EQ(rig.server.http().request_count(), 0u);
}

}  // namespace
}  // namespace kelo::test
