/*
 * Pins down the prompt text that build_agent_system_prompt and user_profile_section produce, and
 * the fixed texts they are built from. Two small helpers serve the cases: one makes plan steps,
 * the other turns a list of substrings into offsets so that their order can be compared. Some
 * cases compare a whole prompt byte for byte, so a changed blank line or heading fails them;
 * others look for a fragment, or for the absence of a raw value. The cases share no state and can
 * run in any order.
 */
#include "agent/agent_prompts.hpp"
#include "agent/system_prompt.hpp"
#include "safety/guardian_prompts.hpp"
#include "snaptrade/trading_tools.hpp"

#include <gtest/gtest.h>

namespace kelo::agent {
namespace {

// The description follows from the tool, so a test can predict the whole plan line: step(3,
// "browserx") is expected as "3. [browserx] desc browserx".
safety::PlanStep step(std::uint32_t n, std::string tool) {
  safety::PlanStep s;
  s.step_number = n;
  s.tool = std::move(tool);
  // Reads s.tool because the parameter has already been moved from.
  s.description = "desc " + s.tool;
  return s;
}

// Gives the first offset of each piece, in the order asked for. A piece that is absent yields npos
// and keeps its place, so index i of the result still belongs to piece i.
std::vector<std::size_t> positions(const std::string& text, const std::vector<std::string>& pieces) {
  std::vector<std::size_t> out;
  for (const auto& p : pieces) out.push_back(text.find(p));
  return out;
}

TEST(SystemPrompt, SectionsStandInTheirOrder) {
  // One task has an outcome and one has none; the second must be listed as "completed".
  std::vector<storage::RecentTask> recent = {{"q1", "book a table", std::string("booked for 8"), 0},
                                             {"q2", "water plants", std::nullopt, 0}};
  // The role match is exact: "user" becomes "User:", while "User" with a capital and "system" both
  // come out as "Assistant:".
  std::vector<RememberedTurn> turns = {{"user", "hi", 0}, {"assistant", "hello", 0}, {"User", "odd", 0},
                                       {"system", "sys", 0}};
  json prefs{{"user_profile", {{"name", "Ada"}, {"city", "Paris"}}}};
  // Both steps carry number 3 on purpose: the plan prints each step's own number, not its place in
  // the list.
  std::string p = build_agent_system_prompt("find flights", {step(3, "browser.navigate"), step(3, "browserx")},
                                            {"no purchases"}, true, prefs, std::nullopt, recent, turns);
  // The profile is dumped with two-space indentation and sorted keys, so "city" precedes "name"
  // although it was given second.
  EXPECT_TRUE(p.starts_with(std::string(AGENT_PERSONA) + "\n\n## User Profile (use this data for form filling — NEVER make up "
                                                         "fake data)\n{\n  \"city\": \"Paris\",\n  \"name\": \"Ada\"\n}\n\n"));
  // Each piece includes its surrounding newlines, so spacing is checked along with order. Task and
  // plan form a single piece, which means nothing may come between them.
  std::vector<std::string> order = {
      "## Recent Task History (last 7 days)\n- \"book a table\" → booked for 8\n- \"water plants\" → completed\n\n",
      "## Conversation Context\nUser: hi\nAssistant: hello\nAssistant: odd\nAssistant: sys\n\n",
      "## Task\nfind flights\n\n## Execution Plan\n3. [browser.navigate] desc browser.navigate\n3. [browserx] desc browserx\n",
      "\n## Safety Constraints\n- no purchases\n",
      "\n## Browser\n",
      "\n## CRITICAL: Do NOT Send Emails or Messages\n",
      "\n## IMPORTANT: Execution Behavior\n"};
  auto at = positions(p, order);
  for (std::size_t i = 0; i < at.size(); ++i) {
    // Presence has to be asserted before order: npos is the largest size_t, so an absent section
    // would otherwise count as coming after its predecessor.
    ASSERT_NE(at[i], std::string::npos) << order[i];
    if (i) EXPECT_LT(at[i - 1], at[i]) << order[i];
  }
  // The first and last occurrence coincide only if there is exactly one; the loop has already
  // ruled out npos on both sides.
  EXPECT_EQ(p.find("\n## Browser\n"), p.rfind("\n## Browser\n")) << "one browser section for two browser steps";
  EXPECT_TRUE(p.ends_with(std::string(EXECUTION_BEHAVIOR_TEXT)));
}

// With retrieved data given, the prompt takes another form: the step and the constraint passed
// here must leave no trace, and the instructions replace the execution behavior text.
TEST(SystemPrompt, RetrievedDataFormEndsWithItsInstructions) {
  std::string p = build_agent_system_prompt("balances?", {step(1, "browser")}, {"c"}, true, json::object(),
                                            std::string(""), {}, {});
  // What the tools gave is outside data, framed as such.
  EXPECT_EQ(p, std::string(AGENT_PERSONA) + "\n\n## Task\nbalances?\n\n## Retrieved Data\n" +
                   safety::outside_data("the tools that ran for this task", "", {}) + "\n\n## Instructions\n" +
                   std::string(RETRIEVED_DATA_INSTRUCTIONS));
}

TEST(SystemPrompt, BarePlanFormAndProfilesThatAddNothing) {
  // Covers a profile that is missing, null, a string, an empty object or an array, and preferences
  // that are no object at all. Each must yield the same prompt, without a profile heading.
  for (const json& prefs : {json::object(), json{{"user_profile", nullptr}}, json{{"user_profile", "Ada"}},
                            json{{"user_profile", json::object()}}, json{{"user_profile", json::array({1})}},
                            json("x")}) {
    std::string p = build_agent_system_prompt("t", {step(1, "Browser.go")}, {}, false, prefs, std::nullopt, {}, {});
    EXPECT_EQ(p, std::string(AGENT_PERSONA) + "\n\n## Task\nt\n\n## Execution Plan\n1. [Browser.go] desc Browser.go\n\n"
                                              "## IMPORTANT: Execution Behavior\n" +
                     std::string(EXECUTION_BEHAVIOR_TEXT))
        << prefs;
    EXPECT_EQ(user_profile_section(prefs), "");
  }
}

// The profile and earlier results go to the agent's model redacted, under
// the sentinel's overrides as the tool results are.
TEST(SystemPrompt, ProfileAndRecentTasksReachTheModelRedacted) {
  const std::string card = "4111 1111 1111 1111", ssn = "123-45-6789", key = "sk-abcdefghijklmnopqrstuvwx";
  // The phone is a JSON number, not a string, to show that masking isn't limited to quoted values.
  json prefs{{"user_profile", {{"card", card}, {"ssn", ssn}, {"api", key}, {"phone", 5551234567}, {"name", "Ada"}}}};
  std::vector<storage::RecentTask> recent = {{"q1", "pay with " + card, std::string("paid, ssn " + ssn), 0}};
  // Runs the same checks on the profile section alone and on the full prompt, since both hand the
  // profile out.
  for (bool legacy : {false, true}) {
    std::string p = legacy ? user_profile_section(prefs)
                           : build_agent_system_prompt("t", {}, {}, false, prefs, std::nullopt, recent, {});
    for (const auto& raw : {card, ssn, key, std::string("5551234567")}) {
      EXPECT_EQ(p.find(raw), std::string::npos) << raw << " in " << p;
    }
    // Card, ssn and phone keep their last four digits, while the key is replaced whole. The masked
    // phone stays unquoted, so this block is text for the model and no longer parseable JSON.
    EXPECT_NE(p.find("{\n  \"api\": \"[REDACTED]\",\n  \"card\": \"****-****-****-1111\",\n  \"name\": \"Ada\",\n"
                     "  \"phone\": ***-***-4567,\n  \"ssn\": \"***-**-6789\"\n}"),
              std::string::npos)
        << p;
    // Only the full prompt has a task history; both the request and its outcome must be masked
    // there.
    if (!legacy) EXPECT_NE(p.find("- \"pay with ****-****-****-1111\" → paid, ssn ***-**-6789\n"), std::string::npos) << p;
  }
  // What the user's policy lets pass stays; the rest is still masked.
  safety::PiiOverrides phone_passes{{"us_phone", models::PiiAction::Pass}};
  // The same preferences without this second argument gave a masked phone above, so the override
  // alone makes the difference.
  std::string passed = user_profile_section(prefs, phone_passes);
  EXPECT_NE(passed.find("\"phone\": 5551234567"), std::string::npos) << passed;
  EXPECT_EQ(passed.find(card), std::string::npos);
}

// What the user typed, the planned steps' tools and descriptions and the
// retrieved data reach the model masked, whichever form the prompt takes.
TEST(SystemPrompt, TheTaskAndThePlanReachTheModelMasked) {
  const std::string card = "4111 1111 1111 1111", ssn = "123-45-6789", key = "sk-abcdefghijklmnopqrstuvwx";
  const std::string typed = "pay with " + card + ", ssn " + ssn + ", key " + key;
  safety::PlanStep s = step(1, "bank.pay");
  // Replaces the description derived from the tool, so that the plan itself carries a card number.
  s.description = "pay with " + card;
  // The empty optional gives the plan form, the filled one the retrieved data form with a key
  // inside the data.
  for (const auto& retrieved : {std::optional<std::string>{}, std::optional<std::string>{"key " + key}}) {
    std::string p = build_agent_system_prompt(typed, {s}, {}, false, json::object(), retrieved, {}, {});
    for (const auto& raw : {card, ssn, key}) EXPECT_EQ(p.find(raw), std::string::npos) << raw << " in " << p;
    // Absence of the raw values alone would also hold if the task were dropped, so the masked task
    // line must be there.
    EXPECT_NE(p.find("## Task\npay with ****-****-****-1111, ssn ***-**-6789, key [REDACTED]"), std::string::npos) << p;
  }
}

TEST(SystemPrompt, FixedTextsCarryTheirRequiredSentences) {
  for (std::string_view text : {AGENT_PERSONA, RETRIEVED_DATA_INSTRUCTIONS, BROWSER_TEXT, NO_SEND_TEXT,
                                EXECUTION_BEHAVIOR_TEXT, LEGACY_EXECUTION_BEHAVIOR}) {
    EXPECT_TRUE(text.ends_with("\n"));
  }
  const std::string persona(AGENT_PERSONA);
  std::vector<std::string> headings = {"## Who You Are", "## How You Work", "## How You Communicate", "## Examples",
                                       "## Banking & Financial Data — Hard Restriction",
                                       "## Broker Accounts & Trading — Hard Restriction", "## Browser Automation",
                                       "## Form Filling"};
  auto at = positions(persona, headings);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << headings[i];
  EXPECT_NE(at[0], std::string::npos);
  EXPECT_NE(persona.find("You are Kelo — a capable, warm, and genuinely helpful AI agent with full control of the "
                         "user's desktop, browser, files, and connected services."),
            std::string::npos);
  EXPECT_TRUE(std::string(BROWSER_TEXT).starts_with("Use your built-in browser tool to complete the browser steps."));
  EXPECT_NE(std::string(RETRIEVED_DATA_INSTRUCTIONS).find("Do NOT narrate the process. Do NOT mention tool names or internal account IDs.\n"),
            std::string::npos);
  std::string legacy(LEGACY_EXECUTION_BEHAVIOR);
  EXPECT_TRUE(legacy.starts_with("\n\n## IMPORTANT: Execution Behavior\n- "));
  std::size_t rules = 0;
  // Resuming at p + 1 steps past the newline just matched, so each bullet counts once: "h\n- a\n-
  // b" matches at 1 and 5, giving 2. The first bullet counts too, as the heading's newline
  // precedes it.
  for (std::size_t p = legacy.find("\n- "); p != std::string::npos; p = legacy.find("\n- ", p + 1)) ++rules;
  EXPECT_EQ(rules, 6u);
}

// A cancel is a tool call, and the reply follows the tool's answer: the rule
// names the tool that the trading tools register, and the planner plans it for
// a bare refusal as it plans the placement for a bare confirmation.
TEST(SystemPrompt, CancelOfAPendingOrderNamesTheDiscardTool) {
  // One spelling is checked in three places: the registered tools, the agent's rule and the
  // planner's rule. Renaming the tool means changing all of them together.
  const std::string tool = "snaptrade.discard_pending_order";
  bool registered = false;
  for (const auto& def : snaptrade::trading_tool_definitions()) registered |= def["name"] == tool;
  ASSERT_TRUE(registered);

  std::string prompt = build_agent_system_prompt("cancel", {}, {}, false, json::object(), std::nullopt, {}, {});
  auto rule = prompt.find("cancel (or no, abort, stop)");
  // Must stop the test here, because substr throws when its start is npos.
  ASSERT_NE(rule, std::string::npos);
  // Cuts out the rule's single line, so the tool name and the reply are found in the same rule and
  // not elsewhere in the prompt. On a last line without a newline, the huge length is clamped to
  // the end of the text.
  std::string line = prompt.substr(rule, prompt.find('\n', rule) - rule);
  auto names = line.find("`" + tool + "`");
  auto reply = line.find("\"Order cancelled.\"");
  ASSERT_NE(names, std::string::npos) << line;
  ASSERT_NE(reply, std::string::npos) << line;
  EXPECT_LT(names, reply) << "the reply comes after the call: " << line;
  EXPECT_EQ(prompt.find("without any tool call"), std::string::npos);

  const std::string planner(safety::kPlannerSystemPrompt);
  auto refusal = planner.find("- a bare refusal");
  ASSERT_NE(refusal, std::string::npos);
  // The search is again confined to one line, so another planner rule that mentions the tool can't
  // satisfy it.
  EXPECT_NE(planner.substr(refusal, planner.find('\n', refusal) - refusal).find("one " + tool + " step"),
            std::string::npos);
}

}  // namespace
}  // namespace kelo::agent
