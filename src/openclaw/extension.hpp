#pragma once
// Keeps the browser extension folder in the user's profile current.
#include "core/result.hpp"
#include "openclaw/config.hpp"

#include <filesystem>

namespace kelo::openclaw {

// <home>/.kelo/chrome-extension; "." stands in for a home that can't be found.
std::filesystem::path extension_target_dir(const std::filesystem::path& home);

// The origin the browser gives the extension it loads unpacked from
// `extension_target_dir(home)`: "chrome-extension://<id>", the id drawn as
// the browser draws it, from the manifest's key when it has one, else from
// the folder's absolute path (symbolic links resolved).
std::string extension_origin(const std::filesystem::path& home);

Status install_browser_extension(const std::filesystem::path& package_dir, const GatewayConfig& config,
                                 const std::filesystem::path& home);
Status copy_extension_dir(const std::filesystem::path& source, const std::filesystem::path& target);
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace kelo::openclaw
