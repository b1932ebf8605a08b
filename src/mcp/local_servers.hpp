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

// The install command of a catalogue entry: "npx -y <npmPackage>",
// "uvx <pypiPackage>", or its own command and arguments; empty for a remote one.
std::vector<std::string> install_command(const models::ProviderConfig& entry);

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
};
Result<StdioLaunch> local_launch(const std::string& name, const LocalServer& server, const LaunchInputs& inputs);

}  // namespace kelo::mcp
