#pragma once
// The order history of every brokerage account, or of one broker's accounts,
// as one list of flat order objects, newest first.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "snaptrade/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo {
class TokenVault;
}

namespace kelo::snaptrade {

struct Services;
enum class Caller;

// The twelve-key object of one order of one account.
json order_object(const BrokerageOrder& order, const BrokerageAccount& account);

// Stable, by `time_executed` text descending; no time sorts last.
void sort_orders_newest_first(std::vector<json>& orders);

Task<Result<std::vector<json>>> fetch_all_orders(const Services& services, TokenVault& tokens, Caller caller,
                                                 std::optional<std::string> broker,
                                                 std::optional<std::string> status, std::uint32_t count);

}  // namespace kelo::snaptrade
