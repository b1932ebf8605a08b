/*
 * Compares JSON records for sorting by first reducing each side to a text, a number or a rank. The
 * key readers go through sort_detail::member and fall back to a fixed value, so incomplete records
 * still get a place in the list. Descending orders come from passing b before a to the same
 * helpers that ascending orders use. The two provider orders compare a rank first and the provider
 * id second.
 */
#include "models/sort_orders.hpp"

namespace kelo::models {

namespace sort_detail {

// The pointer refers into the record, so it holds only while the record lives and is not changed.
const nlohmann::json* member(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

Ordering by_number(double a, double b) {
  if (a < b) return Ordering::less;
  if (a > b) return Ordering::greater;
  return Ordering::equivalent;  // equal, or NaN on either side
}

Ordering by_text(std::string_view a, std::string_view b) {
  // Compares bytes, not dates or numbers. Dates sort correctly when they share one fixed-width
  // form: "2024-01-31" comes before "2024-02-01", but "10" also comes before "9".
  int c = a.compare(b);
  return c < 0 ? Ordering::less : c > 0 ? Ordering::greater : Ordering::equivalent;
}

Ordering by_int(long long a, long long b) { return a <=> b; }

}  // namespace sort_detail

// Returns a view into the record's own string without copying; do not keep it longer than the
// record.
std::string_view text_member(const nlohmann::json& record, std::string_view key) {
  const auto* m = sort_detail::member(record, key);
  if (!m || !m->is_string()) return {};
  return m->get_ref<const std::string&>();
}

double dollar_member(const nlohmann::json& record, std::string_view key) {
  const auto* m = sort_detail::member(record, key);
  // A JSON number is not text, so 12.5 is treated as "0" here just like a missing member.
  std::string_view text = m && m->is_string() ? std::string_view(m->get_ref<const std::string&>()) : "0";
  return parse_dollar_amount(text);
}

double money_member(const nlohmann::json& record, std::string_view key) {
  const auto* m = sort_detail::member(record, key);
  if (!m || !m->is_string()) return parse_money_text(std::nullopt);
  return parse_money_text(std::string_view(m->get_ref<const std::string&>()));
}

std::uint64_t count_member(const nlohmann::json& record, std::string_view key) {
  const auto* m = sort_detail::member(record, key);
  if (!m) return 0;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return 0;
}

// Lower ranks sort first, which puts failures at the top and unknown statuses at the end.
int test_status_rank(const nlohmann::json& record) {
  const auto* m = sort_detail::member(record, "status");
  if (!m || !m->is_string()) return 3;
  const auto& s = m->get_ref<const std::string&>();
  if (s == "fail") return 0;
  if (s == "skip") return 1;
  if (s == "pass") return 2;
  return 3;
}

int provider_health_rank(const nlohmann::json& record) {
  const auto* m = sort_detail::member(record, "health");
  if (!m || !m->is_string()) return 6;
  // The position in this list is the rank. The loop bound and the fallback 6 both equal its
  // length, so a new health text means changing all three.
  static constexpr std::string_view order[] = {"token_expired", "token_expired_refreshable", "connected_no_tools",
                                               "not_ready", "ready_not_connected", "healthy"};
  for (int i = 0; i < 6; ++i) {
    if (m->get_ref<const std::string&>() == order[i]) return i;
  }
  return 6;
}

Ordering compare_transactions_by_date(const nlohmann::json& a, const nlohmann::json& b) {
  // Swapped arguments give newest first: with a on 2024-03-01 and b on 2024-02-01 the result is
  // less, so a leads. A missing date is the empty text and goes last.
  return sort_detail::by_text(text_member(b, "date"), text_member(a, "date"));
}
Ordering compare_flagged_by_date(const nlohmann::json& a, const nlohmann::json& b) {
  return sort_detail::by_text(text_member(b, "date"), text_member(a, "date"));
}
Ordering compare_categories_by_amount(const nlohmann::json& a, const nlohmann::json& b) {
  return sort_detail::by_number(dollar_member(b, "amount"), dollar_member(a, "amount"));
}
Ordering compare_recurring_by_annual_cost(const nlohmann::json& a, const nlohmann::json& b) {
  return sort_detail::by_number(dollar_member(b, "annual_cost"), dollar_member(a, "annual_cost"));
}
Ordering compare_occurrences_by_date(const std::pair<std::string, double>& a, const std::pair<std::string, double>& b) {
  // The amount is not compared, so two charges with the same date text are equivalent.
  return sort_detail::by_text(a.first, b.first);
}
Ordering compare_orders_newest_first(const nlohmann::json& a, const nlohmann::json& b) {
  return sort_detail::by_text(text_member(b, "time_executed"), text_member(a, "time_executed"));
}
Ordering compare_orders_oldest_first(const nlohmann::json& a, const nlohmann::json& b) {
  // A missing time is the empty text, so such orders come first here but last in the newest-first
  // order.
  return sort_detail::by_text(text_member(a, "time_executed"), text_member(b, "time_executed"));
}
Ordering compare_symbols_by_total_pnl(const nlohmann::json& a, const nlohmann::json& b) {
  return sort_detail::by_number(money_member(b, "total_pnl"), money_member(a, "total_pnl"));
}
Ordering compare_days_by_trade_count(const nlohmann::json& a, const nlohmann::json& b) {
  auto x = count_member(a, "trade_count"), y = count_member(b, "trade_count");
  return y <=> x;
}
Ordering compare_by_status_then_provider(const nlohmann::json& a, const nlohmann::json& b) {
  Ordering o = sort_detail::by_int(test_status_rank(a), test_status_rank(b));
  // Only equal ranks reach the provider id: a failed "zeta" still comes before a passed "alpha".
  if (o != 0) return o;
  return sort_detail::by_text(text_member(a, "provider_id"), text_member(b, "provider_id"));
}
Ordering compare_by_health_then_provider(const nlohmann::json& a, const nlohmann::json& b) {
  Ordering o = sort_detail::by_int(provider_health_rank(a), provider_health_rank(b));
  if (o != 0) return o;
  return sort_detail::by_text(text_member(a, "provider_id"), text_member(b, "provider_id"));
}
Ordering compare_suggestions_by_slug(const SkillSuggestion& a, const SkillSuggestion& b) { return sort_detail::by_text(a.slug, b.slug); }

}  // namespace kelo::models
