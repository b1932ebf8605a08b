#pragma once
// What to do with a personal-data finding; JSON texts "pass", "mask",
// "redact", "block" in this order.
#include <optional>
#include <string_view>

namespace kelo::safety {

enum class PiiAction { Pass, Mask, Redact, Block };

std::string_view pii_action_text(PiiAction a);
std::optional<PiiAction> pii_action_from_text(std::string_view s);

}  // namespace kelo::safety
