#pragma once
// The user's domain firewall in firewall.json: ordered allow/block rules
// with a default action. Every operation reads the file afresh (but the
// checks on the run time's threads, which keep `FirewallRules`); changes
// rewrite it whole, atomically, under the file's lock (held by the caller).
#include "core/result.hpp"
#include "models/policy.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo::safety {

using models::FirewallConfig;
using models::FirewallRule;

struct DomainCheck {
  bool allowed = true;
  std::optional<std::string> matched_rule;
};

std::filesystem::path firewall_path(const std::filesystem::path& home);
// The rules of firewall.json, the defaults when there is no file; one that
// can't be read or isn't a valid configuration (a folder in its place among
// them) is "firewall.json cannot be read (…)".
Result<FirewallConfig> read_firewall_config(const std::filesystem::path& home);
// What applies while the file can't be read: every domain blocked.
FirewallConfig closed_firewall_config();
// For the checks: the file's rules, or the closed configuration while it
// can't be read (a firewall that can't read its rules blocks).
FirewallConfig load_firewall_config(const std::filesystem::path& home);
Status save_firewall_config(const std::filesystem::path& home, const FirewallConfig& config);
DomainCheck check_domain(const FirewallConfig& config, std::string_view domain);
// Why the rules decided as they did, in the user's words: the deciding
// rule's pattern ("matches {pattern}"), else the default action ("no rule
// matches; default is {action}").
std::string decision_reason(const FirewallConfig& config, std::string_view domain);

// The rules of firewall.json held in memory, for the checks that run on the
// run time's threads (the agent's browser asks for every request): read at
// start and again after each change the firewall's commands make, so a
// change holds from the next request on without a file read on the way.
// While the file can't be read (or before the first read) it holds why, and
// the checks block.
class FirewallRules {
 public:
  using Rules = std::shared_ptr<const Result<FirewallConfig>>;
  explicit FirewallRules(std::filesystem::path home);
  const std::filesystem::path& home() const { return home_; }
  // The rules now: a short lock, no file access.
  Rules current() const;
  // Reads the file again (blocking file work: the blocking pool's), then
  // tells each listener, so what was let through under the old rules can
  // be judged again.
  void reload();
  // Called after every reload, on the reloading thread; it must not block.
  void on_change(std::function<void()> listener) const;

 private:
  std::filesystem::path home_;
  std::mutex reading_;  // one read at a time, so an older read never lands last
  mutable std::mutex mutex_;
  Rules rules_;
  mutable std::vector<std::function<void()>> listeners_;
};

// The command bodies (blocking file work; the callers hold the file's lock).
// While the file can't be read, reading it answers why, a rule change is
// refused and leaves it as it is, and saving a whole configuration (the
// user's deliberate replacement) first moves it aside under a dated name.
Result<nlohmann::json> firewall_get_config(const std::filesystem::path& home);
Result<nlohmann::json> firewall_save_config(const std::filesystem::path& home, const nlohmann::json& config);
Result<nlohmann::json> firewall_add_rule(const std::filesystem::path& home, const nlohmann::json& rule);
Result<nlohmann::json> firewall_remove_rule(const std::filesystem::path& home, const std::string& rule_id);
nlohmann::json firewall_check_domain(const std::filesystem::path& home, std::string_view domain);

}  // namespace kelo::safety
