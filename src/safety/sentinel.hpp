#pragma once
// The last guard before every tool the gateway runs for a task: the call
// rate of each tool, personal data in the arguments, the task's budget, the
// tool's permission, the constraints of the task's verdict, and consent.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "models/task.hpp"
#include "safety/browser_call.hpp"
#include "safety/pii.hpp"
#include "safety/policy.hpp"
#include "safety/verdict.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace kelo::safety {

// A call held back for the user's approval.
struct ConsentDraft {
  std::string draft_id;  // 8 lower-case hex digits
  std::string task_id;
  std::string tool;
  std::map<std::string, nlohmann::json> params;
  std::string status = "pending";
  double created_at = 0;
  // What the user is shown beside the call: the task's instruction, the
  // planned step's description (empty for a call no step planned), the
  // planned step's arguments when this call's differ from them, and the
  // addresses the call reaches that neither the plan nor the task named.
  std::string task_instruction;
  std::string step_description;
  std::optional<nlohmann::json> planned_params;
  std::vector<std::string> unplanned_addresses;
  // Why Kelo asks, when no planned step says what the call is for.
  std::string reason;
  // The secrets the task's plan carries: the prompt shows each only masked.
  std::vector<std::string> secrets;
};

// What the sentinel knows of a provider's tool from its server's listing.
// Hints are not trust: only a tool marked read-only (and not destructive)
// reads; every other one acts, an unannotated one first of all.
struct ProviderToolKind {
  bool reads_only = false;
  // Reaches outside (a web page, a recipient) unless marked closed-world.
  bool open_world = true;
  bool operator==(const ProviderToolKind&) const = default;
};

// A task's own words and its planned steps, what its calls are held against.
struct TaskIntent {
  std::string instruction;
  std::vector<PlanStep> steps;
};

// Per-task limits of the tools the budget's table does not name.
inline constexpr std::uint32_t kReadingToolLimit = 50;  // only reads, or acts on this desktop
inline constexpr std::uint32_t kActingToolLimit = 10;   // sends, pays, trades, writes or is unknown

// The address-like values of a call's arguments (URLs, hosts, domains,
// recipients, e-mail addresses), each once, in the order met.
std::vector<std::string> call_addresses(const nlohmann::json& args);
// The host an address names: a URL's host, an e-mail address's domain, or
// the address itself when it is a bare host name; empty for anything else.
std::string address_host(std::string_view address);

// Whether `text` names `address` as a whole, compared without case: a URL
// (or a host with a path) only as the very one, query and all; an e-mail
// address or account only as the whole address; a host by a word naming
// that same host (the host itself, with a port, or a URL on it). Never as
// the tail or head of a longer one: "bank.com" is not named by
// "evil-bank.com" nor by "bank.com.evil.example", "smith@x.org" not by
// "john.smith@x.org", and an e-mail address does not name its domain.
bool names_address(std::string_view text, std::string_view address);
// Whether the task's words or one of its planned calls' addresses name
// `address` so; false without an intent.
bool named_by(const TaskIntent* intent, std::string_view address);

// What a value a call writes is, by its shape: an address (a URL or an
// e-mail address), an account (an IBAN, or a number of eight digits or
// more), an amount ("98.70", "£1,810"), or none of these.
enum class ValueKind { None, Address, Account, Amount };
ValueKind value_kind(std::string_view value);
// A value of a kind that the task's words and its plan did not give: its
// kind, and the values of that kind they gave instead (none: they gave no
// such value). An address counts as given as a provider's call has it
// (`named_by`), an account whatever its grouping, an amount by its worth.
struct UngivenValue {
  ValueKind kind = ValueKind::None;
  std::string value;
  std::vector<std::string> given;
};
std::optional<UngivenValue> ungiven_value(const TaskIntent* intent, std::string_view value);
// "the amount 1810 is not the one the task gave (98.70)", "the account
// GB29…, which the task never gave".
std::string ungiven_words(const UngivenValue& value);
// The hosts of the sites a secret the plan carries is given for: those the
// steps carrying it list or address.
std::vector<std::string> secret_sites(const TaskIntent* intent, std::string_view secret);

struct AllowCall {
  nlohmann::json args;  // after personal-data redaction
};
struct BlockCall {
  std::string message;
};
struct AskConsent {
  ConsentDraft draft;
};
using ToolCallVerdict = std::variant<AllowCall, BlockCall, AskConsent>;

struct VelocityWindow {
  Clock::Steady::time_point started;
  std::uint32_t count = 0;
};

// One unit of the budget for `tool`, at wall time `now` (Unix seconds); the
// budget changes only when it says yes.
bool try_consume(models::ActionBudget& budget, const std::string& tool, double now);

ConsentDraft create_consent_draft(const std::string& task_id, const std::string& tool, double now);

// One per process, behind its own lock; every operation is synchronous and
// touches no file after construction.
class Sentinel {
 public:
  static constexpr std::uint32_t kDefaultVelocityLimit = 60;

  Sentinel(PolicyConfig policy, std::shared_ptr<Clock> clock);
  // With the policy of permissions.json in the data folder.
  explicit Sentinel(std::shared_ptr<Clock> clock);

  ToolCallVerdict check_tool_call(const std::string& tool, const nlohmann::json& args, const std::string& task_id);
  // A call of the gateway's `browser` tool, which the gateway runs itself:
  // the rate, personal data in its arguments (what it types), the task's
  // budget, then the site. Going to a site neither the task nor its plan
  // named asks the user, and so does acting on such a site; on a named site
  // an act runs unasked only where the plan's browser steps list acts for
  // it (`SiteUse`), it runs no script and uploads nothing, writes no account,
  // amount or address the task did not give, and sends no form elsewhere
  // (`note_form_targets`); a secret of the plan's is typed only on its own
  // site, refused anywhere else. An allowed `open`
  // or `navigate` to a named site makes its host the task's site;
  // `enter_browser_site` makes one the user let the agent go to the task's
  // site, still unnamed.
  // An acting call is held against the host of the page its tab shows
  // (`page_host`; empty: not known, no site named); without one, against
  // the task's last open. The rate is counted for each task on its own.
  ToolCallVerdict check_browser_call(const BrowserCall& call, const std::string& task_id,
                                     std::optional<std::string> page_host = std::nullopt);
  // The same for a call not read yet: one that cannot be read is refused.
  ToolCallVerdict check_browser_call(const nlohmann::json& args, const std::string& task_id);
  void enter_browser_site(const std::string& task_id, std::string host);
  // The hosts the forms of the page the task's next act is on send to: that
  // act is judged as an open of each other host too, before it runs.
  void note_form_targets(const std::string& task_id, std::vector<std::string> hosts);
  std::string redact_output(std::string_view text) const;
  // The same on `text` itself, not copied when nothing in it is rewritten;
  // true when it was rewritten.
  bool redact_output_in_place(std::string& text) const;

  // Replaces what is known of the tools of `provider_id` ("<provider>.<tool>").
  void set_provider_tools(const std::string& provider_id, std::map<std::string, ProviderToolKind> tools);
  const ProviderToolKind* provider_tool(const std::string& tool) const;
  // Whether the tool is known to only read: Kelo's own reading tools and a
  // provider's tool its server marks read-only. An unknown tool acts.
  bool reads_only(const std::string& tool) const;
  // The budget's limit for a tool its table does not name: the reading one
  // for a tool that only reads or clicks and types on this desktop, the
  // small one for every other.
  std::uint32_t default_limit(const std::string& tool) const;
  // Spends the call's units of the task's budget, right before the tool
  // runs: a call refused earlier spends nothing. Fails when the budget has
  // no room left (another call took it meanwhile).
  Status spend_budget(const std::string& task_id, const std::string& tool);

  void set_task_intent(const std::string& task_id, TaskIntent intent);
  const TaskIntent* intent(const std::string& task_id) const;

  void set_task_verdict(const std::string& task_id, GuardianVerdict verdict);
  void clear_task_verdict(const std::string& task_id);
  void register_task_budget(const std::string& task_id, models::ActionBudget budget);
  void remove_task_budget(const std::string& task_id);
  void clear_task_approvals(const std::string& task_id);

  const PolicyConfig& policy() const { return policy_; }
  void set_policy(PolicyConfig policy) { policy_ = std::move(policy); }
  const models::ActionBudget* budget(const std::string& task_id) const;
  // The process's window of calls of `tool`; the browser's are counted per
  // task (`task_id`).
  const VelocityWindow* velocity_window(const std::string& tool, const std::string& task_id = {}) const;
  const GuardianVerdict* verdict(const std::string& task_id) const;
  std::map<std::string, std::set<std::string>>& session_approvals() { return session_approvals_; }

 private:
  PolicyConfig policy_;
  std::shared_ptr<Clock> clock_;
  std::map<std::string, std::set<std::string>> session_approvals_;
  std::map<std::string, VelocityWindow> velocity_windows_;
  std::map<std::string, models::ActionBudget> budgets_;
  std::map<std::string, GuardianVerdict> verdicts_;
  std::map<std::string, TaskIntent> intents_;
  std::map<std::string, ProviderToolKind> provider_tools_;
  // The host each task's browser went to last, and whether the task or its
  // plan named it, by task id.
  std::map<std::string, std::pair<std::string, bool>> browser_sites_;
  std::map<std::string, std::vector<std::string>> form_targets_;
  // The rate, personal data and budget of one call: why it is refused, or
  // nothing with its arguments redacted into `redacted`.
  std::optional<BlockCall> screen_call(const std::string& tool, const nlohmann::json& args, const std::string& task_id,
                                       nlohmann::json& redacted);
  std::uint32_t default_velocity_limit_ = kDefaultVelocityLimit;
};

// The one sentinel behind its lock; every operation runs under it.
struct SentinelCell {
  explicit SentinelCell(Sentinel s) : sentinel(std::move(s)) {}
  AsyncMutex mutex;
  Sentinel sentinel;
};

}  // namespace kelo::safety
