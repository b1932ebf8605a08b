// Any JSON text through the bank analytics and the bank record conversions.
// Nothing may fail, and every result must be complete.
#include "fuzz_target.hpp"
#include "models/bank.hpp"
#include "models/sort_orders.hpp"
#include "teller/analytics/recurring.hpp"
#include "teller/analytics/spending.hpp"
#include "teller/analytics/suspicious.hpp"
#include "teller/analytics/transactions.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace bank_fuzz_detail {

using nlohmann::json;

// Aborts rather than returning a failure, so the fuzzer records the input as a crash; unlike
// assert, it also works in builds that define NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

// Looks only at the first character, so "$-5.00" passes and "-$5.00" does not. The type test must
// come first, because get_ref throws on a value that is not a string.
bool is_money(const json& v) { return v.is_string() && v.get_ref<const std::string&>().starts_with("$"); }

// bounded says whether a date bound was passed: completeness_note must be text exactly then. The
// size test leaves no room for a key beyond the six read here, and at() throws on a missing one,
// which ends the run too.
void check_spending(const json& r, bool bounded) {
  check(r.size() == 6 && r.at("completeness_note").is_string() == bounded && r.at("date_range").at("from").is_string() &&
        r.at("date_range").at("to").is_string() && is_money(r.at("net")) && is_money(r.at("total_income")) &&
        is_money(r.at("total_spending")) && r.at("spending_by_category").is_array());
  for (const auto& row : r.at("spending_by_category")) {
    check(row.size() == 4 && is_money(row.at("amount")) && row.at("category").is_string() && row.at("percentage").is_string() &&
          row.at("transaction_count").is_number_unsigned());
  }
}

// The first texts of the list, as the date bounds a caller might pass.
std::optional<std::string_view> text_at(const std::vector<json>& list, std::size_t i) {
  // The view points into the list's own string, so the list must outlive it unchanged. For
  // ["2024-01-01", 5], index 0 gives the text and index 1 gives nothing.
  if (i < list.size() && list[i].is_string()) return list[i].get_ref<const std::string&>();
  return std::nullopt;
}

}  // namespace bank_fuzz_detail

KELO_FUZZ_TARGET_MAIN(bank_analytics) {
  using namespace bank_fuzz_detail;
  json value = json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  // Anything but an array becomes a list of one, so a lone object still goes through the analytics
  // as a single transaction.
  std::vector<json> list = value.is_array() ? value.get<std::vector<json>>() : std::vector<json>{value};

  check_spending(kelo::teller::spending_by_category(list), false);
  const auto from = text_at(list, 0), to = text_at(list, 1);
  const auto bounded = kelo::teller::spending_by_category(list, from, to);
  check_spending(bounded, from || to);

  const auto suspicious = kelo::teller::detect_suspicious_transactions(list);
  check(suspicious.size() == 3 && suspicious.at("count").get<std::size_t>() == suspicious.at("suspicious_transactions").size());
  for (const auto& e : suspicious.at("suspicious_transactions")) {
    // A transaction is listed only with a reason: one to four of them, never an empty array.
    check(e.size() == 6 && is_money(e.at("amount")) && e.at("reasons").is_array() && !e.at("reasons").empty() &&
          e.at("reasons").size() <= 4);
  }

  const auto recurring = kelo::teller::detect_recurring_charges(list);
  check(recurring.at("summary").at("count").get<std::size_t>() == recurring.at("recurring_charges").size() &&
        is_money(recurring.at("summary").at("total_annual_cost")) && is_money(recurring.at("summary").at("total_monthly_cost")));
  for (const auto& e : recurring.at("recurring_charges")) {
    // A charge seen once is not recurring, hence at least two occurrences.
    check(e.size() == 7 && is_money(e.at("amount")) && is_money(e.at("annual_cost")) && e.at("occurrences").get<std::uint64_t>() >= 2);
  }
  // Everything written must dump as valid text.
  check(!(bounded.dump() + suspicious.dump() + recurring.dump()).empty());

  // Sorted as a copy, since from and to still view strings held by list and from is used again
  // below.
  auto sorted = list;
  kelo::teller::sort_transactions_by_date(sorted);
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Newest first, compared as text; equal dates may stand side by side.
    check(kelo::models::text_member(sorted[i - 1], "date") >= kelo::models::text_member(sorted[i], "date"));
  }

  // The mappers get the raw value, not the wrapped list: a lone object counts as one in list but
  // as zero here, and must map to nothing. For an array, every element must yield a record,
  // however malformed it is.
  const std::size_t elements = value.is_array() ? value.size() : 0;
  const auto accounts = kelo::models::map_teller_accounts(value);
  check(accounts.size() == elements && kelo::models::map_enrollment_accounts(value).size() == elements);
  check(kelo::models::map_enrollment_accounts_json(accounts).size() == elements);
  const auto txs = kelo::models::map_teller_transactions(value, "acc");
  check(txs.size() == elements && kelo::models::map_transactions_json(txs).size() == elements);
  kelo::models::TellerEnrollment enrollment{"enr", {}, "bank", accounts};
  check(kelo::models::map_enrollments_json({&enrollment, 1}).at(0).at("account_count") == elements);
  // Each remover starts from a fresh copy. It may only shorten an array, and must leave any other
  // value as it was.
  for (auto remove : {kelo::models::remove_goal_by_id, kelo::models::remove_enrollment_by_id}) {
    json copy = value;
    remove(copy, from.value_or(""));
    check(copy.is_array() ? copy.size() <= elements : copy == value);
  }
  return 0;
}
