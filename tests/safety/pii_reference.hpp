#pragma once
// The first form of the personal-data redaction, kept beside the tests as the
// answer the current one must give byte for byte.
#include "safety/pii.hpp"

#include <string>
#include <string_view>

namespace kelo::safety::pii_reference {

PiiScanResult redact_text(std::string_view text, const PiiOverrides& overrides);
std::string redact_for_model(std::string_view text, const PiiOverrides& overrides);

}  // namespace kelo::safety::pii_reference
