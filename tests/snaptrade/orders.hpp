#pragma once
// Order objects for the trading analytics tests, in the order history's shape.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelo::snaptrade::testing {

struct OrderSpec {
  std::string action = "BUY";
  nlohmann::json quantity = 1;
  nlohmann::json price = 100;
  nlohmann::json time = nullptr;  // null leaves `time_executed` out
  std::string symbol = "AAPL";
  std::string status = "filled";
};

inline nlohmann::json make_order(const OrderSpec& s) {
  nlohmann::json o = {{"action", s.action}, {"quantity", s.quantity}, {"price", s.price},
                      {"symbol", s.symbol}, {"status", s.status},     {"account_id", "acc-1"}};
  if (!s.time.is_null()) o["time_executed"] = s.time;
  return o;
}

inline nlohmann::json buy(double quantity, double price, std::string time, std::string symbol = "AAPL") {
  return make_order({"BUY", quantity, price, std::move(time), std::move(symbol)});
}

inline nlohmann::json sell(double quantity, double price, std::string time, std::string symbol = "AAPL") {
  return make_order({"SELL", quantity, price, std::move(time), std::move(symbol)});
}

// An executed order that closes nothing: a buy without a price.
inline nlohmann::json unpriced(std::string time, std::string symbol = "MSFT") {
  return make_order({"BUY", 1, nullptr, std::move(time), std::move(symbol)});
}

}  // namespace kelo::snaptrade::testing
