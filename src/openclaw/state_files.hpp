#pragma once
// The files a gateway instance reads from its state folder at start.
#include "core/result.hpp"
#include "openclaw/config.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace kelo::openclaw {

// <state_dir>/agents/main/agent/auth-profiles.json; written only when at
// least one provider has a key.
Status write_agent_auth_profiles(const std::map<std::string, std::string>& profiles,
                                 const std::filesystem::path& state_dir);
// <state_dir>/openclaw.json with the token, the node commands and the relay.
Status write_browser_config(const GatewayConfig& config, const std::filesystem::path& state_dir);
// <state_dir>/openclaw.json with the token and the browser disabled.
Status write_orchestrator_config(const GatewayConfig& config, const std::filesystem::path& state_dir);

// Writes `text` through a temporary file in the same folder and a rename, so a
// reader never sees half a file; `owner_only` gives the file mode 0600.
Status write_file_atomic(const std::filesystem::path& path, const std::string& text, bool owner_only);

}  // namespace kelo::openclaw
