/*
 * Decides whether a tool call may run at once, must ask the user or is refused. check_permission
 * starts from the tool's entry in a fixed table, lets the user's policy replace the consent class,
 * and for path-guarded tools first compares path arguments with the allowed folders, both as
 * written and after following links. The policy comes from permissions.json through
 * read_permissions_config; a failed read becomes a closed policy for decisions and an error for
 * changes. The table and the list of reading tools are built on first use and stay unchanged; no
 * other state is kept between calls.
 */
#include "safety/policy.hpp"

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "safety/lease.hpp"

#include <deque>
#include <set>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kelo::safety {

namespace policy_detail {

namespace fs = std::filesystem;

// Components with both separators; empty and "." segments are none.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // Dropping these segments makes "/a//b/./c" and "/a/b/c" give the same list. ".." is kept,
    // since check_path has to see it to reject it.
    if (!cur.empty() && cur != ".") out.push_back(cur);
    cur.clear();
  };
  // The root is a component of its own: "/a/b" gives "/", "a", "b", while the relative "a/b" gives
  // "a", "b" and so cannot match an absolute folder.
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) out.emplace_back("/");
  for (char c : path) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

// Compares whole components, so "/home/ab" is not inside "/home/a", as a plain text prefix would
// have it. An empty prefix matches nothing, so an empty entry among the allowed folders opens no
// path.
bool begins_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (prefix.empty() || prefix.size() > path.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The real location: every link followed, also one whose target does not
// exist yet (a writer that follows it would create the file there), and
// what does not exist taken as written. Empty when the path cannot be
// resolved: a component that can't be examined, or too many links.
std::string real_location(const std::string& path) {
  // Links that lead to each other would keep the walk going forever; the 41st link ends it with
  // the empty result.
  constexpr int kMaxLinks = 40;
  std::error_code ec;
  auto absolute = fs::absolute(fs::path(path), ec);
  if (ec) return {};
  std::deque<std::string> left;
  for (const auto& part : absolute.relative_path()) left.push_back(part.string());
  std::vector<std::string> done;  // below the root, each one examined
  auto current = [&] {
    fs::path p = "/";
    for (const auto& d : done) p /= d;
    return p;
  };
  bool missing = false;  // below a missing entry nothing exists
  int links = 0;
  while (!left.empty()) {
    std::string part = std::move(left.front());
    left.pop_front();
    if (part.empty() || part == ".") continue;
    // Links before this point are already replaced by their targets, so ".." leads to the parent
    // of the target, not to the folder holding the link. At the root it stays at the root.
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    if (missing) {
      done.push_back(std::move(part));
      continue;
    }
    auto next = current() / part;
    auto st = fs::symlink_status(next, ec);
    // A missing entry may also set the error code, so the type decides: not found is a normal case
    // handled next, while another error leaves the location unknown.
    if (ec && st.type() != fs::file_type::not_found) return {};
    if (st.type() == fs::file_type::not_found) {
      missing = true;
      done.push_back(std::move(part));
      continue;
    }
    if (st.type() != fs::file_type::symlink) {
      done.push_back(std::move(part));
      continue;
    }
    if (++links > kMaxLinks) return {};
    auto target = fs::read_symlink(next, ec);
    if (ec) return {};
    // The link itself was not added to `done`, so a relative target continues from the folder that
    // holds it: for /a/l/c with l pointing to ../b, `done` is "a", what is left becomes "..", "b",
    // "c", and the result is /b/c.
    if (target.is_absolute()) done.clear();
    std::vector<std::string> parts;
    for (const auto& t : target.relative_path()) parts.push_back(t.string());
    // The target goes in front of the remaining components and is walked like them, so links
    // inside the target are followed and counted too.
    left.insert(left.begin(), parts.begin(), parts.end());
  }
  return current().lexically_normal().string();
}


}  // namespace policy_detail

PolicyConfig load_permissions_config() { return load_permissions_config(paths::app_home()); }

Result<PolicyConfig> read_permissions_config(const std::filesystem::path& home) {
  auto unreadable = [](const std::string& why) { return Error{"permissions.json cannot be read (" + why + ")"}; };
  auto text = atomic_file::read_file_if_present(home / "permissions.json");
  if (!text) return unreadable(text.error());
  // The read succeeded but held no text, which means there is no file; an existing empty file goes
  // on to the parser instead.
  if (!*text) return PolicyConfig::default_value();
  auto parsed = PolicyConfig::from_text(**text);
  if (!parsed) return unreadable(parsed.error());
  return parsed;
}

PolicyConfig load_permissions_config(const std::filesystem::path& home) {
  auto read = read_permissions_config(home);
  return read ? std::move(*read) : closed_permissions_config();
}

Result<PolicyConfig> read_permissions_config_for_change(const std::filesystem::path& home) {
  auto read = read_permissions_config(home);
  if (!read) return Error{read.error() + "; it was left unchanged"};
  return read;
}

namespace policy_detail {

// The keys are views of string literals, which live as long as the program, so the table owns no
// text. Each value lists cost, risk, consent class and whether path arguments are checked.
const std::map<std::string_view, ToolRisk>& risk_table() {
  using C = ConsentMode;
  using R = RiskLevel;
  static const std::map<std::string_view, ToolRisk> table = [] {
    std::map<std::string_view, ToolRisk> t;
    for (auto n : {"gmail.read", "gmail.search", "desktop.screenshot", "browser.screenshot", "desktop.clipboard_read",
                   "browser.accessibility_tree"}) {
      t[n] = {1, R::Low, C::Observe, false};
    }
    // Reading needs no consent, but the path guard still applies: check_permission refuses a path
    // outside the allowed folders before it looks at the consent class.
    t["filesystem.read"] = {1, R::Low, C::Observe, true};
    // Discarding the order that awaits confirmation places nothing.
    t["snaptrade.discard_pending_order"] = {1, R::Low, C::Observe, false};
    for (auto n : {"browser.navigate", "browser.click_at", "browser.type_text", "browser.scroll", "browser.back",
                   "browser.forward", "browser.refresh", "browser.new_tab", "browser.close_tab", "browser.switch_tab",
                   "browser.find_text", "browser.select_all", "browser.copy", "browser.paste", "browser.focus",
                   "desktop.click", "desktop.type_text", "desktop.hotkey", "desktop.clipboard_write"}) {
      t[n] = {1, R::Medium, C::Draft, false};
    }
    t["desktop.vision_act"] = {2, R::Medium, C::Draft, false};
    t["desktop.run_sequence"] = {2, R::Medium, C::Draft, false};
    // From here on the class is Execute, which a session approval does not cover: unless the
    // policy overrides the class, each call asks again.
    t["gmail.send"] = {2, R::High, C::Execute, false};
    t["filesystem.write"] = {2, R::High, C::Execute, true};
    t["filesystem.delete"] = {3, R::High, C::Execute, true};
    t["shell.execute"] = {3, R::High, C::Execute, false};
    return t;
  }();
  return table;
}

}  // namespace policy_detail

ToolRisk tool_risk(std::string_view tool) {
  const auto& table = policy_detail::risk_table();
  auto it = table.find(tool);
  // An unlisted tool gets the Execute class, so a new or misspelled name asks for consent instead
  // of running unasked.
  return it == table.end() ? ToolRisk{1, RiskLevel::Medium, ConsentMode::Execute, false} : it->second;
}

bool has_risk_profile(std::string_view tool) { return policy_detail::risk_table().contains(tool); }

// Looks at the fixed list and the table, not at the user's policy. A true answer grants nothing by
// itself: "teller.get_balance" is listed here but has no table entry, so check_permission still
// asks for it unless an override says otherwise.
bool known_reading_tool(std::string_view tool) {
  static const std::set<std::string_view> reads = {
      "vault.read",
      "tools.list",
      "teller.list_accounts",
      "teller.get_account_details",
      "teller.get_balance",
      "teller.get_transactions",
      "teller.list_goals",
      "teller.analyze_spending",
      "teller.detect_recurring",
      "teller.detect_suspicious",
      "snaptrade.list_accounts",
      "snaptrade.get_positions",
      "snaptrade.get_orders",
      "snaptrade.get_quote",
      "snaptrade.analyze_trades",
      "snaptrade.detect_patterns",
      "plaid.get_accounts",
      "plaid.get_balances",
      "plaid.get_institution",
      "plaid.get_investments",
      "plaid.get_transactions",
      "plaid.search_institutions",
  };
  if (reads.contains(tool)) return true;
  const auto& table = policy_detail::risk_table();
  auto it = table.find(tool);
  return it != table.end() && it->second.consent == ConsentMode::Observe;
}

// An override works in both directions: it can let gmail.send run unasked as Observe or make
// gmail.read ask as Execute. It changes neither the cost nor the path guard.
ConsentMode consent_class(const PolicyConfig& policy, std::string_view tool) {
  auto ov = policy.consent_overrides.find(std::string(tool));
  return ov == policy.consent_overrides.end() ? tool_risk(tool).consent : ov->second;
}

bool consent_class_stated(const PolicyConfig& policy, std::string_view tool) {
  return policy.consent_overrides.contains(std::string(tool)) || has_risk_profile(tool);
}

std::string check_path(const std::string& path, const std::vector<std::string>& allowed) {
  using namespace policy_detail;
  auto parts = components(path);
  for (const auto& c : parts) {
    // Rejected even where the result would stay inside, as in "/docs/a/../b", so the comparison as
    // written below can rely on plain prefixes.
    if (c == "..") return "Path traversal rejected: '" + path + "' contains '..'";
  }
  // An empty result, for a path that cannot be resolved, matches no folder below and ends in the
  // refusal.
  auto real = real_location(path);
  auto real_parts = components(real);
  for (const auto& dir : allowed) {
    // As written (no link resolved, case-sensitive) …
    if (!begins_with(parts, components(dir))) continue;
    // … and where it really leads, so a link inside the folder cannot point out of it.
    auto real_dir = real_location(dir);
    // Both sides are resolved, so an allowed folder that is itself a link still works. With /docs
    // allowed and /docs/l pointing to /etc, "/docs/l/x" passes as written, but its real location
    // /etc/x does not, and it is refused.
    if (!real.empty() && !real_dir.empty() && begins_with(real_parts, components(real_dir))) return {};
  }
  return "Path '" + path + "' is outside allowed directories: " + list_form(allowed);
}

PolicyConfig closed_permissions_config() {
  PolicyConfig closed;
  closed.allowed_paths.clear();
  closed.session_auto_approve = false;
  // Tools outside the table need no entry, as tool_risk already gives them Execute. Execute also
  // rules out the session approval that Draft would accept.
  for (const auto& [tool, _] : policy_detail::risk_table()) closed.consent_overrides[std::string(tool)] = ConsentMode::Execute;
  return closed;
}

// The path guard comes first, so neither an override nor an approval can lift a refusal. The risk
// is filled in for each outcome, also a refused one.
PermissionDecision check_permission(const PolicyConfig& policy, const std::set<std::string>* approvals,
                                    std::string_view tool, const nlohmann::json& args) {
  PermissionDecision d;
  d.risk = tool_risk(tool);
  ConsentMode consent = consent_class(policy, tool);
  if (d.risk.path_guarded && args.is_object()) {
    // Every path-like member is checked, not only the first: a second key
    // must not carry a path past the guard.
    for (auto key : kPathKeys) {
      auto it = args.find(std::string(key));
      if (it == args.end() || !it->is_string()) continue;
      auto denied = check_path(it->get<std::string>(), policy.allowed_paths);
      if (!denied.empty()) {
        d.kind = PermissionDecision::Kind::Denied;
        d.message = std::move(denied);
        return d;
      }
    }
  }
  // Observe runs unasked. Draft does so only when the policy turns session approval on and this
  // very tool is among the approvals: an approved browser.click_at is allowed, while an approved
  // gmail.send, being Execute, still needs consent.
  if (consent == ConsentMode::Observe) {
    d.kind = PermissionDecision::Kind::Allowed;
  } else if (consent == ConsentMode::Draft && policy.session_auto_approve && approvals &&
             approvals->contains(std::string(tool))) {
    d.kind = PermissionDecision::Kind::Allowed;
  } else {
    d.kind = PermissionDecision::Kind::NeedsConsent;
  }
  return d;
}

}  // namespace kelo::safety
