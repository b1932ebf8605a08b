// The cloud account's payment, bounty, profile and payout commands,
// dispatched as the front-end calls them, against the fake cloud service.
#include "cloud_rig.hpp"
#include "commands/registry.hpp"
#include "core/state_registry.hpp"
#include "support/command_answer.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The base is built first, then states, then the dispatcher that uses both. The cell stays empty
// until the constructor body has set the time limit.
struct Pay : CloudRig {
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{rt.rt.executor(), states};
  std::shared_ptr<cloud::CloudCell> cell;

  // `bound`: the session client's limit on one request.
  explicit Pay(std::chrono::milliseconds bound = 30s) {
    // The limit has to be in the settings before restore(), because the HTTP client takes it when
    // the cell is built. A later change would not reach that client.
    settings.request_timeout = bound;
    cell = restore();
    commands::register_cloud_payment_commands(d);
    // The commands get the same cell the tests hold, so a token set through sign_in() is the one
    // they read.
    states->manage<cloud::CloudCell>(cell);
  }
  CommandAnswer call(const std::string& name, json args = json::object()) {
    return call_command(d, name, std::move(args));
  }
  // Sets the token alone: the signed-in flag, the refresh token and auth.json stay as they are. It
  // does not take the session lock, so use it only while no command is running.
  void sign_in(std::string token) { cell->state.auth_token = std::move(token); }
  // Compared before and after a call, this tells a command refused on the spot from one whose
  // request went out.
  std::size_t sent() { return server.http().request_count(); }
};

// Checks the type before reading the string, since nlohmann throws when asked for a string from
// another kind of value.
bool is_decode_error(const CommandAnswer& a) {
  return !a.ok && a.value.is_string() && a.value.get<std::string>().rfind("error decoding response body", 0) == 0;
}

// What each command sends: method, raw target, body bytes, and whether a
// signed-out session still sends (with "Bearer " and nothing after it), sends
// no credential at all, or is refused with its own text before any request.
TEST(CloudPayments, EachCommandSendsItsRequestWithItsCredential) {
  // Optional and Required differ only while signed out; with a token both send it. NoCredential
  // sends no authorization header in either state.
  enum Cred { Optional, NoCredential, Required };
  struct Case {
    const char* command;
    json args;
    const char* method;
    const char* target;
    std::string body;
    Cred cred;
    const char* signed_out_text = "";
  };
  // Bodies are compared byte for byte, and nlohmann writes object keys in sorted order, so
  // description comes before title whatever the order of the arguments. Strings keep their blanks
  // and may be empty. A null expires_days is dropped like a missing one, but 0 is sent. Missing
  // profile fields become empty strings and an empty list. Note that connect_onboard sends "{}"
  // while connect_dashboard sends no body at all.
  const std::vector<Case> cases = {
      {"marketplace_checkout", {{"listing_id", " l1 "}, {"skill_id", ""}}, "POST", "/marketplace/checkout",
       R"({"listing_id":" l1 ","skill_id":""})", Required, "You must be logged in to purchase a skill."},
      {"marketplace_refund", {{"purchase_id", "p/1"}}, "POST", "/marketplace/refund", R"({"purchase_id":"p/1"})",
       Optional},
      {"bounty_fund", {{"title", "T"}, {"description", ""}, {"reward_cents", 0}}, "POST", "/bounty/fund",
       R"({"description":"","reward_cents":0,"title":"T"})", Optional},
      {"bounty_fund", {{"title", "T"}, {"description", "D"}, {"reward_cents", -5}, {"expires_days", nullptr}}, "POST",
       "/bounty/fund", R"({"description":"D","reward_cents":-5,"title":"T"})", Optional},
      {"bounty_fund", {{"title", "T"}, {"description", "D"}, {"reward_cents", 1}, {"expires_days", 0}}, "POST",
       "/bounty/fund", R"({"description":"D","expires_days":0,"reward_cents":1,"title":"T"})", Optional},
      {"bounty_fund",
       {{"title", "T"},
        {"description", "D"},
        {"reward_cents", INT64_MAX},
        {"expires_days", INT64_MIN}}, "POST", "/bounty/fund",
       R"({"description":"D","expires_days":-9223372036854775808,"reward_cents":9223372036854775807,"title":"T"})",
       Optional},
      {"bounty_approve", {{"bounty_id", "b1"}}, "POST", "/bounty/b1/approve", "", Optional},
      {"bounty_submit", {{"bounty_id", "b1"}}, "POST", "/bounty/b1/submit", "", Optional},
      {"bounty_cancel", {{"bounty_id", "b1"}}, "POST", "/bounty/b1/cancel", "", Optional},
      {"bounty_reject", {{"bounty_id", "b1"}}, "POST", "/bounty/b1/reject", "", Optional},
      {"bounty_dispute", {{"bounty_id", "b1"}, {"reason", ""}}, "POST", "/bounty/b1/dispute", R"({"reason":""})",
       Optional},
      {"dev_profile_get", {{"user_id", "u1"}}, "GET", "/api/v1/profile/u1", "", NoCredential},
      {"dev_profile_update", json::object(), "PUT", "/api/v1/profile",
       R"({"bio":"","experience":"","github_url":"","portfolio_url":"","skills":[]})", Optional},
      {"dev_profile_update", {{"bio", " b "}, {"skills", nullptr}}, "PUT", "/api/v1/profile",
       R"({"bio":" b ","experience":"","github_url":"","portfolio_url":"","skills":[]})", Optional},
      {"dev_profile_update",
       {{"bio", "b"},
        {"skills", {"c++", "", "c++"}},
        {"experience", "e"},
        {"portfolio_url", "not a url"},
        {"github_url", "g"}}, "PUT", "/api/v1/profile",
       R"({"bio":"b","experience":"e","github_url":"g","portfolio_url":"not a url","skills":["c++","","c++"]})",
       Optional},
      {"get_bank_info", json::object(), "GET", "/developer/bank", "", Required, "Not logged in"},
      {"connect_bank",
       {{"bank_name", "B"}, {"account_type", ""}, {"routing_number", " 011 "}, {"account_number", "x"}}, "POST",
       "/developer/bank", R"({"account_number":"x","account_type":"","bank_name":"B","routing_number":" 011 "})",
       Required, "You must be logged in to connect a bank account."},
      {"connect_onboard", json::object(), "POST", "/developer/stripe/onboard", "{}", Required,
       "You must be logged in to connect a bank account."},
      {"connect_dashboard", json::object(), "POST", "/developer/stripe/dashboard", "", Required,
       "You must be logged in to access the Stripe dashboard."},
      {"connect_refresh", json::object(), "POST", "/connect/refresh", "{}", Required, "Not logged in"},
      {"connect_status", json::object(), "GET", "/developer/balance", "", Required,
       "You must be logged in to fetch balance."},
      {"connect_balance", json::object(), "GET", "/developer/balance", "", Required,
       "You must be logged in to fetch balance."},
      {"connect_withdraw", {{"amount_cents", -1}}, "POST", "/developer/withdraw", R"({"amount_cents":-1})", Required,
       "You must be logged in to request a payout."},
      {"payout_history", json::object(), "GET", "/developer/payouts", "", Required,
       "You must be logged in to fetch payout history."},
  };
  Pay p;
  // Looks at the newest request, so it has to run before another one is sent.
  auto check_request = [&](const Case& c, const char* bearer) {
    auto r = p.server.last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    if (!c.body.empty()) EXPECT_EQ(r.header("content-type"), "application/json");
    if (c.cred == NoCredential) {
      EXPECT_FALSE(r.header("authorization"));
    } else {
      EXPECT_EQ(r.header("authorization"), bearer);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // The round before this one ended signed in, so the token is cleared first.
    p.cell->state.auth_token.reset();
    auto before = p.sent();
    auto a = p.call(c.command, c.args);
    if (c.cred == Required) {
      // The refusal has to carry the command's own text, and the unchanged count below shows that
      // it came before any request.
      EXPECT_EQ(a, refused(c.signed_out_text));
      EXPECT_EQ(p.sent(), before);
    } else {
      EXPECT_TRUE(a.ok) << a;
      // Stops the test here if nothing was sent, since the check would otherwise read the request
      // of an earlier case.
      ASSERT_EQ(p.sent(), before + 1);
      // The fake's parser drops the blank that ends "Bearer ".
      check_request(c, "Bearer");
    }
    // The signed-in flag is not what counts: the token is.
    p.sign_in("t");
    before = p.sent();
    a = p.call(c.command, c.args);
    EXPECT_TRUE(a.ok) << a;
    // Exactly one more request, now for every kind of credential, because a Required command also
    // goes out once a token is set.
    ASSERT_EQ(p.sent(), before + 1);
    check_request(c, "Bearer t");
  }
}

TEST(CloudPayments, IdsStayOnePathSegment) {
  Pay p;
  struct Case {
    const char* id;
    const char* segment;
  };
  // The percent sign is encoded too, so "100%" becomes "100%25" and decodes back to the same id.
  // An empty id is not refused and leaves an empty segment, as in "/bounty//approve". In "x/../y"
  // the dots stay plain, because the encoded slashes around them already make it a single segment.
  const std::vector<Case> ids = {{"a/b", "a%2Fb"}, {"a?b", "a%3Fb"}, {"a#b", "a%23b"}, {"100%", "100%25"},
                                 {" ", "%20"},     {"", ""},          {"..", "%2E%2E"}, {"x/../y", "x%2F..%2Fy"}};
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    for (const char* step : {"approve", "submit", "cancel", "reject", "dispute"}) {
      json args{{"bounty_id", c.id}};
      // A dispute takes a reason besides the id, while the other four steps need the id alone.
      if (std::string(step) == "dispute") args["reason"] = "r";
      ASSERT_TRUE(p.call(std::string("bounty_") + step, args).ok);
      EXPECT_EQ(p.server.last().target, std::string("/bounty/") + c.segment + "/" + step);
    }
    ASSERT_TRUE(p.call("dev_profile_get", {{"user_id", c.id}}).ok);
    EXPECT_EQ(p.server.last().target, std::string("/api/v1/profile/") + c.segment);
  }
}

// Whole numbers of cents within i64 only; anything else fails before a request.
TEST(CloudPayments, IntegerArgumentsAreStrict) {
  Pay p;
  // Signed in, so that a failing connect_withdraw cannot be the refusal for a missing login.
  p.sign_in("t");
  // Both 500.0 and 1e3 are whole but parse as floating point, and 9223372036854775808 is one more
  // than the largest i64. A plain nlohmann conversion to an integer would cut 12.5 to 12 and wrap
  // the oversized number to a negative amount, so the type and range have to be checked first.
  const std::vector<json> bad = {json(500.0), json(12.5), json("1250"), json::parse("9223372036854775808"),
                                 json::parse("1e3"), json(true), json::array()};
  for (const auto& v : bad) {
    SCOPED_TRACE(v.dump());
    auto before = p.sent();
    EXPECT_FALSE(p.call("bounty_fund", {{"title", "T"}, {"description", "D"}, {"reward_cents", v}}).ok);
    // The reward is valid here, which leaves expires_days as the one reason to fail. Being
    // optional does not make it lenient: null counts as missing, but a wrong type is an error.
    EXPECT_FALSE(
        p.call("bounty_fund", {{"title", "T"}, {"description", "D"}, {"reward_cents", 1}, {"expires_days", v}}).ok);
    EXPECT_FALSE(p.call("connect_withdraw", {{"amount_cents", v}}).ok);
    EXPECT_EQ(p.sent(), before);
  }
  // Missing required values fail the same way.
  auto before = p.sent();
  EXPECT_FALSE(p.call("bounty_fund", {{"title", "T"}, {"description", "D"}}).ok);
  EXPECT_FALSE(p.call("connect_withdraw").ok);
  // The account number is the missing argument here.
  EXPECT_FALSE(p.call("connect_bank", {{"bank_name", "B"}, {"account_type", "c"}, {"routing_number", "1"}}).ok);
  // One entry that is not a string fails the whole list; it is neither skipped nor converted.
  EXPECT_FALSE(p.call("dev_profile_update", {{"skills", {"a", 1}}}).ok);
  EXPECT_FALSE(p.call("dev_profile_update", {{"bio", 5}}).ok);
  EXPECT_EQ(p.sent(), before);
}

// Each command with a refusal that names no reason: its own fallback, the
// reply echoed, or, without a status check, the reply as the result.
TEST(CloudPayments, EachCommandReadsItsReplyByItsPolicy) {
  struct Case {
    const char* command;
    json args;
    const char* method;
    const char* path;
    CommandAnswer unexplained;  // to 400 {"code": 7}
    CommandAnswer with_detail;  // to 404 {"detail": "nope", "error": "E"}
  };
  // Has neither detail nor error, so a command that looks for a reason finds none.
  const json unexplained = {{"code", 7}};
  const json detailed = {{"detail", "nope"}, {"error", "E"}};
  // Three policies show up here. Commands that skip the status check answer with the reply itself,
  // even for 400 and 404. Checkout without a reason refuses with the reply's own JSON as text. The
  // others refuse with a fixed text of their own and prefer the service's detail, except
  // get_bank_info, which keeps its fixed text even when the detail is "nope".
  const std::vector<Case> cases = {
      {"marketplace_checkout", {{"listing_id", "l"}, {"skill_id", "s"}}, "POST", "/marketplace/checkout",
       refused(R"({"code":7})"), refused("nope")},
      {"marketplace_refund", {{"purchase_id", "p"}}, "POST", "/marketplace/refund", answered(unexplained),
       answered(detailed)},
      {"bounty_fund", {{"title", "T"}, {"description", "D"}, {"reward_cents", 1}}, "POST", "/bounty/fund",
       answered(unexplained), answered(detailed)},
      {"bounty_approve", {{"bounty_id", "b"}}, "POST", "/bounty/b/approve", answered(unexplained), answered(detailed)},
      {"bounty_submit", {{"bounty_id", "b"}}, "POST", "/bounty/b/submit", answered(unexplained), answered(detailed)},
      {"bounty_cancel", {{"bounty_id", "b"}}, "POST", "/bounty/b/cancel", answered(unexplained), answered(detailed)},
      {"bounty_reject", {{"bounty_id", "b"}}, "POST", "/bounty/b/reject", answered(unexplained), answered(detailed)},
      {"bounty_dispute", {{"bounty_id", "b"}, {"reason", "r"}}, "POST", "/bounty/b/dispute", answered(unexplained),
       answered(detailed)},
      {"dev_profile_get", {{"user_id", "u"}}, "GET", "/api/v1/profile/u", answered(unexplained), answered(detailed)},
      {"dev_profile_update", json::object(), "PUT", "/api/v1/profile", answered(unexplained), answered(detailed)},
      {"get_bank_info", json::object(), "GET", "/developer/bank", refused("Failed to load bank account info"),
       refused("Failed to load bank account info")},
      {"connect_bank", {{"bank_name", "B"}, {"account_type", "c"}, {"routing_number", "1"}, {"account_number", "2"}},
       "POST", "/developer/bank", refused("Failed to save bank account"), refused("nope")},
      {"connect_onboard", json::object(), "POST", "/developer/stripe/onboard",
       refused("Failed to start Stripe Connect onboarding"), refused("nope")},
      {"connect_dashboard", json::object(), "POST", "/developer/stripe/dashboard",
       refused("Failed to get Stripe dashboard link"), refused("nope")},
      {"connect_refresh", json::object(), "POST", "/connect/refresh", refused("Failed to refresh Connect status"),
       refused("nope")},
      {"connect_status", json::object(), "GET", "/developer/balance", refused("Failed to fetch balance"),
       refused("nope")},
      {"connect_balance", json::object(), "GET", "/developer/balance", refused("Failed to fetch balance"),
       refused("nope")},
      {"connect_withdraw", {{"amount_cents", 100}}, "POST", "/developer/withdraw", refused("Payout request failed"),
       refused("nope")},
      {"payout_history", json::object(), "GET", "/developer/payouts", refused("Failed to fetch payout history"),
       refused("nope")},
  };
  Pay p;
  p.sign_in("t");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The same path is scripted anew before each call, so every answer belongs to the reply just
    // set.
    p.server.script(c.method, c.path, Reply::json(400, unexplained));
    EXPECT_EQ(p.call(c.command, c.args), c.unexplained);
    p.server.script(c.method, c.path, Reply::json(404, detailed));
    EXPECT_EQ(p.call(c.command, c.args), c.with_detail);
    // Whatever the policy, a body that is not JSON is the decoder's failure.
    p.server.script(c.method, c.path, Reply::text(200, ""));
    EXPECT_TRUE(is_decode_error(p.call(c.command, c.args)));
    p.server.script(c.method, c.path, Reply::text(500, "<html><body>Internal error</body></html>"));
    EXPECT_TRUE(is_decode_error(p.call(c.command, c.args)));
  }
}

TEST(CloudPayments, CheckoutRefusalTexts) {
  Pay p;
  p.sign_in("t");
  struct Case {
    Reply reply;
    CommandAnswer expect;
  };
  // A detail counts as a reason if it is a string, even an empty one. A list does not, and then
  // the whole reply is echoed although it also has an error string. The echo is the parsed JSON
  // written out again, so blanks vanish and keys are sorted: z before a comes back as a before z.
  // A bare string keeps its quotes when echoed in a refusal, but is a plain value on success.
  const std::vector<Case> cases = {
      {Reply::json(402, {{"detail", "Payment method required"}}), refused("Payment method required")},
      {Reply::json(400, {{"detail", {"a", "b"}}, {"error", "E"}}), refused(R"({"detail":["a","b"],"error":"E"})")},
      {Reply::json(400, {{"detail", ""}}), refused("")},
      {Reply::text(500, "\"sold out\""), refused(R"("sold out")")},
      {Reply::text(409, "{ \"z\" : 1 , \"a\" : [ 1 , 2 ] }"), refused(R"({"a":[1,2],"z":1})")},
      {Reply::text(200, "[1, \"x\"]"), answered(json::array({1, "x"}))},
      {Reply::text(201, "\"plain\""), answered("plain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    p.server.script("POST", "/marketplace/checkout", c.reply);
    EXPECT_EQ(p.call("marketplace_checkout", {{"listing_id", "l"}, {"skill_id", "s"}}), c.expect);
  }
}

TEST(CloudPayments, OnboardingNeedsALinkAndNeverLogsIt) {
  Pay p;
  p.sign_in("t");
  // The marker inside the link lets one search find it in any captured line.
  const std::string link = "https://connect.example/onboard/SECRET-LINK";
  struct Case {
    Reply reply;
    CommandAnswer expect;
    const char* logged;  // the line, or nothing when none is written
  };
  // A missing, null or empty url is refused even with status 200, and so is a reply that is not an
  // object. The refusal shows the full reply, while the log line leaves out the url key whatever
  // its value: a null url is refused with {"url":null} but logged as {}. The 400 case shows that
  // the link is removed from the log on a refusal as well.
  const std::vector<Case> cases = {
      {Reply::json(200, {{"account_id", "a"}, {"url", link}}), answered({{"account_id", "a"}, {"url", link}}),
       R"([connect_onboard] status=200 OK body={"account_id":"a"})"},
      {Reply::json(200, {{"account_id", "a"}}),
       refused(R"(Stripe returned no onboarding URL. Server response: {"account_id":"a"})"),
       R"([connect_onboard] status=200 OK body={"account_id":"a"})"},
      {Reply::json(200, {{"url", nullptr}}),
       refused(R"(Stripe returned no onboarding URL. Server response: {"url":null})"),
       R"([connect_onboard] status=200 OK body={})"},
      {Reply::json(200, {{"url", ""}}), refused(R"(Stripe returned no onboarding URL. Server response: {"url":""})"),
       R"([connect_onboard] status=200 OK body={})"},
      {Reply::json(200, json::array({"x"})), refused(R"(Stripe returned no onboarding URL. Server response: ["x"])"),
       R"([connect_onboard] status=200 OK body=["x"])"},
      // Any other value counts as a link.
      {Reply::json(201, {{"url", 0}}), answered({{"url", 0}}), R"([connect_onboard] status=201 Created body={})"},
      {Reply::json(400, {{"detail", "No account"}, {"url", link}}), refused("No account"),
       R"([connect_onboard] status=400 Bad Request body={"detail":"No account"})"},
      {Reply::text(502, "<html/>"), refused(""), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // Created anew for each case, so the lines compared below come from this call alone.
    LogCapture log("kelo_lib::cloud::client");
    p.server.script("POST", "/developer/stripe/onboard", c.reply);
    auto a = p.call("connect_onboard");
    // This body fails in the decoder, whose text is checked by its start, so the expected answer
    // of that case is not compared.
    if (c.reply.body == "<html/>") {
      EXPECT_TRUE(is_decode_error(a)) << a;
    } else {
      EXPECT_EQ(a, c.expect);
    }
    auto lines = log.trimmed_lines();
    if (c.logged) {
      // Comparing the whole list also rules out a second line. The captured text begins with the
      // level.
      EXPECT_EQ(lines, std::vector<std::string>{std::string("info ") + c.logged});
    } else if (c.reply.body == "<html/>") {
      // The line contains the parsed body, and here parsing failed, so none is written.
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_FALSE(log.contains("SECRET-LINK"));
  }
}

// The balance document is one: both commands answer it, and the history
// carries the payouts just asked for.
TEST(CloudPayments, BalanceStatusAndPayouts) {
  Pay p;
  p.sign_in("t");
  auto status = p.call("connect_status");
  auto balance = p.call("connect_balance");
  ASSERT_TRUE(status.ok) << status;
  EXPECT_EQ(status, balance);
  // The answer is the service's document as it stands, with nothing added or removed.
  EXPECT_EQ(status.value, p.server.balance());
  // An amount of zero is not refused on this side; it goes to the service like any other.
  auto w = p.call("connect_withdraw", {{"amount_cents", 0}});
  ASSERT_TRUE(w.ok) << w;
  EXPECT_EQ(w.value["payout_id"], "po_1");
  auto h = p.call("payout_history");
  ASSERT_TRUE(h.ok) << h;
  // The rig is new, so the one entry has to be the withdrawal just made.
  ASSERT_EQ(h.value["payouts"].size(), 1u);
  EXPECT_EQ(h.value["payouts"][0]["amount_cents"], 0);
  EXPECT_EQ(p.server.last().target, "/developer/payouts");
}

// A withdrawal goes out once: a connection that dies under it is a failure,
// not a reason to send it again, and so is a service that never answers.
TEST(CloudPayments, WithdrawalIsNeverSentTwice) {
  Pay p;
  p.sign_in("t");
  // A pooled connection exists from an earlier request.
  ASSERT_TRUE(p.call("connect_balance").ok);
  // The connection breaks after the request has arrived, so the caller cannot know whether the
  // money moved. Sending it again could pay out twice.
  p.server.script("POST", "/developer/withdraw", Reply::dropped());
  auto a = p.call("connect_withdraw", {{"amount_cents", 500}});
  EXPECT_FALSE(a.ok);
  // Counts by method and path, which keeps the earlier balance request out of the number.
  EXPECT_EQ(p.server.requests_to("POST", "/developer/withdraw").size(), 1u);

  // The session's bound ends a silent withdrawal, once, and frees the session.
  Pay quick(300ms);
  quick.sign_in("t");
  ASSERT_TRUE(quick.call("connect_balance").ok);
  // The service takes the request and stays silent, so only the 300 ms limit can end the call.
  quick.server.script("POST", "/developer/withdraw", Reply::hanging());
  a = quick.call("connect_withdraw", {{"amount_cents", 500}});
  EXPECT_FALSE(a.ok);
  // This command needs the same session, so it would not get through if the failed withdrawal
  // still held the lock.
  EXPECT_TRUE(quick.call("connect_balance").ok);
  EXPECT_EQ(quick.server.requests_to("POST", "/developer/withdraw").size(), 1u);
}

// Two commands started together: the second request goes out only after the
// first has its answer, since both hold the session across their request.
TEST(CloudPayments, CommandsRunOneAfterAnother) {
  Pay p;
  p.sign_in("t");
  auto slow = Reply::json(200, {{"first", true}});
  // The delay gives a second command that did not wait enough time to finish first, which the
  // order below would reveal.
  slow.delay = 500ms;
  p.server.script("POST", "/marketplace/checkout", slow);

  // Guards the list of finished names, which the resolvers fill while the test waits.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> finished;
  auto start = [&](const std::string& name, json args) {
    // The name is captured by value because the resolver can run after start has returned, when
    // the parameter is gone. The list, mutex and condition variable are shared by reference.
    CommandCall c{name, std::move(args), Resolver([&, name](bool, json) {
                    std::lock_guard lk(m);
                    finished.push_back(name);
                    cv.notify_all();
                  })};
    // A failed ASSERT returns from this lambda only, not from the test.
    ASSERT_TRUE(p.d.dispatch(c));
  };
  start("marketplace_checkout", {{"listing_id", "l"}, {"skill_id", "s"}});
  // Starts the second command only once the first request has reached the service, so the first is
  // known to hold the session.
  ASSERT_TRUE(p.server.http().wait_for_requests(1, 30s));
  start("connect_balance", json::object());
  std::unique_lock lk(m);
  // The predicate is checked under the lock before waiting, so an answer that came in earlier is
  // not missed. The lock is still held when the list is read below.
  ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return finished.size() == 2; }));
  // The quick second command could only end first by sending while the first waited.
  EXPECT_EQ(finished, (std::vector<std::string>{"marketplace_checkout", "connect_balance"}));
  auto all = p.server.requests();
  // Has to hold before the second entry is read.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].path(), "/developer/balance");
}

// Nothing secret reaches a log line: not the token, not the bank numbers,
// not when the service echoes them back in a refusal.
TEST(CloudPayments, LogsCarryNoTokenOrBankNumber) {
  Pay p;
  // The three values share the word MARK, so one search per log covers them all.
  const std::string token = "tok-MARK-7f3a";
  const std::string routing = "ROUTING-MARK-021000021";
  const std::string account = "ACCOUNT-MARK-000123456789";
  // The captures are in place before the token is set and before the first command, so no line of
  // theirs is missed. Held by pointer, each keeps its address while the vector grows.
  std::vector<std::unique_ptr<LogCapture>> logs;
  for (const char* target : {"kelo_lib::cloud::client", "kelo_lib::commands::cloud", "kelo_lib::dispatch",
                             "kelo_lib::cloud::mobile_relay", "kelo"}) {
    logs.push_back(std::make_unique<LogCapture>(target));
  }
  p.sign_in(token);
  const json bank{{"bank_name", "B"}, {"account_type", "checking"}, {"routing_number", routing},
                  {"account_number", account}};
  // Names every command of this group once, with arguments that succeed, so that the log lines of
  // the normal path are covered as well.
  const std::vector<std::pair<std::string, json>> calls = {
      {"marketplace_checkout", {{"listing_id", "l"}, {"skill_id", "s"}}},
      {"marketplace_refund", {{"purchase_id", "p"}}},
      {"bounty_fund", {{"title", "T"}, {"description", "D"}, {"reward_cents", 1}}},
      {"bounty_approve", {{"bounty_id", "b"}}},
      {"bounty_submit", {{"bounty_id", "b"}}},
      {"bounty_cancel", {{"bounty_id", "b"}}},
      {"bounty_reject", {{"bounty_id", "b"}}},
      {"bounty_dispute", {{"bounty_id", "b"}, {"reason", "r"}}},
      {"dev_profile_get", {{"user_id", "u"}}},
      {"dev_profile_update", {{"bio", "b"}}},
      {"get_bank_info", json::object()},
      {"connect_bank", bank},
      {"connect_onboard", json::object()},
      {"connect_dashboard", json::object()},
      {"connect_refresh", json::object()},
      {"connect_status", json::object()},
      {"connect_balance", json::object()},
      {"connect_withdraw", {{"amount_cents", 5}}},
      {"payout_history", json::object()},
  };
  for (const auto& [name, args] : calls) EXPECT_TRUE(p.call(name, args).ok) << name;
  // Refusals that carry the request back, and one that is no JSON at all.
  p.server.script("POST", "/developer/bank", Reply::json(400, {{"detail", {{"echo", bank}}}, {"token", token}}));
  // The detail here is an object, not a string, so the command falls back to its fixed text and
  // the echoed numbers do not reach the answer.
  EXPECT_EQ(p.call("connect_bank", bank), refused("Failed to save bank account"));
  p.server.script("POST", "/developer/bank", Reply::text(500, "<p>" + account + "</p>"));
  // The page with the account number is not JSON, so this fails in the decoder. What matters is
  // that the failure does not bring the body into a log.
  EXPECT_FALSE(p.call("connect_bank", bank).ok);
  // Searched after all the calls, so the refusals are included.
  for (const auto& log : logs) {
    EXPECT_FALSE(log->contains("MARK"));
  }
  // The request did carry them, so the check above looked at real values.
  EXPECT_EQ(p.server.requests_to("POST", "/developer/bank")[0].json()["account_number"], account);
}

}  // namespace
}  // namespace kelo::test
