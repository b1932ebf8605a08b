/*
 * Turns raw bank transaction objects into borrowed text views, decides from the amount and account
 * type how much of each was spending, and orders lists by date. The full reader walks an object's
 * members once and drops each text into its slot. The spending rule parses the amount through one
 * strict reader, so an unreadable amount counts as no spending.
 */
#include "teller/analytics/transactions.hpp"

#include "models/sort_orders.hpp"

#include <algorithm>
#include <cmath>

namespace kelo::teller {

namespace transactions_detail {

// Where each known member goes; the walk looks at every member once instead
// of eleven look-ups in the object's map.
std::string_view* slot_for(TransactionText& t, std::string_view key) {
  // The length picks the few names worth comparing: a six-byte key is tested against "amount" and
  // "status" only, and a seven-byte key against none.
  switch (key.size()) {
    case 2: return key == "id" ? &t.id : nullptr;
    case 4: return key == "date" ? &t.date : nullptr;
    case 6:
      if (key == "amount") return &t.amount;
      if (key == "status") return &t.status;
      return nullptr;
    case 8: return key == "category" ? &t.category : nullptr;
    case 10: return key == "account_id" ? &t.account_id : nullptr;
    case 11:
      if (key == "description") return &t.description;
      if (key == "institution") return &t.institution;
      return nullptr;
    case 12:
      if (key == "account_type") return &t.account_type;
      if (key == "account_name") return &t.account_name;
      return nullptr;
    case 17: return key == "account_last_four" ? &t.account_last_four : nullptr;
    default: return nullptr;
  }
}

}  // namespace transactions_detail

TransactionText read_transaction_text(const nlohmann::json& transaction) {
  TransactionText t;
  if (!transaction.is_object()) return t;
  for (auto it = transaction.begin(); it != transaction.end(); ++it) {
    if (!it->is_string()) continue;
    // Only the view is stored, so the JSON object must outlive the result and stay unchanged.
    if (auto* slot = transactions_detail::slot_for(t, it.key())) *slot = it->get_ref<const std::string&>();
  }
  return t;
}

std::optional<double> read_bank_amount(std::string_view amount) {
  auto value = models::parse_decimal(amount);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

Spending spending_amount(const TransactionText& transaction) {
  auto amount = read_bank_amount(transaction.amount);
  if (!amount) return {};
  // A charge of "12.50" on a card and "-12.50" on any other account type both give 12.5; zero and
  // the opposite sign give no spending.
  if (transaction.account_type == "credit") {
    if (*amount > 0) return {true, *amount};
    return {};
  }
  if (*amount < 0) return {true, -*amount};
  return {};
}

Spending spending_amount(const nlohmann::json& transaction) {
  // Reads just the two members the rule needs and leaves the other views empty.
  TransactionText t;
  t.amount = models::text_member(transaction, "amount");
  t.account_type = models::text_member(transaction, "account_type");
  return spending_amount(t);
}

void sort_transactions_by_date(std::vector<nlohmann::json>& transactions) {
  std::stable_sort(transactions.begin(), transactions.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) { return models::compare_transactions_by_date(a, b) < 0; });
}

}  // namespace kelo::teller
