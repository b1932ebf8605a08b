#pragma once
// The texts the redaction is measured on, shared by its benchmarks and the
// differential test that holds its answers to the first form's.
#include <nlohmann/json.hpp>

#include <iterator>
#include <string>

namespace kelo::safety::pii_corpus {

// About 1 MB of prose with personal data and secrets scattered through it.
inline std::string mixed_text() {
  const std::string pieces[] = {
      "The quarterly report is attached; please review the numbers before Friday. ",
      "Contact jane.doe@example.com or call 555-123-4567 for details. ",
      "Ünïcödé téxt with accents, 数字 and emoji 🙂 keeps the scanner honest. ",
      "Card on file 4111 1111 1111 1111 expires soon. ",
      "Order #123456789012 shipped to 42 Main Street. ",
      "my aws secret is abcdEFGHijklMNOPqrstUVWXyz0123456789/+=A ok ",
      "token sk-abcdefghijklmnopqrstuvwxyz123456 leaked in a log. ",
      "Meeting notes: discuss budget, hiring and the roadmap for next year. ",
  };
  std::string out;
  size_t i = 0;
  while (out.size() < (1u << 20)) {
    out += pieces[i % std::size(pieces)];
    // Distinct numbers too, so rewriting meets many different findings.
    if (i % 16 == 0) out += "Alt line 555-" + std::to_string(100 + i % 900) + "-" + std::to_string(1000 + i % 9000) + ". ";
    ++i;
  }
  return out;
}

// About 1 MB of prose without personal data.
inline std::string prose_text() {
  const std::string pieces[] = {
      "The quarterly report is attached; please review the numbers before Friday. ",
      "Meeting notes: discuss budget, hiring and the roadmap for next year. ",
      "Ünïcödé téxt with accents, 数字 and emoji 🙂 keeps the scanner honest. ",
      "Shipping was delayed by two days because of the weather in the north. ",
      "We agreed to revisit the design once the prototype has been tested. ",
  };
  std::string out;
  for (size_t i = 0; out.size() < (1u << 20); ++i) out += pieces[i % std::size(pieces)];
  return out;
}

// About 1 MB of JSON a tool returns: records of orders with ids, amounts and
// dates, a few of them holding a card number.
inline std::string json_tool_output() {
  nlohmann::json rows = nlohmann::json::array();
  std::string out;
  for (int i = 0; out.size() < (1u << 20); ++i) {
    nlohmann::json row = {{"id", "ord_" + std::to_string(100000 + i)},
                          {"amount", 12.5 + i % 100},
                          {"currency", "EUR"},
                          {"created", "2026-12-" + std::to_string(10 + i % 18) + "T10:00:00Z"},
                          {"status", i % 3 ? "shipped" : "pending"},
                          {"note", "Deliver to the back door, ring twice."}};
    if (i % 1000 == 7) row["payment"] = "card 4111 1111 1111 1111";
    rows.push_back(row);
    if (i % 256 == 0) out = rows.dump();
  }
  return rows.dump();
}

// About 1 MB built to make a redactor that retries shorter ends slow: each
// key prefix followed by a long run of word characters that ends inside a
// word, and e-mail addresses with long local parts whose domains end inside
// a word too.
inline std::string adversarial_text() {
  const size_t run = 40'000;
  const std::string letters = [&] {
    std::string out;
    for (size_t i = 0; i < run; ++i) out += static_cast<char>('a' + i % 26);
    return out;
  }();
  const std::string dotted = [&] {
    std::string out;
    for (size_t i = 0; i < run / 2; ++i) out += i % 2 ? "." : "a";
    return out;
  }();
  const std::string pieces[] = {
      "ghp_" + letters + "_ ",
      "sk-" + letters + "_ ",
      "xoxb-" + letters + "_ ",
      "AKIA" + letters + " ",
      letters + "@example.com_ ",
      dotted + "@example.com_ ",
      "x@b" + [&] {
        std::string out;
        while (out.size() < run) out += ".cc9";
        return out;
      }() + " ",
  };
  std::string out;
  size_t i = 0;
  while (out.size() < (1u << 20)) out += pieces[i++ % std::size(pieces)];
  return out;
}

}  // namespace kelo::safety::pii_corpus
