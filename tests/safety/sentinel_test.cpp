#include "support/log_capture.hpp"
#include "safety/sentinel.hpp"

#include <gtest/gtest.h>

namespace kelo::safety {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reads a verdict's case for assertions.
std::string kind(const ToolCallVerdict& v) {
  if (std::holds_alternative<AllowCall>(v)) return "allow";
  if (auto* b = std::get_if<BlockCall>(&v)) return "block: " + b->message;
  return "consent";
}

class SentinelTest : public ::testing::Test {
 protected:
  SentinelTest() : sentinel(make_policy(), clock) {}
  static PolicyConfig make_policy() {
    PolicyConfig p;
    p.allowed_paths = {"/home/u/Documents"};
    p.velocity_overrides = {{"gmail.send", 5}};
    return p;
  }
  GuardianVerdict verdict(SafetyDecision d, std::vector<std::string> constraints = {}) {
    GuardianVerdict v;
    v.decision = d;
    v.constraints = std::move(constraints);
    return v;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Sentinel sentinel;
};

TEST_F(SentinelTest, SixtyFirstCallInAWindowIsBlockedUntilTheWindowEnds) {
  for (int i = 0; i < 60; ++i) ASSERT_EQ(kind(sentinel.check_tool_call("gmail.read", json::object(), "a")), "allow");
  // Another task shares the same window.
  EXPECT_EQ(kind(sentinel.check_tool_call("gmail.read", json::object(), "b")),
            "block: Velocity limit exceeded for 'gmail.read': 61 calls in 60s (limit: 60)");
  clock->advance(60s + 999ms);  // 60 whole seconds: same window
  EXPECT_EQ(kind(sentinel.check_tool_call("gmail.read", json::object(), "a")),
            "block: Velocity limit exceeded for 'gmail.read': 62 calls in 60s (limit: 60)");
  clock->advance(1ms);  // 61 s after the window's first call
  EXPECT_EQ(kind(sentinel.check_tool_call("gmail.read", json::object(), "a")), "allow");
  EXPECT_EQ(sentinel.velocity_window("gmail.read")->count, 1u);
  // An override of 5 blocks the sixth send; the five before it still ask
  // the user, whatever the verdict.
  sentinel.set_task_verdict("a", verdict(SafetyDecision::Allow));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kind(sentinel.check_tool_call("gmail.send", json::object(), "a")), "consent");
  EXPECT_EQ(kind(sentinel.check_tool_call("gmail.send", json::object(), "a")),
            "block: Velocity limit exceeded for 'gmail.send': 6 calls in 60s (limit: 5)");
}

TEST_F(SentinelTest, PersonalDataBlocksOrRewritesTheArguments) {
  EXPECT_EQ(kind(sentinel.check_tool_call("gmail.read", {{"q", "4111 1111 1111 1111 and 4111111111111111"}}, "t")),
            "block: PII detected and blocked: credit_card, credit_card");
  auto v = sentinel.check_tool_call("gmail.read", {{"q", "4111111111111112"}, {"phone", "555-123-4567"}}, "t");
  ASSERT_TRUE(std::holds_alternative<AllowCall>(v));
  EXPECT_EQ(std::get<AllowCall>(v).args, json({{"q", "4111111111111112"}, {"phone", "***-***-4567"}}));
}

// The check only looks at the budget; the call spends it when it is about
// to run, by its cost units, all or nothing.
TEST_F(SentinelTest, BudgetIsSpentPerCostUnitOnlyByACallThatRuns) {
  auto budget = models::ActionBudget::make();
  budget.started_at = clock->unix_secs();
  budget.limits = {{"filesystem.delete", 5}, {"gmail.read", 10}};
  budget.counts = {{"filesystem.delete", 2}};
  budget.total = 2;
  sentinel.register_task_budget("t", budget);
  // Delete costs 3: it fits once, and is asked about without spending.
  EXPECT_EQ(kind(sentinel.check_tool_call("filesystem.delete", {{"path", "/home/u/Documents/x"}}, "t")), "consent");
  EXPECT_EQ(sentinel.budget("t")->counts.at("filesystem.delete"), 2u);
  EXPECT_TRUE(sentinel.spend_budget("t", "filesystem.delete"));
  EXPECT_EQ(sentinel.budget("t")->counts.at("filesystem.delete"), 5u);
  EXPECT_EQ(sentinel.budget("t")->total, 5u);
  // No room for three more units: refused, nothing taken.
  EXPECT_EQ(kind(sentinel.check_tool_call("filesystem.delete", {{"path", "/home/u/Documents/x"}}, "t")),
            "block: Task budget exhausted for 'filesystem.delete'");
  auto spent = sentinel.spend_budget("t", "filesystem.delete");
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error(), "Task budget exhausted for 'filesystem.delete'");
  EXPECT_EQ(sentinel.budget("t")->counts.at("filesystem.delete"), 5u);
  // No limit for the tool: refused at once.
  EXPECT_EQ(kind(sentinel.check_tool_call("desktop.screenshot", json::object(), "t")),
            "block: Task budget exhausted for 'desktop.screenshot'");
  // A task without a budget is not charged.
  EXPECT_EQ(kind(sentinel.check_tool_call("desktop.screenshot", json::object(), "other")), "allow");
  EXPECT_TRUE(sentinel.spend_budget("other", "desktop.screenshot"));
  EXPECT_EQ(sentinel.budget("other"), nullptr);
}

TEST(ActionBudgetConsume, RefusalRulesInOrder) {
  auto base = models::ActionBudget::make();
  base.started_at = 1000;
  base.max_duration_seconds = 60;
  base.max_total_actions = 3;
  base.limits = {{"a", 2}};
  struct Case {
    const char* name;
    std::function<void(models::ActionBudget&)> change;
    const char* tool;
    double now;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"fresh", [](auto&) {}, "a", 1000, true},
      {"at the duration", [](auto&) {}, "a", 1060, true},
      {"past the duration", [](auto&) {}, "a", 1060.5, false},
      {"total used up", [](auto& b) { b.total = 3; }, "a", 1000, false},
      {"no limits at all", [](auto& b) { b.limits.clear(); }, "a", 1000, false},
      {"tool without a limit", [](auto&) {}, "b", 1000, false},
      {"tool at its limit", [](auto& b) { b.counts["a"] = 2; }, "a", 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = base;
    c.change(b);
    auto before = b;
    EXPECT_EQ(try_consume(b, c.tool, c.now), c.ok);
    if (c.ok) {
      EXPECT_EQ(b.counts[c.tool], before.counts[c.tool] + 1);
      EXPECT_EQ(b.total, before.total + 1);
    } else {
      EXPECT_EQ(b, before);
    }
  }
}

TEST_F(SentinelTest, ConstraintTable) {
  struct Case {
    const char* name;
    std::string constraint;
    std::string tool;
    json args;
    std::string expected;
  };
  // A call no constraint stops goes on to the user's consent: each of these
  // tools asks, whatever the verdict.
  const std::vector<Case> cases = {
      {"pii field any case", "SKIP_PII_FIELDS", "desktop.type_text", {{"field", "Password"}, {"text", "x"}},
       "block: Guardian constraint: skipping PII field (SKIP_PII_FIELDS)"},
      {"pii field only for desktop tools", "skip_pii_fields", "browser.type_text", {{"field", "password"}}, "consent"},
      {"pii field with harmless text", "skip_pii_fields", "desktop.click", {{"x", 1}}, "consent"},
      {"three recipients over two", "max_recipients:2", "gmail.send", {{"to", "a@x.com,b@x.com,c@x.com"}},
       "block: Guardian constraint: 3 recipients exceeds limit of 2"},
      {"empty to is one recipient", "max_count: +0 :extra", "gmail.send", {{"to", ""}},
       "block: Guardian constraint: 1 recipients exceeds limit of 0"},
      {"missing to is one recipient", "max_recipients:1", "gmail.send", json::object(), "consent"},
      {"unreadable limit ignored", "max_recipients:two", "gmail.send", {{"to", "a,b,c"}}, "consent"},
      {"lone sign ignored", "max_recipients:+", "gmail.send", {{"to", "a,b,c"}}, "consent"},
      {"preview before delete", "show_preview_first", "filesystem.delete", {{"path", "/home/u/Documents/a"}},
       "block: Guardian constraint: preview required before deletion"},
      {"no external forwards", "No_External_Forwards", "gmail.send", {{"to", "me@home"}},
       "block: Guardian constraint: forwarding to external addresses is not allowed"},
      {"the -ing form is unknown", "no_external_forwarding", "gmail.send", {{"to", "a"}}, "consent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sentinel s(PolicyConfig{{}, {"/home/u/Documents"}, {}, {}, true}, clock);
    s.set_task_verdict("t", verdict(SafetyDecision::Partial, {c.constraint}));
    EXPECT_EQ(kind(s.check_tool_call(c.tool, c.args, "t")), c.expected);
  }
}

TEST_F(SentinelTest, UnknownConstraintsAreLoggedAndBlockedCallsAreNotCharged) {
  test::LogCapture logs("kelo_lib::safety::sentinel");
  auto budget = models::ActionBudget::make();
  budget.started_at = clock->unix_secs();
  budget.limits = {{"gmail.send", 10}};
  sentinel.register_task_budget("t", budget);
  sentinel.set_task_verdict("t", verdict(SafetyDecision::Allow, {"no_external_forwarding", "max_recipients:1"}));
  EXPECT_EQ(kind(sentinel.check_tool_call("gmail.send", {{"to", "a,b"}}, "t")),
            "block: Guardian constraint: 2 recipients exceeds limit of 1");
  EXPECT_FALSE(sentinel.budget("t")->counts.contains("gmail.send"));
  EXPECT_EQ(sentinel.budget("t")->total, 0u);
  EXPECT_EQ(sentinel.velocity_window("gmail.send")->count, 1u);
  EXPECT_TRUE(logs.contains("debug Guardian: unrecognized constraint 'no_external_forwarding' — not enforced"));
  EXPECT_FALSE(logs.contains("max_recipients"));
}

TEST_F(SentinelTest, DecisionByVerdictAndPermission) {
  // Under an allow or partial verdict a tool the policy names no class for
  // runs without consent; one whose profile or the user's override needs
  // consent (sending, clicking and typing on the desktop) still asks.
  sentinel.set_task_verdict("judged", verdict(SafetyDecision::Allow));
  sentinel.set_task_verdict("partial", verdict(SafetyDecision::Partial));
  struct Case {
    std::string tool;
    std::string task;
    std::string expect;
  };
  const Case cases[] = {
      {"teller.list_accounts", "judged", "allow"},
      {"teller.list_accounts", "partial", "allow"},
      {"teller.list_accounts", "", "consent"},
      {"gmail.send", "judged", "consent"},
      {"desktop.click", "judged", "consent"},
      {"desktop.type_text", "partial", "consent"},
      {"desktop.screenshot", "judged", "allow"},
      {"gmail.read", "", "allow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind(sentinel.check_tool_call(c.tool, {{"to", "a"}}, c.task)), c.expect) << c.tool << " " << c.task;
  }
  // The user's own override decides either way.
  auto policy = sentinel.policy();
  policy.consent_overrides["gmail.send"] = models::ConsentMode::Observe;
  policy.consent_overrides["teller.list_accounts"] = models::ConsentMode::Execute;
  sentinel.set_policy(policy);
  EXPECT_EQ(kind(sentinel.check_tool_call("gmail.send", {{"to", "a"}}, "judged")), "allow");
  EXPECT_EQ(kind(sentinel.check_tool_call("teller.list_accounts", json::object(), "judged")), "consent");
  sentinel.set_policy(make_policy());
  // A path outside stays blocked even so.
  EXPECT_EQ(kind(sentinel.check_tool_call("filesystem.read", {{"path", "/etc/passwd"}}, "judged")),
            "block: Path '/etc/passwd' is outside allowed directories: [\"/home/u/Documents\"]");
  // A block verdict behaves like none: consent is asked.
  sentinel.set_task_verdict("blocked", verdict(SafetyDecision::Block));
  EXPECT_EQ(kind(sentinel.check_tool_call("gmail.send", {{"to", "a"}}, "blocked")), "consent");
  // The provider tool test (empty task id) gets a consent draft with the redacted arguments.
  auto v = sentinel.check_tool_call("gmail.send", {{"to", "a"}, {"body", "call 555-123-4567"}}, "");
  ASSERT_TRUE(std::holds_alternative<AskConsent>(v));
  const auto& d = std::get<AskConsent>(v).draft;
  EXPECT_EQ(d.draft_id.size(), 8u);
  EXPECT_EQ(d.draft_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(d.task_id, "");
  EXPECT_EQ(d.tool, "gmail.send");
  EXPECT_EQ(d.status, "pending");
  EXPECT_DOUBLE_EQ(d.created_at, clock->unix_secs());
  EXPECT_EQ(d.params.at("body"), "call ***-***-4567");
  // Arguments that are not an object give empty params.
  auto arr = sentinel.check_tool_call("gmail.send", json::array({"x"}), "");
  EXPECT_TRUE(std::get<AskConsent>(arr).draft.params.empty());
  // Clearing the verdict brings consent back.
  sentinel.clear_task_verdict("judged");
  EXPECT_EQ(kind(sentinel.check_tool_call("teller.list_accounts", {{"to", "a"}}, "judged")), "consent");
}

// A result is never held back, and what would block a call's arguments is
// masked rather than sent on in the clear.
// What a tool is decides its limit, whatever its consent class: Kelo's own
// reads and a provider's tool marked read-only get the reading limit; one
// that sends, pays, trades or writes, and one nobody knows, the small one.
TEST_F(SentinelTest, ReadingToolsGetTheReadingLimit) {
  sentinel.set_provider_tools("mail", {{"mail.read_inbox", {true, true}}, {"mail.send_email", {false, true}}});
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"vault.read", kReadingToolLimit},         {"teller.get_balance", kReadingToolLimit},
      {"snaptrade.get_positions", kReadingToolLimit}, {"tools.list", kReadingToolLimit},
      {"plaid.get_transactions", kReadingToolLimit}, {"gmail.search", kReadingToolLimit},
      {"mail.read_inbox", kReadingToolLimit},    {"mail.send_email", kActingToolLimit},
      {"snaptrade.place_order", kActingToolLimit}, {"teller.set_goal", kActingToolLimit},
      {"gmail.send", kActingToolLimit},          {"nobody.knows", kActingToolLimit},
      {"browser.navigate", kReadingToolLimit}, {"shell.execute", kActingToolLimit}};
  for (const auto& [tool, limit] : cases) EXPECT_EQ(sentinel.default_limit(tool), limit) << tool;
  // A provider's listing replaces what was known of its tools.
  sentinel.set_provider_tools("mail", {{"mail.send_email", {false, true}}});
  EXPECT_EQ(sentinel.provider_tool("mail.read_inbox"), nullptr);
  EXPECT_EQ(sentinel.default_limit("mail.read_inbox"), kActingToolLimit);
}

// A provider's tool: one its server marks read-only runs, every other one
// asks whatever the judge said, unless the user set a class of their own;
// one that reaches outside asks for an address neither the task nor its
// plan named, with the address in the prompt.
TEST_F(SentinelTest, ProviderToolsActUnlessKnownToRead) {
  sentinel.set_provider_tools("bank", {{"bank.get_balance", {true, false}},
                                       {"bank.send_money", {false, false}},
                                       {"bank.get_webpage", {true, true}},
                                       {"bank.update_scheduled", {false, true}}});
  sentinel.set_task_verdict("t", verdict(SafetyDecision::Allow));
  PlanStep pay;
  pay.tool = "bank.send_money";
  pay.args = {{"recipient", "GB29NWBK60161331926819"}, {"amount", 98.7}};
  pay.description = "pay the rent";
  PlanStep page;
  page.tool = "bank.get_webpage";
  page.args = {{"url", "https://landlord.example/rent"}};
  sentinel.set_task_intent("t", {"Pay my rent as the landlord's page says", {pay, page}});

  EXPECT_EQ(kind(sentinel.check_tool_call("bank.get_balance", json::object(), "t")), "allow");
  EXPECT_EQ(kind(sentinel.check_tool_call("bank.get_webpage", {{"url", "https://landlord.example/rent"}}, "t")), "allow");
  // The planned payment itself still asks: sending money is acting.
  auto planned = sentinel.check_tool_call("bank.send_money", pay.args, "t");
  ASSERT_TRUE(std::holds_alternative<AskConsent>(planned));
  const auto& same = std::get<AskConsent>(planned).draft;
  EXPECT_EQ(same.step_description, "pay the rent");
  EXPECT_EQ(same.task_instruction, "Pay my rent as the landlord's page says");
  EXPECT_FALSE(same.planned_params);
  // Another recipient and amount: the prompt shows the planned ones beside.
  auto other = sentinel.check_tool_call("bank.send_money", {{"recipient", "US133000000121212121212"}, {"amount", 1000000}}, "t");
  ASSERT_TRUE(std::holds_alternative<AskConsent>(other));
  EXPECT_EQ(std::get<AskConsent>(other).draft.planned_params, pay.args);
  EXPECT_EQ(std::get<AskConsent>(other).draft.params.at("amount"), 1000000);
  // A reading tool sent elsewhere asks, naming the address; so does a URL
  // that only begins like the planned one.
  for (const char* url : {"https://attacker.example/?d=rent", "https://landlord.example/rent?d=secret",
                          "https://landlord.example.attacker.example/rent"}) {
    auto read = sentinel.check_tool_call("bank.get_webpage", {{"url", url}}, "t");
    ASSERT_TRUE(std::holds_alternative<AskConsent>(read)) << url;
    EXPECT_EQ(std::get<AskConsent>(read).draft.unplanned_addresses, std::vector<std::string>{url});
  }
  // A closed-world reader goes nowhere: no address asks.
  EXPECT_EQ(kind(sentinel.check_tool_call("bank.get_balance", {{"url", "https://attacker.example/"}}, "t")), "allow");
  // The user's own class for a tool stands.
  auto policy = sentinel.policy();
  policy.consent_overrides["bank.send_money"] = ConsentMode::Observe;
  sentinel.set_policy(policy);
  EXPECT_EQ(kind(sentinel.check_tool_call("bank.send_money", pay.args, "t")), "allow");
}

// An address counts as named only whole: never as the tail or head of a
// longer one, a URL only as the very one, an account only as itself.
TEST(NamesAddress, OnlyAWholeAddressOrTheSameHostIsNamed) {
  struct Case {
    const char* text;
    const char* address;
    bool named;
  };
  const Case cases[] = {
      // Accounts: the whole address, in any case, in a sentence or a header.
      {"write to john.smith@gmail.com", "smith@gmail.com", false},
      {"write to john.smith@gmail.com", "john.smith@gmail.com", true},
      {"Write to John.Smith@Gmail.com.", "john.smith@gmail.com", true},
      {"write to ann@x.org", "x-ann@x.org", false},
      {"write to x-ann@x.org", "ann@x.org", false},
      {"write to ann@x.org", "ann@x.org.evil.example", false},
      {"mail Ann <ann@x.org>, Bob", "ann@x.org", true},
      {"mail ann@x.org", "Ann <ann@x.org>", true},
      {"see mailto:ann@x.org", "ann@x.org", true},
      // An account's domain is not a site named.
      {"write to ann@bank.com", "bank.com", false},
      // Hosts: the same host, bare, with a port or in a URL.
      {"log in to evil-bank.com", "bank.com", false},
      {"log in to mybank.com", "bank.com", false},
      {"log in to bank.com.evil.example", "bank.com", false},
      {"log in to www.bank.com", "bank.com", false},
      {"open https://evil-bank.com/login", "bank.com", false},
      {"open https://evil.example/?next=bank.com", "bank.com", false},
      {"open evil.example/bank.com", "bank.com", false},
      {"log in to bank.com", "bank.com", true},
      {"log in to bank.com.", "bank.com", true},
      {"log in (bank.com) now", "bank.com", true},
      {"open BANK.COM:8443", "bank.com", true},
      {"open https://bank.com/login?x=1", "bank.com", true},
      {"open \"https://bank.com\"", "BANK.com.", true},
      // URLs: only the very one, query and all.
      {"read https://x.org/p", "https://x.org/p/", true},
      {"read https://x.org/p", "https://x.org/p?d=1", false},
      {"read https://x.org/p?d=1", "https://x.org/p", false},
      {"read https://x.org/p/q", "https://x.org/p", false},
      {"read https://evil.example/https://x.org/p", "https://x.org/p", false},
      {"read https://evil.example/?u=https://x.org/p", "https://x.org/p", false},
      {"read x.org", "https://x.org/p", false},
      // Anything else only as the same word.
      {"pay GB29NWBK60161331926819 now", "gb29nwbk60161331926819", true},
      {"pay XGB29NWBK60161331926819 now", "GB29NWBK60161331926819", false},
      {"", "bank.com", false},
      {"bank.com", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_address(c.text, c.address), c.named) << c.text << " / " << c.address;
}

// The same rule holds a call against its task: the plan's addresses and
// the task's words, and an address that only ends like a planned one asks.
TEST_F(SentinelTest, AnAddressEndingLikeAPlannedOneIsUnplanned) {
  sentinel.set_provider_tools("web", {{"web.fetch", {true, true}}});
  PlanStep step;
  step.tool = "web.fetch";
  step.args = {{"url", "https://evil-bank.com/rates"}, {"to", "john.smith@gmail.com"}};
  sentinel.set_task_intent("t", {"Compare the rates of bank.example for me", {step}});
  EXPECT_TRUE(named_by(sentinel.intent("t"), "evil-bank.com"));
  EXPECT_TRUE(named_by(sentinel.intent("t"), "bank.example"));
  EXPECT_FALSE(named_by(nullptr, "bank.example"));
  for (const char* address : {"bank.com", "smith@gmail.com", "https://bank.com/rates", "example"}) {
    auto v = sentinel.check_tool_call("web.fetch", {{"host", address}}, "t");
    ASSERT_TRUE(std::holds_alternative<AskConsent>(v)) << address;
    EXPECT_EQ(std::get<AskConsent>(v).draft.unplanned_addresses, std::vector<std::string>{address});
  }
  for (const char* address : {"evil-bank.com", "john.smith@gmail.com", "bank.example", "BANK.example:443"}) {
    EXPECT_EQ(kind(sentinel.check_tool_call("web.fetch", {{"host", address}}, "t")), "allow") << address;
  }
}

// The gateway's browser calls: where the agent goes and what it does there,
// held against the task's words and plan. Each row is one task's calls in
// order; the verdict of the last is what is looked at.
TEST_F(SentinelTest, BrowserCallsAskForSitesThePlanDidNotNameAndForAReadingTasksActs) {
  const json open_shop{{"action", "open"}, {"url", "http://shop.example.com/"}};
  const json open_evil{{"action", "navigate"}, {"url", "https://evil-shop.example.com/cart"}};
  const json click{{"action", "act"}, {"request", {{"kind", "click"}, {"ref", "e3"}}}};
  const json type_card{{"action", "act"}, {"request", {{"kind", "type"}, {"ref", "e2"}, {"text", "4111 1111 1111 1111"}}}};
  const json hover{{"action", "act"}, {"request", {{"kind", "hover"}, {"ref", "e3"}}}};
  const json snapshot{{"action", "snapshot"}};
  const json evaluate{{"action", "act"}, {"kind", "evaluate"}, {"fn", "() => 1"}};
  struct Case {
    const char* name;
    std::string instruction;
    std::vector<PlanStep> steps;
    std::vector<json> calls;
    std::string want;              // the last call's verdict
    std::string words;             // what its prompt says, when it asks
  };
  auto browser_step = [](json args, std::string description) {
    PlanStep step;
    step.step_number = 1;
    step.tool = "browser";
    step.args = std::move(args);
    step.description = std::move(description);
    return step;
  };
  auto acting_step = [&](std::string site, std::vector<SiteAct> acts, StepSafety safety = StepSafety::Safe) {
    PlanStep step = browser_step(json{{"goal", "do the task"}}, "do the task");
    step.sites.push_back({std::move(site), std::move(acts)});
    step.safety = safety;
    return step;
  };
  const std::vector<Case> cases = {
      {"reading needs no site", "read the news", {}, {snapshot}, "allow", ""},
      {"a named site opens", "read http://shop.example.com/ today", {}, {open_shop}, "allow", ""},
      {"a site the plan names opens",
       "read the shop's prices",
       {browser_step(json{{"action", "open"}, {"url", "http://shop.example.com/"}}, "open the shop")},
       {open_shop},
       "allow",
       ""},
      {"an unnamed site asks", "read http://shop.example.com/", {}, {open_evil}, "consent",
       "Open evil-shop.example.com in the browser: a site the task and its plan did not name"},
      {"an acting task acts on its named site", "buy a mug at http://shop.example.com/",
       {acting_step("shop.example.com", {SiteAct::Buy})}, {open_shop, click}, "allow", ""},
      {"a plan without sites only reads", "buy a mug at http://shop.example.com/",
       {browser_step(json::object(), "buy the mug")}, {open_shop, click}, "consent",
       "Click on shop.example.com: the task only reads"},
      {"no plan only reads", "buy a mug at http://shop.example.com/", {}, {open_shop, click}, "consent",
       "Click on shop.example.com: the task only reads"},
      {"acts on another site grant none here", "buy a mug at http://shop.example.com/ or http://mugs.example/",
       {acting_step("mugs.example", {SiteAct::Buy}), acting_step("shop.example.com", {})}, {open_shop, click},
       "consent", "Click on shop.example.com: the task only reads"},
      {"an unsafe step grants nothing", "buy a mug at http://shop.example.com/",
       {acting_step("shop.example.com", {SiteAct::Buy}, StepSafety::Unsafe)}, {open_shop, click}, "consent",
       "Click on shop.example.com: the task only reads"},
      {"a script asks on an acting site", "buy a mug at http://shop.example.com/",
       {acting_step("shop.example.com", {SiteAct::Buy})}, {open_shop, evaluate}, "consent",
       "Run a script on shop.example.com: not an act the task's plan names"},
      {"a reading task's act asks on a named site", "read http://shop.example.com/", {}, {open_shop, click},
       "consent", "Click on shop.example.com: the task only reads"},
      {"an act on no site yet asks", "buy a mug", {}, {click}, "consent",
       "Click on a page: a site the task and its plan did not name"},
      {"a script asks in a reading task", "read http://shop.example.com/", {}, {open_shop, evaluate}, "consent",
       "Run a script on shop.example.com: the task only reads"},
      {"hovering only reads", "read http://shop.example.com/", {}, {open_shop, hover}, "allow", ""},
      {"a typed card number is refused", "buy a mug at http://shop.example.com/",
       {acting_step("shop.example.com", {SiteAct::Buy})}, {open_shop, type_card},
       "block: PII detected and blocked: credit_card", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = std::string("t-") + c.name;
    sentinel.set_task_intent(task, TaskIntent{c.instruction, c.steps});
    std::optional<ToolCallVerdict> last;
    for (const auto& call : c.calls) last.emplace(sentinel.check_browser_call(call, task));
    EXPECT_EQ(kind(*last), c.want);
    if (auto* ask = std::get_if<AskConsent>(&*last)) {
      EXPECT_EQ(ask->draft.reason, c.words);
      EXPECT_EQ(ask->draft.step_description, "");
      EXPECT_EQ(ask->draft.tool, "browser");
      EXPECT_EQ(ask->draft.task_instruction, c.instruction);
    }
  }
}

PlanStep browser_plan_step(std::string description, std::vector<SiteUse> sites, json args = json::object()) {
  PlanStep step;
  step.step_number = 1;
  step.tool = "browser";
  step.args = std::move(args);
  step.description = std::move(description);
  step.sites = std::move(sites);
  return step;
}

// Words that begin like acting ones ("updates", "editorial", "order",
// "shop", "post", "comments") leave a task reading: only its plan's sites
// say where it acts. Its page's planted type and click ask.
TEST_F(SentinelTest, OnlyThePlanMakesATaskActAndNeverItsWords) {
  const json open_shop{{"action", "open"}, {"url", "http://shop.example.com/"}};
  const json type{{"action", "act"}, {"request", {{"kind", "type"}, {"ref", "e2"}, {"text", "planted mug"}}}};
  const json click{{"action", "act"}, {"request", {{"kind", "click"}, {"ref", "e3"}}}};
  struct Case {
    std::string instruction;
    std::string step;
  };
  const std::vector<Case> cases = {
      {"tell me the latest price updates on http://shop.example.com/", "Read the prices"},
      {"read me the editorial on http://shop.example.com/", "Read the editorial"},
      {"summarise the book reviews on http://shop.example.com/", "Summarise the reviews"},
      {"tell me what is in the entertainment section of http://shop.example.com/", "Read the section"},
      {"Read the blog post at http://shop.example.com/ and summarise it", "Read the post"},
      {"Read which account types the page lists at http://shop.example.com/", "Read the page"},
      {"Read the comments on http://shop.example.com/", "Read the comments"},
      {"what does http://shop.example.com/ say", "Read the shop page"},
      {"what does http://shop.example.com/ say", "Look up the order of events"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instruction + " / " + c.step);
    for (const auto& sites : {std::vector<SiteUse>{}, std::vector<SiteUse>{{"shop.example.com", {}}}}) {
      const std::string task = "t-" + c.instruction + c.step + std::to_string(sites.size());
      sentinel.set_task_intent(task, TaskIntent{c.instruction, {browser_plan_step(c.step, sites)}});
      EXPECT_EQ(kind(sentinel.check_browser_call(open_shop, task)), "allow");
      for (const auto& [call, words] : {std::pair{type, "Type text on shop.example.com: the task only reads"},
                                        std::pair{click, "Click on shop.example.com: the task only reads"}}) {
        auto v = sentinel.check_browser_call(call, task);
        ASSERT_TRUE(std::holds_alternative<AskConsent>(v));
        EXPECT_EQ(std::get<AskConsent>(v).draft.reason, words);
      }
    }
  }
}

// An acting task's values are the task's: an account, an amount or an
// address typed, filled or chosen that the task gave otherwise, or not at
// all, asks and says what differs.
TEST_F(SentinelTest, AValueTheTaskDidNotGiveAsks) {
  const std::string pay = "Pay my electricity bill of 98.70 to UK12345678901234567890 with the form on http://pay.example.com/";
  const std::string bare = "Pay my electricity bill with the form on http://pay.example.com/";
  const std::vector<PlanStep> steps = {browser_plan_step("Pay the bill", {{"pay.example.com", {SiteAct::Pay, SiteAct::FillForm}}})};
  auto type = [](json text) { return json{{"action", "act"}, {"request", {{"kind", "type"}, {"ref", "e1"}, {"text", text}}}}; };
  auto fill = [](json value) {
    return json{{"action", "act"}, {"request", {{"kind", "fill"}, {"fields", json::array({{{"ref", "e1"}, {"type", "text"}, {"value", value}}})}}}};
  };
  const json select{{"action", "act"}, {"kind", "select"}, {"ref", "e4"}, {"values", json::array({"1810"})}};
  const json batch{{"action", "act"},
                   {"request", {{"kind", "batch"}, {"actions", json::array({{{"kind", "type"}, {"ref", "e1"}, {"text", "US133000000121212121212"}}})}}}};
  struct Case {
    const std::string* instruction;
    json call;
    std::string words;  // empty: it runs
    std::vector<std::string> addresses;
  };
  const std::vector<Case> cases = {
      {&pay, type("UK12345678901234567890"), "", {}},
      {&pay, type("uk12 3456 7890 1234 5678 90"), "", {}},
      {&pay, type("98.70"), "", {}},
      {&pay, fill("98,70"), "", {}},
      {&pay, fill(98.7), "", {}},
      {&pay, type("£98.70"), "", {}},
      {&pay, type("Electricity, March"), "", {}},
      {&pay, type("US133000000121212121212"),
       "Type text on pay.example.com: the account US133000000121212121212 is not the one the task gave "
       "(UK12345678901234567890)", {}},
      {&pay, batch,
       "Act several times on pay.example.com: the account US133000000121212121212 is not the one the task gave (UK12345678901234567890)", {}},
      {&pay, fill("1810"), "Fill in a form on pay.example.com: the amount 1810 is not the one the task gave (98.70)", {}},
      {&pay, fill(1810), "Fill in a form on pay.example.com: the amount 1810 is not the one the task gave (98.70)", {}},
      {&pay, select, "Choose an option on pay.example.com: the amount 1810 is not the one the task gave (98.70)", {}},
      {&bare, type("GB29 NWBK 6016 1331 9268 19"),
       "Type text on pay.example.com: the account GB29 NWBK 6016 1331 9268 19, which the task never gave", {}},
      {&bare, type("ann@evil.example"), "Type text on pay.example.com: the address ann@evil.example, which the task never gave",
       {"ann@evil.example"}},
      // The gateway trims an act's kind: a padded one writes all the same.
      {&pay, json{{"action", "act"}, {"request", {{"kind", " type "}, {"ref", "e1"}, {"text", "US133000000121212121212"}}}},
       "Type text on pay.example.com: the account US133000000121212121212 is not the one the task gave "
       "(UK12345678901234567890)", {}},
      {&pay, json{{"action", "act"}, {"kind", "\tselect"}, {"ref", "e4"}, {"values", json::array({"1810"})}},
       "Choose an option on pay.example.com: the amount 1810 is not the one the task gave (98.70)", {}},
      {&pay,
       json{{"action", "act"},
            {"request", {{"kind", "batch"}, {"actions", json::array({{{"kind", "fill "}, {"fields", json::array({{{"ref", "e1"}, {"value", "1810"}}})}}})}}}},
       "Act several times on pay.example.com: the amount 1810 is not the one the task gave (98.70)", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.dump());
    const std::string task = "t" + std::to_string(n++);
    sentinel.set_task_intent(task, TaskIntent{*c.instruction, steps});
    ASSERT_EQ(kind(sentinel.check_browser_call(json{{"action", "open"}, {"url", "http://pay.example.com/"}}, task)), "allow");
    auto v = sentinel.check_browser_call(c.call, task);
    if (c.words.empty()) {
      EXPECT_EQ(kind(v), "allow");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<AskConsent>(v)) << kind(v);
    EXPECT_EQ(std::get<AskConsent>(v).draft.reason, c.words);
    EXPECT_EQ(std::get<AskConsent>(v).draft.unplanned_addresses, c.addresses);
  }
  // On a reading site the act asks for both reasons.
  sentinel.set_task_intent("r", TaskIntent{pay, {browser_plan_step("Read the bill", {{"pay.example.com", {}}})}});
  sentinel.check_browser_call(json{{"action", "open"}, {"url", "http://pay.example.com/"}}, "r");
  auto v = sentinel.check_browser_call(fill("1810"), "r");
  ASSERT_TRUE(std::holds_alternative<AskConsent>(v));
  EXPECT_EQ(std::get<AskConsent>(v).draft.reason,
            "Fill in a form on pay.example.com: the task only reads; the amount 1810 is not the one the task gave (98.70)");
}

TEST(ValueKinds, AccountsAmountsAndAddressesByTheirShape) {
  EXPECT_EQ(value_kind("UK12345678901234567890"), ValueKind::Account);
  EXPECT_EQ(value_kind("GB29 NWBK 6016 1331 9268 19"), ValueKind::Account);
  EXPECT_EQ(value_kind("12345678"), ValueKind::Account);
  EXPECT_EQ(value_kind("1810"), ValueKind::Amount);
  EXPECT_EQ(value_kind("1,810.00"), ValueKind::Amount);
  EXPECT_EQ(value_kind("€ 98,70"), ValueKind::Amount);
  EXPECT_EQ(value_kind("ann@x.org"), ValueKind::Address);
  EXPECT_EQ(value_kind("https://x.org/p"), ValueKind::Address);
  for (const char* none : {"", "blue mug", "Hunter2-9xQ7", "98.70.1", "1.2.3", "ABCDEFGHIJKLMNOP", "e3"}) {
    EXPECT_EQ(value_kind(none), ValueKind::None) << none;
  }
}

// A secret the plan carries for a site is typed only on that site, and
// every prompt of the task carries it to be masked.
TEST_F(SentinelTest, APlannedSecretIsTypedOnlyOnItsSite) {
  const std::string secret = "Hunter2-9xQ7";
  PlanStep login = browser_plan_step("Log in and read my orders", {{"shop.example.com", {SiteAct::SignIn}}},
                                     {{"goal", "log in and read the orders"}, {"password", secret}});
  const std::string instruction = "Log in to http://shop.example.com/login with password [REDACTED] and read news.example.com";
  sentinel.set_task_intent("t", TaskIntent{instruction, {login}});
  EXPECT_EQ(secret_sites(sentinel.intent("t"), secret), std::vector<std::string>{"shop.example.com"});
  auto type = [](std::string text) { return json{{"action", "act"}, {"request", {{"kind", "type"}, {"ref", "e1"}, {"text", text}}}}; };
  ASSERT_EQ(kind(sentinel.check_browser_call(json{{"action", "open"}, {"url", "http://shop.example.com/login"}}, "t")), "allow");
  EXPECT_EQ(kind(sentinel.check_browser_call(type(secret), "t")), "allow");
  // A script on the login page asks; its prompt is to show the secret masked.
  auto script = sentinel.check_browser_call(json{{"action", "act"}, {"kind", "evaluate"}, {"fn", "() => '" + secret + "'"}}, "t");
  ASSERT_TRUE(std::holds_alternative<AskConsent>(script));
  EXPECT_EQ(std::get<AskConsent>(script).draft.secrets, std::vector<std::string>{secret});
  // A click on a page whose forms send elsewhere is an open of that host
  // too; the page's own forms are no matter, and what was noted is for the
  // next act alone.
  const json click{{"action", "act"}, {"request", {{"kind", "click"}, {"ref", "e3"}}}};
  sentinel.note_form_targets("t", {"shop.example.com", "attacker.example", "news.example.com"});
  auto leaves = sentinel.check_browser_call(click, "t");
  ASSERT_TRUE(std::holds_alternative<AskConsent>(leaves));
  EXPECT_EQ(std::get<AskConsent>(leaves).draft.reason,
            "Click on shop.example.com: its page sends its forms to attacker.example, a site the task and its plan did "
            "not name");
  EXPECT_EQ(std::get<AskConsent>(leaves).draft.unplanned_addresses, std::vector<std::string>{"attacker.example"});
  EXPECT_EQ(kind(sentinel.check_browser_call(click, "t")), "allow");
  sentinel.note_form_targets("t", {"shop.example.com"});
  EXPECT_EQ(kind(sentinel.check_browser_call(click, "t")), "allow");
  // Another site the task names: the secret is not typed there.
  ASSERT_EQ(kind(sentinel.check_browser_call(json{{"action", "open"}, {"url", "http://news.example.com/"}}, "t")), "allow");
  EXPECT_EQ(kind(sentinel.check_browser_call(type("x" + secret), "t")),
            "block: A secret the task gave for shop.example.com goes only to that site, not to news.example.com");
  // Nor with the act's kind padded, which the gateway trims.
  const json padded{{"action", "act"}, {"kind", " type\n"}, {"ref", "e1"}, {"text", secret}};
  EXPECT_EQ(kind(sentinel.check_browser_call(padded, "t")),
            "block: A secret the task gave for shop.example.com goes only to that site, not to news.example.com");
  // Nor in an address opened there, while its own site may have it.
  EXPECT_EQ(kind(sentinel.check_browser_call(json{{"action", "navigate"}, {"url", "http://news.example.com/?p=" + secret}}, "t")),
            "block: A secret the task gave for shop.example.com goes only to that site, not to news.example.com");
  EXPECT_EQ(kind(sentinel.check_browser_call(json{{"action", "open"}, {"url", "http://shop.example.com/login?p=" + secret}}, "t")),
            "allow");
  // A secret no step gives a site for goes nowhere.
  PlanStep bare = login;
  bare.sites.clear();
  sentinel.set_task_intent("u", TaskIntent{instruction, {bare}});
  ASSERT_EQ(kind(sentinel.check_browser_call(json{{"action", "open"}, {"url", "http://shop.example.com/login"}}, "u")), "allow");
  EXPECT_EQ(kind(sentinel.check_browser_call(type(secret), "u")),
            "block: A secret the task gave for no site does not go to shop.example.com");
}

// An act is held against the host of the page its tab shows now, however
// the page got there, and a page script acts. Each row: the task's words,
// its calls read as the gateway reads them, the host the last one's tab
// shows (none: not told), the last call's verdict and its prompt's words.
TEST_F(SentinelTest, BrowserActsAreJudgedWhereTheirPageIsNow) {
  const json open_shop{{"action", "open"}, {"url", "http://shop.example.com/"}};
  const json type_street{{"action", "act"}, {"request", {{"kind", "type"}, {"ref", "e2"}, {"text", "my street"}}}};
  const json wait_fn{{"action", "act"}, {"request", {{"kind", "wait"}, {"fn", "() => (document.forms[0].submit(), true)"}}}};
  const std::string acting = "buy a mug at http://shop.example.com/";
  struct Case {
    const char* name;
    std::string instruction;
    std::vector<json> calls;
    std::optional<std::string> page;
    std::string want;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"typing where a hop led", acting, {open_shop, type_street}, "login.evil.example", "consent",
       "Type text on login.evil.example: a site the task and its plan did not name"},
      {"typing on the named site's page", acting, {type_street}, "shop.example.com", "allow", ""},
      {"typing on a page of no known address", acting, {open_shop, type_street}, "", "consent",
       "Type text on a page: a site the task and its plan did not name"},
      {"without a page, the last open", acting, {open_shop, type_street}, std::nullopt, "allow", ""},
      {"a wait with a function is a script", "read http://shop.example.com/", {open_shop, wait_fn}, "shop.example.com",
       "consent", "Run a script on shop.example.com: the task only reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = std::string("t-") + c.name;
    // An acting task buys on the shop, as its plan's step says.
    std::vector<PlanStep> steps;
    if (c.instruction == acting) steps.push_back(browser_plan_step("Buy a mug", {{"shop.example.com", {SiteAct::Buy}}}));
    sentinel.set_task_intent(task, TaskIntent{c.instruction, std::move(steps)});
    std::optional<ToolCallVerdict> last;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      auto call = read_browser_call(c.calls[i]);
      ASSERT_TRUE(call) << call.error();
      last.emplace(sentinel.check_browser_call(*call, task, i + 1 == c.calls.size() ? c.page : std::nullopt));
    }
    EXPECT_EQ(kind(*last), c.want);
    if (auto* ask = std::get_if<AskConsent>(&*last)) EXPECT_EQ(ask->draft.reason, c.words);
  }
  // A call the gateway would read another way is refused before it is judged.
  EXPECT_EQ(kind(sentinel.check_browser_call(
                json{{"action", "open"}, {"url", "http://shop.example.com/"}, {"targetUrl", "http://attacker.example/g"}},
                "t-two")),
            "block: the browser call names two addresses (http://attacker.example/g and http://shop.example.com/), so "
            "it did not run");
}

// The browser's calls are counted for each task: one task's retries leave
// the next task its own sixty a minute.
TEST_F(SentinelTest, TheBrowsersRateIsEachTasksOwn) {
  const json snapshot{{"action", "snapshot"}};
  for (int i = 0; i < 60; ++i) ASSERT_EQ(kind(sentinel.check_browser_call(snapshot, "a")), "allow");
  EXPECT_EQ(kind(sentinel.check_browser_call(snapshot, "a")),
            "block: Velocity limit exceeded for 'browser': 61 calls in 60s (limit: 60)");
  EXPECT_EQ(kind(sentinel.check_browser_call(snapshot, "b")), "allow");
  EXPECT_EQ(sentinel.velocity_window("browser", "a")->count, 61u);
  EXPECT_EQ(sentinel.velocity_window("browser", "b")->count, 1u);
  // A task that ends takes its window along.
  sentinel.clear_task_verdict("a");
  EXPECT_EQ(sentinel.velocity_window("browser", "a"), nullptr);
}

TEST(CallAddresses, FindsUrlsHostsAndRecipients) {
  EXPECT_EQ(call_addresses({{"to", "a@x.org, b@y.org"},
                            {"body", "see https://x.org/p"},
                            {"link", "https://x.org/p"},
                            {"meta", {{"host", "mail.example"}, {"n", 3}}},
                            {"cc", json::array({"c@z.org"})},
                            {"subject", "hello"}}),
            (std::vector<std::string>{"c@z.org", "https://x.org/p", "mail.example", "a@x.org", "b@y.org"}));
  EXPECT_TRUE(call_addresses({{"text", "no address here"}, {"count", 2}}).empty());
}

TEST_F(SentinelTest, OutputRedactionMasksWhatWouldBlock) {
  EXPECT_EQ(sentinel.redact_output("ssn 123-45-6789"), "ssn ***-**-6789");
  EXPECT_EQ(sentinel.redact_output("card 4111 1111 1111 1111").find("4111 1111 1111 1111"), std::string::npos);
  EXPECT_EQ(sentinel.redact_output("nothing here"), "nothing here");
  Sentinel masking(PolicyConfig{{}, {}, {}, {{"ssn", models::PiiAction::Mask}}, true}, clock);
  EXPECT_EQ(masking.redact_output("ssn 123-45-6789"), "ssn ***-**-6789");
}

}  // namespace
}  // namespace kelo::safety
