#pragma once
// The one device identity this instance presents to its gateways, kept in
// `gateway_device.json` in the data folder, so a gateway pairs one device
// with it across starts instead of a new one per connection.
#include "openclaw/frames.hpp"

#include <filesystem>
#include <memory>

namespace kelo::openclaw {

std::filesystem::path device_identity_path(const std::filesystem::path& app_home);

// The identity kept in the file: {"device_id": …, "private_key": …} (the
// Ed25519 seed, base64url), owner-only. A file that is missing, can't be
// read, or whose key doesn't give its device id is replaced by a new
// identity; a failure to write it is logged and the new identity serves this
// run all the same.
std::shared_ptr<const DeviceIdentity> load_device_identity(const std::filesystem::path& file);

}  // namespace kelo::openclaw
