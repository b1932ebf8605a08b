#pragma once
// The files a gateway instance reads from its state folder at start.
#include "core/result.hpp"
#include "models/policy.hpp"
#include "openclaw/config.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelo::openclaw {

// <state_dir>/agents/main/agent/auth-profiles.json; written only when at
// least one provider has a key. The file and the folders down to it are
// owner-only: the keys stand there in the clear.
Status write_agent_auth_profiles(const std::map<std::string, std::string>& profiles,
                                 const std::filesystem::path& state_dir);
// <state_dir>/openclaw.json with the token, the node commands, the relay,
// the browser's navigation policy, the gateway's own tools closed but
// `nodes` and `browser`, Kelo's judge plugin (written into
// <state_dir>/kelo-judge) as the only plugin, and what both forms hold: no
// update check, the log file.
Status write_browser_config(const GatewayConfig& config, const std::filesystem::path& state_dir);
// <state_dir>/openclaw.json with the token, the browser disabled, every
// tool of the gateway closed, no plugins, no update check, the log file.
Status write_orchestrator_config(const GatewayConfig& config, const std::filesystem::path& state_dir);

// The browser's navigation policy: the gateway judges no address and no
// host itself. Kelo's browser guard, the proxy the browser goes through,
// decides every request the browser makes (the firewall's rules, allowlist
// and blocklist mode alike, then every private, loopback and other
// special-use address) and logs each navigation; a host allow-list here
// would refuse the agent's own address before the guard sees it, unlogged.
// The gateway's strict address mode would open no tab through the extension
// relay at all, and it judges only the address the agent names, not where a
// redirect or the page's own script goes.
nlohmann::json browser_ssrf_policy();

// The node commands <state_dir>/openclaw.json lets through now, in the
// file's order; empty when there is no such list.
std::vector<std::string> written_node_commands(const std::filesystem::path& state_dir);

// `top` and every folder below it down to `leaf`, made when missing, with
// mode 0700.
std::error_code make_owner_only_dirs(const std::filesystem::path& top, const std::filesystem::path& leaf);

// Writes `text` through a temporary file in the same folder and a rename, so a
// reader never sees half a file; `owner_only` gives the file mode 0600.
Status write_file_atomic(const std::filesystem::path& path, const std::string& text, bool owner_only);

}  // namespace kelo::openclaw
