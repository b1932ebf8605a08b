/*
 * Decides whether a domain may be reached, and reads and rewrites the rules behind that decision.
 * Every read passes through `read_firewall_config`, which keeps a missing file (defaults) apart
 * from an unreadable one (an error); the checks turn that error into a block, the rule changes
 * into a refusal. Verdict and reason both come from `deciding_rule`, so rule order matters. The
 * command bodies work on the file alone: a `FirewallRules` object sees their change only once its
 * `reload` is called.
 */
#include "safety/firewall.hpp"

#include "core/atomic_file.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

namespace kelo::safety {

namespace firewall_detail {

// Folds A to Z only, whatever the locale; bytes of non-ASCII characters pass unchanged and so must
// match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A pattern "*.example.com" covers example.com itself and any depth of subdomain; one without the
// leading "*." matches the whole name only.
bool rule_matches(std::string_view pattern, std::string_view domain) {
  if (pattern.starts_with("*.")) {
    auto rest = pattern.substr(2);
    if (equal_ignoring_ascii_case(domain, rest)) return true;
    // The dot before the suffix keeps lookalikes out: for "badexample.com" (14 characters) against
    // "example.com" (11), index 2 is 'd', so it fails, while "a.example.com" has its dot at index
    // 1. The size test comes first because the unsigned subtraction would wrap on a shorter
    // domain.
    return domain.size() > rest.size() && domain[domain.size() - rest.size() - 1] == '.' &&
           equal_ignoring_ascii_case(domain.substr(domain.size() - rest.size()), rest);
  }
  return equal_ignoring_ascii_case(pattern, domain);
}

bool valid_action(const std::string& a) { return a == "allow" || a == "block"; }

}  // namespace firewall_detail

std::filesystem::path firewall_path(const std::filesystem::path& home) { return home / "firewall.json"; }

Result<FirewallConfig> read_firewall_config(const std::filesystem::path& home) {
  auto text = atomic_file::read_file_if_present(firewall_path(home));
  auto unreadable = [](const std::string& why) { return Error{"firewall.json cannot be read (" + why + ")"}; };
  if (!text) return unreadable(text.error());
  // The outer result says whether the read worked, the inner optional whether there was a file;
  // only a missing file gives the defaults, while an empty one goes on to be parsed.
  if (!*text) return FirewallConfig::default_config();
  if (!text::is_valid_utf8(**text)) return unreadable("it is not UTF-8 text");
  auto cfg = FirewallConfig::from_text(**text);
  if (!cfg) return unreadable(cfg.error());
  return cfg;
}

FirewallConfig closed_firewall_config() { return FirewallConfig{"block", {}}; }

FirewallConfig load_firewall_config(const std::filesystem::path& home) {
  auto cfg = read_firewall_config(home);
  return cfg ? std::move(*cfg) : closed_firewall_config();
}

Status save_firewall_config(const std::filesystem::path& home, const FirewallConfig& config) {
  auto file = firewall_path(home);
  std::error_code ec;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return Error{ec.message()};
  }
  return atomic_file::write_file(file, config.to_file_text());
}

namespace firewall_detail {

// The first rule that matches: it decides; none: the default action does.
const FirewallRule* deciding_rule(const FirewallConfig& config, std::string_view domain) {
  for (const auto& rule : config.rules) {
    if (rule_matches(rule.domain_pattern, domain)) return &rule;
  }
  return nullptr;
}

}  // namespace firewall_detail

DomainCheck check_domain(const FirewallConfig& config, std::string_view domain) {
  // Only the exact text "allow" lets a domain through; any other action blocks. The second field
  // is the deciding rule's id, and stays empty when the default decided.
  if (const auto* rule = firewall_detail::deciding_rule(config, domain)) return {rule->action == "allow", rule->id};
  return {config.default_action == "allow", std::nullopt};
}

std::string decision_reason(const FirewallConfig& config, std::string_view domain) {
  if (const auto* rule = firewall_detail::deciding_rule(config, domain)) return "matches " + rule->domain_pattern;
  return "no rule matches; default is " + config.default_action;
}

// Starts with an error instead of a null pointer, so a caller of `current` can always dereference
// what it gets, even before the first `reload`.
FirewallRules::FirewallRules(std::filesystem::path home)
    : home_(std::move(home)),
      rules_(std::make_shared<const Result<FirewallConfig>>(Error{"firewall.json cannot be read (it has not been read yet)"})) {}

// The caller shares ownership of an immutable snapshot: a later `reload` swaps the pointer and
// leaves a check in progress on the rules it began with.
FirewallRules::Rules FirewallRules::current() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

void FirewallRules::reload() {
  std::lock_guard one_read(reading_);
  auto read = std::make_shared<const Result<FirewallConfig>>(read_firewall_config(home_));
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    rules_ = std::move(read);
    // Copied under the lock and called after its release, so a listener can call `current`, which
    // already gives the new rules. `reading_` is still held then, so a listener must not call
    // `reload` on the same thread: it would deadlock.
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener();
}

// Const, with a mutable list, so holders of a pointer to const rules can register too. Nothing
// removes a listener, so it must stay callable for as long as this object may reload.
void FirewallRules::on_change(std::function<void()> listener) const {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

namespace firewall_detail {

// The rules a change starts from; unreadable ones are refused, so that the
// change never writes the defaults over the user's file.
Result<FirewallConfig> read_for_change(const std::filesystem::path& home) {
  auto cfg = read_firewall_config(home);
  if (!cfg) return Error{cfg.error() + "; it was left unchanged"};
  return cfg;
}

// A whole new configuration replaces an unreadable file on purpose; the old
// one is moved aside first under a dated name, so nothing of it is lost.
Status keep_unreadable_copy(const std::filesystem::path& home) {
  // A missing file counts as readable here, so the rename below has a file to move.
  if (read_firewall_config(home)) return ok();
  auto file = firewall_path(home);
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  auto copy = file;
  copy += std::string(".unreadable-") + stamp;
  std::error_code ec;
  std::filesystem::rename(file, copy, ec);
  if (ec) return Error{"firewall.json cannot be read and could not be moved aside (" + ec.message() + "); it was left unchanged"};
  log::get("kelo_lib::safety::firewall")->warn("[Firewall] The unreadable {} was kept as {}", file.string(), copy.string());
  return ok();
}

}  // namespace firewall_detail

Result<nlohmann::json> firewall_get_config(const std::filesystem::path& home) {
  auto cfg = read_firewall_config(home);
  if (!cfg) return Error{cfg.error()};
  return cfg->to_json();
}

Result<nlohmann::json> firewall_save_config(const std::filesystem::path& home, const nlohmann::json& config) {
  auto cfg = FirewallConfig::read_json(config);
  if (!cfg) return Error{"Invalid firewall config: " + cfg.error()};
  if (!firewall_detail::valid_action(cfg->default_action)) return Error{"default_action must be 'allow' or 'block'"};
  for (const auto& r : cfg->rules) {
    if (!firewall_detail::valid_action(r.action)) {
      return Error{"Rule '" + r.id + "' has invalid action '" + r.action + "'"};
    }
  }
  // Comes after all validation, so a rejected configuration leaves even an unreadable file in
  // place, and before the save, which would otherwise overwrite it.
  if (auto kept = firewall_detail::keep_unreadable_copy(home); !kept) return Error{kept.error()};
  auto saved = save_firewall_config(home, *cfg);
  if (!saved) return Error{saved.error()};
  return nlohmann::json{{"status", "ok"}};
}

Result<nlohmann::json> firewall_add_rule(const std::filesystem::path& home, const nlohmann::json& rule) {
  auto r = FirewallRule::read_json(rule);
  if (!r) return Error{"Invalid rule: " + r.error()};
  if (!firewall_detail::valid_action(r->action)) {
    return Error{"Invalid action '" + r->action + "', must be 'allow' or 'block'"};
  }
  auto read = firewall_detail::read_for_change(home);
  if (!read) return Error{read.error()};
  auto cfg = std::move(*read);
  // Goes last, so earlier rules win: adding allow "a.example.com" after block "*.example.com"
  // changes nothing for that domain.
  cfg.rules.push_back(std::move(*r));
  auto saved = save_firewall_config(home, cfg);
  if (!saved) return Error{saved.error()};
  return cfg.to_json();
}

Result<nlohmann::json> firewall_remove_rule(const std::filesystem::path& home, const std::string& rule_id) {
  auto read = firewall_detail::read_for_change(home);
  if (!read) return Error{read.error()};
  auto cfg = std::move(*read);
  auto before = cfg.rules.size();
  // Removes every rule with this id, since adding does not check for duplicates; an unchanged
  // count means none had it, and the file is not rewritten.
  std::erase_if(cfg.rules, [&](const FirewallRule& r) { return r.id == rule_id; });
  if (cfg.rules.size() == before) return Error{"Rule '" + rule_id + "' not found"};
  auto saved = save_firewall_config(home, cfg);
  if (!saved) return Error{saved.error()};
  return cfg.to_json();
}

nlohmann::json firewall_check_domain(const std::filesystem::path& home, std::string_view domain) {
  // Rules that can't be read block everything; the reason says why.
  auto rules = read_firewall_config(home);
  // Moving the configuration out leaves `rules` still holding a value, so the test of it for the
  // reason below stays valid.
  const auto config = rules ? std::move(*rules) : closed_firewall_config();
  auto d = check_domain(config, domain);
  return {{"allowed", d.allowed},
          {"matched_rule", d.matched_rule ? nlohmann::json(*d.matched_rule) : nlohmann::json()},
          {"reason", rules ? decision_reason(config, domain) : rules.error()}};
}

}  // namespace kelo::safety
