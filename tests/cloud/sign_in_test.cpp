/*
 * Tests sign-in, registration, status and sign-out by calling the commands through the dispatcher
 * and comparing three things: the answer, the session in memory and the protected "auth.json". The
 * fake service either plays its own accounts or gives a scripted reply to the next request on a
 * path. Many checks start from an older session, so that a reply which must change nothing can be
 * told from one that replaces or clears a field. SessionRig::restore() stands for a program start,
 * as it builds a new session from the data folder.
 */
#include "session_rig.hpp"

#include "cloud/sign_in.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const json kOldAccount = {{"email", "old@example.com"}};

// Signed in to an older account, saved as a start would find it.
void sign_in_old(SessionRig& r) {
  auto& s = r.s();
  s.auth_token = "old-token";
  s.refresh_token = "old-refresh";
  s.account_info = kOldAccount;
  s.authenticated = true;
  // Written to "auth.json" as well, so that a test can check that a failed sign-in leaves both the
  // memory and the file alone.
  ASSERT_TRUE(cloud::save_auth_state(s));
}

// A missing token shows as null, but a missing account as "absent", because null is a value the
// account can really have: a reply with "account": null stores exactly that.
json session_of(SessionRig& r) {
  const auto& s = r.s();
  return json{{"auth_token", s.auth_token ? json(*s.auth_token) : json()},
              {"refresh_token", s.refresh_token ? json(*s.refresh_token) : json()},
              {"account_info", s.account_info ? *s.account_info : json("absent")},
              {"authenticated", s.authenticated}};
}

// The server's list of requests grows through the whole test, so callers compare the count before
// and after a call.
std::size_t me_requests(const SessionRig& r) {
  std::size_t n = 0;
  for (const auto& q : r.server.requests()) n += q.path() == "/auth/me";
  return n;
}

TEST(PasswordSignIn, ReplyShapesTable) {
  struct Case {
    const char* name;
    std::string reply;
    // The session afterwards; null: as it was before the call.
    json session;
    json result;
    std::string me_bearer;  // "/auth/me" asked with this token; empty: not asked
  };
  const json no_token = {{"error", "Login failed: no access token in reply"}};
  const json email_only = {{"email", "ada@example.com"}};
  // The key "access_token" decides by being there: with null in it, "token" is not looked at and
  // the sign-in fails. The same holds for "account" over "user", except that a null account is
  // accepted. A missing refresh token keeps "old-refresh", while one that is not text, such as 5,
  // clears it.
  const std::vector<Case> cases = {
      {"access_token wins over token", R"({"access_token": "A", "token": "T", "refresh_token": "R"})",
       {{"auth_token", "A"}, {"refresh_token", "R"}, {"account_info", {{"id", "acct-A"}}}, {"authenticated", true}},
       {{"account", {{"id", "acct-A"}}}, {"status", "ok"}}, "A"},
      {"token alone; me refuses; the refresh token stays", R"({"token": "T"})",
       {{"auth_token", "T"}, {"refresh_token", "old-refresh"}, {"account_info", email_only}, {"authenticated", true}},
       {{"account", email_only}, {"status", "ok"}}, "T"},
      {"null access_token hides token", R"({"access_token": null, "token": "T"})", nullptr, no_token, ""},
      {"empty reply keeps the older session", R"({})", nullptr, no_token, ""},
      {"empty token text", R"({"access_token": "", "account": {"id": 1}})", nullptr, no_token, ""},
      {"numeric token", R"({"access_token": 7})", nullptr, no_token, ""},
      {"not an object", R"([1, 2])", nullptr, no_token, ""},
      {"user in place of account", R"({"access_token": "A", "user": {"u": 1}})",
       {{"auth_token", "A"}, {"refresh_token", "old-refresh"}, {"account_info", {{"u", 1}}}, {"authenticated", true}},
       {{"account", {{"u", 1}}}, {"status", "ok"}}, ""},
      {"account null wins over user", R"({"access_token": "A", "account": null, "user": {"u": 1}})",
       {{"auth_token", "A"}, {"refresh_token", "old-refresh"}, {"account_info", nullptr}, {"authenticated", true}},
       {{"account", nullptr}, {"status", "ok"}}, ""},
      {"refresh token not text clears it", R"({"access_token": "A", "refresh_token": 5, "account": {}})",
       {{"auth_token", "A"}, {"refresh_token", nullptr}, {"account_info", json::object()}, {"authenticated", true}},
       {{"account", json::object()}, {"status", "ok"}}, ""},
  };
  SessionRig r;
  // Only "A" is known to the service. In the row with token "T" the request to "/auth/me" is
  // refused, and the account falls back to the e-mail address that was typed in.
  r.server.add_account("A", {{"id", "acct-A"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Laid down again for each row, since the row before may have replaced the session and its
    // file.
    sign_in_old(r);
    const json before = session_of(r);
    const json file_before = r.sealed("auth.json");
    const auto me_before = me_requests(r);
    r.server.script("POST", "/auth/login", Reply::text(200, c.reply));
    auto answer = r.call("cloud_login", {{"email", "ada@example.com"}, {"password", "pw"}});
    // A reply without a usable token is still a successful command. Its refusal travels in the
    // value under "error", not as a failed call.
    ASSERT_TRUE(answer.ok) << answer;
    EXPECT_EQ(answer.value, c.result);
    const json expected = c.session.is_null() ? before : c.session;
    EXPECT_EQ(session_of(r), expected);
    if (c.session.is_null()) {
      EXPECT_EQ(r.sealed("auth.json"), file_before);
    } else {
      // The file holds these three fields and no "authenticated" flag.
      EXPECT_EQ(r.sealed("auth.json"), (json{{"auth_token", expected["auth_token"]},
                                             {"refresh_token", expected["refresh_token"]},
                                             {"account_info", expected["account_info"]}}));
    }
    EXPECT_EQ(me_requests(r) - me_before, c.me_bearer.empty() ? 0u : 1u);
    // "/auth/me" is asked after the login request, so it is the last one the server saw.
    if (!c.me_bearer.empty()) EXPECT_EQ(r.server.last().header("authorization"), "Bearer " + c.me_bearer);
  }
}

TEST(PasswordSignIn, AgainstTheFakesAccounts) {
  SessionRig r;
  r.server.add_user("ada@example.com", "right horse", "Ada");
  auto wrong = r.call("cloud_login", {{"email", "ada@example.com"}, {"password", "wrong"}});
  EXPECT_EQ(wrong, answered(json{{"error", "Login failed: wrong email or password"}}));
  auto sent = r.server.last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/auth/login");
  // Compared as text, which works because nlohmann::json writes the keys of an object in sorted
  // order.
  EXPECT_EQ(sent.body, R"({"email":"ada@example.com","password":"wrong"})");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_FALSE(sent.header("authorization"));
  EXPECT_FALSE(r.s().authenticated);
  EXPECT_FALSE(r.has("auth.json"));

  auto in = r.call("cloud_login", {{"email", "ada@example.com"}, {"password", "right horse"}});
  const json ada = {{"email", "ada@example.com"}, {"name", "Ada"}};
  EXPECT_EQ(in, answered(json{{"account", ada}, {"status", "ok"}}));
  auto issued = r.server.issued_tokens("ada@example.com");
  // One token after two attempts: the wrong password was given none.
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(r.s().auth_token, issued[0]);
  EXPECT_EQ(r.s().refresh_token, "refresh-" + issued[0]);
  EXPECT_EQ(r.sealed("auth.json")["auth_token"], issued[0]);
  // A start finds the session again.
  r.restore();
  // The new session answers from the file alone, with the account as well as the flag.
  EXPECT_EQ(r.call("cloud_account_status"), answered(json{{"account", ada}, {"authenticated", true}}));

  // Registration: the reply's account, no second request.
  auto before = r.requests();
  auto reg = r.call("cloud_register", {{"email", "bo@example.com"}, {"password", "pw12"}, {"display_name", "Bo"}});
  EXPECT_EQ(reg, answered(json{{"account", {{"email", "bo@example.com"}, {"name", "Bo"}}}, {"status", "ok"}}));
  EXPECT_EQ(r.requests(), before + 1);
  EXPECT_EQ(r.server.last().target, "/auth/register");
  // The command's "display_name" goes out as "name".
  EXPECT_EQ(r.server.last().body, R"({"email":"bo@example.com","name":"Bo","password":"pw12"})");
  // Ada is still signed in at this point, yet her token is not sent along with the registration of
  // another account.
  EXPECT_FALSE(r.server.last().header("authorization"));
  auto again = r.call("cloud_register", {{"email", "bo@example.com"}, {"password", "x"}, {"display_name", "B"}});
  EXPECT_EQ(again, answered(json{{"error", "Registration failed: 409 Conflict"}}));
  // The 409 leaves the session of the first registration in place, token included.
  EXPECT_EQ(r.s().auth_token, r.server.issued_tokens("bo@example.com").at(0));

  // Without an account in the reply: e-mail and name, still no "/auth/me".
  r.server.script("POST", "/auth/register", Reply::json(200, {{"access_token", "R"}}));
  before = r.requests();
  auto bare = r.call("cloud_register", {{"email", "cy@example.com"}, {"password", "pw"}, {"display_name", "Cy"}});
  EXPECT_EQ(bare, answered(json{{"account", {{"email", "cy@example.com"}, {"name", "Cy"}}}, {"status", "ok"}}));
  // Registration differs from sign-in here: a reply without an account is completed from the
  // arguments, so the count rises by one and not by two.
  EXPECT_EQ(r.requests(), before + 1);
}

TEST(PasswordSignIn, RefusalShowsTheStatusAndLogsTheBodyMasked) {
  SessionRig r;
  sign_in_old(r);
  LogCapture log("kelo_lib::cloud::client");
  // The quote in the password is written as \" inside the JSON body, so the password occurs there
  // in a form other than the plain one. The search below uses "MARK-1", which is the same in both
  // forms.
  const std::string password = "p\"ss-MARK-1";
  // The service echoes the request in its error.
  r.server.script("POST", "/auth/login",
                  Reply::json(401, {{"detail", "Invalid credentials"},
                                    {"request", {{"email", "ada@example.com"}, {"password", password}}}}));
  auto answer = r.call("cloud_login", {{"email", "ada@example.com"}, {"password", password}});
  EXPECT_EQ(answer, answered(json{{"error", "Login failed: wrong email or password"}}));
  EXPECT_EQ(r.s().auth_token, "old-token");
  EXPECT_TRUE(r.s().authenticated);
  bool found = false;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("MARK-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("ada@example.com"), std::string::npos) << line;
    // find() == 0 ties the match to the start of the line: the level, then the message with the
    // status, then the body.
    if (line.find("error [Cloud] login failed 401 Unauthorized: ") == 0) {
      found = true;
      // Masking must leave the rest of the body readable, or the line would not help to explain a
      // refusal.
      EXPECT_NE(line.find("Invalid credentials"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(found);
  // Each occurrence is replaced, here two, and the quotes around the second one stay.
  EXPECT_EQ(cloud::loggable_refusal_body("x pw y \"pw\"", "pw"), "x ******** y \"********\"");
  // An empty secret masks nothing. It would match at every position if it were searched for.
  EXPECT_EQ(cloud::loggable_refusal_body("body", ""), "body");
}

TEST(PasswordSignIn, UnreadableRepliesFailAndChangeNothing) {
  SessionRig r;
  sign_in_old(r);
  const json before = session_of(r);
  // Status 200 with a body that is not JSON makes the command itself fail, unlike a refusal, which
  // is answered as a value.
  r.server.script("POST", "/auth/login", Reply::text(200, "<html>welcome</html>"));
  auto html = r.call("cloud_login", {{"email", "a@b.co"}, {"password", "p"}});
  EXPECT_FALSE(html.ok);
  EXPECT_EQ(html.value.get<std::string>().rfind("error decoding response body", 0), 0u) << html;
  // The connection ends without a reply, so there is no status to show. Only a non-empty error
  // text is required.
  r.server.script("POST", "/auth/register", Reply::dropped());
  auto dropped = r.call("cloud_register", {{"email", "a@b.co"}, {"password", "p"}, {"display_name", "A"}});
  EXPECT_FALSE(dropped.ok);
  EXPECT_FALSE(dropped.value.get<std::string>().empty());
  EXPECT_EQ(session_of(r), before);
  // A refused sign-in reply in HTML is still a refusal with its status; a
  // refusal of the credentials reads in plain words, a registration's keeps
  // its status.
  struct Case {
    const char* command;
    int status;
    const char* error;
  };
  // For the sign-in 403 gets the plain words, while 429 and 502 keep their status. The
  // registration keeps its 401.
  for (const auto& c : {Case{"cloud_login", 502, "Login failed: 502 Bad Gateway"},
                        Case{"cloud_login", 403, "Login failed: wrong email or password"},
                        Case{"cloud_login", 429, "Login failed: 429 Too Many Requests"},
                        Case{"cloud_register", 401, "Registration failed: 401 Unauthorized"}}) {
    std::string path = std::string(c.command) == "cloud_login" ? "/auth/login" : "/auth/register";
    r.server.script("POST", path, Reply::text(c.status, "<html>no</html>"));
    EXPECT_EQ(r.call(c.command, {{"email", "a@b.co"}, {"password", "p"}, {"display_name", "A"}}),
              answered(json{{"error", c.error}}))
        << c.command << " " << c.status;
  }
  // Compared once after the whole series: neither the unreadable replies nor the refusals may
  // touch the older session.
  EXPECT_EQ(session_of(r), before);
}

TEST(PasswordSignIn, ASecondCommandWaitsForTheFirstsReply) {
  SessionRig r;
  r.settings.request_timeout = 3s;
  // The settings are handed over when the session is made, so the shorter timeout takes effect
  // only through this call.
  r.restore();
  r.server.add_user("bo@example.com", "pw", "Bo");
  r.server.script("POST", "/auth/login", Reply::hanging());
  auto first = std::async(std::launch::async, [&r] { return r.call("cloud_login", {{"email", "a@b.co"}, {"password", "p"}}); });
  // The second command may start only after the first request has arrived. Otherwise either of
  // them could be the one that holds the session.
  ASSERT_TRUE(r.server.http().wait_for_requests(1));
  auto second = std::async(std::launch::async, [&r] {
    return r.call("cloud_register", {{"email", "cy@b.co"}, {"password", "p"}, {"display_name", "Cy"}});
  });
  // While the first holds the session, nothing else reaches the service.
  EXPECT_FALSE(r.server.http().wait_for_requests(2, 500ms));
  EXPECT_FALSE(first.get().ok);  // the client's bound ended it
  EXPECT_TRUE(second.get().ok);
  // Index 1 is the second request to arrive, the one that had to wait.
  EXPECT_EQ(r.server.requests().at(1).path(), "/auth/register");
}

TEST(SessionStatus, StatusAccountAndSignOut) {
  SessionRig r;
  EXPECT_EQ(r.call("cloud_status"), answered(json{{"logged_in", false}, {"relay_enabled", false}}));
  EXPECT_EQ(r.call("cloud_account_status"), answered(json{{"authenticated", false}}));
  // Signed out: sign-out answers all the same and removes a stale file.
  r.write_protected("auth.json", R"({"auth_token": "stale"})");
  EXPECT_EQ(r.call("cloud_logout"), answered(json{{"ok", true}}));
  EXPECT_FALSE(r.has("auth.json"));

  r.s().relay_passphrase = "four";
  r.s().relay_enabled = true;
  r.sign_in("tok");
  // Signed in without any stored account, the view gives an empty object. A stored null, as set
  // next, is passed on as null.
  EXPECT_EQ(r.call("cloud_account_status"), answered(json{{"account", json::object()}, {"authenticated", true}}));
  r.s().account_info = json(nullptr);
  EXPECT_EQ(r.call("cloud_account_status"), answered(json{{"account", nullptr}, {"authenticated", true}}));
  // The flag without a token is no session for the account view.
  r.s().auth_token.reset();
  // "cloud_status" goes by the authenticated flag alone, while the account view also needs a
  // token.
  EXPECT_EQ(r.call("cloud_status"), answered(json{{"logged_in", true}, {"relay_enabled", true}}));
  EXPECT_EQ(r.call("cloud_account_status"), answered(json{{"authenticated", false}}));

  r.sign_in("tok");
  ASSERT_TRUE(cloud::save_auth_state(r.s()));
  EXPECT_EQ(r.call("cloud_logout"), answered(json{{"ok", true}}));
  EXPECT_FALSE(r.has("auth.json"));
  EXPECT_FALSE(r.s().auth_token || r.s().refresh_token || r.s().account_info);
  // Sign-out clears the tokens and the account but keeps the relay switch and its passphrase.
  EXPECT_EQ(r.call("cloud_status"), answered(json{{"logged_in", false}, {"relay_enabled", true}}));
  EXPECT_EQ(r.s().relay_passphrase, "four");
  // None of the calls above reached the service: status and sign-out work on local state only,
  // even with a token present.
  EXPECT_EQ(r.requests(), 0u);
}

}  // namespace
}  // namespace kelo::test
