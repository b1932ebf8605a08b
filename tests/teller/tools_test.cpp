/*
 * Calls the Teller tools by name through the skill registry and checks their JSON answers, their
 * error texts and the requests that arrive at the fake bank. ToolRig registers the tools while it
 * is built, so a test starts with them in place but without credentials; one that needs the bank's
 * data first stores a client identity and logins. The bank's request log grows throughout a test,
 * which is why checks on a single call look at the last entry.
 */
#include "bank_rig.hpp"
#include "teller/tools.hpp"

namespace kelo::test {
namespace {

// Adds registered tools to the bank rig. The clock is passed on to BankRig, so a test about dates
// can hand in one that it moves by hand.
struct ToolRig : BankRig {
  explicit ToolRig(std::shared_ptr<Clock> c = nullptr) : BankRig(std::move(c)) {
    run(teller::register_teller_tools(vault, env, skills));
  }
  Result<json> call(const std::string& name, json args = json::object()) {
    // Looks the tool up by name and runs it to its end, so a test gets the finished result or the
    // error text.
    return run(skills::find_tool(*skills, name, std::move(args)));
  }
  // The count of each transactions request, in order.
  std::vector<std::string> counts() {
    std::vector<std::string> out;
    for (const auto& r : bank.requests()) {
      // The suffix is 13 characters long, and the length test comes first so that the subtraction
      // cannot wrap around on a short path. Requests for accounts and balances are passed over;
      // what is kept is the raw query, such as "count=100".
      if (r.path.size() > 13 && r.path.substr(r.path.size() - 13) == "/transactions") out.push_back(r.query);
    }
    return out;
  }
};

TEST(TellerToolSet, TenDefinitionsWithTheirFlagsSchemasAndProvider) {
  ToolRig rig;
  const std::vector<std::pair<std::string, int>> expected = {
      {"teller.list_accounts", 1},    {"teller.get_balance", 0},   {"teller.get_transactions", 1},
      {"teller.analyze_spending", 1}, {"teller.detect_recurring", 1}, {"teller.detect_suspicious", 1},
      {"teller.set_goal", 0},         {"teller.list_goals", 0},    {"teller.delete_goal", 0},
      {"teller.get_account_details", 0}};
  auto names = teller::teller_tool_names();
  ASSERT_EQ(names.size(), expected.size());
  // Names are compared position by position, so the order of the list is fixed as well as its
  // content.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, flag] = expected[i];
    EXPECT_EQ(names[i], name);
    auto def = rig.skills->registry.tool_parameters(name);
    ASSERT_TRUE(def) << name;
    EXPECT_EQ((*def)["name"], name);
    // The exact sizes make an additional key fail: a definition has a name, a description and
    // parameters, and the parameters have a type, properties and required.
    EXPECT_EQ(def->size(), 3u);
    const json& params = (*def)["parameters"];
    EXPECT_EQ(params.size(), 3u);
    EXPECT_EQ(params["type"], "object");
    EXPECT_TRUE(params["required"].is_array());
    for (const auto& [key, p] : params["properties"].items()) {
      EXPECT_EQ(p.size(), 2u) << name << "." << key;  // type and description, no default or bounds
      EXPECT_TRUE(p["type"] == "string" || p["type"] == "integer" || p["type"] == "number");
    }
  }
  EXPECT_EQ(teller::teller_tool_definition("teller.list_goals")["parameters"],
            json::parse(R"({"type":"object","properties":{},"required":[]})"));
  // JSON arrays compare in order, so the required names must come in this sequence. Objects
  // compare without regard to key order, which is why the literals below may list their keys
  // differently.
  EXPECT_EQ(teller::teller_tool_definition("teller.set_goal")["parameters"]["required"],
            json::parse(R"(["name","target_amount"])"));
  EXPECT_EQ(teller::teller_tool_definition("teller.get_balance"),
            json::parse(R"({"name":"teller.get_balance",
              "description":"Get the available and ledger balance for a specific bank account.",
              "parameters":{"type":"object","required":["account_id"],
                "properties":{"account_id":{"type":"string","description":"The bank account ID from teller.list_accounts"}}}})"));
  std::string spending = teller::teller_tool_definition("teller.analyze_spending")["description"];
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test. The wording between this prefix and the passage searched for next is not
  // compared.
  EXPECT_EQ(spending.rfind("Analyze bank spending by category with exact dollar totals and percentages \u2014 ", 0), 0u);
  EXPECT_NE(spending.find(", no LLM arithmetic. Returns total spending, total income, net, and a ranked category "
                          "breakdown (Food & Dining 18%, Shopping 12%, etc.). Use for expense reports, monthly "
                          "summaries, and 'where am I spending most?'"),
            std::string::npos);
}

TEST(TellerToolSet, RegisteringAgainReplacesTheTenAndLeavesOtherTools) {
  ToolRig rig;
  {
    // This tool shares the "teller." prefix but belongs to another provider. A registration that
    // cleared old entries by name prefix would remove it.
    skills::RegisteredTool other;
    other.name = "teller.custom";
    other.provider_id = "other";
    rig.skills->registry.register_tool(other);
  }
  auto before = rig.skills->registry.handler_of("teller.get_balance");
  rig.run(teller::register_teller_tools(rig.vault, rig.env, rig.skills));
  // A different handler shows that the second registration replaced the entry instead of keeping
  // the one it found.
  EXPECT_NE(rig.skills->registry.handler_of("teller.get_balance"), before);
  // Four tools are taken out so that the next registration meets a partial set. It has to fill the
  // gaps and replace the other six without leaving duplicates.
  for (auto n : {"teller.list_accounts", "teller.get_balance", "teller.get_transactions", "teller.get_account_details"}) {
    rig.skills->registry.unregister_tool(n);
  }
  rig.run(teller::register_teller_tools(rig.vault, rig.env, rig.skills));
  std::size_t teller_entries = 0;
  // The comparison yields 1 for a name that starts with "teller." and 0 otherwise, so the sum is
  // the number of such entries.
  for (const auto& n : rig.skills->registry.tool_names()) teller_entries += n.rfind("teller.", 0) == 0;
  EXPECT_EQ(teller_entries, 11u);  // the ten and the foreign one
  EXPECT_TRUE(rig.skills->registry.has_tool("teller.custom"));
}

TEST(TellerToolSet, WithoutCredentialsEveryBankToolFailsInItsBodyAndSendsNothing) {
  ToolRig rig;
  for (auto name : {"teller.list_accounts", "teller.get_transactions", "teller.analyze_spending",
                    "teller.detect_recurring", "teller.detect_suspicious"}) {
    EXPECT_EQ(rig.call(name).error(), "Teller certificate not configured") << name;
  }
  // The argument check comes before any loading.
  EXPECT_EQ(rig.call("teller.get_balance").error(), "account_id is required");
  // An account_id of the wrong type is reported just like a missing one.
  EXPECT_EQ(rig.call("teller.get_account_details", {{"account_id", 5}}).error(), "account_id is required");
  // An empty string is still a string, so it passes the argument check and the call gets as far as
  // the credentials.
  EXPECT_EQ(rig.call("teller.get_balance", {{"account_id", ""}}).error(), "Teller certificate not configured");
  EXPECT_TRUE(rig.bank.requests().empty());
}

TEST(TellerAccountTools, CountIsBoundedAndDefaultedAsTheBankSeesIt) {
  ToolRig rig;
  rig.store_client_identity();
  rig.bank.add_login("tok", {account("acc", "1111", "Bank")});
  rig.store_logins({BankRig::login("e1", "tok", "Bank")});
  // Whole numbers from 0 up are accepted and capped at 250, so 1000 becomes 250 while 0 stays 0. A
  // negative number, a fraction, a string or null falls back to the default of 100 instead of
  // failing the call.
  const std::vector<std::pair<json, std::string>> transactions_cases = {
      {1000, "count=250"}, {0, "count=0"},       {-5, "count=100"},  {12.5, "count=100"},
      {"50", "count=100"}, {nullptr, "count=100"}, {250, "count=250"}, {7, "count=7"}};
  for (const auto& [count, query] : transactions_cases) {
    ASSERT_TRUE(rig.call("teller.get_transactions", {{"count", count}})) << count;
    EXPECT_EQ(rig.counts().back(), query) << count;
  }
  // Arguments that are not an object count as no arguments, so the default applies.
  ASSERT_TRUE(rig.call("teller.get_transactions", json::array({1, 2})));
  EXPECT_EQ(rig.counts().back(), "count=100");
  // For the analysis tools the default and the cap are both 250, so only a smaller whole number
  // changes the request: 249 and 0 pass through. 100.0 is refused although its value is whole,
  // because it is a JSON floating-point number.
  const std::vector<std::pair<json, std::string>> analysis_cases = {
      {nullptr, "count=250"}, {"50", "count=250"},  {-5, "count=250"},  {100.5, "count=250"}, {100.0, "count=250"},
      {250, "count=250"},     {1000, "count=250"}, {0, "count=0"},     {249, "count=249"}};
  for (const auto& [count, query] : analysis_cases) {
    ASSERT_TRUE(rig.call("teller.detect_suspicious", {{"count", count}})) << count;
    EXPECT_EQ(rig.counts().back(), query) << count;
  }
  ASSERT_TRUE(rig.call("teller.analyze_spending"));
  EXPECT_EQ(rig.counts().back(), "count=250");
}

TEST(TellerAccountTools, LastFourFiltersByteForByteAcrossLogins) {
  ToolRig rig;
  rig.store_client_identity();
  // Two of the four accounts are near misses for "3784": one has a space in front, the other lacks
  // the first digit. The dates are spread so that sorting by date has to interleave the two
  // logins.
  rig.bank.add_login("tok_a", {account("a1", "3784", "First", {TellerServer::transaction("t1", "2024-05-02", "-1")}),
                               account("a2", " 3784", "First", {TellerServer::transaction("t2", "2024-05-03", "-2")})});
  rig.bank.add_login("tok_b", {account("b1", "784", "Second", {TellerServer::transaction("t3", "2024-05-04", "-3")}),
                               account("b2", "3784", "Second", {TellerServer::transaction("t4", "2024-05-01", "-4")})});
  rig.store_logins({BankRig::login("e1", "tok_a", "First"), BankRig::login("e2", "tok_b", "Second")});
  auto ids = [](const json& answer) {
    std::vector<std::string> out;
    for (const auto& t : answer["transactions"]) out.push_back(t["id"]);
    return out;
  };
  struct Case {
    json last_four;
    std::vector<std::string> ids;
  };
  // The text "3784" picks a1 and b2, giving t1 (May 2) before t4 (May 1). The number 3784 and the
  // empty string switch the filter off, so all four come back with the newest first: t3, t2, t1,
  // t4.
  for (const auto& c : std::vector<Case>{{"3784", {"t1", "t4"}}, {3784, {"t3", "t2", "t1", "t4"}},
                                         {"", {"t3", "t2", "t1", "t4"}}}) {
    auto got = rig.call("teller.get_transactions", {{"last_four", c.last_four}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(ids(*got), c.ids) << c.last_four;
  }
  EXPECT_EQ(rig.call("teller.get_transactions", {{"last_four", "0000"}}).error(),
            "No account ending in 0000 found in your linked banks.");
  // A matching account whose request fails counts as not found.
  rig.bank.script("/accounts/a1/transactions", Reply::text(500, "down"));
  // Both accounts ending in 3784 now fail, one in each login, so no matching account is left to
  // answer.
  rig.bank.script("/accounts/b2/transactions", Reply::text(500, "down"));
  EXPECT_EQ(rig.call("teller.get_transactions", {{"last_four", "3784"}}).error(),
            "No account ending in 3784 found in your linked banks.");
}

TEST(TellerAccountTools, AnAccountWhoseBalanceFailsHasSevenKeysItsNeighboursNine) {
  ToolRig rig;
  rig.store_client_identity();
  rig.bank.add_login("tok", {account("ok", "1", "Bank"), account("broken", "2", "Bank")});
  // Only this account's balance is made to fail; the account list itself still arrives.
  rig.bank.script("/accounts/broken/balances", Reply::text(503, "busy"));
  rig.store_logins({BankRig::login("e1", "tok", "Bank")});
  auto got = rig.call("teller.list_accounts", {{"ignored", true}});
  ASSERT_TRUE(got) << got.error();
  const json& list = (*got)["accounts"];
  ASSERT_EQ(list.size(), 2u);
  // The two keys that make the difference are the balances. One failed balance costs its own entry
  // those keys and leaves the rest of the listing intact.
  EXPECT_EQ(list[0].size(), 9u);
  EXPECT_EQ(list[0]["available_balance"], "100.00");
  EXPECT_EQ(list[0]["enrollment_id"], "e1");
  EXPECT_EQ(list[1].size(), 7u);
  EXPECT_FALSE(list[1].contains("available_balance"));

  auto details = rig.call("teller.get_account_details", {{"account_id", "ok"}});
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)["account_number"], "000123");
  auto balance = rig.call("teller.get_balance", {{"account_id", "ok"}});
  ASSERT_TRUE(balance);
  EXPECT_EQ(*balance, json::parse(R"({"account_id":"ok","available":"100.00","ledger":"110.00","currency":"USD"})"));
  // Asked for directly, the same failure is an error that carries the status, its reason phrase
  // and the bank's body text.
  EXPECT_EQ(rig.call("teller.get_balance", {{"account_id", "broken"}}).error(), "Teller API error (503 Service Unavailable): busy");
}

TEST(TellerGoalTools, GoalsAreKeptInTheVaultUnderTheClocksDate) {
  auto clock = std::make_shared<ManualClock>();  // 2026-01-01T00:00:00Z
  ToolRig rig(clock);
  auto saved = rig.call("teller.set_goal", {{"name", "House"}, {"target_amount", 50000}});
  ASSERT_TRUE(saved) << saved.error();
  const json& goal = (*saved)["goal"];
  EXPECT_EQ((*saved)["status"], "saved");
  // Without an id in the arguments, one is built from the clock in milliseconds since the Unix
  // epoch: 2026-01-01T00:00:00Z is 1767225600 seconds, hence 1767225600000.
  EXPECT_EQ(goal["id"], "goal_1767225600000");
  // Comparing the dumped text also fixes the number type: the integer 50000 is kept as 50000.0.
  // Fields that were not given appear with their defaults, here empty texts and the type
  // "savings".
  EXPECT_EQ(goal.dump(),
            R"({"created_at":"2026-01-01","deadline":"","goal_type":"savings","id":"goal_1767225600000","name":"House","notes":"","target_amount":50000.0,"updated_at":"2026-01-01"})");
  // A number written as text is not converted; the call is refused.
  EXPECT_EQ(rig.call("teller.set_goal", {{"name", "X"}, {"target_amount", "50000"}}).error(),
            "target_amount is required (number)");
  EXPECT_EQ(rig.call("teller.set_goal", {{"target_amount", 5}}).error(), "name is required");

  clock->advance(std::chrono::hours(24 * 3));
  // An id that is already stored makes this an update. The creation date stays at January 1, while
  // the update date moves with the clock by three days to January 4.
  auto updated = rig.call("teller.set_goal", {{"id", "goal_1767225600000"}, {"name", "Home"}, {"target_amount", 1.5},
                                              {"notes", "n"}, {"goal_type", "custom"}});
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["goal"]["created_at"], "2026-01-01");
  EXPECT_EQ((*updated)["goal"]["updated_at"], "2026-01-04");
  // An id that is not stored yet creates a goal under exactly that id.
  ASSERT_TRUE(rig.call("teller.set_goal", {{"id", "mine"}, {"name", "Car"}, {"target_amount", 10}}));
  auto stored = rig.get("financial.goals");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  // The updated goal keeps its place at the front, and the new one is appended behind it.
  EXPECT_EQ((*stored)[0]["name"], "Home");
  EXPECT_EQ((*stored)[0]["goal_type"], "custom");
  EXPECT_EQ((*stored)[1]["id"], "mine");

  // Without credentials the balance is absent; with them it sums non-credit accounts.
  auto listed = rig.call("teller.list_goals", {{"x", 1}});
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)["current_depository_balance"].is_null());
  EXPECT_EQ((*listed)["goal_count"], 2);
  rig.store_client_identity();
  auto card = account("card", "9", "Bank");
  card.type = "credit";
  auto odd = account("odd", "8", "Bank");
  // A balance that cannot be read as a number adds nothing and does not fail the call. With the
  // card left out for its type, only the checking account's 100.00 remains in the sum.
  odd.balances = json{{"available", "n/a"}};
  rig.bank.add_login("tok", {account("chk", "1", "Bank"), card, odd});
  rig.store_logins({BankRig::login("e1", "tok", "Bank")});
  EXPECT_EQ((*rig.call("teller.list_goals"))["current_depository_balance"], "$100.00");

  // Deleting an unknown id is an error that names it, unlike deleting a missing path with the
  // vault's own delete command.
  EXPECT_EQ(rig.call("teller.delete_goal", {{"id", "nope"}}).error(), "Goal 'nope' not found");
  EXPECT_EQ(*rig.call("teller.delete_goal", {{"id", "mine"}}), json::parse(R"({"id":"mine","status":"deleted"})"));
  EXPECT_EQ(rig.get("financial.goals")->size(), 1u);
}

}  // namespace
}  // namespace kelo::test
