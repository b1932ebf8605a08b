/*
 * Adds up spending per display category along with total spending and income. Each posted
 * transaction inside the date bounds is categorized once, and that category then decides whether
 * it counts as spending, as income or as neither. The table is indexed by category position, and
 * its non-empty rows are turned into JSON and sorted by amount at the end.
 */
#include "teller/analytics/spending.hpp"

#include "models/bank.hpp"
#include "models/sort_orders.hpp"
#include "teller/analytics/categories.hpp"
#include "models/money_text.hpp"
#include "teller/analytics/transactions.hpp"

#include <algorithm>
#include <array>

namespace kelo::teller {

namespace spending_detail {

struct Row {
  double amount = 0;
  std::uint64_t count = 0;
};

// Neither spent nor earned: money moved between the user's own accounts.
bool is_transfer(std::string_view category) { return category == "Transfers & Fees"; }

}  // namespace spending_detail

// The sort is stable, so entries with equal amounts keep the order the caller built them in.
void sort_spending_by_amount(std::vector<nlohmann::json>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return models::compare_categories_by_amount(a, b) < 0;
  });
}

nlohmann::json spending_by_category(std::span<const nlohmann::json> transactions, std::optional<std::string_view> from_date,
                                    std::optional<std::string_view> to_date) {
  using namespace spending_detail;
  const auto categories = display_categories();
  std::vector<Row> table(categories.size());
  double total_spending = 0, total_income = 0;
  std::string_view earliest, latest;

  for (const auto& value : transactions) {
    const TransactionText t = read_transaction_text(value);
    if (t.pending()) continue;
    // Text order equals calendar order for zero-padded year-month-day dates. Both bounds are
    // inclusive. A transaction with no date fails any non-empty lower bound, yet passes an upper
    // bound, since empty text sorts before everything.
    if (from_date && t.date < *from_date) continue;
    if (to_date && t.date > *to_date) continue;
    if (!t.date.empty()) {
      if (earliest.empty() || t.date < earliest) earliest = t.date;
      if (latest.empty() || t.date > latest) latest = t.date;
    }
    const std::size_t category = categorize_index(t.category, t.description);
    const std::string_view name = categories[category];
    const Spending spent = spending_amount(t);
    // Spending filed under "Income" or as a transfer enters neither the table nor the total, so
    // the rows always add up to total_spending.
    if (spent.is_spending && name != "Income" && !is_transfer(name)) {
      table[category].amount += spent.amount;
      table[category].count += 1;
      total_spending += spent.amount;
    }
    const auto amount = read_bank_amount(t.amount);
    // Income is judged by the sign of the bank amount, not by the category: a positive amount
    // filed under "Other" counts. On a credit account a positive amount is not earned money and is
    // left out.
    if (amount && *amount > 0 && t.account_type != "credit" && !is_transfer(name)) total_income += *amount;
  }

  // Rows in display order, so equal amounts come out the same way every time.
  std::vector<models::CategoryTotal> totals;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].count > 0) totals.push_back({categories[i], table[i].amount, table[i].count});
  }
  auto entries = models::category_totals_json(totals, total_spending);
  sort_spending_by_amount(entries.get_ref<nlohmann::json::array_t&>());

  nlohmann::json result;
  result["completeness_note"] = from_date || to_date ? nlohmann::json(kCompletenessNote) : nlohmann::json(nullptr);
  result["date_range"] = {{"from", earliest}, {"to", latest}};
  // Taken from the unrounded sums, not from the two total texts below.
  result["net"] = models::bank_money_text(total_income - total_spending);
  result["spending_by_category"] = std::move(entries);
  result["total_income"] = models::bank_money_text(total_income);
  result["total_spending"] = models::bank_money_text(total_spending);
  return result;
}

}  // namespace kelo::teller
