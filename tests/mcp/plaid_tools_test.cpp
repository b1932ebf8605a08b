/*
 * Plaid tools are registered against a fake Plaid server and called the way an agent would call
 * them, then checked from both ends: the answer the caller gets and the request the server saw. A
 * call reads the stored credentials, picks the environment's address, swaps an item reference for
 * the token in the vault, posts a JSON body and shapes the reply. PlaidFixture sets up addresses,
 * clock, credentials and registration in that order. Later tests change the context, the clock or
 * the stored text after registration and expect the next call to follow.
 */
#include "fakes/fake_gateway.hpp"
#include "fakes/plaid_server.hpp"
#include "gateway_fixture.hpp"
#include "mcp/plaid_tools.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using nlohmann::json;

// The id and secret are repeated in the expected bodies and searched for in answers and logs
// below, so a change here must be made there too.
const std::string kCredentials = R"({"client_id":"plaid-client-id","environment":"sandbox","secret":"plaid-secret-value"})";
// Kept in alphabetical order, because it is compared element by element with the names the
// registry reports.
const std::vector<std::string> kPlaidTools{
    "plaid.create_link_token", "plaid.exchange_public_token", "plaid.get_accounts",   "plaid.get_balances",
    "plaid.get_institution",   "plaid.get_investments",       "plaid.get_transactions", "plaid.search_institutions"};

// 15 March 2025, 10:30 UTC.
constexpr std::int64_t kMarch15 = 1'742'034'600;

// The Plaid fake behind every environment's address, the tools registered,
// and (unless told otherwise) the user's credentials stored.
struct PlaidFixture : GatewayFixture {
  // Constructed after the GatewayFixture base and before the constructor body, which needs its
  // addresses.
  PlaidServer plaid;

  // With connected set to false the tools are registered all the same, but no credentials are
  // stored, and their calls fail with "Plaid not connected".
  explicit PlaidFixture(bool connected = true) {
    // One server plays all three environments. Each gets its own address, and environment_of later
    // tells from a recorded request which one was used.
    context->addresses.plaid_sandbox = plaid.environment_url("sandbox");
    context->addresses.plaid_development = plaid.environment_url("development");
    context->addresses.plaid_production = plaid.environment_url("production");
    context->addresses.plaid_link = "https://link.test";
    // A fixed wall clock makes the default dates of plaid.get_transactions predictable: 2025-02-13
    // to 2025-03-15.
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(kMarch15)));
    if (connected) store_credentials(kCredentials);
    rt.run(mcp::register_plaid_tools(tokens, gateway.skills, cell, context));
  }

  void store_credentials(const std::string& text) { store(stored_connection("plaid", text)); }
  // The body of the last request, as sent.
  std::string last_body() {
    auto all = plaid.server.requests();
    return all.empty() ? std::string() : all.back().body;
  }
  // Reads one vault entry under the cell's lock. A failed read and a missing entry both come back
  // as nullopt, but the failed read also fails the test, so a test expecting "nothing stored"
  // can't pass because of a vault error.
  std::optional<json> vault_value(const std::string& path) {
    // The guard must outlive the read, so it stays a named local until the function returns.
    auto guard = rt.run(cell->mutex.lock());
    auto v = cell->vault().get(path);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
};

// Runs without stored credentials, which shows that registration doesn't depend on a connection
// and that the missing connection is reported only when a tool is called.
TEST(PlaidToolRegistration, EightEntriesWithTheirDefinitions) {
  PlaidFixture f(false);
  EXPECT_EQ(f.tool_names(), kPlaidTools);
  for (const auto& name : kPlaidTools) {
    // tool_parameters answers the whole definition, with name and description, and the argument
    // schema sits under its "parameters" member.
    auto definition = f.gateway.skills->registry.tool_parameters(name);
    ASSERT_TRUE(definition);
    EXPECT_EQ((*definition)["name"], name);
    EXPECT_EQ((*definition)["parameters"]["type"], "object");
    // Exactly one required argument per tool; making a second one required breaks this line for
    // the tool named in the message.
    EXPECT_EQ((*definition)["parameters"]["required"].size(), 1u) << name;
  }
  auto link = *f.gateway.skills->registry.tool_parameters("plaid.create_link_token");
  EXPECT_EQ(link["parameters"]["required"], json::array({"user_id"}));
  EXPECT_EQ(link["parameters"]["properties"]["products"],
            (json{{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description",
                   "Plaid products to request (e.g. ['transactions', 'auth', 'investments']). Defaults to "
                   "['transactions']."}}));
  auto search = *f.gateway.skills->registry.tool_parameters("plaid.search_institutions");
  EXPECT_EQ(search["parameters"]["required"], json::array({"query"}));
  auto exchange = *f.gateway.skills->registry.tool_parameters("plaid.exchange_public_token");
  // The search text includes the em dash, so the check also covers that the character arrives
  // intact in the description.
  EXPECT_NE(exchange["description"].get<std::string>().find("securely \u2014 you"), std::string::npos);
  auto transactions = *f.gateway.skills->registry.tool_parameters("plaid.get_transactions");
  // The complete definition is compared, so any change of wording, default or argument shows up
  // here. In these nested braces a list of pairs that start with a string becomes an object, while
  // {"access_token"} alone becomes an array of one element.
  EXPECT_EQ(transactions,
            (json{{"name", "plaid.get_transactions"},
                  {"description", "Get transaction history for a linked bank or brokerage account."},
                  {"parameters",
                   {{"type", "object"},
                    {"required", {"access_token"}},
                    {"properties",
                     {{"access_token", {{"type", "string"}, {"description", "Plaid access_token for the linked institution"}}},
                      {"start_date",
                       {{"type", "string"}, {"description", "Start date in YYYY-MM-DD format (default: 30 days ago)"}}},
                      {"end_date", {{"type", "string"}, {"description", "End date in YYYY-MM-DD format (default: today)"}}},
                      {"count",
                       {{"type", "integer"},
                        {"description", "Number of transactions to return (max 500, default 100)"}}}}}}}}));

  // Without a connection every tool is there and every call fails before
  // any request.
  for (const auto& name : kPlaidTools) {
    // The same arguments go to every tool, including those that take no access_token. The missing
    // connection is found before the reference is looked up; otherwise the error would be about
    // the unknown item x.
    auto got = f.call(name, json{{"access_token", "plaid-item:x"}});
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "Plaid not connected");
  }
  EXPECT_EQ(f.plaid.server.request_count(), 0u);

  // Registering again, over another set's entry of the same name, leaves
  // the eight, all of them this set's.
  f.gateway.skills->registry.register_tool(
      skills::RegisteredTool{"plaid.get_accounts", "other", json::object(), skills::make_handler([](json) -> Task<Result<json>> {
                               co_return json("other");
                             })});
  f.rt.run(mcp::register_plaid_tools(f.tokens, f.gateway.skills, f.cell, f.context));
  EXPECT_EQ(f.tool_names(), kPlaidTools);
  // The other set's handler would have answered "other" with success, so a failure here proves
  // that its entry was replaced and not merely hidden behind an equal name.
  auto got = f.call("plaid.get_accounts", json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Plaid not connected");
}

// Uses the plain GatewayFixture, so the tools can only come from register_provider_tools and not
// from a fixture that registered them beforehand.
TEST(PlaidToolRegistration, ThroughTheProviderStep) {
  GatewayFixture f;
  f.store(stored_connection("plaid", kCredentials));
  // The capture starts before registration, since the line looked for is written during that step.
  LogCapture capture("kelo_lib::mcp::gateway");
  ASSERT_TRUE(f.rt.run(mcp::register_provider_tools("plaid", f.gateway)));
  EXPECT_EQ(f.tool_names(), kPlaidTools);
  EXPECT_TRUE(capture.contains("info [MCP] MCP returned empty tool list for builtin provider plaid, using REST fallback"));
  // The shorter "plaid-secret" also matches a log line that holds only the beginning of the
  // secret.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("plaid-secret"), std::string::npos) << line;
}

// One fixture serves every row, and each row overwrites the stored credentials, so the rows also
// show that nothing is kept from the call before.
TEST(PlaidTools, StoredCredentialsChooseTheHost) {
  struct Case {
    std::string text;
    std::string environment;  // the prefix the fake saw; empty: no request
    std::string error;        // the call's failure, if any
  };
  // The environment must match exactly: a capital letter, a leading space or a number all end at
  // sandbox. The last row is an ordinary string literal because a raw one would keep \xff as four
  // characters instead of the single invalid byte, which is refused with a message of its own.
  const Case cases[] = {
      {R"({"client_id":"plaid-client-id","secret":"plaid-secret-value"})", "sandbox", ""},
      {R"({"client_id":"plaid-client-id","secret":"plaid-secret-value","environment":"development"})", "development", ""},
      {R"({"client_id":"plaid-client-id","secret":"plaid-secret-value","environment":"production"})", "production", ""},
      {R"({"client_id":"plaid-client-id","secret":"plaid-secret-value","environment":"Production"})", "sandbox", ""},
      {R"({"client_id":"plaid-client-id","secret":"plaid-secret-value","environment":" production"})", "sandbox", ""},
      {R"({"client_id":"plaid-client-id","secret":"plaid-secret-value","environment":7})", "sandbox", ""},
      {R"({"secret":"plaid-secret-value"})", "", "Missing Plaid client_id"},
      {R"({"client_id":"plaid-client-id"})", "", "Missing Plaid secret"},
      {"not json", "", "Invalid Plaid credentials — reconnect Plaid in Connections"},
      {"{\"client_id\":\"\xff\"}", "", "invalid utf-8 sequence"},
  };
  PlaidFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A change of the stored credentials holds from the next call on.
    f.store_credentials(c.text);
    // The server's count grows over the whole table, so a row can only show "no request" by
    // comparing with the count just before its call.
    const auto before = f.plaid.server.request_count();
    auto got = f.call("plaid.search_institutions", json{{"query", "chase"}});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(f.plaid.server.request_count(), before);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["institutions"][0]["name"], "Chase");
    auto sent = f.plaid.server.requests().back();
    // The address prefix is the evidence for the chosen environment; the answer itself looks the
    // same for all three.
    EXPECT_EQ(PlaidServer::environment_of(sent), c.environment);
    EXPECT_EQ(PlaidServer::api_path_of(sent), "/institutions/search");
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_FALSE(sent.header("authorization"));  // the credentials travel in the body only
  }
  // Credentials Plaid refuses are no failure: its error object is the result.
  f.store_credentials(R"({"client_id":"plaid-client-id","secret":"wrong"})");
  auto refused = f.call("plaid.get_institution", json{{"institution_id", "ins_3"}});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["error_code"], "INVALID_API_KEYS");
}

// Bodies are compared as text and not as parsed JSON, which fixes number formats and member order
// as well. Members are in alphabetical order, so an added one belongs at its sorted place in the
// expected text.
TEST(PlaidTools, RequestBodies) {
  struct Case {
    const char* tool;
    json args;
    const char* path;
    std::string body;  // exactly as sent
  };
  const std::string id = R"("client_id":"plaid-client-id")";
  const std::string secret = R"("secret":"plaid-secret-value")";
  const std::string countries = R"("country_codes":["US","CA","GB"])";
  // Ends right after "query": so that each row supplies its own value; link_head does the same for
  // "products":.
  const std::string search_tail = countries + R"(,"products":["transactions"],"query":)";
  const std::string link_head = "{" + id + R"(,"client_name":"Kelo","country_codes":["US"],"language":"en","products":)";
  // An argument of the wrong type counts as absent: query 12 is sent as "", user_id 5 as
  // "kelo-user", products "auth" as ["transactions"]. A value of the right type is kept even when
  // empty, so user_id "" and products [] go out unchanged. In a products array only the strings
  // survive: ["auth",3,"investments"] becomes ["auth","investments"]. Arguments that are null or
  // an array behave like an empty object, and date strings are passed on without a check, as
  // "yesterday" shows.
  const Case cases[] = {
      {"plaid.search_institutions", json::object(), "/institutions/search",
       "{" + id + R"(,"count":10,)" + search_tail + R"("",)" + secret + "}"},
      {"plaid.search_institutions", json{{"query", "Wells"}, {"count", 3}}, "/institutions/search",
       "{" + id + R"(,"count":3,)" + search_tail + R"("Wells",)" + secret + "}"},
      {"plaid.search_institutions", json(nullptr), "/institutions/search",
       "{" + id + R"(,"count":10,)" + search_tail + R"("",)" + secret + "}"},
      {"plaid.search_institutions", json::array({"Chase", 3}), "/institutions/search",
       "{" + id + R"(,"count":10,)" + search_tail + R"("",)" + secret + "}"},
      {"plaid.search_institutions", json{{"query", 12}}, "/institutions/search",
       "{" + id + R"(,"count":10,)" + search_tail + R"("",)" + secret + "}"},
      {"plaid.get_institution", json{{"institution_id", "ins_3"}}, "/institutions/get_by_id",
       "{" + id + "," + countries + R"(,"institution_id":"ins_3",)" + secret + "}"},
      {"plaid.get_institution", json::object(), "/institutions/get_by_id",
       "{" + id + "," + countries + R"(,"institution_id":"",)" + secret + "}"},
      {"plaid.create_link_token", json::object(), "/link/token/create",
       link_head + R"(["transactions"],)" + secret + R"(,"user":{"client_user_id":"kelo-user"}})"},
      {"plaid.create_link_token", json{{"user_id", ""}, {"products", json::array({"auth", 3, "investments"})}},
       "/link/token/create", link_head + R"(["auth","investments"],)" + secret + R"(,"user":{"client_user_id":""}})"},
      {"plaid.create_link_token", json{{"user_id", 5}, {"products", "auth"}}, "/link/token/create",
       link_head + R"(["transactions"],)" + secret + R"(,"user":{"client_user_id":"kelo-user"}})"},
      {"plaid.create_link_token", json{{"user_id", "u@x"}, {"products", json::array()}}, "/link/token/create",
       link_head + "[]," + secret + R"(,"user":{"client_user_id":"u@x"}})"},
      {"plaid.exchange_public_token", json{{"public_token", "public-1"}}, "/item/public_token/exchange",
       "{" + id + R"(,"public_token":"public-1",)" + secret + "}"},
      {"plaid.get_accounts", json{{"access_token", "access-given"}}, "/accounts/get",
       R"({"access_token":"access-given",)" + id + "," + secret + "}"},
      {"plaid.get_balances", json{{"access_token", "access-given"}}, "/accounts/balance/get",
       R"({"access_token":"access-given",)" + id + "," + secret + "}"},
      {"plaid.get_investments", json{{"access_token", "access-given"}}, "/investments/holdings/get",
       R"({"access_token":"access-given",)" + id + "," + secret + "}"},
      {"plaid.get_accounts", json::object(), "/accounts/get", R"({"access_token":"",)" + id + "," + secret + "}"},
      // Default dates come from the clock: 15 March 2025 and 30 days before.
      {"plaid.get_transactions", json::object(), "/transactions/get",
       R"({"access_token":"",)" + id + R"(,"end_date":"2025-03-15","options":{"count":100},)" + secret +
           R"(,"start_date":"2025-02-13"})"},
      {"plaid.get_transactions", json{{"access_token", "a"}, {"start_date", "yesterday"}, {"end_date", "2020-01-01"}},
       "/transactions/get",
       R"({"access_token":"a",)" + id + R"(,"end_date":"2020-01-01","options":{"count":100},)" + secret +
           R"(,"start_date":"yesterday"})"},
      {"plaid.get_transactions", json{{"start_date", 5}, {"end_date", nullptr}, {"count", 0}}, "/transactions/get",
       R"({"access_token":"",)" + id + R"(,"end_date":"2025-03-15","options":{"count":0},)" + secret +
           R"(,"start_date":"2025-02-13"})"},
  };
  PlaidFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    auto got = f.call(c.tool, c.args);
    ASSERT_TRUE(got) << got.error();  // Plaid's error objects included
    // Each call sends its request before it returns, so the last recorded request belongs to this
    // row.
    auto sent = f.plaid.server.requests().back();
    EXPECT_EQ(PlaidServer::api_path_of(sent), c.path);
    EXPECT_EQ(sent.body, c.body);
  }
}

// The two tools share the argument name but not the limits: searches send 1 to 20 with 10 as
// default, transactions 0 to 500 with 100 as default. Each row gives one count to both.
TEST(PlaidTools, CountBounds) {
  struct Case {
    json count;  // null: absent
    int search;
    int transactions;
  };
  // Integers past the upper limit are cut to it, so 501 becomes 20 and 500, while 0 is raised to 1
  // for searches only. Negative numbers, fractions and strings fall back to the default instead.
  // 1e2 parses as a floating-point number and gets the default too. 18446744073709551615 is the
  // largest unsigned 64-bit value; read as signed it would be -1 and yield 10 and 100, but it must
  // be cut to 20 and 500.
  const Case cases[] = {
      {nullptr, 10, 100},   {0, 1, 0},          {7, 7, 7},          {20, 20, 20},
      {21, 20, 21},         {250, 20, 250},     {500, 20, 500},     {501, 20, 500},
      {-1, 10, 100},        {-5, 10, 100},      {2.5, 10, 100},     {20.5, 10, 100},
      {"5", 10, 100},       {json::parse("1e2"), 10, 100},          {json::parse("18446744073709551615"), 20, 500},
  };
  PlaidFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count.dump());
    json args = json::object();
    // A null row leaves the member out altogether, so it tests the absent argument and not an
    // explicit null.
    if (!c.count.is_null()) args["count"] = c.count;
    ASSERT_TRUE(f.call("plaid.search_institutions", args));
    EXPECT_EQ(f.plaid.server.requests().back().json()["count"], c.search);
    ASSERT_TRUE(f.call("plaid.get_transactions", args));
    // For transactions the count sits inside "options", and comparing the whole object also shows
    // that nothing else is sent there.
    EXPECT_EQ(f.plaid.server.requests().back().json()["options"], (json{{"count", c.transactions}}));
  }
}

// The end date is the clock's UTC day and the start date lies 30 calendar days earlier, whatever
// the time of day.
TEST(PlaidTools, DefaultDatesFollowTheClock) {
  PlaidFixture f;
  struct Case {
    std::int64_t now;
    const char* start;
    const char* end;
  };
  // From 15 March 2025, 15 days lead back to 28 February and 15 more to 13 February. From 29
  // February 2024, 29 days lead to 31 January and one more to 30 January. From 1 January 2025, one
  // day leads to 31 December and 29 more to 2 December.
  const Case cases[] = {
      {kMarch15, "2025-02-13", "2025-03-15"},
      {1'741'996'800, "2025-02-13", "2025-03-15"},  // the day's first second
      {1'742'083'199, "2025-02-13", "2025-03-15"},  // its last
      {1'709'208'000, "2024-01-30", "2024-02-29"},  // a leap day
      {1'735'689'600, "2024-12-02", "2025-01-01"},  // across a year
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    // The clock moves after the tools were registered, so a date worked out at registration would
    // fail from the second day on.
    f.clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(c.now)));
    ASSERT_TRUE(f.call("plaid.get_transactions", json{{"access_token", "a"}}));
    auto body = f.plaid.server.requests().back().json();
    EXPECT_EQ(body["start_date"], c.start);
    EXPECT_EQ(body["end_date"], c.end);
  }
}

// Follows one account from link token to account data. The agent only ever holds "plaid-item:"
// plus the item id; the real token goes from Plaid's reply into the vault and from there into
// later requests.
TEST(PlaidTools, LinkFlowKeepsTheAccessTokenInTheVault) {
  PlaidFixture f;
  LogCapture capture("kelo_lib::mcp::gateway");
  // Collects the answers of the successful steps, so that the search for the token and the secret
  // can run over them once both are known.
  std::vector<json> answers;

  auto link = f.call("plaid.create_link_token", json{{"user_id", "user-1"}});
  ASSERT_TRUE(link) << link.error();
  const std::string link_token = (*link)["link_token"];
  EXPECT_TRUE(link_token.starts_with("link-sandbox-"));
  EXPECT_EQ((*link)["link_url"], "https://link.test/link/v2/stable/link.html?token=" + link_token);
  EXPECT_EQ((*link)["instructions"],
            "Open link_url in a browser to connect a bank account. After completing the flow, you will receive a "
            "public_token \u2014 pass it to plaid.exchange_public_token to get a permanent access_token.");
  EXPECT_EQ((*link)["raw"]["link_token"], link_token);
  answers.push_back(*link);

  // Stands in for the user finishing the link page in a browser, which yields the public token
  // that the exchange needs.
  const auto public_token = f.plaid.complete_link(link_token);
  ASSERT_FALSE(public_token.empty());
  auto exchanged = f.call("plaid.exchange_public_token", json{{"public_token", public_token}});
  ASSERT_TRUE(exchanged) << exchanged.error();
  answers.push_back(*exchanged);
  const auto items = f.plaid.items();
  // Must be an ASSERT, because the next line dereferences begin(), which is not allowed on an
  // empty container.
  ASSERT_EQ(items.size(), 1u);
  const auto& [item_id, access_token] = *items.begin();
  const std::string reference = "plaid-item:" + item_id;
  // "raw" is copied from the answer under test, so this comparison says nothing about it; its
  // token and item id are checked separately below. The other three members must match exactly,
  // with no extra ones.
  EXPECT_EQ(*exchanged, (json{{"access_token", reference},
                              {"item_id", item_id},
                              {"note", "Save this access_token \u2014 use it with plaid.get_accounts, "
                                       "plaid.get_transactions, and plaid.get_balances."},
                              {"raw", (*exchanged)["raw"]}}));
  EXPECT_EQ((*exchanged)["raw"]["access_token"], reference);
  EXPECT_EQ((*exchanged)["raw"]["item_id"], item_id);
  // The token is stored as a plain JSON string under the item's id, the form the account tools
  // expect when they resolve a reference.
  EXPECT_EQ(f.vault_value("plaid.items." + item_id), json(access_token));

  // Each account tool sends the item's own token and answers Plaid's reply.
  struct Account {
    const char* tool;
    const char* path;
    const char* member;
  };
  // plaid.get_investments has to stay last: the member count after the loop looks at the last
  // collected answer and expects the holdings reply.
  for (const Account& a : {Account{"plaid.get_accounts", "/accounts/get", "accounts"},
                           Account{"plaid.get_balances", "/accounts/balance/get", "accounts"},
                           Account{"plaid.get_transactions", "/transactions/get", "transactions"},
                           Account{"plaid.get_investments", "/investments/holdings/get", "holdings"}}) {
    SCOPED_TRACE(a.tool);
    auto got = f.call(a.tool, json{{"access_token", reference}});
    ASSERT_TRUE(got) << got.error();
    // Plaid's error objects also come back as successful results, so the ASSERT above is not
    // enough to show that the token was accepted.
    EXPECT_FALSE(got->contains("error_code")) << got->dump();
    EXPECT_FALSE((*got)[a.member].empty());
    // The caller passed the reference, so finding the real token in the request proves the swap
    // took place.
    EXPECT_EQ(f.plaid.requests_to(a.path).back().json()["access_token"], access_token);
    answers.push_back(*got);
  }
  // The transactions of the default window, 13 February to 15 March.
  EXPECT_EQ(answers.back().size(), 5u);  // holdings reply: accounts, holdings, item, request_id, securities
  auto window = f.call("plaid.get_transactions", json{{"access_token", reference}});
  ASSERT_TRUE(window);
  // Depends on the fixture's clock, since no dates are given: the window is 2025-02-13 to
  // 2025-03-15, and another day could take in a different number of transactions.
  EXPECT_EQ((*window)["total_transactions"], 3);
  answers.push_back(*window);

  // No answer to the agent and no log line holds the token or the secret.
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.dump().find(access_token), std::string::npos) << answer.dump();
    EXPECT_EQ(answer.dump().find("plaid-secret-value"), std::string::npos) << answer.dump();
  }
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find(access_token), std::string::npos) << line;
    EXPECT_EQ(line.find("plaid-secret-value"), std::string::npos) << line;
  }
  // The public token is good for one exchange; the second answer is Plaid's
  // error, with nothing to store.
  auto again = f.call("plaid.exchange_public_token", json{{"public_token", public_token}});
  // Reading a missing member of a non-const json object yields null as well, so the two lines
  // below hold whether the members are null or left out.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["access_token"], nullptr);
  EXPECT_EQ((*again)["item_id"], nullptr);
  EXPECT_EQ((*again)["raw"]["error_code"], "INVALID_PUBLIC_TOKEN");
}

TEST(PlaidTools, ItemReferences) {
  PlaidFixture f;
  // Writes an item straight into the vault, which gives the test a known id and token without a
  // link and exchange. The cell is a parameter and not a capture because a coroutine copies its
  // parameters into its own frame, whereas captures live in the lambda object.
  ASSERT_TRUE(f.rt.run([](std::shared_ptr<VaultCell> cell) -> Task<Status> {
    auto guard = co_await cell->mutex.lock();
    co_return cell->vault().set("plaid.items.known_1", json("access-sandbox-known"));
  }(f.cell)));
  struct Case {
    std::string given;
    std::optional<std::string> sent;  // none: the call fails with `error` before any request
    std::string error;
  };
  // Only the exact lower-case prefix marks a reference; "Plaid-item:known_1" is sent to Plaid as
  // it stands. What follows the prefix must be the whole id, with nothing trimmed or shortened:
  // ".x", "../" or a trailing space makes known_1 unknown. The error repeats that text unchanged,
  // even when it is empty.
  const Case cases[] = {
      {"plaid-item:known_1", "access-sandbox-known", ""},
      {"access-sandbox-raw", "access-sandbox-raw", ""},  // any other text as given
      {"Plaid-item:known_1", "Plaid-item:known_1", ""},
      {"plaid-item:unknown", std::nullopt, "Unknown Plaid item: unknown"},
      {"plaid-item:", std::nullopt, "Unknown Plaid item: "},
      {"plaid-item:known_1.x", std::nullopt, "Unknown Plaid item: known_1.x"},
      {"plaid-item:../known_1", std::nullopt, "Unknown Plaid item: ../known_1"},
      {"plaid-item:known_1 ", std::nullopt, "Unknown Plaid item: known_1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto before = f.plaid.server.request_count();
    auto got = f.call("plaid.get_balances", json{{"access_token", c.given}});
    if (!c.sent) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      // An unknown reference must never reach Plaid as if it were a token, so the request count
      // may not move.
      EXPECT_EQ(f.plaid.server.request_count(), before);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(f.plaid.server.requests().back().json()["access_token"], *c.sent);
  }
  // A stored item that is not a text is unknown too.
  ASSERT_TRUE(f.rt.run([](std::shared_ptr<VaultCell> cell) -> Task<Status> {
    // Stores an object where the token string belongs, to show that finding an entry is not enough
    // for a reference to resolve.
    auto guard = co_await cell->mutex.lock();
    co_return cell->vault().set("plaid.items.odd", json{{"token", "x"}});
  }(f.cell)));
  auto odd = f.call("plaid.get_accounts", json{{"access_token", "plaid-item:odd"}});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "Unknown Plaid item: odd");
}

// Each enqueued reply answers the next request in place of the fake's usual behaviour, so every
// enqueue is paired with the one call that follows it.
TEST(PlaidTools, RepliesShapedOrRefused) {
  PlaidFixture f;
  // A Link error object: an empty token, the address ending in "?token=".
  f.plaid.server.enqueue(plaid_error(400, "INVALID_REQUEST", "INVALID_FIELD", "bad products"));
  auto link = f.call("plaid.create_link_token", json::object());
  ASSERT_TRUE(link) << link.error();
  // The error object has no link_token, and the tool fills in an empty string instead of failing,
  // which is why the address below ends after "?token=".
  EXPECT_EQ((*link)["link_token"], "");
  EXPECT_EQ((*link)["link_url"], "https://link.test/link/v2/stable/link.html?token=");
  EXPECT_EQ((*link)["raw"]["error_code"], "INVALID_FIELD");

  // Values that are no token are copied; nothing is stored for them.
  f.plaid.server.enqueue(Reply::json(200, json{{"access_token", 42}, {"item_id", "item9"}}));
  auto number = f.call("plaid.exchange_public_token", json{{"public_token", "p"}});
  ASSERT_TRUE(number) << number.error();
  EXPECT_EQ((*number)["access_token"], 42);
  EXPECT_EQ((*number)["item_id"], "item9");
  EXPECT_EQ((*number)["raw"], (json{{"access_token", 42}, {"item_id", "item9"}}));
  // Asking for the parent path shows that no item at all was stored, under whatever id.
  EXPECT_FALSE(f.vault_value("plaid.items"));

  // A token without an item id the vault can keep is refused, and not shown.
  for (const json& item : {json(nullptr), json("a/b"), json(""), json("a.b"), json(7)}) {
    SCOPED_TRACE(item.dump());
    json reply{{"access_token", "access-sandbox-unkept"}};
    if (!item.is_null()) reply["item_id"] = item;
    f.plaid.server.enqueue(Reply::json(200, reply));
    auto got = f.call("plaid.exchange_public_token", json{{"public_token", "p"}});
    ASSERT_FALSE(got);
    // The exact comparison also proves that the message doesn't carry the token that had to be
    // dropped.
    EXPECT_EQ(got.error(), "Plaid returned an access token without a usable item_id; nothing was stored");
    EXPECT_FALSE(f.vault_value("plaid.items"));
  }

  // An error status with a JSON body is Plaid's answer, unchanged.
  f.plaid.server.enqueue(Reply::json(500, json{{"error_type", "API_ERROR"}, {"extra", json::array({1, 2})}}));
  auto server_error = f.call("plaid.get_investments", json{{"access_token", "a"}});
  ASSERT_TRUE(server_error) << server_error.error();
  EXPECT_EQ(*server_error, (json{{"error_type", "API_ERROR"}, {"extra", json::array({1, 2})}}));

  // Failures: a body that is not JSON, no response at all.
  f.plaid.server.enqueue(Reply::text(200, "<html>maintenance</html>"));
  auto not_json = f.call("plaid.search_institutions", json::object());
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error(), "error decoding response body");
  // A host where nothing listens: development, for these credentials.
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
  // Only the development address changes, and the credentials stored next select it. The tools
  // were registered long before, so they must read both at the time of the call.
  f.context->addresses.plaid_development = closed;
  f.store_credentials(R"({"client_id":"plaid-client-id","environment":"development","secret":"plaid-secret-value"})");
  auto unreachable = f.call("plaid.get_accounts", json{{"access_token", "a"}});
  ASSERT_FALSE(unreachable);
  // The message names the address and path but nothing from the body, where the credentials and
  // the token are.
  EXPECT_EQ(unreachable.error(), "error sending request for url (" + closed + "/accounts/get)");
}

TEST(PlaidTools, HangingServiceFailsAtTheBound) {
  PlaidFixture f;
  // Set after registration and still expected to apply. The short bound lets the test end in a
  // fraction of a second, although the server never answers.
  f.context->request_timeout = std::chrono::milliseconds(300);
  f.plaid.server.enqueue(Reply::hanging());
  auto got = f.call("plaid.get_institution", json{{"institution_id", "ins_3"}});
  ASSERT_FALSE(got);
  // A timeout reads the same as a refused connection: the message gives the address that failed,
  // not the reason.
  EXPECT_EQ(got.error(),
            "error sending request for url (" + f.plaid.environment_url("sandbox") + "/institutions/get_by_id)");
  f.plaid.server.stop();
}

}  // namespace
}  // namespace kelo::test
