#include "safety/pii.hpp"
#include "safety/verdict.hpp"

#include <gtest/gtest.h>

namespace kelo::safety {
namespace {

using nlohmann::json;

// A Luhn-valid 16-digit number and one that fails the checksum.
constexpr const char* kCard = "4111111111111111";
constexpr const char* kBadCard = "4111111111111112";

TEST(PiiRules, EachRuleWithItsDefaultActionAndMask) {
  struct Case {
    const char* name;
    std::string input;
    PiiOverrides overrides;
    std::string text;
    std::vector<PiiFinding> findings;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"ssn blocks and stays", "123-45-6789", {}, "123-45-6789", {{"ssn", "123-45-6789", PiiAction::Block}}, true},
      {"ssn masked", "id 123-45-6789.", {{"ssn", PiiAction::Mask}}, "id ***-**-6789.",
       {{"ssn", "123-45-6789", PiiAction::Mask}}, false},
      {"ssn passed", "123-45-6789", {{"ssn", PiiAction::Pass}}, "123-45-6789",
       {{"ssn", "123-45-6789", PiiAction::Pass}}, false},
      {"ssn inside a longer number is none", "9123-45-67890", {}, "9123-45-67890", {}, false},
      {"card blocks", std::string("card ") + kCard, {}, std::string("card ") + kCard,
       {{"credit_card", kCard, PiiAction::Block}}, true},
      {"card with spaces", "4111 1111 1111 1111", {}, "4111 1111 1111 1111",
       {{"credit_card", "4111 1111 1111 1111", PiiAction::Block}}, true},
      {"card with hyphens masked", "4111-1111-1111-1111", {{"credit_card", PiiAction::Mask}}, "****-****-****-1111",
       {{"credit_card", "4111-1111-1111-1111", PiiAction::Mask}}, false},
      {"card failing Luhn is nothing", kBadCard, {}, kBadCard, {}, false},
      {"12 Luhn-valid digits are too short", "123456789015", {}, "123456789015", {}, false},
      {"email passes", "write to jane.doe@example.com now", {}, "write to jane.doe@example.com now",
       {{"email", "jane.doe@example.com", PiiAction::Pass}}, false},
      {"email masked", "jane.doe@example.com", {{"email", PiiAction::Mask}}, "j***@example.com",
       {{"email", "jane.doe@example.com", PiiAction::Mask}}, false},
      {"one-letter email masked", "j@example.com", {{"email", PiiAction::Mask}}, "***@example.com",
       {{"email", "j@example.com", PiiAction::Mask}}, false},
      {"phone masked in place", "Call 555-123-4567 today.", {}, "Call ***-***-4567 today.",
       {{"us_phone", "555-123-4567", PiiAction::Mask}}, false},
      {"phone with country code", "+1 (555) 123-4567", {}, "+***-***-4567",
       {{"us_phone", "1 (555) 123-4567", PiiAction::Mask}}, false},
      {"openai key twice", "k=sk-abcdefghijklmnopqrstuvwx and sk-abcdefghijklmnopqrstuvwx", {},
       "k=[REDACTED] and [REDACTED]",
       {{"api_key", "sk-abcdefghijklmnopqrstuvwx", PiiAction::Redact},
        {"api_key", "sk-abcdefghijklmnopqrstuvwx", PiiAction::Redact}},
       false},
      {"aws key id masked by other-rule form", "AKIAABCDEFGHIJKLMNOP", {{"api_key", PiiAction::Mask}},
       "AKIA...[REDACTED]", {{"api_key", "AKIAABCDEFGHIJKLMNOP", PiiAction::Mask}}, false},
      {"slack token", "xoxb-123-abc", {}, "[REDACTED]", {{"api_key", "xoxb-123-abc", PiiAction::Redact}}, false},
      {"secret after context words", "my aws secret is abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A", {},
       "my aws secret is [REDACTED]",
       {{"aws_secret", "abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A", PiiAction::Redact}}, false},
      {"40 chars without context", "the value abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A", {},
       "the value abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = redact_text(c.input, c.overrides);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.findings, c.findings);
    EXPECT_EQ(r.blocked, c.blocked);
  }
}

TEST(PiiRules, FindingsComeInRuleOrderAndMasksOfShortMatches) {
  auto r = redact_text(std::string(kCard) + " then 123-45-6789", {});
  ASSERT_EQ(r.findings.size(), 2u);
  EXPECT_EQ(r.findings[0].rule, "ssn");
  EXPECT_EQ(r.findings[1].rule, "credit_card");
  // Luhn-valid but 20 digits: no card.
  EXPECT_TRUE(redact_text("41111111111111111113", {}).findings.empty());
}

TEST(PiiRules, UnicodeDigitsSpacesAndBoundaries) {
  // Arabic-Indic digits are decimal digits; a no-break space separates card groups.
  auto ssn = redact_text("\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669", {{"ssn", PiiAction::Mask}});
  ASSERT_EQ(ssn.findings.size(), 1u);
  EXPECT_EQ(ssn.text, "***-**-\u0666\u0667\u0668\u0669");
  auto card = redact_text("4111\u00a01111\u00a01111\u00a01111", {});
  ASSERT_EQ(card.findings.size(), 1u);
  EXPECT_EQ(card.findings[0].rule, "credit_card");
  // A letter outside ASCII is a word character: no boundary, no finding.
  EXPECT_TRUE(redact_text("\u00e9123-45-6789", {}).findings.empty());
  EXPECT_EQ(redact_text("\u00e9 123-45-6789", {}).findings.size(), 1u);
}

TEST(PiiRules, SecretContextWindowStopsAtACharacterBoundary) {
  const std::string secret = "abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A";
  // "key" lies more than 30 bytes before the match: no context.
  std::string far = "key" + std::string(28, '.') + " " + secret;
  EXPECT_TRUE(redact_text(far, {}).findings.empty());
  // 30 bytes back falls inside "é" (two bytes): the window starts after it
  // and still holds "token".
  std::string padding(23, ' ');
  std::string near = "\u00e9token" + padding + " " + secret;
  ASSERT_EQ(std::string("\u00e9token" + padding + " ").size(), 31u);
  auto r = redact_text(near, {});
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].rule, "aws_secret");
  // Case does not matter for the context word.
  EXPECT_EQ(redact_text("My AWS Secret: " + secret, {}).findings.size(), 1u);
}

// Long runs that end inside a word after a key prefix or an e-mail's local
// part: the match must reach back to the last boundary (or fail) with the
// same result a short input gives.
TEST(PiiRules, LongRunsEndingInsideAWord) {
  const std::string run(100'000, 'q');
  std::string cc9 = "x@b";
  while (cc9.size() < 100'000) cc9 += ".cc9";
  struct Case {
    const char* name;
    std::string input;
    PiiOverrides overrides;
    std::string text;
    std::vector<PiiFinding> findings;
  };
  const std::vector<Case> cases = {
      {"github key glued to an underscore", "ghp_" + run + "_", {}, "ghp_" + run + "_", {}},
      {"github key ending on a space", "ghp_" + run + " ", {}, "[REDACTED] ",
       {{"api_key", "ghp_" + run, PiiAction::Redact}}},
      {"openai key glued to a letter outside ASCII", "sk-" + run + "\u00e9", {}, "sk-" + run + "\u00e9", {}},
      {"slack token backs up to its last hyphen", "xoxb-" + run + "-abc_", {}, "[REDACTED]abc_",
       {{"api_key", "xoxb-" + run + "-", PiiAction::Redact}}},
      {"slack token without a boundary", "xoxb-" + run + "_", {}, "xoxb-" + run + "_", {}},
      {"long local part glued to an underscore", run + "@example.com_", {}, run + "@example.com_", {}},
      {"long local part masked", run + "@example.com", {{"email", PiiAction::Mask}}, "q***@example.com",
       {{"email", run + "@example.com", PiiAction::Mask}}},
      {"dotted local part glued", "a" + std::string(50'000, '.') + "a@example.com_", {},
       "a" + std::string(50'000, '.') + "a@example.com_", {}},
      {"domain whose ends are glued to digits", cc9 + ".cc_", {}, cc9 + ".cc_", {}},
      {"domain backs up to the last end on a boundary", cc9 + ".ok.zz9", {{"email", PiiAction::Mask}},
       "***" + cc9.substr(1) + ".ok.zz9", {{"email", cc9 + ".ok", PiiAction::Mask}}},
      {"digits without a boundary", std::string(100'000, '1'), {}, std::string(100'000, '1'), {}},
      {"40 characters glued, after context", "secret " + run, {}, "secret " + run, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = redact_text(c.input, c.overrides);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.findings, c.findings);
    EXPECT_FALSE(r.blocked);
  }
}

TEST(PiiRules, ReplacementRewritesEveryOccurrence) {
  // The phone number's text also appears glued inside a word: both rewritten.
  auto r = redact_text("555-123-4567 and x555-123-4567", {});
  EXPECT_EQ(r.text, "***-***-4567 and x***-***-4567");
  ASSERT_EQ(r.findings.size(), 1u);
  // Several different values of one rule, each also glued inside a word.
  auto many = redact_text("555-123-4567, 555-987-6543, y555-987-6543z555-123-4567", {});
  EXPECT_EQ(many.text, "***-***-4567, ***-***-6543, y***-***-6543z***-***-4567");
  EXPECT_EQ(many.findings.size(), 2u);
}

TEST(PiiJson, OnlyTextValuesAreScannedAndKeysStay) {
  json args = {{"zeta", "ssn 123-45-6789"},
               {"alpha", {{"phone", "555-123-4567"}, {"n", 4111111111111111LL}, {"flag", true}}},
               {"123-45-6789", json::array({"555-123-4567", nullptr})}};
  auto scan = scan_args_for_pii(args, {});
  EXPECT_TRUE(scan.blocked);
  EXPECT_EQ(scan.value["alpha"]["phone"], "***-***-4567");
  EXPECT_EQ(scan.value["alpha"]["n"], 4111111111111111LL);
  EXPECT_TRUE(scan.value.contains("123-45-6789"));
  EXPECT_EQ(scan.value["123-45-6789"][0], "***-***-4567");
  // Members in ascending key order: the key "123-45-6789" first, then alpha, then zeta.
  ASSERT_EQ(scan.findings.size(), 3u);
  EXPECT_EQ(scan.findings[0].rule, "us_phone");
  EXPECT_EQ(scan.findings[1].rule, "us_phone");
  EXPECT_EQ(scan.findings[2].rule, "ssn");
  EXPECT_EQ(blocked_rule_names(scan.findings), std::vector<std::string>{"ssn"});
}

TEST(PiiLog, LogRedactionHidesBlockedData) {
  auto line = redact_for_log("ssn 123-45-6789, card 4111111111111111, jane@example.com");
  EXPECT_EQ(line.find("123-45-6789"), std::string::npos);
  EXPECT_EQ(line.find("4111111111111111"), std::string::npos);
  EXPECT_EQ(line.find("jane@"), std::string::npos);
}

// What reaches a model: blocking findings masked (a model's input has no
// call to refuse), every other finding as its action says, overrides obeyed.
// A member named as a secret is masked in a log line whatever it holds, in
// a JSON value, in JSON written into a text and in JSON quoted inside
// another; other members keep their text.
TEST(PiiLog, SecretMembersAreMaskedByName) {
  const std::string password = "hunter2-Blue!", token = "tok_9f8e7d6c", key = "k3y-plain";
  const json args{{"password", password},
                  {"newPassword", password},
                  {"auth_token", token},
                  {"api_key", key},
                  {"pin", 1234},
                  {"nested", {{"secret", key}, {"note", "keep me"}}},
                  {"account", "keep too"}};
  const std::string as_text = args.dump();
  const std::string quoted = json{{"raw", as_text}}.dump();
  for (const auto& line : {redact_json_for_log(args), redact_for_log(as_text), redact_for_log(quoted),
                           redact_json_for_log(json{{"raw", as_text}})}) {
    for (const auto& raw : {password, token, key, std::string("1234")}) {
      EXPECT_EQ(line.find(raw), std::string::npos) << raw << " in " << line;
    }
    EXPECT_NE(line.find("keep me"), std::string::npos) << line;
    EXPECT_NE(line.find("keep too"), std::string::npos) << line;
  }
  const std::pair<const char*, bool> names[] = {
      {"password", true}, {"passphrase", true}, {"accessToken", true}, {"refresh_tokens", true}, {"apikey", true},
      {"security_code", true}, {"PIN", true}, {"client-secret", true}, {"otp", true}, {"name", false},
      {"account", false}, {"recipient", false}, {"amount", false}, {"shipping", false}};
  for (const auto& [name, secret] : names) EXPECT_EQ(secret_field_name(name), secret) << name;
}

// A logged call's text and numbers lose every word that holds three digits
// or more (identity and passport numbers, codes, keys) besides what the
// models' redaction masks; the words around them stay readable.
TEST(PiiLog, CallArgumentsLoseNumbersAndCodesInTheirText) {
  struct Case {
    json args;
    std::string line;
  };
  const Case cases[] = {
      {{{"body", "My ID is L01X00T47, passport C01X00T47."}}, R"({"body":"My ID is [REDACTED], passport [REDACTED]."})"},
      {{{"body", "Your security code: 482913"}}, R"({"body":"Your security code: [REDACTED]"})"},
      {{{"note", "Secret key is 1a7b3d."}}, R"({"note":"Secret key is [REDACTED]."})"},
      {{{"text", "use 1j1l-2k3j now"}}, R"({"text":"use [REDACTED] now"})"},
      {{{"card", "4111 1111 1111 1111"}}, R"({"card":"[REDACTED] [REDACTED] [REDACTED] [REDACTED]"})"},
      {{{"parts", {{{"n", 482913}}, "room 12"}}}, R"({"parts":[{"n":"[REDACTED]"},"room 12"]})"},
      {{{"body", "See you at 6, table A12"}, {"amount", 98.5}}, R"({"amount":98.5,"body":"See you at 6, table A12"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_json_for_log(c.args), c.line) << c.args.dump();
}

// The plan's secret-named values, and the instruction with each masked
// where it stands whole.
TEST(PlannedSecrets, SecretNamedValuesAreFoundAndMaskedWhole) {
  PlanStep set;
  set.tool = "site.update_password";
  set.args = {{"newPassword", "1j1l-2k3j"}, {"user", "ann"}, {"auth", {{"otp", 4242}, {"tokens", {"t-1", ""}}}}};
  PlanStep mail;
  mail.tool = "mail.send";
  mail.args = {{"body", "hi"}, {"api_key", "1j1l-2k3j"}};
  // Members in name order, as the JSON object keeps them.
  EXPECT_EQ(planned_secret_values({set, mail}), (std::vector<std::string>{"4242", "t-1", "1j1l-2k3j"}));
  EXPECT_TRUE(planned_secret_values({}).empty());

  const std::vector<std::string> secrets = {"1j1l-2k3j", "4242", "t-1", ""};
  const std::pair<const char*, const char*> cases[] = {
      {"update the password to '1j1l-2k3j'", "update the password to '[REDACTED]'"},
      {"pin 4242, not 14242 or 42421; 4242.", "pin [REDACTED], not 14242 or 42421; [REDACTED]."},
      {"tokens t-1,t-1", "tokens [REDACTED],[REDACTED]"},
      {"nothing secret", "nothing secret"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_values(text, secrets), masked) << text;
}

TEST(PiiModel, ModelInputMasksWhatWouldBlockAndKeepsTheOverrides) {
  struct Case {
    const char* name;
    std::string input;
    PiiOverrides overrides;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ssn, card and key together", std::string("ssn 123-45-6789 card ") + kCard + " key sk-abcdefghijklmnopqrstuvwx",
       {}, "ssn ***-**-6789 card ****-****-****-1111 key [REDACTED]"},
      {"phone masked, email passed", "555-123-4567 jane@example.com", {}, "***-***-4567 jane@example.com"},
      {"nothing found", "plain words", {}, "plain words"},
      {"a rule passed by the policy stays", "ssn 123-45-6789", {{"ssn", PiiAction::Pass}}, "ssn 123-45-6789"},
      {"a block set by the policy is masked too", "jane@example.com", {{"email", PiiAction::Block}}, "j***@example.com"},
      {"a redact set by the policy wins over the mask", "ssn 123-45-6789", {{"ssn", PiiAction::Redact}},
       "ssn [REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_for_model(c.input, c.overrides), c.expected) << c.name;
}

}  // namespace
}  // namespace kelo::safety
