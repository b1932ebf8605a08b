#pragma once
// The fixed records read from the brokerage service's replies. Readers never
// fail: a missing or mistyped member takes its default.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelo::snaptrade {

using json = nlohmann::json;

struct BrokerageAccount {
  std::string id;
  std::string name;
  std::string number;
  std::string account_type;
  std::string institution_name;
  std::string brokerage_slug;
  std::string authorization_id;
  std::string currency = "USD";
};

struct BrokerageAuthorization {
  std::string id;
  std::string brokerage_slug;
  std::string brokerage_name;
  std::string created_date;
  std::vector<BrokerageAccount> accounts;  // never filled by the reader
};

struct BrokeragePosition {
  std::string account_id;
  std::string symbol;
  std::string symbol_id;
  double units = 0;
  double price = 0;
  double open_pnl = 0;
  double day_pnl = 0;
  double average_purchase_price = 0;
  std::string currency = "USD";
};

struct BrokerageOrder {
  std::string id;
  std::string account_id;
  std::string symbol;
  std::string action;
  double units = 0;
  std::optional<double> price;
  std::string status;
  std::optional<std::string> time_executed;
  std::string order_type = "Market";
  std::string time_in_force = "GFD";
};

struct BrokerageBalance {
  std::string account_id;
  std::string cash = "null";
  std::string market_value = "null";
  std::string total_value = "null";
  std::string currency = "USD";
};

BrokerageAccount read_brokerage_account(const json& element);
BrokerageAuthorization read_authorization(const json& element);
BrokeragePosition read_snaptrade_position(const json& element, const std::string& account_id);
BrokerageOrder read_snaptrade_order(const json& element, const std::string& account_id);
BrokerageBalance read_snaptrade_balance(const json& element, const std::string& account_id);

// One record per element of a reply array, in order; anything else gives none.
std::vector<BrokerageAccount> map_brokerage_accounts(const json& elements);
std::vector<BrokerageAuthorization> map_authorizations(const json& elements);
std::vector<BrokeragePosition> map_positions(const json& elements, const std::string& account_id);
std::vector<BrokerageOrder> map_orders(const json& elements, const std::string& account_id);
std::vector<BrokerageBalance> map_balances(const json& elements, const std::string& account_id);

// {currency, id, name, number, type} of each account of the authorization.
json authorization_accounts_json(const std::vector<BrokerageAccount>& accounts,
                                 const BrokerageAuthorization& authorization);

}  // namespace kelo::snaptrade
