/*
 * Works out the default folders and binds the policy and firewall types to the codec templates,
 * which do the actual reading and writing; the functions here only choose the type and, for the
 * firewall file, the indentation.
 */
#include "models/policy.hpp"

#include "core/paths.hpp"
#include "models/codec.hpp"

namespace kelo::models {

std::vector<std::string> default_allowed_dirs() {
  auto home = paths::user_home(paths::process_env);
  // Without a home the base is ".", so both folders are relative to whatever the working directory
  // is.
  std::filesystem::path base = home ? *home : std::filesystem::path(".");
  return {paths::display(base / "Downloads"), paths::display(base / "Documents")};
}

Result<PolicyConfig> PolicyConfig::from_text(std::string_view text) { return read_text<PolicyConfig>(text); }

Result<FirewallRule> FirewallRule::read_json(const nlohmann::json& value) { return read_value<FirewallRule>(value); }
nlohmann::json FirewallRule::to_json() const { return to_value(*this); }

Result<FirewallConfig> FirewallConfig::read_json(const nlohmann::json& value) { return read_value<FirewallConfig>(value); }
Result<FirewallConfig> FirewallConfig::from_text(std::string_view text) { return read_text<FirewallConfig>(text); }
nlohmann::json FirewallConfig::to_json() const { return to_value(*this); }
std::string FirewallConfig::to_file_text() const { return to_text(*this, 2); }

}  // namespace kelo::models
