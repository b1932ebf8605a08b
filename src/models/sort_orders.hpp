#pragma once
// The sort orders of the bank, brokerage, provider and suggestion lists. Each
// answers less, equal or greater; use them with a stable sort so equal keys
// keep their input order.
#include "models/money.hpp"

#include <nlohmann/json.hpp>

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelo::models {

// Key readers: a missing member, a non-object or a wrong JSON type gives the
// empty text or 0.
std::string_view text_member(const nlohmann::json& record, std::string_view key);
double dollar_member(const nlohmann::json& record, std::string_view key);
double money_member(const nlohmann::json& record, std::string_view key);
std::uint64_t count_member(const nlohmann::json& record, std::string_view key);

int test_status_rank(const nlohmann::json& record);      // fail 0, skip 1, pass 2, else 3
int provider_health_rank(const nlohmann::json& record);  // token_expired 0 ... healthy 5, else 6

struct SkillSuggestion {
  std::string slug;
  std::string display_name;
  bool operator==(const SkillSuggestion&) const = default;
};

using Ordering = std::weak_ordering;

Ordering compare_transactions_by_date(const nlohmann::json& a, const nlohmann::json& b);
Ordering compare_flagged_by_date(const nlohmann::json& a, const nlohmann::json& b);
Ordering compare_categories_by_amount(const nlohmann::json& a, const nlohmann::json& b);
Ordering compare_recurring_by_annual_cost(const nlohmann::json& a, const nlohmann::json& b);
// One merchant's charges: (date text, amount), oldest first.
Ordering compare_occurrences_by_date(const std::pair<std::string, double>& a, const std::pair<std::string, double>& b);
Ordering compare_orders_newest_first(const nlohmann::json& a, const nlohmann::json& b);
Ordering compare_orders_oldest_first(const nlohmann::json& a, const nlohmann::json& b);
Ordering compare_symbols_by_total_pnl(const nlohmann::json& a, const nlohmann::json& b);
Ordering compare_days_by_trade_count(const nlohmann::json& a, const nlohmann::json& b);
Ordering compare_by_status_then_provider(const nlohmann::json& a, const nlohmann::json& b);
Ordering compare_by_health_then_provider(const nlohmann::json& a, const nlohmann::json& b);
Ordering compare_suggestions_by_slug(const SkillSuggestion& a, const SkillSuggestion& b);

}  // namespace kelo::models
