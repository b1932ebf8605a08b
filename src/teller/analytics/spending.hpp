#pragma once
// Where the money goes: spending per display category with its share, the
// totals spent and received, their net, and the dates the figures cover.
#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kelo::teller {

inline constexpr std::string_view kCompletenessNote =
    "Data limited to the most recent 250 transactions per account. High-volume accounts may be missing older "
    "transactions within the requested date range. Treat totals as approximate if the date range spans more than "
    "1-2 months.";

// Dates compare as texts; a given bound, even an empty one, adds the
// completeness note. Never fails.
nlohmann::json spending_by_category(std::span<const nlohmann::json> transactions,
                                    std::optional<std::string_view> from_date = std::nullopt,
                                    std::optional<std::string_view> to_date = std::nullopt);

// Largest amount first by the money text read back; equal amounts keep their order.
void sort_spending_by_amount(std::vector<nlohmann::json>& entries);

}  // namespace kelo::teller
