#pragma once
// Charges the user may want to check: far above the account's usual
// spending, a large first charge from a merchant, a round large sum, the same
// charge twice on one day. Each flagged once, with every reason, newest first.
#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

namespace kelo::teller {

inline constexpr std::string_view kSuspiciousMethodology =
    "Flagged by: (1) amount >3× your account average, (2) large charge from first-time merchant, (3) round amounts "
    "≥$500, (4) same-day duplicate charges.";

// Never fails.
nlohmann::json detect_suspicious_transactions(std::span<const nlohmann::json> transactions);

}  // namespace kelo::teller
