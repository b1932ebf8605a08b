#pragma once
// The bank transaction object as the analytics read it, the rule that says
// whether a transaction is money spent, and the newest-first date order.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::teller {

// The text members of one transaction object, read in one walk over its
// members. A missing member, one that is not a JSON text, or a value that is
// not an object reads as the empty text. The views borrow from the object.
struct TransactionText {
  std::string_view id;
  std::string_view amount;
  std::string_view date;
  std::string_view description;
  std::string_view category;
  std::string_view status;
  std::string_view account_id;
  std::string_view account_type;
  std::string_view account_name;
  std::string_view account_last_four;
  std::string_view institution;

  bool pending() const { return status == "pending"; }
};

TransactionText read_transaction_text(const nlohmann::json& transaction);

// The amount text as a number. A non-finite value is as unreadable as a text
// that is no decimal: one "-inf" from the bank must not turn every total into
// "$inf" or "nan%".
std::optional<double> read_bank_amount(std::string_view amount);

struct Spending {
  bool is_spending = false;
  double amount = 0;  // above zero when is_spending
};

// Money leaving an ordinary account is negative; on a card account (type
// exactly "credit") a charge is positive.
Spending spending_amount(const TransactionText& transaction);
Spending spending_amount(const nlohmann::json& transaction);

// Newest first by the `date` text compared as bytes; undated objects last;
// equal dates keep their order.
void sort_transactions_by_date(std::vector<nlohmann::json>& transactions);

}  // namespace kelo::teller
