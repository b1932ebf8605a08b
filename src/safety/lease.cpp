/*
 * Decides which tools a task may use and for how long. The scope comes either from a plan's steps
 * or, without one, from keywords in the instruction, and in both cases starts from the same base
 * tools. LeaseManager stores one lease under each task id, and check_lease tests a tool call
 * against it by time, exact name and prefix. The two text forms at the top serve the log line
 * written when a lease is issued.
 */
#include "safety/lease.hpp"

#include "core/logging.hpp"
#include "models/ids.hpp"

namespace kelo::safety {

namespace lease_detail {

// Works on ASCII letters only and does not depend on the locale, so the bytes of UTF-8 characters
// pass through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A byte that belongs to a word: ASCII letters and digits, and any byte of a
// character outside ASCII (so a keyword after "é" does not begin a word).
bool word_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80;
}

// The keyword occurs where a word begins: "emails" and "running" count,
// "brunch" and "happy" do not.
bool begins_a_word(std::string_view lowered, std::string_view keyword) {
  // A hit inside a word does not end the search. In "brunch run" the first "run" follows a "b" and
  // is passed over; the second follows a space and counts.
  for (size_t at = lowered.find(keyword); at != std::string_view::npos; at = lowered.find(keyword, at + 1)) {
    if (at == 0 || !word_byte(lowered[at - 1])) return true;
  }
  return false;
}

bool any_word_start(std::string_view lowered, std::initializer_list<std::string_view> keywords) {
  for (auto k : keywords) {
    if (begins_a_word(lowered, k)) return true;
  }
  return false;
}

bool any_constraint_contains(const std::vector<std::string>& lowered, std::initializer_list<std::string_view> words) {
  for (const auto& c : lowered) {
    for (auto w : words) {
      if (c.find(w) != std::string::npos) return true;
    }
  }
  return false;
}

// Quotes and backslashes are escaped so that an item containing them cannot be mistaken for two
// items in the log.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace lease_detail

std::string set_form(const ToolSet& tools) {
  std::string out = "{";
  bool first = true;
  for (const auto& t : tools) {
    if (!first) out += ", ";
    first = false;
    out += lease_detail::quoted(t);
  }
  return out + "}";
}

std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += lease_detail::quoted(items[i]);
  }
  return out + "]";
}

LeaseManager::LeaseManager(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Lease LeaseManager::issue_lease(const std::string& task_id, ToolSet tools, std::vector<std::string> prefixes,
                                std::uint64_t ttl_secs) {
  Lease lease;
  lease.lease_id = models::new_uuid_v4();
  lease.task_id = task_id;
  lease.tools = std::move(tools);
  lease.prefixes = std::move(prefixes);
  lease.issued_at = clock_->steady_now();
  // Expiry is measured on the steady clock, so setting the system's time neither lengthens nor
  // shortens a lease.
  lease.expires_at = lease.issued_at + std::chrono::seconds(ttl_secs);
  log::get("kelo_lib::safety::lease")
      ->info("Lease issued: task_id={}, lease_id={}, tools={}, prefixes={}, ttl={}s", task_id, lease.lease_id,
             set_form(lease.tools), list_form(lease.prefixes), ttl_secs);
  // A second lease for the same task replaces the first. The caller gets a copy, so changing it
  // leaves the stored lease as it was.
  leases_[task_id] = lease;
  return lease;
}

std::optional<Lease> LeaseManager::revoke_lease(const std::string& task_id) {
  auto it = leases_.find(task_id);
  if (it == leases_.end()) return std::nullopt;
  Lease lease = std::move(it->second);
  leases_.erase(it);
  log::get("kelo_lib::safety::lease")->info("Lease revoked: task_id={}, lease_id={}", task_id, lease.lease_id);
  return lease;
}

Status LeaseManager::check_lease(const std::string& task_id, const std::string& tool) const {
  auto it = leases_.find(task_id);
  // The gateway's calls name no task: one with no run of Kelo's on the
  // gateway belongs to none and is refused, never served under another lease.
  if (task_id.empty()) return Error{"the call belongs to no task: no task of Kelo's is running on the agent now"};
  if (it == leases_.end()) return Error{"no active lease for task '" + task_id + "'"};
  const auto& lease = it->second;
  // A call at the exact moment of expiry still passes. An expired lease stays in the map until it
  // is revoked or replaced.
  if (clock_->steady_now() > lease.expires_at) return Error{"lease expired"};
  if (lease.tools.contains(tool)) return ok();
  // A prefix covers a whole family of tools: "teller." admits "teller.list_accounts". An empty
  // prefix would match every tool.
  for (const auto& p : lease.prefixes) {
    if (tool.starts_with(p)) return ok();
  }
  return Error{"tool '" + tool + "' not in lease scope"};
}

ToolSet base_lease_tools() { return {"desktop.screenshot", "desktop.clipboard_read"}; }

ToolSet lease_tools_from_plan(const std::vector<PlanStep>& steps) {
  auto tools = base_lease_tools();
  for (const auto& s : steps) {
    // Steps that need a constraint are let in as well; only the unsafe ones are left out. The set
    // absorbs tools named by several steps.
    if (s.safety != StepSafety::Unsafe) tools.insert(s.tool);
  }
  return tools;
}

bool begins_any_word(std::string_view text, std::initializer_list<std::string_view> keywords) {
  return lease_detail::any_word_start(lease_detail::lower_ascii(text), keywords);
}

ToolSet lease_scope_from_instruction(std::string_view instruction, SafetyDecision decision,
                                     const std::vector<std::string>& constraints) {
  using namespace lease_detail;
  auto tools = base_lease_tools();
  if (decision == SafetyDecision::Block) return tools;
  auto text = lower_ascii(instruction);
  std::vector<std::string> lowered;
  for (const auto& c : constraints) lowered.push_back(lower_ascii(c));
  // The two flags overlap without being equal: "read only" sets both, "no send" touches mail alone
  // and "no write" files alone. For "Email the file" with the constraint "Read-only", the lease
  // gains gmail.search, gmail.read and filesystem.read.
  bool no_send = any_constraint_contains(lowered, {"no send", "read only", "read-only"});
  bool no_write = any_constraint_contains(lowered, {"read only", "read-only", "no write"});

  // Keywords match the start of a word, so "shop" also covers "shopping" and "order" covers
  // "orders". The groups are independent, and one instruction can open several.
  if (any_word_start(text, {"browser", "web", "search", "url", "site", "page", "amazon", "shop", "buy", "cart", "order",
                            "loafer"})) {
    tools.insert("browser");
  }
  if (any_word_start(text, {"email", "gmail", "mail"})) {
    tools.insert({"gmail.search", "gmail.read"});
    if (!no_send) tools.insert("gmail.send");
  }
  if (any_word_start(text, {"file", "document", "folder", "directory"})) {
    tools.insert("filesystem.read");
    if (!no_write) tools.insert({"filesystem.write", "filesystem.delete"});
  }
  // "whatsapp" needs its own entry because the "app" inside it does not begin a word.
  if (any_word_start(text, {"desktop", "click", "type", "app", "window", "whatsapp"})) {
    tools.insert({"desktop.type_text", "desktop.hotkey", "desktop.click", "desktop.run_sequence",
                  "desktop.clipboard_write", "desktop.vision_act"});
  }
  if (any_word_start(text, {"shell", "command", "terminal", "run"})) tools.insert("shell.execute");
  return tools;
}

}  // namespace kelo::safety
