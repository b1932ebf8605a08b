#pragma once
// Subscriptions and other charges that repeat at a regular interval: what
// each costs a year and when the next one is due.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelo::teller {

// Never fails.
nlohmann::json detect_recurring_charges(std::span<const nlohmann::json> transactions);

// Calendar dates as "%Y-%m-%d" texts, counted in days since 1970-01-01. The
// year has one to nine digits, month and day one or two; nothing may follow.
std::optional<std::int64_t> parse_charge_date(std::string_view text);
// Four digits at least: year 10000 keeps all five.
std::string format_charge_date(std::int64_t days);

}  // namespace kelo::teller
