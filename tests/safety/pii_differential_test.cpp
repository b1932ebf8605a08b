// The redaction against its first form: the same findings, flag and text
// byte for byte, for the texts of the rule tests and for a fixed-seed corpus
// of texts built from the shapes the rules look for and their near misses.
#include "safety/pii.hpp"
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
  };
  return p;
}

std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> count(0, 24), pick(0, pieces().size() - 1);
  std::string out;
  for (size_t i = count(rng); i > 0; --i) out += pieces()[pick(rng)];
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
  const std::vector<PiiOverrides> policies = [] {
    std::vector<PiiOverrides> out{{}};
    for (int a = 0; a < 4; ++a) {
      PiiOverrides all;
      for (const auto& name : pii_rule_names()) all[name] = static_cast<PiiAction>(a);
      out.push_back(all);
    }
    return out;
  }();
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

}  // namespace
}  // namespace kelo::safety
