#pragma once
// The provider catalogue compiled into the program, and the cloud service's
// base address its redirect addresses were built with (both build settings).
#include <span>
#include <string_view>

namespace kelo::mcp {

// The JSON array of catalogue entries.
std::string_view embedded_provider_catalog();
std::string_view cloud_base_url();

// A vetted npm package with the package.json and package-lock.json that fix
// its whole dependency tree, as they were vetted.
struct VettedLock {
  std::string_view name;
  std::string_view version;
  std::string_view manifest;
  std::string_view lock;
};
std::span<const VettedLock> embedded_vetted_locks();

}  // namespace kelo::mcp
