#pragma once
// Random version-4 UUIDs for leases and consent drafts.
#include <string>

namespace kelo::safety {

// Hyphenated lower-case form, 36 characters.
std::string new_uuid_v4();

}  // namespace kelo::safety
