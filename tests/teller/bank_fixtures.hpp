#pragma once
// Transactions in the shape the bank connection hands to the analytics.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelo::teller::testing {

struct Tx {
  std::string id{};
  std::string amount{};
  std::string date{};
  std::string description{};
  std::string category{};
  std::string status = "posted";
  std::string account_id = "acc_checking";
  std::string account_type = "depository";
  std::string account_name = "Checking";
  std::string account_last_four = "1234";
  std::string institution = "First Bank";

  nlohmann::json json() const {
    return {{"id", id},
            {"amount", amount},
            {"date", date},
            {"description", description},
            {"category", category},
            {"status", status},
            {"account_id", account_id},
            {"account_type", account_type},
            {"account_name", account_name},
            {"account_last_four", account_last_four},
            {"institution", institution}};
  }
};

inline std::vector<nlohmann::json> to_json(const std::vector<Tx>& txs) {
  std::vector<nlohmann::json> out;
  for (const auto& t : txs) out.push_back(t.json());
  return out;
}

}  // namespace kelo::teller::testing
