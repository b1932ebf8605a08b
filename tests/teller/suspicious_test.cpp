/*
 * Checks which charges detect_suspicious_transactions reports and with which reasons. Small lists
 * are built with charge(), run through the detector by flagged() and compared as one line per
 * entry, so that the order of entries and of reasons is tested together with the wording. Averages
 * belong to an account, while merchants and duplicates are looked up across accounts, which is why
 * many cases place a charge on a second account to keep one rule out of the way.
 */
#include "teller/analytics/suspicious.hpp"

#include "bank_fixtures.hpp"

#include <gtest/gtest.h>

namespace t = kelo::teller;
using kelo::teller::testing::Tx;
using nlohmann::json;

namespace {

// "description amount: reason; reason" per flagged entry, in result order.
std::vector<std::string> flagged(const std::vector<Tx>& txs) {
  auto result = t::detect_suspicious_transactions(kelo::teller::testing::to_json(txs));
  std::vector<std::string> out;
  for (const auto& e : result["suspicious_transactions"]) {
    std::string line = e["description"].get<std::string>() + " " + e["amount"].get<std::string>() + ":";
    for (const auto& r : e["reasons"]) line += " " + r.get<std::string>() + ";";
    out.push_back(line);
  }
  // Checked here so that each list also proves count equal to the entries returned. The
  // expectation is not fatal: the helper goes on and returns its lines.
  EXPECT_EQ(result["count"], out.size());
  return out;
}

// Takes the amount without a sign and makes it negative, which is a charge on the default account
// type. Charges share one account, and so one average, unless another is named.
Tx charge(std::string id, std::string amount, std::string date, std::string description, std::string account = "acc_a") {
  return Tx{.id = std::move(id), .amount = "-" + amount, .date = std::move(date), .description = std::move(description),
            .account_id = std::move(account)};
}

// A charge is large above three times the account average and above 50. The average includes the
// charge itself: (10 + 10 + 10 + 100) / 4 = 32.50, and 100 is more than 97.50. With three charges,
// three times the average is their sum, here 62, so none can exceed it. In the per-account case
// the 60 is its own average; pooled with the others the average would be 15.75 and the charge
// would be flagged.
TEST(SuspiciousTransactions, Rules) {
  struct Case {
    const char* name;
    // The list order matters: entries are sorted by date, newest first, and those on one date keep
    // the order given here.
    std::vector<Tx> txs;
    // Lines in the format of flagged(), with reasons in rule order whatever their weight. TWICE
    // has no first-time reason because its other charge, on account b, makes the merchant known.
    // That other charge is the only one on its account, equals its average and so is not large.
    std::vector<std::string> expected;
  } cases[] = {
      {"large against an average that includes the charge",
       {charge("1", "10", "2024-03-01", "CAFE ONE"), charge("2", "10", "2024-03-02", "CAFE ONE"),
        charge("3", "10", "2024-03-03", "CAFE ONE"), charge("4", "100", "2024-03-04", "CAFE ONE")},
       {"CAFE ONE $100.00: Unusually large — $100.00 vs your typical $32.50;"}},
      {"more than three times the average but not above 50",
       {charge("1", "45", "2024-03-01", "SHOP"), charge("2", "1", "2024-03-02", "SHOP"),
        charge("3", "1", "2024-03-03", "SHOP"), charge("4", "1", "2024-03-04", "SHOP"),
        charge("5", "1", "2024-03-05", "SHOP"), charge("6", "1", "2024-03-06", "SHOP")},
       {}},
      {"three charges never make one large for the account",
       {charge("1", "1", "2024-03-01", "SHOP"), charge("2", "1", "2024-03-02", "SHOP"),
        charge("3", "60", "2024-03-03", "SHOP")},
       {}},
      {"averages are per account",
       {charge("1", "60", "2024-03-01", "SHOP", "b"), charge("2", "1", "2024-03-02", "SHOP"),
        charge("3", "1", "2024-03-03", "SHOP"), charge("4", "1", "2024-03-04", "SHOP")},
       {}},
      {"a first-time merchant above 200, not at 200",
       {charge("1", "250.00", "2024-03-01", "NEW PLACE", "b"), charge("2", "200.00", "2024-03-02", "OTHER PLACE", "c")},
       {"NEW PLACE $250.00: Large charge ($250.00) from a merchant not seen before in your history;"}},
      {"a pending charge counts towards the merchant",
       {[] {
          // Built in a lambda because charge() cannot set a status. The pending charge makes the
          // merchant known, so the posted one of 300 is no first-time charge, and being pending it
          // is not reported itself.
          auto p = charge("1", "300", "2024-03-01", "KNOWN PLACE", "b");
          p.status = "pending";
          return p;
        }(),
        charge("2", "300", "2024-03-02", "KNOWN PLACE", "c")},
       {}},
      {"round from 1000 in steps of 500",
       {charge("1", "1000.00", "2024-03-01", "R A"), charge("2", "1000.00", "2024-03-02", "R A"),
        charge("3", "1500.00", "2024-03-03", "R A"), charge("4", "2000.00", "2024-03-04", "R A"),
        charge("5", "500.00", "2024-03-05", "R A"), charge("6", "1250.00", "2024-03-06", "R A"),
        charge("7", "1000.50", "2024-03-07", "R A")},
       {"R A $2000.00: Unusually round amount: $2000 — verify this is expected;",
        "R A $1500.00: Unusually round amount: $1500 — verify this is expected;",
        "R A $1000.00: Unusually round amount: $1000 — verify this is expected;",
        "R A $1000.00: Unusually round amount: $1000 — verify this is expected;"}},
      {"a posted charge beside its pending copy; the copy is not reported",
       {[] {
          // The pending copy completes the pair of equal charges, but only the posted one becomes
          // an entry.
          auto p = charge("p", "30", "2024-03-05", "GYM CLUB");
          p.status = "pending";
          return p;
        }(),
        charge("1", "30", "2024-03-05", "GYM CLUB")},
       {"GYM CLUB $30.00: Possible duplicate — same amount ($30.00) from this merchant on the same day;"}},
      {"amounts equal to the cent share the key",
       {charge("1", "4.50", "2024-03-05", "SQ *BLUE BOTTLE #1"), charge("2", "4.501", "2024-03-05", "BLUE BOTTLE #2")},
       {"SQ *BLUE BOTTLE #1 $4.50: Possible duplicate — same amount ($4.50) from this merchant on the same day;",
        "BLUE BOTTLE #2 $4.50: Possible duplicate — same amount ($4.50) from this merchant on the same day;"}},
      {"one transaction listed twice is reported once",
       {charge("1", "9", "2024-03-05", "DELI"), charge("1", "9", "2024-03-05", "DELI")},
       {"DELI $9.00: Possible duplicate — same amount ($9.00) from this merchant on the same day;"}},
      {"after one flagged empty id every later empty id is skipped",
       {charge("", "9", "2024-03-05", "DELI"), charge("", "9", "2024-03-05", "DELI"),
        charge("", "5000", "2024-03-06", "BIG ONE", "b")},
       {"DELI $9.00: Possible duplicate — same amount ($9.00) from this merchant on the same day;"}},
      {"reasons in rule order: large, new merchant, round",
       {charge("1", "1", "2024-03-01", "A"), charge("2", "1", "2024-03-02", "A"), charge("3", "1", "2024-03-03", "A"),
        charge("4", "1500", "2024-03-04", "ONCE ONLY")},
       {"ONCE ONLY $1500.00: Unusually large — $1500.00 vs your typical $375.75; Large charge ($1500.00) from a merchant "
        "not seen before in your history; Unusually round amount: $1500 — verify this is expected;"}},
      {"reasons in rule order: large, round, duplicate",
       {charge("1", "1", "2024-03-01", "A"), charge("2", "1", "2024-03-02", "A"), charge("3", "1", "2024-03-03", "A"),
        charge("4", "1", "2024-03-04", "A"), charge("5", "1", "2024-03-05", "A"), charge("6", "1", "2024-03-06", "A"),
        charge("7", "1", "2024-03-07", "A"), charge("8", "1000", "2024-03-08", "TWICE"),
        charge("9", "1000", "2024-03-08", "TWICE", "b")},
       {"TWICE $1000.00: Unusually large — $1000.00 vs your typical $125.88; Unusually round amount: $1000 — verify this "
        "is expected; Possible duplicate — same amount ($1000.00) from this merchant on the same day;",
        "TWICE $1000.00: Unusually round amount: $1000 — verify this is expected; Possible duplicate — same amount "
        "($1000.00) from this merchant on the same day;"}},
      {"newest first, equal dates in list order",
       {charge("1", "7", "2024-03-05", "X ONE"), charge("2", "7", "2024-03-05", "X ONE"),
        charge("3", "8", "2024-03-20", "X TWO"), charge("4", "8", "2024-03-20", "X TWO")},
       {"X TWO $8.00: Possible duplicate — same amount ($8.00) from this merchant on the same day;",
        "X TWO $8.00: Possible duplicate — same amount ($8.00) from this merchant on the same day;",
        "X ONE $7.00: Possible duplicate — same amount ($7.00) from this merchant on the same day;",
        "X ONE $7.00: Possible duplicate — same amount ($7.00) from this merchant on the same day;"}},
  };
  // Duplicates are matched on merchant, day and whole cents, not on the raw values: 4.50 and 4.501
  // are both 450 cents, and the two BLUE BOTTLE descriptions normalise to one merchant. An id
  // already reported is skipped, and the empty id is treated like any other, so one report under
  // it covers the later ones.
  for (const auto& c : cases) EXPECT_EQ(flagged(c.txs), c.expected) << c.name;
}

// Fixes the members and texts of an entry. As the only charge on its account, 5000 equals the
// average and is not large, which leaves the first-time and round reasons.
TEST(SuspiciousTransactions, EntryShape) {
  auto tx = charge("1", "5000", "2024-03-06", "BIG ONE").json();
  tx["account_name"] = "Everyday";
  tx["account_last_four"] = "4321";
  tx["institution"] = "Second Bank";
  std::vector<json> txs = {tx};
  EXPECT_EQ(t::detect_suspicious_transactions(txs).dump(),
            R"({"count":1,"methodology":"Flagged by: (1) amount >3× your account average, (2) large charge from first-time merchant, (3) round amounts ≥$500, (4) same-day duplicate charges.",)"
            R"("suspicious_transactions":[{"account":"Everyday ···4321","amount":"$5000.00","date":"2024-03-06","description":"BIG ONE","institution":"Second Bank",)"
            R"("reasons":["Large charge ($5000.00) from a merchant not seen before in your history","Unusually round amount: $5000 — verify this is expected"]}]})");
  // Missing members read as empty texts.
  std::vector<json> bare = {json{{"amount", "-5000"}}};
  auto entry = t::detect_suspicious_transactions(bare)["suspicious_transactions"][0];
  // The account text is name, blank, dots and last four digits; the blank and the dots stay when
  // both parts are empty.
  EXPECT_EQ(entry["account"], " ···");
  EXPECT_EQ(entry["date"], "");
  EXPECT_EQ(entry["reasons"], json::array({"Unusually round amount: $5000 — verify this is expected"}));
}

// A result without entries still carries the count and the methodology text.
TEST(SuspiciousTransactions, NothingToFlag) {
  const char* none =
      R"({"count":0,"methodology":"Flagged by: (1) amount >3× your account average, (2) large charge from first-time merchant, (3) round amounts ≥$500, (4) same-day duplicate charges.","suspicious_transactions":[]})";
  EXPECT_EQ(t::detect_suspicious_transactions({}).dump(), none);
  // None of these is a charge: the first is income, the second is not an object, and the infinite
  // amounts are not read, with either sign or account type.
  std::vector<json> income_only = {Tx{.amount = "5000", .description = "PAYROLL"}.json(), json(3),
                                   json{{"amount", "-inf"}}, json{{"amount", "inf"}, {"account_type", "credit"}}};
  EXPECT_EQ(t::detect_suspicious_transactions(income_only).dump(), none);
}

}  // namespace
