#pragma once
// The provider catalogue compiled into the program, and the cloud service's
// base address its redirect addresses were built with (both build settings).
#include <string_view>

namespace kelo::mcp {

// The JSON array of catalogue entries.
std::string_view embedded_provider_catalog();
std::string_view cloud_base_url();

}  // namespace kelo::mcp
