#pragma once
// Local MCP servers: the command a provider's server is started with, kept
// in the credential vault with the environment values it needs, and the
// user's approval of exactly that command. Nothing is started without an
// approval of the command as it stands; changing the command, its arguments
// or the names of its variables asks for a new one.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mcp/mcp_client.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelo {
class VaultCell;
namespace models {
struct ProviderConfig;
struct UserConnection;
}  // namespace models
}  // namespace kelo

namespace kelo::mcp {

struct LocalServer {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // What the user approved: the command, its arguments and the variable
  // names, as they were then.
  std::optional<nlohmann::json> approved;

  nlohmann::json what_runs() const;
  bool is_approved() const { return approved && *approved == what_runs(); }
  // The command line as the approval shows it.
  std::string command_line() const;
};

// The package a catalogue entry's local server is fetched as, pinned to the
// exact version that was vetted ("<name>@<version>" for npm,
// "<name>==<version>" for PyPI); nothing for an entry without a package or
// with one the catalogue does not pin.
struct PackagePin {
  std::string registry;  // "npm" or "PyPI"
  std::string name;
  std::string version;
};
std::optional<PackagePin> pinned_package(const models::ProviderConfig& entry);

// The install command of a catalogue entry: "npx -y <name>@<version>",
// "uvx <name>==<version>", or its own command and arguments; empty for a
// remote one, and for a package that is not pinned: an unvetted package is
// never run on a guess.
std::vector<std::string> install_command(const models::ProviderConfig& entry);
// Where a pinned package comes from, as the approval shows it; empty without one.
std::string install_origin(const models::ProviderConfig& entry);
// Why a package entry cannot be connected with one click (its package is
// not vetted); empty when it can, or when it runs no package.
std::string one_click_unavailable(const models::ProviderConfig& entry);

// mcp_add_local: stores the command and its environment (approval withdrawn
// unless nothing that runs changed); {success, needs_approval, command_line}.
Task<Result<nlohmann::json>> add_local_server(VaultCell& vault, std::string name, std::string command,
                                              std::vector<std::string> args, nlohmann::json env);
// mcp_approve_command: the user's consent to run the stored command.
Task<Result<nlohmann::json>> approve_local_command(VaultCell& vault, std::string name);
Task<Result<std::optional<LocalServer>>> get_local_server(VaultCell& vault, std::string name);
Task<Status> remove_local_server(VaultCell& vault, std::string name);

// How to start an approved server: the program found on `path_list`, the
// environment the server gets (PATH and HOME, its stored variables, and the
// catalogue entry's mappings filled from the connection and the vault), the
// user's home as working folder. A command that is not approved as it
// stands, or not installed, is an error saying so.
struct LaunchInputs {
  std::string path_list;
  std::filesystem::path home;
  const models::ProviderConfig* entry = nullptr;
  const models::UserConnection* connection = nullptr;
  // Values of "vault:" mappings.
  std::map<std::string, std::string> vault_values;
  // Where vetted packages are installed from their locks; empty:
  // "mcp-packages" in Kelo's data folder.
  std::filesystem::path packages_dir{};
};
// An npx command whose package is a vetted pin does not run npx: the
// package's lock, shipped with its vetting, is written into a folder of its
// own below `packages_dir`, installed there with `npm ci` (no install
// scripts; again only when the lock changed) and its program run from
// there with the arguments after the package, so the code that was vetted
// is the code that runs, dependencies included.
Result<StdioLaunch> local_launch(const std::string& name, const LocalServer& server, const LaunchInputs& inputs);

}  // namespace kelo::mcp
