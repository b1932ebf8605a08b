/*
 * Tests the domain firewall from the inside out: first the matching functions on configurations
 * built in memory, then the commands that read and change firewall.json, then the decision log
 * kept in a database. The command tests go through a bench whose home folder holds the file, so
 * they can damage it or read it back directly. A bench answers firewall commands only once its
 * state is registered, which the fixture does before each test. The log tests must also open and
 * register a database before they call a log command.
 */
#include "../llm/command_bench.hpp"
#include "safety/firewall.hpp"
#include "safety/firewall_log.hpp"
#include "storage/database.hpp"
#include "support/async.hpp"

#include <boost/asio/use_future.hpp>
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelo::safety {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The default of "allow" means that a blocked domain in a test using it can only come from a rule,
// not from the fallback.
FirewallConfig with_rules(std::vector<FirewallRule> rules, std::string def = "allow") {
  return FirewallConfig{std::move(def), std::move(rules)};
}

TEST(FirewallMatch, PatternTable) {
  struct Case {
    const char* pattern;
    const char* domain;
    bool matches;
  };
  // A leading "*." covers the bare domain and whatever ends in a dot plus that domain, so
  // badexample.com fails for want of the dot. Any other pattern is compared whole, ignoring case:
  // "*" matches only the text "*". check_domain takes the domain as given, so a scheme, a port or
  // a trailing dot prevents a match. With "*." the rest is empty, which is why "", "." and "a."
  // match: the first equals the rest, the others end in a dot plus nothing.
  for (const auto& c : {Case{"*.example.com", "example.com", true}, Case{"*.example.com", "mail.example.com", true},
                        Case{"*.example.com", "a.b.example.com", true}, Case{"*.example.com", "badexample.com", false},
                        Case{"*.example.com", "example.com.other.net", false},
                        Case{"example.com", "EXAMPLE.COM", true}, Case{"example.com", "shop.example.com", false},
                        Case{"*.Example.COM", "mail.example.com", true},
                        Case{"example.com", "https://example.com", false}, Case{"example.com", "example.com:443", false},
                        Case{"example.com", "example.com.", false}, Case{"*", "*", true}, Case{"*", "a.com", false},
                        Case{"", "", true}, Case{"", "a", false}, Case{"*.", ".", true}, Case{"*.", "a.", true}, Case{"*.", "", true}}) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.domain);
    auto cfg = with_rules({{"r", c.pattern, "block", "t"}});
    auto d = check_domain(cfg, c.domain);
    // The one rule blocks and the default allows, so the verdict is the exact opposite of the
    // match. The rule id is checked too, since it shows that the rule decided and not the default.
    EXPECT_EQ(d.allowed, !c.matches);
    EXPECT_EQ(d.matched_rule.has_value(), c.matches);
  }
}

TEST(FirewallMatch, FirstRuleDecidesAndOnlyExactAllowAllows) {
  // Both patterns cover ads.example.com, so only their order settles the answer: r1 allows it, and
  // once r1 is erased r2 blocks it. The order of stored rules is therefore part of their meaning.
  auto cfg = with_rules({{"r1", "*.example.com", "allow", "t"}, {"r2", "ads.example.com", "block", "t"}});
  EXPECT_EQ(check_domain(cfg, "ads.example.com").matched_rule, "r1");
  EXPECT_TRUE(check_domain(cfg, "ads.example.com").allowed);
  cfg.rules.erase(cfg.rules.begin());
  EXPECT_FALSE(check_domain(cfg, "ads.example.com").allowed);
  // Unlike patterns, actions are compared with case. "Allow" in the rule that matches a.com and
  // "ALLOW" as the default that b.com falls to both count as blocking, so a misspelt action never
  // opens a domain.
  auto caps = with_rules({{"x", "a.com", "Allow", "t"}}, "ALLOW");
  EXPECT_FALSE(check_domain(caps, "a.com").allowed);
  EXPECT_FALSE(check_domain(caps, "b.com").allowed);
}

// The reason names the rule that really matched, even where two rules share
// an id, else the default action as stored.
TEST(FirewallMatch, TheReasonNamesTheDecidingPattern) {
  // Both rules have the id "d", so looking the pattern up again by id would report a.com for
  // x.b.com. The reason has to come from the matching rule itself.
  auto cfg = with_rules({{"d", "a.com", "allow", "t"}, {"d", "*.b.com", "block", "t"}}, "block");
  EXPECT_EQ(decision_reason(cfg, "a.com"), "matches a.com");
  EXPECT_EQ(decision_reason(cfg, "x.b.com"), "matches *.b.com");
  EXPECT_EQ(decision_reason(cfg, "c.com"), "no rule matches; default is block");
}

class FirewallCommands : public ::testing::Test {
 protected:
  // Registers the state the firewall commands depend on; without this step they are refused, as
  // the last test in the file shows.
  void SetUp() override { b.manage(); }
  std::filesystem::path file() { return b.home.path() / "firewall.json"; }
  test::SafetyCommandBench b;
};

TEST_F(FirewallCommands, DefaultsWithoutAFileAndNothingIsCreated) {
  // always_allow is part of the answer although it is no stored setting; it is empty here because
  // the bench's settings were given no domains.
  EXPECT_EQ(b.call("firewall_get_config").value,
            json({{"default_action", "allow"}, {"rules", json::array()}, {"always_allow", json::array()}}));
  EXPECT_EQ(b.call("firewall_check_domain", {{"domain", "x.com"}}).value,
            json({{"allowed", true}, {"matched_rule", nullptr}, {"reason", "no rule matches; default is allow"}}));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// A firewall.json that can't be read holds the user's rules all the same: it
// is named when read, a rule change is refused and leaves it byte for byte,
// and every domain is blocked meanwhile. Saving a whole configuration is the
// deliberate replacement: the old file is kept aside under a dated name.
TEST_F(FirewallCommands, AnUnreadableFileIsNamedKeptAndBlocks) {
  auto rule = [](const char* id, const char* pattern, const char* action) {
    return json{{"id", id}, {"domain_pattern", pattern}, {"action", action}, {"created_at", "2026-01-01T00:00:00Z"}};
  };
  // Each text fails differently: broken JSON, no rules member, a rule without created_at, an empty
  // file, and complete JSON followed by a stray 0xff byte. The empty file matters because it must
  // not be treated like a missing one, which gives the allowing defaults.
  const std::vector<std::string> damaged = {
      "{not json", R"({"default_action":"block"})",
      R"({"default_action":"block","rules":[{"id":"a","domain_pattern":"x","action":"block"}]})", "",
      std::string("{\"default_action\":\"allow\",\"rules\":[]}\xff")};
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the next command reads it. Binary mode keeps the bytes exact for the comparison
    // below.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    auto got = b.call("firewall_get_config");
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(got.value.get<std::string>().starts_with("firewall.json cannot be read (")) << got.value;
    // The check itself still gives an ordinary answer: blocked, no matching rule, and the read
    // error as the reason.
    auto checked = b.call("firewall_check_domain", {{"domain", "x.com"}}).value;
    EXPECT_EQ(checked["allowed"], false);
    EXPECT_EQ(checked["matched_rule"], nullptr);
    EXPECT_TRUE(checked["reason"].get<std::string>().starts_with("firewall.json cannot be read (")) << checked;
    // The arguments of both changes are well formed, so the refusal can only come from the state
    // of the file.
    for (auto [command, args] : {std::pair<const char*, json>{"firewall_add_rule", {{"rule", rule("n", "y.com", "allow")}}},
                                 std::pair<const char*, json>{"firewall_remove_rule", {{"rule_id", "a"}}}}) {
      auto changed = b.call(command, args);
      EXPECT_FALSE(changed.ok) << command;
      EXPECT_TRUE(changed.value.get<std::string>().ends_with("); it was left unchanged")) << changed.value;
      EXPECT_EQ(test::read_file(file()), text) << command;
    }
  }
  // A folder in the file's place is no file to read either.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  auto got = b.call("firewall_get_config");
  EXPECT_FALSE(got.ok);
  // This is the system's own error text for reading a directory, carried through into the
  // command's message.
  EXPECT_NE(got.value.get<std::string>().find("Is a directory"), std::string::npos) << got.value;
  EXPECT_FALSE(b.call("firewall_add_rule", {{"rule", rule("n", "y.com", "allow")}}).ok);
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  std::filesystem::remove(file());

  std::ofstream(file(), std::ios::binary | std::ios::trunc) << "{not json";
  json fresh{{"default_action", "allow"}, {"rules", json::array({rule("k", "y.com", "block")})}};
  ASSERT_TRUE(b.call("firewall_save_config", {{"config", fresh}}).ok);
  // The saved configuration had no always_allow; the read command adds it to its answer, so the
  // expected value needs it before the two are compared.
  fresh["always_allow"] = json::array();
  EXPECT_EQ(b.call("firewall_get_config").value, fresh);
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(b.home.path())) {
    auto name = e.path().filename().string();
    if (name.starts_with("firewall.json.unreadable-")) kept.push_back(test::read_file(e.path()));
  }
  // Comparing the whole list proves two things: the replaced text survived, and none of the
  // refused changes above left a copy of its own.
  EXPECT_EQ(kept, std::vector<std::string>{"{not json"});
}

TEST_F(FirewallCommands, ChangesAndTheirErrors) {
  auto rule = [](const char* id, const char* pattern, const char* action) {
    return json{{"id", id}, {"domain_pattern", pattern}, {"action", action}, {"created_at", "2026-01-01T00:00:00Z"}};
  };
  struct Case {
    const char* name;
    const char* command;
    json args;
    bool ok;
    std::string error;
  };
  // Two cases hold several faults to fix which one is reported. A bad default_action comes before
  // a bad rule action, and of the bad rules r2 and r3 the earlier is named. Errors are compared as
  // prefixes, because the "Invalid rule: " and "Invalid firewall config: " messages go on with
  // details.
  const std::vector<Case> cases = {
      {"capital action", "firewall_add_rule", {{"rule", rule("a", "x.com", "Block")}}, false,
       "Invalid action 'Block', must be 'allow' or 'block'"},
      {"rule without created_at", "firewall_add_rule",
       {{"rule", {{"id", "a"}, {"domain_pattern", "x"}, {"action", "block"}}}}, false, "Invalid rule: "},
      {"remove unknown", "firewall_remove_rule", {{"rule_id", "nope"}}, false, "Rule 'nope' not found"},
      {"default action first", "firewall_save_config",
       {{"config", {{"default_action", "deny"}, {"rules", json::array({rule("a", "x", "drop")})}}}}, false,
       "default_action must be 'allow' or 'block'"},
      {"second rule named", "firewall_save_config",
       {{"config",
         {{"default_action", "block"},
          {"rules", json::array({rule("r1", "a", "allow"), rule("r2", "b", "deny"), rule("r3", "c", "drop")})}}}},
       false, "Rule 'r2' has invalid action 'deny'"},
      {"not a config", "firewall_save_config", {{"config", 5}}, false, "Invalid firewall config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = b.call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok);
    // This must stop the test on failure, since reading a non-string JSON value as a string on the
    // next line would throw.
    ASSERT_TRUE(a.value.is_string()) << a.value;
    EXPECT_TRUE(a.value.get<std::string>().starts_with(c.error)) << a.value;
  }
  EXPECT_FALSE(std::filesystem::exists(file()));  // no failure wrote anything

  // Saving accepts two rules with the same id, which sets up the removal below. It answers with a
  // bare status, while adding and removing answer with the resulting configuration.
  EXPECT_EQ(b.call("firewall_save_config",
                   {{"config", {{"default_action", "block"}, {"rules", json::array({rule("d", "a.com", "allow"),
                                                                                    rule("d", "b.com", "allow")})}}}})
                .value,
            json({{"status", "ok"}}));
  auto added = b.call("firewall_add_rule", {{"rule", rule("last", "*.a.com", "block")}});
  ASSERT_TRUE(added.ok) << added.value;
  EXPECT_EQ(added.value["rules"].size(), 3u);
  // A new rule goes to the end, behind the two saved ones. Because the first match decides, it
  // cannot override an earlier rule.
  EXPECT_EQ(added.value["rules"][2]["id"], "last");
  // The file keeps the declared member order.
  auto text = test::read_file(file());
  // Order is checked in the raw text because a parsed json object sorts its keys. The second check
  // is the telling one: sorted by name, "action" would come before "domain_pattern".
  EXPECT_LT(text.find("\"default_action\""), text.find("\"rules\""));
  EXPECT_LT(text.find("\"domain_pattern\""), text.find("\"action\""));
  auto removed = b.call("firewall_remove_rule", {{"rule_id", "d"}});
  ASSERT_TRUE(removed.ok);
  // Removal takes out every rule with the id, so both "d" rules go and the count drops from 3 to
  // 1.
  EXPECT_EQ(removed.value["rules"].size(), 1u);
  EXPECT_EQ(b.call("firewall_check_domain", {{"domain", "x.a.com"}}).value,
            json({{"allowed", false}, {"matched_rule", "last"}, {"reason", "matches *.a.com"}}));
}

TEST_F(FirewallCommands, ConcurrentAddsLoseNoRule) {
  // The futures must be kept: one returned by std::async waits in its destructor, so dropping it
  // would run the calls one after another and test nothing concurrent.
  std::vector<std::future<test::Answer>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      return b.call("firewall_add_rule", {{"rule",
                                           {{"id", "r" + std::to_string(i)},
                                            {"domain_pattern", "x.com"},
                                            {"action", "block"},
                                            {"created_at", "t"}}}});
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get().ok);
  // Each add reads the file, appends and writes it back. If two of them overlapped, the later
  // write would drop the other's rule and the count would fall below 16.
  EXPECT_EQ(b.call("firewall_get_config").value["rules"].size(), 16u);
}

// The domains Kelo itself reaches are the hosts of its service addresses,
// each once; the page shows them beside the stored rules and after a reset.
TEST_F(FirewallCommands, AlwaysAllowedDomainsAndResetToDefaults) {
  // Scheme, port and path are cut away and hosts stay in the order first seen. The host reached
  // over both wss and https appears once, and text that is no address, or empty, is skipped.
  EXPECT_EQ(hosts_of({"https://api.anthropic.com", "https://api.groq.com/openai", "http://127.0.0.1:4010/api",
                      "wss://api.kelo.ai/desktop/relay", "https://api.kelo.ai", "not an address", ""}),
            (std::vector<std::string>{"api.anthropic.com", "api.groq.com", "127.0.0.1", "api.kelo.ai"}));
  b.settings->always_allow = {"api.anthropic.com", "api.kelo.ai"};
  const json always = {"api.anthropic.com", "api.kelo.ai"};
  ASSERT_TRUE(b.call("firewall_save_config",
                     {{"config", {{"default_action", "block"},
                                  {"rules", json::array({{{"id", "allowlist:a.com"},
                                                          {"domain_pattern", "a.com"},
                                                          {"action", "allow"},
                                                          {"created_at", "t"}}})}}}})
                  .ok);
  auto got = b.call("firewall_get_config");
  EXPECT_EQ(got.value["always_allow"], always);
  // The always-allowed domains stay out of the stored rules: only the saved one is counted.
  EXPECT_EQ(got.value["rules"].size(), 1u);

  auto reset = b.call("firewall_reset_defaults");
  ASSERT_TRUE(reset.ok) << reset.value;
  EXPECT_EQ(reset.value, json({{"default_action", "allow"}, {"rules", json::array()}, {"always_allow", always}}));
  // A reset writes the defaults out as a readable file instead of deleting it.
  EXPECT_EQ(FirewallConfig::from_text(test::read_file(file())).value(), FirewallConfig::default_config());
  EXPECT_EQ(b.call("firewall_check_domain", {{"domain", "b.com"}}).value,
            json({{"allowed", true}, {"matched_rule", nullptr}, {"reason", "no rule matches; default is allow"}}));
}

// The log commands over a real task database: the page's limit, newest
// first, and a clear that empties it.
// A real task database in the bench's folder, which the log commands read.
std::shared_ptr<storage::Database> open_log_database(test::SafetyCommandBench& b) {
  // The path and the clock are taken by value so that they live in the coroutine's own frame. The
  // pool is only a reference, which holds because the caller waits for the coroutine to finish.
  auto open = [](std::filesystem::path file, asio::thread_pool& pool,
                 std::shared_ptr<Clock> c) -> Task<std::shared_ptr<storage::Database>> {
    auto opened = co_await storage::Database::open_file(std::move(file), pool, std::move(c));
    if (!opened) throw std::runtime_error(opened.error());
    co_return *opened;
  };
  // Blocks until the database is open, so the executor has to run on another thread. An exception
  // thrown in the coroutine comes out of get() and fails the test.
  std::shared_ptr<storage::Database> db =
      asio::co_spawn(b.rt.executor(), open(b.home.path() / "kelo.db", b.pool, std::make_shared<ManualClock>()),
                     asio::use_future)
          .get();
  // Registering the database lets the log commands find it; the same pointer is returned so that a
  // test can hand it to record_decisions.
  b.states->manage<storage::Database>(db);
  return db;
}

TEST_F(FirewallCommands, TheLogCommandsReadAndClearTheDatabasesLog) {
  auto db = open_log_database(b);
  EXPECT_EQ(b.call("firewall_get_log", {{"limit", 50}}).value, json({{"entries", json::array()}}));

  // The gate is made before the rule exists and still applies it, as it reads the rules at each
  // request. The second argument receives its decisions, allowed as well as refused.
  auto gate = agent_request_gate(b.home.path(), record_decisions(db, b.rt.executor()));
  ASSERT_TRUE(b.call("firewall_add_rule", {{"rule",
                                             {{"id", "no-ads"},
                                              {"domain_pattern", "*.ads.test"},
                                              {"action", "block"},
                                              {"created_at", "t"}}}})
                  .ok);
  const char* hosts[] = {"x.ads.test", "ok.test", "y.ads.test."};
  for (std::size_t i = 0; i < std::size(hosts); ++i) {
    (void)gate(hosts[i]);
    // The gate returns before its decision is stored, so the test polls until the row shows. After
    // request i the log must hold i + 1 entries.
    ASSERT_TRUE(test::eventually([&] { return b.call("firewall_get_log").value["entries"].size() == i + 1; }));
  }
  auto two = b.call("firewall_get_log", {{"limit", 2}});
  ASSERT_TRUE(two.ok) << two.value;
  ASSERT_EQ(two.value["entries"].size(), 2u);
  // The host was requested as "y.ads.test." and is logged without its trailing dot. The limit of 2
  // leaves out the oldest entry, x.ads.test.
  EXPECT_EQ(two.value["entries"][0]["domain"], "y.ads.test");
  EXPECT_EQ(two.value["entries"][0]["allowed"], false);
  EXPECT_EQ(two.value["entries"][0]["reason"], "matches *.ads.test");
  EXPECT_EQ(two.value["entries"][1]["domain"], "ok.test");
  EXPECT_EQ(two.value["entries"][1]["reason"], "no rule matches; default is allow");
  // The limit may be left out, as in the polling above, but one of the wrong type is an error and
  // does not fall back to a default.
  EXPECT_FALSE(b.call("firewall_get_log", {{"limit", "fifty"}}).ok);

  EXPECT_EQ(b.call("firewall_clear_log").value, json({{"status", "ok"}}));
  EXPECT_EQ(b.call("firewall_get_log", {{"limit", 50}}).value, json({{"entries", json::array()}}));
}

// Decisions given one after another, faster than the database takes them,
// are each one line of the log, in the order given: none is lost, none is
// written twice, and none overtakes another on its way in.
TEST_F(FirewallCommands, TheLogKeepsEachDecisionOnceInTheOrderGiven) {
  auto db = open_log_database(b);
  auto log = record_decisions(db, b.rt.executor());
  constexpr int kDecisions = 200;
  for (int i = 0; i < kDecisions; ++i) {
    log(FirewallDecision{"d" + std::to_string(i) + ".test", i % 2 == 0, "reason", "browser", "task-1"});
  }
  std::size_t rows = 0;
  // The limit of 500 lies well above the 200 decisions, so extra rows would be seen. Waiting for
  // at least 200 ends the wait even with duplicates, and the exact count below then reports them.
  ASSERT_TRUE(test::eventually([&] {
    rows = b.call("firewall_get_log", {{"limit", 500}}).value["entries"].size();
    return rows >= kDecisions;
  }, 30s)) << rows;
  auto entries = b.call("firewall_get_log", {{"limit", 500}}).value["entries"];
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kDecisions));
  for (int i = 0; i < kDecisions; ++i) {
    // Reverses the index: decision 0 is expected at entry 199 and decision 199 at entry 0.
    const auto& e = entries[static_cast<std::size_t>(kDecisions - 1 - i)];  // newest first
    EXPECT_EQ(e["domain"], "d" + std::to_string(i) + ".test");
    EXPECT_EQ(e["allowed"], i % 2 == 0);
    EXPECT_EQ(e["task_id"], "task-1");
  }
}

// Uses a plain TEST with its own bench because the fixture would already have registered the
// state.
TEST(FirewallCommandsState, RefusedUntilTheStateIsRegistered) {
  test::SafetyCommandBench b;
  auto a = b.call("firewall_get_config");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("state"), std::string::npos);
}

}  // namespace
}  // namespace kelo::safety
