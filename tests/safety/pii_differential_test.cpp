// The redaction against its first form: the same findings, flag and text
// byte for byte, for the texts of the rule tests, the benchmarks' texts, texts
// where one rule's rewrite meets another's value, JSON values, and a
// fixed-seed corpus of texts built from the shapes the rules look for and
// their near misses.
#include "safety/pii.hpp"
#include "safety/pii_corpus.hpp"
#include "safety/pii_reference.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kelo::safety {
namespace {

const std::vector<std::string>& table_texts() {
  static const std::vector<std::string> texts = [] {
    const std::string run(2'000, 'q');
    std::string cc9 = "x@b";
    while (cc9.size() < 2'000) cc9 += ".cc9";
    return std::vector<std::string>{
        "123-45-6789",
        "id 123-45-6789.",
        "9123-45-67890",
        "card 4111111111111111",
        "4111 1111 1111 1111",
        "4111-1111-1111-1111",
        "4111111111111112",
        "123456789015",
        "41111111111111111113",
        "4111111111111111 then 123-45-6789",
        "write to jane.doe@example.com now",
        "jane.doe@example.com",
        "j@example.com",
        "Call 555-123-4567 today.",
        "+1 (555) 123-4567",
        "k=sk-abcdefghijklmnopqrstuvwx and sk-abcdefghijklmnopqrstuvwx",
        "AKIAABCDEFGHIJKLMNOP",
        "xoxb-123-abc",
        "my aws secret is abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A",
        "the value abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A",
        "\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669",
        "4111\u00a01111\u00a01111\u00a01111",
        "\u00e9123-45-6789",
        "\u00e9 123-45-6789",
        "key" + std::string(28, '.') + " abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A",
        "\u00e9token" + std::string(23, ' ') + " abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A",
        "My AWS Secret: abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A",
        "ghp_" + run + "_",
        "ghp_" + run + " ",
        "sk-" + run + "\u00e9",
        "xoxb-" + run + "-abc_",
        "xoxb-" + run + "_",
        run + "@example.com_",
        run + "@example.com",
        "a" + std::string(1'000, '.') + "a@example.com_",
        cc9 + ".cc_",
        cc9 + ".ok.zz9",
        "secret " + run,
        "555-123-4567 and x555-123-4567",
        "555-123-4567, 555-987-6543, y555-987-6543z555-123-4567",
        "ssn 123-45-6789, card 4111111111111111, jane@example.com",
        "ssn 123-45-6789 card 4111111111111111 key sk-abcdefghijklmnopqrstuvwx",
        "555-123-4567 jane@example.com",
        "plain words",
        "",
    };
  }();
  return texts;
}

// Pieces the rules find, pieces they almost find, and glue that makes or
// breaks a word boundary.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {
      "123-45-6789", "000-12-3456", "12-345-6789", "\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669",
      "4111111111111111", "4111 1111 1111 1111", "4111-1111-1111-1111", "4111\u00a01111\u00a01111\u00a01111",
      "4111111111111112", "5500 0000 0000 0004", "378282246310005", "4012888888881881", "6011111111111117",
      "4111 1111 1111 11113", "jane.doe@example.com", "j@ex.co", "a.b@c.d.ef", "x@y", "@example.com", "q@b.cc9",
      "555-123-4567", "(555) 123-4567", "+1 555.123.4567", "1-555-123-4567", "5551234567", "555 123 4567",
      "sk-abcdefghijklmnopqrstuvwx", "sk-short", "AKIAABCDEFGHIJKLMNOP", "AKIAabcdefghijklmnop",
      "ghp_abcdefghijklmnopqrstuvwxyz0123456789", "ghp_abc", "xoxb-123-abc", "xoxp-", "xoxz-123",
      "abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd",
      "aws", "secret", "KEY", "Token", "key=", "my aws secret is ", "[REDACTED]", "***-***-4567", "...",
      "\u00e9", "\u00a0", "\u2003", "\U0001F642", "\u0663", "_", "-", ".", "@", "+", "/", "=", "(", ")", " ", "  ",
      "\n", "\t", "x", "Z", "9", "12", "1234", "the quarterly report", ", ", "; ", "\"", "{\"n\": ", "}",
      // Values that lie inside, run into or start where another rule's
      // rewrite ends.
      "6789@example.com", "@555.123.4567.com", "1111 (555) 123-4567", "555-123-\u0664\u0665\u0666\u0667",
      "5123/abcdEFGHijklMNOPqrstUVWXyz012345678", "ab", "REDACTED", "sk-abcdefghijklmnopqrstuvwx@ex.co",
  };
  return p;
}

std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> count(0, 24), pick(0, pieces().size() - 1);
  std::string out;
  for (size_t i = count(rng); i > 0; --i) out += pieces()[pick(rng)];
  return out;
}

// Every rule set to one action, and the defaults.
const std::vector<PiiOverrides>& uniform_policies() {
  static const std::vector<PiiOverrides> out = [] {
    std::vector<PiiOverrides> all{{}};
    for (int a = 0; a < 4; ++a) {
      PiiOverrides one;
      for (const auto& name : pii_rule_names()) one[name] = static_cast<PiiAction>(a);
      all.push_back(one);
    }
    return all;
  }();
  return out;
}

PiiOverrides random_overrides(std::mt19937& rng) {
  std::uniform_int_distribution<int> choice(0, 5);
  PiiOverrides out;
  for (const auto& name : pii_rule_names()) {
    int c = choice(rng);
    if (c < 4) out[name] = static_cast<PiiAction>(c);
  }
  return out;
}

void expect_same(const std::string& text, const PiiOverrides& overrides) {
  auto want = pii_reference::redact_text(text, overrides);
  auto got = redact_text(text, overrides);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.findings, want.findings);
  EXPECT_EQ(got.blocked, want.blocked);
  auto model = pii_reference::redact_for_model(text, overrides);
  EXPECT_EQ(redact_for_model(text, overrides), model);
  std::string in_place = text;
  bool changed = redact_for_model_in_place(in_place, overrides);
  EXPECT_EQ(in_place, model);
  EXPECT_EQ(changed, model != text);
}

TEST(PiiDifferential, TableTextsUnderEveryActionOfEachRule) {
  const auto& policies = uniform_policies();
  for (const auto& text : table_texts()) {
    for (size_t p = 0; p < policies.size(); ++p) {
      SCOPED_TRACE(testing::Message() << "policy " << p << " text " << text.substr(0, 80));
      expect_same(text, policies[p]);
    }
  }
}

TEST(PiiDifferential, SeededCorpusWithRandomPolicies) {
  std::mt19937 rng(20261218);
  for (int i = 0; i < 4'000; ++i) {
    std::string text = random_text(rng);
    PiiOverrides overrides = random_overrides(rng);
    SCOPED_TRACE(testing::Message() << "case " << i << " text " << text);
    expect_same(text, overrides);
    if (HasFailure()) return;
  }
}

// One long text holding many different values of every rule, so that each
// rewrite meets many needles at once.
TEST(PiiDifferential, LongTextWithManyDistinctValues) {
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) {
    text += random_text(rng);
    text += " 555-" + std::to_string(100 + i % 900) + "-" + std::to_string(1000 + i % 9000) + " ";
  }
  expect_same(text, {});
  expect_same(text, random_overrides(rng));
}

// Where an earlier rule's rewrite holds, cuts or borders a later rule's
// value, the text must be what rewriting rule after rule gives: the phone
// number inside a masked address's domain is masked again, an address that
// a social security number's mask ends is still found, a key glued after a
// phone number's mask too.
TEST(PiiDifferential, RewritesThatMeetAnotherRulesValue) {
  const PiiOverrides mask_all = uniform_policies()[2], redact_all = uniform_policies()[3];
  const std::vector<std::pair<std::string, PiiOverrides>> cases = {
      {"ab@555.123.4567.com", mask_all},
      {"ab@555.123.4567.com and 555.123.4567", mask_all},
      {"123-45-6789@example.com and 6789@example.com", mask_all},
      {"4111 1111 1111 1111 (555) 123-4567, +1 (555) 123-4567", mask_all},
      {"call 555-123-\u0664\u0665\u0666\u0667/abcdEFGHijklMNOPqrstUVWXyz012345678 secret "
       "5123/abcdEFGHijklMNOPqrstUVWXyz012345678",
       {}},
      {"jane@example.com and sk-abcdefghijklmnopqrstuvwx@ex.co", mask_all},
      {"sk-abcdefghijklmnopqrstuvwx sk-abcdefghijklmnopqrstuvwxyz0123456789ABCD key "
       "abcdefghijklmnopqrstuvwxyz0123456789ABCD",
       redact_all},
      {"a@b.cc ab@c.dd [REDACTED]@e.ff", redact_all},
      {"555-123-4567x555-123-45678 555-123-4567", {}},
  };
  for (const auto& [text, overrides] : cases) {
    SCOPED_TRACE(text);
    expect_same(text, overrides);
  }
  // Two spelled out: the address is masked, then the phone number its domain
  // still holds; the phone number's mask ends in digits that the secret
  // found later in the text begins with, so that secret is redacted there too.
  EXPECT_EQ(redact_text("ab@555.123.4567.com", mask_all).text, "a***@***-***-4567.com");
  EXPECT_EQ(redact_text("call 555-123-\u0664\u0665\u0666\u0667/abcdEFGHijklMNOPqrstUVWXyz012345678 secret "
                        "5123/abcdEFGHijklMNOPqrstUVWXyz012345678",
                        {})
                .text,
            "call ***-***-[REDACTED] secret [REDACTED]");
}

// The benchmarks' texts: many values of every rule a megabyte long, and runs
// built to make a redactor that retries shorter ends slow.
TEST(PiiDifferential, BenchmarkTexts) {
  const std::string texts[] = {pii_corpus::mixed_text(), pii_corpus::prose_text(), pii_corpus::json_tool_output(),
                               pii_corpus::adversarial_text()};
  for (const auto& text : texts) {
    for (size_t p : {0, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "policy " << p << " text " << text.substr(0, 60));
      expect_same(text, uniform_policies()[p]);
    }
  }
}

// JSON is scanned text by text: the same values, findings in key order and
// the same flag as the first form's redaction of each text.
nlohmann::json reference_scan(const nlohmann::json& value, const PiiOverrides& overrides,
                              std::vector<PiiFinding>& findings, bool& blocked) {
  if (value.is_string()) {
    auto r = pii_reference::redact_text(value.get_ref<const std::string&>(), overrides);
    findings.insert(findings.end(), r.findings.begin(), r.findings.end());
    blocked = blocked || r.blocked;
    return r.text;
  }
  if (value.is_array() || value.is_object()) {
    nlohmann::json out = value;
    for (auto it = out.begin(); it != out.end(); ++it) *it = reference_scan(*it, overrides, findings, blocked);
    return out;
  }
  return value;
}

TEST(PiiDifferential, JsonValuesFromTheSeededCorpus) {
  std::mt19937 rng(1219);
  std::uniform_int_distribution<int> shape(0, 3);
  for (int i = 0; i < 300; ++i) {
    nlohmann::json value = nlohmann::json::object();
    for (int m = shape(rng) + 1; m > 0; --m) {
      const std::string key = pieces()[static_cast<size_t>(m) * 7 % pieces().size()] + std::to_string(m);
      switch (shape(rng)) {
        case 0: value[key] = random_text(rng); break;
        case 1: value[key] = nlohmann::json::array({random_text(rng), 4111111111111111LL, random_text(rng)}); break;
        case 2: value[key] = {{"inner", random_text(rng)}, {"n", nullptr}}; break;
        default: value[key] = true; break;
      }
    }
    const PiiOverrides overrides = random_overrides(rng);
    SCOPED_TRACE(testing::Message() << "case " << i << " value " << value.dump());
    std::vector<PiiFinding> want_findings;
    bool want_blocked = false;
    const auto want = reference_scan(value, overrides, want_findings, want_blocked);
    const auto got = scan_args_for_pii(value, overrides);
    EXPECT_EQ(got.value, want);
    EXPECT_EQ(got.findings, want_findings);
    EXPECT_EQ(got.blocked, want_blocked);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kelo::safety
