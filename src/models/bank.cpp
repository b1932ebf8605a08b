/*
 * Turns loose JSON into bank records and bank records back into JSON, and removes list entries by
 * id. The readers share `map_array` and the small member lookups in `bank_detail`, so a reply that
 * is no array yields an empty vector. The writers emit a fixed set of keys for every record.
 */
#include "models/bank.hpp"

#include "models/sort_orders.hpp"
#include "models/money_text.hpp"

namespace kelo::models {

namespace bank_detail {

// The result refers into `object` or to one shared static null, so `object` must outlive it.
// Lookups can be chained, since a null passed back in gives the same null again.
const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

std::string text_of(const nlohmann::json& object, std::string_view key) { return std::string(text_member(object, key)); }

// Nothing is filtered: there is one record per element, in the array's order.
template <class Record, class Read>
std::vector<Record> map_array(const nlohmann::json& array, Read read) {
  std::vector<Record> out;
  if (!array.is_array()) return out;
  out.reserve(array.size());
  for (const auto& element : array) out.push_back(read(element));
  return out;
}

// The values are matched to the members of TellerAccount by position. They are all strings, so a
// swapped pair would still compile; keep the order of the struct.
TellerAccount account_of(const nlohmann::json& a, std::string institution) {
  return {text_of(a, "id"), text_of(a, "name"), text_of(a, "last_four"), text_of(a, "type"), text_of(a, "subtype"),
          std::move(institution)};
}

// The amount stays the bank's text; only a missing or non-text one is "0".
std::string amount_of(const nlohmann::json& t) {
  const auto& m = member_or_null(t, "amount");
  return m.is_string() ? m.get<std::string>() : std::string("0");
}

void remove_by_text_member(nlohmann::json& list, std::string_view key, std::string_view id) {
  if (!list.is_array()) return;
  // get_ref throws on any other JSON type, which is why the array test comes first.
  auto& elements = list.get_ref<nlohmann::json::array_t&>();
  std::erase_if(elements, [&](const nlohmann::json& e) {
    const auto& m = member_or_null(e, key);
    // An element that lacks the key, or holds something other than text there, counts as no match
    // and stays.
    return m.is_string() && m.get_ref<const std::string&>() == id;
  });
}

}  // namespace bank_detail

std::vector<TellerAccount> map_teller_accounts(const nlohmann::json& reply) {
  using namespace bank_detail;
  return map_array<TellerAccount>(reply, [](const nlohmann::json& a) {
    return account_of(a, text_of(member_or_null(a, "institution"), "name"));
  });
}

std::vector<TellerAccount> map_enrollment_accounts(const nlohmann::json& stored) {
  using namespace bank_detail;
  return map_array<TellerAccount>(stored, [](const nlohmann::json& a) { return account_of(a, text_of(a, "institution")); });
}

std::vector<TellerTransaction> map_teller_transactions(const nlohmann::json& reply, std::string_view account_id) {
  using namespace bank_detail;
  // Positional like the accounts. The reply's own account id is not read; each record is stamped
  // with the one the caller asked for.
  return map_array<TellerTransaction>(reply, [&](const nlohmann::json& t) {
    return TellerTransaction{text_of(t, "id"),          amount_of(t),
                             text_of(t, "date"),        text_of(t, "description"),
                             text_of(member_or_null(t, "details"), "category"),
                             text_of(t, "status"),      std::string(account_id)};
  });
}

// Uses the keys that `map_enrollment_accounts` reads, with the institution as plain text, so a
// stored list maps back to equal accounts.
nlohmann::json map_enrollment_accounts_json(std::span<const TellerAccount> accounts) {
  auto out = nlohmann::json::array();
  for (const auto& a : accounts) {
    out.push_back(nlohmann::json{{"id", a.id}, {"name", a.name}, {"last_four", a.last_four}, {"type", a.type}, {"subtype", a.subtype},
                   {"institution", a.institution}});
  }
  return out;
}

nlohmann::json map_enrollments_json(std::span<const TellerEnrollment> enrollments) {
  // Starting from an array rather than a default value makes no enrollments come out as [] and not
  // as null.
  auto out = nlohmann::json::array();
  for (const auto& e : enrollments) {
    out.push_back(nlohmann::json{{"enrollment_id", e.enrollment_id},
                   {"institution_name", e.institution_name},
                   {"account_count", static_cast<std::uint64_t>(e.accounts.size())},
                   {"accounts", map_enrollment_accounts_json(e.accounts)}});
  }
  return out;
}

nlohmann::json map_transactions_json(std::span<const TellerTransaction> transactions) {
  auto out = nlohmann::json::array();
  for (const auto& t : transactions) {
    out.push_back(nlohmann::json{{"id", t.id},
                   {"amount", t.amount},
                   {"date", t.date},
                   {"description", t.description},
                   {"category", t.category},
                   {"status", t.status},
                   {"account_id", t.account_id}});
  }
  return out;
}

nlohmann::json category_totals_json(std::span<const CategoryTotal> totals, double grand_total) {
  auto out = nlohmann::json::array();
  for (const auto& row : totals) {
    // A row of 25 in a total of 200 gives 12.5. A total of zero or below gives 0, which also keeps
    // the division away from zero.
    const double share = grand_total > 0 ? row.amount / grand_total * 100 : 0.0;
    out.push_back(nlohmann::json{{"amount", models::bank_money_text(row.amount)},
                   {"category", row.category},
                   {"percentage", models::percent_text(share)},
                   {"transaction_count", row.count}});
  }
  return out;
}

void remove_goal_by_id(nlohmann::json& list, std::string_view id) { bank_detail::remove_by_text_member(list, "id", id); }

void remove_enrollment_by_id(nlohmann::json& list, std::string_view id) {
  bank_detail::remove_by_text_member(list, "enrollment_id", id);
}

}  // namespace kelo::models
