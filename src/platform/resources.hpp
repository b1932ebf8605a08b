#pragma once
// The files shipped beside the executable.
#include "core/result.hpp"

#include <filesystem>

namespace kelo::platform {

// <folder of the running executable>/resources.
Result<std::filesystem::path> resource_dir();
// A resource's name joined to that folder.
Result<std::filesystem::path> resolve_resource_path(const std::filesystem::path& name);

}  // namespace kelo::platform
