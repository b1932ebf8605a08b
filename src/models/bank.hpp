#pragma once
// The bank's records: accounts and transactions as the bank's API sends them,
// the linked logins kept in the vault, and the JSON the front-end and the
// agent's tools receive. Every conversion is total: a missing member or one of
// the wrong JSON type takes its default.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::models {

struct TellerAccount {
  std::string id;
  std::string name;
  std::string last_four;
  std::string type;
  std::string subtype;
  std::string institution;  // the institution's display name
  bool operator==(const TellerAccount&) const = default;
};

struct TellerTransaction {
  std::string id;
  std::string amount;  // the decimal text exactly as the bank sent it
  std::string date;
  std::string description;
  std::string category;
  std::string status;
  std::string account_id;  // the account the transactions were asked for
  bool operator==(const TellerTransaction&) const = default;
};

struct TellerBalance {
  std::string account_id;
  std::string available;
  std::string ledger;
  std::string currency;
  bool operator==(const TellerBalance&) const = default;
};

// One linked bank login. The token bytes are a secret protected for the
// current user: no conversion here reads them, and they are never logged.
struct TellerEnrollment {
  std::string enrollment_id;
  std::vector<std::uint8_t> access_token_encrypted;
  std::string institution_name;
  std::vector<TellerAccount> accounts;
  bool operator==(const TellerEnrollment&) const = default;
};

// The accounts reply; `institution` is the `name` inside its object.
std::vector<TellerAccount> map_teller_accounts(const nlohmann::json& reply);
// The accounts stored with an enrollment; `institution` is plain text there.
std::vector<TellerAccount> map_enrollment_accounts(const nlohmann::json& stored);
// The transactions reply for one account; `amount` defaults to "0" and
// `category` is read from `details`.
std::vector<TellerTransaction> map_teller_transactions(const nlohmann::json& reply, std::string_view account_id);

nlohmann::json map_enrollment_accounts_json(std::span<const TellerAccount> accounts);
// The summaries of the linked logins, without the token.
nlohmann::json map_enrollments_json(std::span<const TellerEnrollment> enrollments);
nlohmann::json map_transactions_json(std::span<const TellerTransaction> transactions);

// One row of the spending table.
struct CategoryTotal {
  std::string_view category;
  double amount = 0;
  std::uint64_t count = 0;
};
// One entry per row, in the rows' order: `amount` as bank money text and
// `percentage` as the share of `grand_total` (0.0% unless it is above zero).
nlohmann::json category_totals_json(std::span<const CategoryTotal> totals, double grand_total);

// Remove every element whose `id` (`enrollment_id`) is a text equal to `id`;
// the others keep their order. A value that is not an array stays as it is.
void remove_goal_by_id(nlohmann::json& list, std::string_view id);
void remove_enrollment_by_id(nlohmann::json& list, std::string_view id);

}  // namespace kelo::models
