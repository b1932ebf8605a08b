#include "teller/analytics/suspicious.hpp"

#include "models/sort_orders.hpp"
#include "teller/analytics/merchant_names.hpp"
#include "teller/analytics/money_text.hpp"
#include "teller/analytics/transactions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelo::teller {

namespace suspicious_detail {

constexpr std::uint32_t kNoMerchant = std::numeric_limits<std::uint32_t>::max();

// A spending transaction read once; the passes below work on these rows.
struct Charge {
  const TransactionText* text;
  double amount;
  bool pending;
  std::uint32_t account;
  std::uint32_t merchant;   // kNoMerchant for an empty name
  std::uint32_t duplicate;  // index of its duplicate key
};

// Gives each distinct key a dense number, in the order first seen.
template <class Key>
class Numbering {
 public:
  std::uint32_t operator()(Key key) {
    auto [it, added] = numbers_.try_emplace(std::move(key), static_cast<std::uint32_t>(numbers_.size()));
    return it->second;
  }
  std::size_t size() const { return numbers_.size(); }

 private:
  std::unordered_map<Key, std::uint32_t> numbers_;
};

bool is_round(double amount) {
  return amount >= 1000 && amount == std::floor(amount) && std::fmod(amount, 500.0) == 0;
}

std::vector<std::string> reasons_for(const Charge& c, double average, std::uint32_t merchant_count,
                                     std::uint32_t duplicate_count) {
  std::vector<std::string> reasons;
  if (c.amount > 3 * average && c.amount > 50) {
    reasons.push_back(fmt::format("Unusually large — ${:.2f} vs your typical ${:.2f}", c.amount, average));
  }
  if (c.merchant != kNoMerchant && merchant_count == 1 && c.amount > 200) {
    reasons.push_back(fmt::format("Large charge (${:.2f}) from a merchant not seen before in your history", c.amount));
  }
  if (is_round(c.amount)) {
    reasons.push_back(fmt::format("Unusually round amount: ${:.0f} — verify this is expected", c.amount));
  }
  if (duplicate_count >= 2) {
    reasons.push_back(fmt::format("Possible duplicate — same amount (${:.2f}) from this merchant on the same day", c.amount));
  }
  return reasons;
}

}  // namespace suspicious_detail

nlohmann::json detect_suspicious_transactions(std::span<const nlohmann::json> transactions) {
  using namespace suspicious_detail;
  std::vector<TransactionText> texts;
  texts.reserve(transactions.size());
  for (const auto& value : transactions) texts.push_back(read_transaction_text(value));

  Numbering<std::string_view> accounts;
  Numbering<std::string> merchants;
  Numbering<std::string> duplicate_keys;
  std::vector<Charge> charges;
  std::string key;
  for (const auto& t : texts) {
    const Spending spent = spending_amount(t);
    if (!spent.is_spending) continue;
    std::string merchant = normalize_merchant_name(t.description);
    key.clear();
    fmt::format_to(std::back_inserter(key), "{}|{}|{:.2f}", merchant, t.date, spent.amount);
    const std::uint32_t merchant_number = merchant.empty() ? kNoMerchant : merchants(std::move(merchant));
    charges.push_back({&t, spent.amount, t.pending(), accounts(t.account_id), merchant_number, duplicate_keys(key)});
  }

  // Averages over the posted charges, each added in list order; the charge
  // under test is part of its own account's average.
  std::vector<double> sums(accounts.size(), 0.0);
  std::vector<std::uint32_t> posted(accounts.size(), 0);
  std::vector<std::uint32_t> merchant_counts(merchants.size(), 0);
  std::vector<std::uint32_t> duplicate_counts(duplicate_keys.size(), 0);
  for (const auto& c : charges) {
    if (!c.pending) {
      sums[c.account] += c.amount;
      posted[c.account] += 1;
    }
    if (c.merchant != kNoMerchant) merchant_counts[c.merchant] += 1;
    duplicate_counts[c.duplicate] += 1;
  }

  std::unordered_set<std::string_view> flagged_ids;
  std::vector<nlohmann::json> flagged;
  for (const auto& c : charges) {
    if (c.pending || flagged_ids.contains(c.text->id)) continue;
    const double average = sums[c.account] / posted[c.account];
    auto reasons = reasons_for(c, average, c.merchant == kNoMerchant ? 0 : merchant_counts[c.merchant],
                               duplicate_counts[c.duplicate]);
    if (reasons.empty()) continue;
    flagged_ids.insert(c.text->id);
    const TransactionText& t = *c.text;
    flagged.push_back({{"account", fmt::format("{} ···{}", t.account_name, t.account_last_four)},
                       {"amount", bank_money_text(c.amount)},
                       {"date", t.date},
                       {"description", t.description},
                       {"institution", t.institution},
                       {"reasons", std::move(reasons)}});
  }
  std::stable_sort(flagged.begin(), flagged.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) { return models::compare_flagged_by_date(a, b) < 0; });

  nlohmann::json result;
  result["count"] = static_cast<std::uint64_t>(flagged.size());
  result["methodology"] = kSuspiciousMethodology;
  result["suspicious_transactions"] = std::move(flagged);
  return result;
}

}  // namespace kelo::teller
