// The administration commands that reach the cloud service, and the local
// ones, dispatched as the front-end calls them.
#include "../cloud/cloud_rig.hpp"
#include "commands/registry.hpp"
#include "app/app_state.hpp"
#include "core/state_registry.hpp"
#include "platform/opener.hpp"
#include "storage/database.hpp"
#include "support/command_answer.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace kelo::test {
namespace {

using nlohmann::json;

// Ties a dispatcher to the cloud rig so that commands run by name, as the front-end calls them.
// Members are initialised in the order they are declared: states has to exist before the
// dispatcher that takes it. No AppState is managed here, which the statistics test relies on.
struct Views : CloudRig {
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{rt.rt.executor(), states};
  std::shared_ptr<cloud::CloudCell> cell = restore();

  // Commands look up their state in the registry at call time, so tests may manage further objects
  // after this constructor has run.
  Views() {
    commands::register_all(d);
    states->manage<cloud::CloudCell>(cell);
  }
  CommandAnswer call(const std::string& name, json args = json::object()) {
    return call_command(d, name, std::move(args));
  }
  std::string target() const { return server.last().target; }
  // Empty when the last request had no such header, which differs from a header with an empty
  // value.
  std::optional<std::string> auth() const { return server.last().header("authorization"); }
};

TEST(CloudViews, PathsQueriesAndMethods) {
  Views v;
  struct Case {
    const char* command;
    json args;
    const char* method;
    const char* target;
  };
  // Reserved characters in a path part are percent-encoded, so "x/y?z#" stays one segment, and a
  // blank becomes %20 rather than a plus. An optional argument that is null counts as absent, but
  // an empty text is sent as "status=". Page 1 and limit 50 are filled in when absent, while a
  // given page 0 goes through unchanged. An empty skill_id leaves two slashes in a row.
  const std::vector<Case> cases = {
      {"bounty_list", json::object(), "GET", "/bounties"},
      {"bounty_list", {{"status", nullptr}}, "GET", "/bounties"},
      {"bounty_list", {{"status", "a b"}}, "GET", "/bounties?status=a%20b"},
      {"bounty_claim", {{"bounty_id", "x/y?z#"}}, "POST", "/bounty/x%2Fy%3Fz%23/claim"},
      {"admin_list_submissions", {{"admin_key", "k"}}, "GET", "/admin/submissions?page=1&limit=50"},
      {"admin_list_submissions", {{"admin_key", "k"}, {"page", 3}, {"status", "p&q"}}, "GET",
       "/admin/submissions?page=3&limit=50&status=p%26q"},
      {"admin_list_submissions", {{"admin_key", "k"}, {"page", 0}, {"status", ""}}, "GET",
       "/admin/submissions?page=0&limit=50&status="},
      {"admin_review_submission", {{"admin_key", "k"}, {"submission_id", "s 1"}, {"action", "approve"}}, "POST",
       "/admin/submissions/s%201/approve"},
      {"developer_get_submissions", json::object(), "GET", "/developer/submissions"},
      {"dev_delete_submission", {{"submission_id", "a/b"}}, "DELETE", "/developer/submissions/a%2Fb"},
      {"dev_send_submission_message", {{"submission_id", "s"}, {"message", " hi "}}, "POST",
       "/developer/submissions/s/message"},
      {"dev_submission_messages", {{"submission_id", "s#"}}, "GET", "/developer/submissions/s%23/messages"},
      {"dev_dashboard_stats", json::object(), "GET", "/developer/stats"},
      {"dev_skill_analytics", {{"skill_id", ""}}, "GET", "/developer/skills//analytics"},
      {"dev_sales_history", json::object(), "GET", "/developer/sales?limit=50"},
      {"dev_sales_history", {{"limit", nullptr}}, "GET", "/developer/sales?limit=50"},
      {"dev_sales_history", {{"limit", 10}, {"cursor", "abc"}}, "GET", "/developer/sales?limit=10&cursor=abc"},
      {"dev_sales_history", {{"cursor", ""}}, "GET", "/developer/sales?limit=50&cursor="},
      {"dev_sales_history", {{"cursor", "& =+ #"}}, "GET", "/developer/sales?limit=50&cursor=%26%20%3D%2B%20%23"},
      {"dev_delete_listing", {{"listing_id", "l?1"}}, "DELETE", "/developer/listings/l%3F1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto a = v.call(c.command, c.args);
    EXPECT_TRUE(a.ok) << a;
    EXPECT_EQ(v.server.last().method, c.method);
    // The whole target is compared, so the order of the query parameters is pinned as well.
    EXPECT_EQ(v.target(), c.target);
  }
}

TEST(CloudViews, ArgumentTypesAreCheckedBeforeSending) {
  Views v;
  // Whole-number arguments must be JSON integers: 10.0 and 1.0 are refused although they have no
  // fraction. 4294967296 is one more than an unsigned 32-bit number can hold. The other rows leave
  // out a required argument or give a number where a text is expected.
  for (const auto& [command, args] : std::vector<std::pair<const char*, json>>{
           {"dev_sales_history", {{"limit", -1}}},
           {"dev_sales_history", {{"limit", 2.5}}},
           {"dev_sales_history", {{"limit", 10.0}}},
           {"dev_sales_history", {{"limit", 4294967296ull}}},
           {"admin_list_submissions", {{"admin_key", "k"}, {"page", 1.0}}},
           {"admin_list_submissions", json::object()},
           {"bounty_claim", {{"bounty_id", 5}}},
           {"bounty_list", {{"status", 1}}},
           {"dev_delete_listing", json::object()},
       }) {
    SCOPED_TRACE(std::string(command) + " " + args.dump());
    auto a = v.call(command, args);
    // Only the refusal is checked; the wording is left open.
    EXPECT_FALSE(a.ok);
  }
  // Counted once over all rows: a single request from any of them would fail the test.
  EXPECT_EQ(v.server.http().request_count(), 0u);
}

TEST(CloudViews, AuthorizationByCommand) {
  Views v;
  // Signed out: session-optional commands send "Bearer ".
  ASSERT_TRUE(v.call("bounty_claim", {{"bounty_id", "b"}}).ok);
  EXPECT_EQ(v.auth(), "Bearer");  // the blank after it trimmed by the fake's parser
  ASSERT_TRUE(v.call("dev_dashboard_stats").ok);
  EXPECT_EQ(v.auth(), "Bearer");  // the blank after it trimmed by the fake's parser
  // The administrator key goes into the header of its one request only.
  ASSERT_TRUE(v.call("admin_list_submissions", {{"admin_key", "adm-key"}}).ok);
  // The key travels in the header alone, since a target can end up in logs.
  EXPECT_EQ(v.auth(), "Bearer adm-key");
  EXPECT_EQ(v.target().find("adm-key"), std::string::npos);
  // Using the key does not sign anybody in: the session token stays unset.
  EXPECT_FALSE(v.cell->state.auth_token);
  // A key with a line break is refused by the client, and the error does not show it.
  auto bad = v.call("admin_list_submissions", {{"admin_key", "evil\r\nX-Injected: 1"}});
  // A line break would end the header early and start another one, so the request must fail. The
  // message is searched for the key because errors are shown to the user.
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.value.get<std::string>().find("evil"), std::string::npos);
  v.cell->state.auth_token = "tok";
  ASSERT_TRUE(v.call("dev_submission_messages", {{"submission_id", "s"}}).ok);
  EXPECT_EQ(v.auth(), "Bearer tok");
  // With a session present, the key given for this request still takes precedence over the session
  // token.
  ASSERT_TRUE(v.call("admin_list_submissions", {{"admin_key", "k2"}}).ok);
  EXPECT_EQ(v.auth(), "Bearer k2");
}

TEST(CloudViews, ReviewVerbAndBody) {
  Views v;
  // Only the exact lower-case "approve" approves. Any other text, even "Approve" or an empty one,
  // becomes a reject, so a misspelt action cannot let a submission through.
  for (const auto& [action, verb] : std::vector<std::pair<const char*, const char*>>{
           {"approve", "approve"}, {"Approve", "reject"}, {"APPROVE", "reject"}, {"reject", "reject"}, {"", "reject"},
           {"other", "reject"}}) {
    SCOPED_TRACE(action);
    ASSERT_TRUE(v.call("admin_review_submission", {{"admin_key", "k"}, {"submission_id", "s"}, {"action", action}}).ok);
    EXPECT_EQ(v.target(), std::string("/admin/submissions/s/") + verb);
    // Both members are present as null when no notes are given, not left out.
    EXPECT_EQ(v.server.last().body, R"({"notes":null,"reason":null})");
  }
  ASSERT_TRUE(v.call("admin_review_submission",
                     {{"admin_key", "k"}, {"submission_id", "s"}, {"action", "approve"}, {"notes", "fine"}})
                  .ok);
  // The one notes argument fills both members.
  EXPECT_EQ(v.server.last().body, R"({"notes":"fine","reason":"fine"})");
  ASSERT_TRUE(v.call("dev_send_submission_message", {{"submission_id", "s"}, {"message", " two  words "}}).ok);
  // The message goes out under "body" with its blanks untouched, neither trimmed nor collapsed.
  EXPECT_EQ(v.server.last().json(), (json{{"body", " two  words "}}));
}

TEST(CloudViews, RefusalRules) {
  Views v;
  struct Case {
    const char* command;
    json args;
    const char* method;
    const char* path;
    Reply reply;
    CommandAnswer expect;
  };
  const json admin = {{"admin_key", "k"}};
  const json del = {{"listing_id", "l"}};
  const json sub = {{"submission_id", "s"}};
  // Two groups of commands behave differently. The administration and delete commands turn an
  // error status into a refusal, with the reply's "detail" if it is a text and a fixed sentence
  // otherwise: an object, an array or a member named "error" all lead to the fixed one. The last
  // three commands hand the JSON body on as a success even for 401, 403 or 409, so their callers
  // must look into the body.
  const std::vector<Case> cases = {
      {"admin_list_submissions", admin, "GET", "/admin/submissions", Reply::json(403, {{"detail", "no key"}}),
       refused("no key")},
      {"admin_list_submissions", admin, "GET", "/admin/submissions", Reply::json(403, {{"error", "E"}}),
       refused("Admin request failed")},
      {"admin_review_submission", {{"admin_key", "k"}, {"submission_id", "s"}, {"action", "x"}}, "POST",
       "/admin/submissions/s/reject", Reply::json(500, {{"detail", {{"a", 1}}}}), refused("Review failed")},
      {"dev_delete_listing", del, "DELETE", "/developer/listings/l", Reply::json(404, {{"detail", "gone"}}),
       refused("gone")},
      {"dev_delete_listing", del, "DELETE", "/developer/listings/l", Reply::json(404, {{"detail", json::array()}}),
       refused("Delete failed")},
      {"dev_delete_submission", sub, "DELETE", "/developer/submissions/s", Reply::json(400, {{"error", "e"}}),
       refused("Delete failed")},
      {"developer_get_submissions", json::object(), "GET", "/developer/submissions",
       Reply::json(401, {{"detail", "signed out"}}), answered({{"detail", "signed out"}})},
      {"dev_dashboard_stats", json::object(), "GET", "/developer/stats", Reply::json(403, {{"x", 1}}),
       answered({{"x", 1}})},
      {"bounty_claim", {{"bounty_id", "b"}}, "POST", "/bounty/b/claim", Reply::json(409, {{"detail", "taken"}}),
       answered({{"detail", "taken"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.reply.body);
    // Scripts match on the path alone: "/admin/submissions" also catches the request that carries
    // page and limit.
    v.server.script(c.method, c.path, c.reply);
    EXPECT_EQ(v.call(c.command, c.args), c.expect);
  }
  // Not JSON: the decoder's text, whatever the status.
  for (int status : {200, 502}) {
    v.server.script("DELETE", "/developer/listings/l", Reply::text(status, status == 200 ? "" : "<html>bad</html>"));
    auto a = v.call("dev_delete_listing", del);
    ASSERT_FALSE(a.ok);
    // Only the start of the message is pinned, because what follows depends on the parser.
    EXPECT_EQ(a.value.get<std::string>().rfind("error decoding response body", 0), 0u) << a;
  }
}

TEST(CloudViews, ListingsAndReviewsNeverFail) {
  Views v;
  // The front-end can always read these members, so a failure shows as an empty list and not as an
  // error.
  const json empty_listings = json::parse(R"({"listings":[],"total":0})");
  const json empty_reviews = json::parse(R"({"reviews":[]})");
  // Signed out: the empty answers, nothing sent.
  EXPECT_EQ(v.call("dev_my_listings"), answered(empty_listings));
  EXPECT_EQ(v.call("dev_reviews"), answered(empty_reviews));
  // Checked before a token is set, while the count can still be zero.
  EXPECT_EQ(v.server.http().request_count(), 0u);
  // An empty token is a token: the request goes out.
  v.cell->state.auth_token = "";
  // The fake's unscripted reply comes back as it is, which proves that the request was sent.
  EXPECT_EQ(v.call("dev_my_listings"), answered({{"ok", true}}));
  EXPECT_EQ(v.auth(), "Bearer");  // the blank after it trimmed by the fake's parser
  v.cell->state.auth_token = "tok";
  // Three kinds of failure must look alike to the caller: an error status with valid JSON, a body
  // that is not JSON and a connection that breaks off without a reply.
  for (auto reply : {Reply::json(401, {{"detail", "x"}}), Reply::text(500, "<html/>"), Reply::dropped()}) {
    v.server.script("GET", "/developer/listings", reply);
    v.server.script("GET", "/developer/reviews", reply);
    EXPECT_EQ(v.call("dev_my_listings"), answered(empty_listings));
    EXPECT_EQ(v.call("dev_reviews"), answered(empty_reviews));
  }
  // A successful body is passed through without a check of its members, so a reply without
  // "listings" reaches the caller unchanged.
  v.server.script("GET", "/developer/listings", Reply::json(200, {{"anything", 1}}));
  EXPECT_EQ(v.call("dev_my_listings"), answered({{"anything", 1}}));
  EXPECT_EQ(v.auth(), "Bearer tok");
}

// ---- local administration ----

struct Opened {
  // Links in the order they were handed over; a refused link adds nothing.
  std::vector<std::string> urls;
};

// Replaces the hand-over with a recorder, so no test using this rig starts a real program. The
// Views base is built first, so the registry exists when the opener is added to it.
struct Local : Views {
  std::shared_ptr<Opened> opened = std::make_shared<Opened>();
  Local() {
    auto opener = std::make_shared<platform::ExternalOpener>();
    // The lambda holds its own share of the record, so the record lives as long as the opener,
    // whichever is released first.
    opener->hand_over = [o = opened](const std::string& url) -> Status {
      o->urls.push_back(url);
      return ok();
    };
    states->manage<platform::ExternalOpener>(opener);
  }
};

TEST(OpenExternal, UrlTable) {
  Local v;
  // Starts with the quote that closes the scheme name, so each row only has to add the scheme.
  const std::string blocked = "' — only http, https, and mailto are allowed";
  struct Case {
    std::string url;
    std::string error;  // empty: opened
  };
  const std::vector<Case> cases = {
      {"chrome://extensions", ""},
      {"chrome://extensions/", "Blocked URL scheme 'chrome" + blocked},
      {"CHROME://extensions", "Blocked URL scheme 'chrome" + blocked},
      {"HTTPS://Example.COM/Path", ""},
      {"  https://example.com  ", ""},
      {"http://b\u00fccher.example/", ""},
      {"mailto:someone@example.com", ""},
      {"file:///etc/passwd", "Blocked URL scheme 'file" + blocked},
      {"ftp://example.com/", "Blocked URL scheme 'ftp" + blocked},
      {"javascript:alert(1)", "Blocked URL scheme 'javascript" + blocked},
      {"example.com", "Invalid URL: relative URL without a base"},
      {"/just/a/path", "Invalid URL: relative URL without a base"},
      {"", "Invalid URL: relative URL without a base"},
      {"http://", "Invalid URL: empty host"},
      {"https://example.com:99999/", "Invalid URL: invalid port number"},
      {"https://example.com:8a/", "Invalid URL: invalid port number"},
      {"http://1.2.3.256/", "Invalid URL: invalid IPv4 address"},
      {"http://[1:2::3::4]/", "Invalid URL: invalid IPv6 address"},
      {"http://[::1]:8080/", ""},
      {"http://exa mple.com/", "Invalid URL: invalid domain character"},
      {"http://exa%3Cmple.com/", "Invalid URL: invalid domain character"},
      {"http://xn--a.example/", "Invalid URL: invalid international domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto before = v.opened->urls.size();
    auto a = v.call("open_external", {{"url", c.url}});
    if (c.error.empty()) {
      EXPECT_EQ(a, answered({{"status", "ok"}}));
      // Fatal on purpose: back() on an empty list would be undefined.
      ASSERT_EQ(v.opened->urls.size(), before + 1);
      EXPECT_EQ(v.opened->urls.back(), c.url);  // as received, not normalised
    } else {
      EXPECT_EQ(a, refused(c.error));
      EXPECT_EQ(v.opened->urls.size(), before);
    }
  }
}

// The log folder, named in a file link in every way the link can be written;
// every other file link, however close, stays blocked.
TEST(OpenExternal, FileLinkOpensOnlyTheLogFolder) {
  Views v;
  auto opened = std::make_shared<Opened>();
  namespace fs = std::filesystem;
  // The blank and the "#" force the link to be encoded; a bare "#" would start a fragment and cut
  // the name short.
  const fs::path logs = v.dir.path() / "Kelo logs#1";
  fs::create_directories(logs / "sub");
  // Differs from the log folder in its last character only, so a comparison by prefix or a loose
  // match would show.
  fs::create_directories(v.dir.path() / "Kelo logs#2");
  // The two links point in opposite directions: "up" sits in the log folder and leads out of it,
  // while "alias" sits outside and leads to it.
  fs::create_symlink(v.dir.path(), logs / "up");
  fs::create_symlink(logs, v.dir.path() / "alias");
  auto opener = std::make_shared<platform::ExternalOpener>();
  opener->hand_over = [o = opened](const std::string& url) -> Status {
    o->urls.push_back(url);
    return ok();
  };
  // hand_over and log_folder are set on the same object that the registry keeps, so clearing the
  // folder at the end of the test takes effect at once.
  opener->log_folder = logs;
  v.states->manage<platform::ExternalOpener>(opener);

  const std::string base = "file://" + v.dir.path().string();
  const std::string folder = base + "/Kelo%20logs%231";
  // canonical() resolves links in the temporary directory's own path, which some systems have;
  // without it the expected text could differ from what the opener resolves.
  const std::string handed = "file://" + fs::canonical(v.dir.path()).string() + "/Kelo%20logs%231";
  const std::string blocked = "Blocked URL scheme 'file' — only http, https, and mailto are allowed";
  struct Case {
    std::string url;
    bool opens;
  };
  // Spelling may vary: scheme in capitals, "localhost" as host, surrounding blanks, a final slash,
  // or %4B for K. Dot segments are refused even where they lead back to the folder, as "/sub/.."
  // does, and so are encoded slashes, a zero byte, a query, a fragment and a backslash. Another
  // host or a single slash after "file:" is refused too.
  const std::vector<Case> cases = {
      {folder, true},
      {folder + "/", true},
      {"file://localhost" + v.dir.path().string() + "/Kelo%20logs%231", true},
      {"FILE://" + v.dir.path().string() + "/%4Belo%20logs%231", true},
      {"  " + folder + "  ", true},
      {base + "/alias", true},  // another name of the same folder
      {base, false},
      {folder + "/sub", false},
      {folder + "/sub/..", false},
      {folder + "/%2e%2e/Kelo%20logs%231", false},
      {folder + "%2F..%2FKelo%20logs%231", false},
      {folder + "/.", false},
      {folder + "/up", false},  // a link inside that leads out
      {base + "/Kelo%20logs%232", false},
      {base + "/Kelo%20logs%231%00", false},
      {folder + "?x=1", false},
      {folder + "#top", false},
      {folder + "\\sub", false},
      {"file://example.com" + v.dir.path().string() + "/Kelo%20logs%231", false},
      {"file:" + v.dir.path().string() + "/Kelo%20logs%231", false},
      {"file:///etc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto before = opened->urls.size();
    auto a = v.call("open_external", {{"url", c.url}});
    if (c.opens) {
      EXPECT_EQ(a, answered({{"status", "ok"}}));
      ASSERT_EQ(opened->urls.size(), before + 1);
      EXPECT_EQ(opened->urls.back(), handed);  // the resolved folder, not the text received
    } else {
      // The refusal is the same text as for any other file link, so it does not tell whether the
      // path exists.
      EXPECT_EQ(a, refused(blocked));
      EXPECT_EQ(opened->urls.size(), before);
    }
  }
  // An opener that shows no folder opens no file link at all.
  opener->log_folder.clear();
  // The link is the one that opened in the first row, so only the cleared folder can be the reason
  // for the refusal.
  EXPECT_EQ(v.call("open_external", {{"url", folder}}), refused(blocked));
}

TEST(OpenExternal, LauncherGetsTheLinkAsOneArgumentAndItsFailureIsReported) {
  Views v;
  auto script = v.dir.path() / "fake-xdg-open";
  auto log = v.dir.path() / "argv.txt";
  {
    // The inner block closes the stream before the script is started; a file still open for
    // writing cannot be executed on Linux.
    std::ofstream f(script);
    // The script writes its argument count and its first argument to the log, then exits with 3 if
    // the link contains "fail" and with 0 otherwise.
    f << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << log.string() << "'\n"
      << "case \"$1\" in *fail*) exit 3;; esac\nexit 0\n";
  }
  ::chmod(script.c_str(), 0755);
  auto opener = std::make_shared<platform::ExternalOpener>();
  // With no hand_over set, the opener starts this program itself.
  opener->program = script.string();
  v.states->manage<platform::ExternalOpener>(opener);
  // Holds characters a shell would act on: "&", "$(", ";" and a blank. Passed through a shell it
  // would be split or expanded.
  const std::string link = "https://example.com/a?b=1&c=$(touch x);d";
  EXPECT_EQ(v.call("open_external", {{"url", link}}), answered({{"status", "ok"}}));
  // The 1 is the argument count: the whole link arrived as one argument, blank included.
  EXPECT_EQ(read_file(log), "1\n" + link + "\n");
  auto failed = v.call("open_external", {{"url", "https://example.com/fail"}});
  // The exit status can only be reported because the opener waits for the launcher to end.
  EXPECT_EQ(failed, refused(script.string() + " exited with status 3"));
  opener->program = (v.dir.path() / "missing-launcher").string();
  auto missing = v.call("open_external", {{"url", "https://example.com/"}});
  ASSERT_FALSE(missing.ok);
  // A program that cannot be started is a refusal too, and the message has to name it so that the
  // user knows what is absent.
  EXPECT_NE(missing.value.get<std::string>().find("missing-launcher"), std::string::npos);
}

TEST(LocalAdmin, StatsPlaceholdersAndMissingState) {
  Views v;
  // Has to run before AppState is managed below; the command answers with an error rather than
  // failing on the absent state.
  EXPECT_FALSE(v.call("admin_get_stats").ok);  // no application state yet
  auto app = std::make_shared<AppState>();
  auto clock = std::shared_ptr<Clock>(std::make_shared<ManualClock>());
  app->db = *v.rt.run(storage::Database::open_file(v.home / "kelo.db", v.rt.rt.blocking_pool(), clock));
  v.states->manage<AppState>(app);
  // Sums over empty tables come out as zero, not as null.
  EXPECT_EQ(v.call("admin_get_stats"),
            answered(json::parse(R"({"total_cost_usd":0.0,"total_jobs":0,"total_tasks":0,"total_tokens":0})")));
  {
    // A second connection writes straight into the same file. It closes at the end of the block,
    // before the command reads the rows.
    SQLite::Database db((v.home / "kelo.db").string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO task_queue (id, instruction, status) VALUES ('a', 'x', 'pending'), ('b', 'y', 'failed')");
    // The job is disabled and one of the tasks above has failed, yet both are counted: the totals
    // do not filter by state.
    db.exec("INSERT INTO scheduler_jobs (id, name, cron_expr, instruction, enabled, created_at) VALUES "
            "('j', 'n', '* * * * *', 'i', 0, 1.0)");
    db.exec("INSERT INTO task_usage (task_id, total_tokens, cost_usd) VALUES ('a', 10, 0.5), ('b', 5, 0.25)");
  }
  auto seeded = v.call("admin_get_stats");
  ASSERT_TRUE(seeded.ok) << seeded;
  // 10 and 5 make 15 tokens, 0.5 and 0.25 make 0.75. These fractions are exact in binary, so
  // comparing for equality is sound.
  EXPECT_EQ(seeded.value, json::parse(R"({"total_cost_usd":0.75,"total_jobs":1,"total_tasks":2,"total_tokens":15})"));
  EXPECT_EQ(v.call("get_skill_catalog"), answered(json::array()));
  // Any value given for the argument gets the fixed answer, an explicit null included.
  for (const auto& s : {json::object(), json::array(), json(nullptr)}) {
    EXPECT_EQ(v.call("developer_submit_skill", {{"submission", s}}), refused("Not implemented"));
  }
  // Leaving the argument out is a different failure: it is noticed before the command's own
  // answer, so the text must differ.
  EXPECT_FALSE(v.call("developer_submit_skill").value.get<std::string>() == "Not implemented");
}

}  // namespace
}  // namespace kelo::test
