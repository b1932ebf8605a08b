/*
 * Flags posted charges that look unusual and gives the reasons as text. A first pass reduces
 * spending transactions to small records and replaces accounts, merchants and duplicate keys by
 * dense numbers. A second pass uses those numbers as vector indexes to collect sums and counts,
 * and a third tests each posted charge against them. The passes cannot be merged, because a charge
 * is judged against figures that include later transactions. The records point into the caller's
 * transactions, which must stay unchanged during the call.
 */
#include "teller/analytics/suspicious.hpp"

#include "models/sort_orders.hpp"
#include "teller/analytics/merchant_names.hpp"
#include "models/money_text.hpp"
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

// Marks a charge without a merchant name. It must never be used as an index, so each lookup in
// merchant_counts checks for it first.
constexpr std::uint32_t kNoMerchant = std::numeric_limits<std::uint32_t>::max();

// A spending transaction reduced to what the passes below compare; the rest
// of the object is read again only when it is flagged.
struct Charge {
  // Points into the caller's span and is owned there; the record must not outlive the call.
  const nlohmann::json* source;
  std::string_view id;
  double amount;
  bool pending;
  std::uint32_t account;
  std::uint32_t merchant;   // kNoMerchant for an empty name
  std::uint32_t duplicate;  // number of its duplicate key
};

// The duplicate key "{merchant}|{date}|{amount:.2f}" as its parts: a name
// holds no "|" and the amount text none either, so equal parts are exactly
// equal keys. The amount text is short enough to need no allocation.
struct DuplicateKey {
  std::uint32_t merchant;
  std::string_view date;
  std::string amount;
  bool operator==(const DuplicateKey&) const = default;
};

// Mixes in the same three members that operator== compares, so equal keys get equal hashes as the
// map requires.
struct DuplicateKeyHash {
  std::size_t operator()(const DuplicateKey& k) const {
    std::size_t h = std::hash<std::string_view>{}(k.date);
    h ^= std::hash<std::string>{}(k.amount) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ (std::hash<std::uint32_t>{}(k.merchant) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Gives each distinct key a dense number, in the order first seen.
template <class Key, class Hash = std::hash<Key>>
class Numbering {
 public:
  explicit Numbering(std::size_t expected = 0) { numbers_.reserve(expected); }
  std::uint32_t operator()(Key key) {
    // The size is read before the insertion, so the first key gets 0 and the second 1; a known key
    // keeps its old number and the offered one is ignored.
    auto [it, added] = numbers_.try_emplace(std::move(key), static_cast<std::uint32_t>(numbers_.size()));
    return it->second;
  }
  // One more than the highest number given out, hence the right length for a vector indexed by
  // these numbers.
  std::size_t size() const { return numbers_.size(); }

 private:
  std::unordered_map<Key, std::uint32_t, Hash> numbers_;
};

// Multiples of 500 from 1000 upwards: 1000 and 1500 pass, while 500 and 1250 do not.
bool is_round(double amount) {
  return amount >= 1000 && amount == std::floor(amount) && std::fmod(amount, 500.0) == 0;
}

// The four tests are independent, so one charge can collect several reasons; an empty result means
// it is not flagged.
std::vector<std::string> reasons_for(const Charge& c, double average, std::uint32_t merchant_count,
                                     std::uint32_t duplicate_count) {
  std::vector<std::string> reasons;
  // The charge is part of the average it is compared with. Posted charges of 10, 10, 10 and 170
  // average 50, and 170 exceeds 150. With positive amounts at least four posted charges are
  // needed, since one charge among three cannot exceed three times their mean. The second
  // condition keeps small charges out, however low the average.
  if (c.amount > 3 * average && c.amount > 50) {
    reasons.push_back(fmt::format("Unusually large — ${:.2f} vs your typical ${:.2f}", c.amount, average));
  }
  // A count of 1 is this charge itself, so no other charge in the list comes from the merchant.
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
  Numbering<std::string_view> accounts;
  Numbering<std::string> merchants;
  Numbering<DuplicateKey, DuplicateKeyHash> duplicate_keys(transactions.size());
  std::vector<Charge> charges;
  charges.reserve(transactions.size());
  for (const auto& value : transactions) {
    const TransactionText t = read_transaction_text(value);
    const Spending spent = spending_amount(t);
    if (!spent.is_spending) continue;
    std::string merchant = normalize_merchant_name(t.description);
    const std::uint32_t merchant_number = merchant.empty() ? kNoMerchant : merchants(std::move(merchant));
    // Amounts are compared as text with two decimals, so tiny floating-point differences do not
    // separate two equal charges.
    const std::uint32_t duplicate = duplicate_keys({merchant_number, t.date, fmt::format("{:.2f}", spent.amount)});
    charges.push_back({&value, t.id, spent.amount, t.pending(), accounts(t.account_id), merchant_number, duplicate});
  }

  // Averages over the posted charges, each added in list order; the charge
  // under test is part of its own account's average.
  std::vector<double> sums(accounts.size(), 0.0);
  std::vector<std::uint32_t> posted(accounts.size(), 0);
  // The vectors are sized only now, when the first pass has given out every number that will index
  // them.
  std::vector<std::uint32_t> merchant_counts(merchants.size(), 0);
  std::vector<std::uint32_t> duplicate_counts(duplicate_keys.size(), 0);
  for (const auto& c : charges) {
    if (!c.pending) {
      sums[c.account] += c.amount;
      posted[c.account] += 1;
    }
    // Pending charges are counted here although they stay out of the averages, so a posted charge
    // can be reported as the duplicate of a pending one.
    if (c.merchant != kNoMerchant) merchant_counts[c.merchant] += 1;
    duplicate_counts[c.duplicate] += 1;
  }

  std::unordered_set<std::string_view> flagged_ids;
  std::vector<nlohmann::json> flagged;
  for (const auto& c : charges) {
    if (c.pending || flagged_ids.contains(c.id)) continue;
    // The divisor is at least 1: pending charges were skipped above, and this posted charge was
    // counted for its own account.
    const double average = sums[c.account] / posted[c.account];
    auto reasons = reasons_for(c, average, c.merchant == kNoMerchant ? 0 : merchant_counts[c.merchant],
                               duplicate_counts[c.duplicate]);
    if (reasons.empty()) continue;
    // Recorded only when flagged, so a charge without reasons does not hide a later one carrying
    // the same id.
    flagged_ids.insert(c.id);
    const TransactionText t = read_transaction_text(*c.source);
    flagged.push_back({{"account", fmt::format("{} ···{}", t.account_name, t.account_last_four)},
                       {"amount", models::bank_money_text(c.amount)},
                       {"date", t.date},
                       {"description", t.description},
                       {"institution", t.institution},
                       {"reasons", std::move(reasons)}});
  }
  std::stable_sort(flagged.begin(), flagged.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) { return models::compare_flagged_by_date(a, b) < 0; });

  nlohmann::json result;
  // Read before the list is moved into the result two lines below.
  result["count"] = static_cast<std::uint64_t>(flagged.size());
  result["methodology"] = kSuspiciousMethodology;
  result["suspicious_transactions"] = std::move(flagged);
  return result;
}

}  // namespace kelo::teller
