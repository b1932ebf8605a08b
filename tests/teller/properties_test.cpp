// Properties of the bank analytics over generated transaction lists. The seed
// is fixed so a failure reproduces; RC_PARAMS set outside still wins.
#include "teller/analytics/categories.hpp"
#include "teller/analytics/recurring.hpp"
#include "teller/analytics/spending.hpp"
#include "teller/analytics/suspicious.hpp"
#include "teller/analytics/transactions.hpp"

#include "bank_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace t = kelo::teller;
using kelo::teller::testing::Tx;
using nlohmann::json;

namespace {

// Dynamic initialisation runs this before main, so the variable is in place before the first
// property starts. The last argument, 0, makes setenv keep a value that already exists.
const bool kBankPropertiesSeeded = [] {
  setenv("RC_PARAMS", "seed=20240315 max_success=150", 0);
  return true;
}();

// The empty text and the bare digits have no letters and so give no merchant; they reach the paths
// where a charge cannot be grouped.
const std::vector<std::string> kDescriptions = {
    "NETFLIX.COM",   "SQ *BLUE BOTTLE #12", "KROGER #401",    "ACME PAYROLL",    "TRANSFER TO SAVINGS",
    "AMAZON.COM*2K3", "SHELL OIL 5744",     "SPOTIFY USA",    "MYSTERY CHARGE",  "",
    "PP*GYM CLUB",   "CITY WATER BILL",     "DIRECT DEPOSIT", "UBER *EATS",      "12345"};
// The empty text is listed twice, so about a quarter of the generated transactions come without a
// bank category.
const std::vector<std::string> kCategories = {"", "", "groceries", "dining", "income", "transfer", " Travel ", "odd"};
// Account id first, then account type. A charge on a credit account is positive, so the same sign
// can mean spending on one row and income on another.
const std::vector<std::string> kAccounts[] = {{"chk", "depository"}, {"card", "credit"}, {"sav", "savings"}};

// Cents as the bank writes them: "-12.05", "7.00".
std::string cents_text(std::int64_t cents) {
  // The sign is written apart from the digits because -5 / 100 is 0 in integers and would lose the
  // minus: -5 cents must read "-0.05".
  return fmt::format("{}{}.{:02}", cents < 0 ? "-" : "", std::llabs(cents) / 100, std::llabs(cents) % 100);
}

// Turns displayed money back into whole cents, so that sums can be compared exactly. The text must
// start with a one-character currency sign; the minus stands after it and is read by stod.
std::int64_t cents_of(const json& money) {
  const auto& s = money.get_ref<const std::string&>();  // "$-12.50"
  const double v = std::stod(s.substr(1));
  // Rounding is needed because the product can fall just short: 0.29 * 100 is a little under 29,
  // and a plain cast would give 28.
  return std::llround(v * 100);
}

// Charges on a weekly, monthly or quarterly grid with amounts that mostly stay
// near one value, so that recurring and duplicate charges come up often; one
// in four amounts is anything up to a thousand steps.
std::vector<json> generated_list(std::int64_t cent_step) {
  // The upper end of inRange is exclusive, so a list has 0 to 119 entries and the empty list is
  // covered too.
  const int n = *rc::gen::inRange(0, 120);
  const int grid = *rc::gen::elementOf(std::vector<int>{1, 7, 30, 91});
  std::vector<Tx> txs;
  for (int i = 0; i < n; ++i) {
    const auto& account = kAccounts[*rc::gen::inRange(0, 3)];
    // Three times in four this gives 36 to 44 steps. With a step of 25 cents that is $9.00 to
    // $11.00, close enough together to pass as one recurring amount.
    const std::int64_t steps =
        *rc::gen::inRange(0, 4) ? *rc::gen::inRange<std::int64_t>(36, 45) : *rc::gen::inRange<std::int64_t>(-1000, 1000);
    // One of the sixteen values is -1 and leaves the date empty. The other fifteen are grid
    // points, so long lists are bound to put several charges on one date.
    const int day = *rc::gen::inRange(-1, 15);
    Tx tx;
    // Ids are unique within a list. The suspicious check reports an id once, so with shared ids
    // the input order would decide which entry is kept.
    tx.id = "t" + std::to_string(i);
    // The sign is flipped three times in four, which makes most of the usual amounts negative,
    // while positive ones still occur as income or card charges.
    tx.amount = cents_text((*rc::gen::inRange(0, 4) ? -steps : steps) * cent_step);
    tx.date = day < 0 ? std::string() : t::format_charge_date(*t::parse_charge_date("2024-01-01") + day * grid);
    tx.description = *rc::gen::elementOf(kDescriptions);
    tx.category = *rc::gen::elementOf(kCategories);
    tx.status = *rc::gen::inRange(0, 8) == 0 ? "pending" : "posted";
    tx.account_id = account[0];
    tx.account_type = account[1];
    txs.push_back(std::move(tx));
  }
  return kelo::teller::testing::to_json(txs);
}

// Makes two result lists comparable without regard to order. nlohmann::json keeps object keys
// sorted, so equal entries dump to equal text, and repeated entries stay in the list and are
// compared by number too.
std::vector<std::string> sorted_dumps(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.dump());
  std::sort(out.begin(), out.end());
  return out;
}

// The seed of the shuffle is drawn from RapidCheck, so a failing permutation comes back when the
// property is replayed.
std::vector<json> shuffled(std::vector<json> list) {
  std::mt19937_64 rng(*rc::gen::arbitrary<std::uint64_t>());
  std::shuffle(list.begin(), list.end(), rng);
  return list;
}

// Used both as values and as object keys. The texts sit at the edges of the parsers: non-finite
// and overflowing numbers, hexadecimal, negative zero, leap days, the end of year 9999 and
// characters outside ASCII.
const std::vector<std::string> kOddTexts = {"",       "-12.50", "-250.00", "1000", "-1500", "-inf", "nan", "1e400",
                                            "pending", "credit", "2024-02-29", "2024-03-29", "9999-12-31", "NETFLIX",
                                            "0x10",    "-0",     "ÿ€",      "SQ *TST* ", "irs "};

// Any JSON value, shallow.
json arbitrary_json(int depth) {
  // At depth 0 only the five scalar cases can be drawn. Arrays and objects pass on depth - 1, so
  // the recursion ends.
  switch (*rc::gen::inRange(0, depth > 0 ? 7 : 5)) {
    case 0: return nullptr;
    case 1: return *rc::gen::arbitrary<bool>();
    case 2: return *rc::gen::arbitrary<double>();
    case 3: return *rc::gen::arbitrary<std::int64_t>();
    case 4: return *rc::gen::elementOf(kOddTexts);
    case 5: {
      json a = json::array();
      for (int i = *rc::gen::inRange(0, 4); i > 0; --i) a.push_back(arbitrary_json(depth - 1));
      return a;
    }
    default: return json{{*rc::gen::elementOf(kOddTexts), arbitrary_json(depth - 1)}};
  }
}

// Mostly objects with the members the analytics read, of any value and type.
json arbitrary_transaction() {
  static const std::vector<std::string> keys = {"id",           "amount",       "date",         "description",
                                                "category",     "status",       "account_id",   "account_type",
                                                "account_name", "account_last_four", "institution"};
  // One time in six the element can be any JSON value, so the analyses also meet numbers, null and
  // arrays where a transaction belongs.
  if (*rc::gen::inRange(0, 6) == 0) return arbitrary_json(2);
  json o = json::object();
  for (const auto& key : keys) {
    // Of six picks, 0 leaves the member out, 1 gives it a value of any type, and the other four
    // give it an odd text.
    const int pick = *rc::gen::inRange(0, 6);
    if (pick == 0) continue;
    o[key] = pick == 1 ? arbitrary_json(1) : json(*rc::gen::elementOf(kOddTexts));
  }
  return o;
}

// Amounts are whole cents here, so the displayed figures lose nothing to rounding and must add up
// exactly. No date bounds are passed, so undated transactions count as well.
RC_GTEST_PROP(BankAnalyticsProperties, CategoryFiguresAddUp, ()) {
  const auto txs = generated_list(*rc::gen::elementOf(std::vector<std::int64_t>{1, 7, 100}));
  const auto result = t::spending_by_category(txs);
  std::int64_t amount_cents = 0;
  std::uint64_t count = 0;
  double percent = 0;
  const auto& rows = result["spending_by_category"];
  for (const auto& row : rows) {
    amount_cents += cents_of(row["amount"]);
    count += row["transaction_count"].get<std::uint64_t>();
    percent += std::stod(row["percentage"].get<std::string>());
  }
  // Counts the spending transactions again from the helper functions, to hold against the sum of
  // the row counts. Income and transfers are left out because they get no row.
  std::uint64_t spending = 0;
  for (const auto& tx : txs) {
    const auto text = t::read_transaction_text(tx);
    const auto category = t::categorize_transaction(text.category, text.description);
    if (!text.pending() && t::spending_amount(text).is_spending && category != "Income" && category != "Transfers & Fees") ++spending;
  }
  RC_ASSERT(amount_cents == cents_of(result["total_spending"]));
  RC_ASSERT(count == spending);
  RC_ASSERT(cents_of(result["net"]) == cents_of(result["total_income"]) - cents_of(result["total_spending"]));
  // A percentage rounded to one decimal can be off by 0.05, so 0.1 for each row is enough room.
  // Without rows there is nothing to add up to 100.
  if (!rows.empty()) RC_ASSERT(std::abs(percent - 100.0) <= 0.1 * static_cast<double>(rows.size()));
}

RC_GTEST_PROP(BankAnalyticsProperties, DetectionIgnoresInputOrder, ()) {
  const auto txs = generated_list(25);  // quarter dollars: every sum is exact
  const auto again = shuffled(txs);
  // Entries that rank equal keep the order of the input, so the lists are compared sorted; the
  // summaries must match as they are.
  const auto recurring = t::detect_recurring_charges(txs), recurring_again = t::detect_recurring_charges(again);
  RC_ASSERT(sorted_dumps(recurring["recurring_charges"]) == sorted_dumps(recurring_again["recurring_charges"]));
  RC_ASSERT(recurring["summary"] == recurring_again["summary"]);
  const auto suspicious = t::detect_suspicious_transactions(txs), suspicious_again = t::detect_suspicious_transactions(again);
  RC_ASSERT(sorted_dumps(suspicious["suspicious_transactions"]) == sorted_dumps(suspicious_again["suspicious_transactions"]));
  RC_ASSERT(suspicious["count"] == suspicious_again["count"]);
}

// Checks the type first because get_ref throws on a value that is not a string. Negative money
// passes as well, since the minus follows the dollar sign.
bool is_money(const json& v) { return v.is_string() && v.get_ref<const std::string&>().starts_with("$"); }

// Feeds malformed lists to the three analyses and checks the shape of the results, not their
// figures. An exception fails the property too, including the one dump throws on invalid UTF-8 at
// the end.
RC_GTEST_PROP(BankAnalyticsProperties, AnyArrayGivesACompleteResult, ()) {
  std::vector<json> list;
  for (int i = *rc::gen::inRange(0, 40); i > 0; --i) list.push_back(arbitrary_transaction());

  // The lower bound is what makes completeness_note a string; without any bound it is null.
  const auto spending = t::spending_by_category(list, std::string_view("2024-01-01"), std::nullopt);
  RC_ASSERT(spending.size() == 6u);
  RC_ASSERT(spending["completeness_note"].is_string());
  RC_ASSERT(spending["date_range"]["from"].is_string() && spending["date_range"]["to"].is_string());
  RC_ASSERT(is_money(spending["net"]) && is_money(spending["total_income"]) && is_money(spending["total_spending"]));
  for (const auto& row : spending["spending_by_category"]) {
    RC_ASSERT(row.size() == 4u && is_money(row["amount"]) && row["transaction_count"].is_number_unsigned());
  }

  const auto suspicious = t::detect_suspicious_transactions(list);
  RC_ASSERT(suspicious.size() == 3u);
  RC_ASSERT(suspicious["count"].get<std::size_t>() == suspicious["suspicious_transactions"].size());
  for (const auto& e : suspicious["suspicious_transactions"]) {
    // An entry needs at least one reason to be listed, and four rules can give at most four.
    RC_ASSERT(e.size() == 6u && is_money(e["amount"]) && !e["reasons"].empty() && e["reasons"].size() <= 4u);
  }

  const auto recurring = t::detect_recurring_charges(list);
  RC_ASSERT(recurring["summary"]["count"].get<std::size_t>() == recurring["recurring_charges"].size());
  RC_ASSERT(is_money(recurring["summary"]["total_annual_cost"]) && is_money(recurring["summary"]["total_monthly_cost"]));
  for (const auto& e : recurring["recurring_charges"]) RC_ASSERT(e.size() == 7u && e["occurrences"].get<std::uint64_t>() >= 2u);
  // Everything the analyses write is valid text.
  RC_ASSERT(!(spending.dump() + suspicious.dump() + recurring.dump()).empty());
}

}  // namespace
