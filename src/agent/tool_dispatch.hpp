#pragma once
// Every tool call Kelo runs for a task, the gateway's and the plan's own: the
// task's lease, the tool registry and the sentinel (with the user's consent
// when the sentinel asks for it, and the vault's passphrase when the tool
// needs a locked vault), then the tool, its result redacted for the model.
// The gateway's calls (`node.invoke.request` on the node connection) each
// get exactly one `node.invoke.result` with that result or the reason it was
// refused; the runner's planned steps take the same road.
#include "core/channels.hpp"
#include "core/clock.hpp"
#include "core/recent_set.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "safety/browser_call.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kelo {
class EventSink;
class VaultCell;
struct VaultUnlockRequests;
namespace openclaw {
class OpenClawClient;
}
namespace safety {
class Sentinel;
struct SentinelCell;
struct LeaseCell;
}  // namespace safety
namespace skills {
struct SkillRegistryCell;
}
}  // namespace kelo

namespace kelo {

using json = nlohmann::json;

// The user's answer to one consent prompt.
struct ConsentDecision {
  std::string draft_id;
  // Present only when the answer's edits were a JSON object.
  std::optional<std::map<std::string, json>> edits;
  bool approved = false;
};

// The open consent prompts: draft id to the waiting dispatcher.
// How long a consent prompt waits for the user unless set otherwise.
inline constexpr std::chrono::seconds kConsentTimeout{120};

struct ConsentWaiters {
  AsyncMutex mutex;
  std::map<std::string, OneShotSender<ConsentDecision>> waiters;
  // The task each open prompt asks for, by draft id.
  std::map<std::string, std::string> tasks;
  // The tasks whose prompts were closed by their stop (the newest ones): a
  // prompt of theirs that had not opened yet (it waited for the one prompt
  // slot) never opens.
  RecentSet closed_tasks{1024};
  // How long a prompt waits for the user; its payload says so (`timeout_secs`).
  std::chrono::seconds limit = kConsentTimeout;
  // The more time each open prompt was given, by draft id: one more `limit`
  // each, at most kConsentExtensions.
  std::map<std::string, int> extended;
};

// How many times the user may give an open prompt (a consent or a passphrase
// prompt) its limit once more.
inline constexpr int kConsentExtensions = 2;

// The user asks for more time on the open prompt `draft_id`: its wait goes on
// for one more limit. The seconds added, or why not (no such open prompt, or
// no more time to give).
Task<Result<json>> extend_consent(ConsentWaiters& waiters, std::string draft_id);


// Shows one consent prompt (the `consent_required` payload, found again by
// its draft_id, with the wait's `timeout_secs` and `extensions` left) and
// waits at most the waiters' limit, and one more for each extension the user
// asked for, for the user's answer; nothing when none came, `timed_out`
// telling whether the time ran out (the window then hears `consent_closed`
// with `timed_out` and the prompt's step; after a denial, with `denied`), and
// nothing at once, unshown, when the prompt's task was stopped. The caller holds the consent gate's permit.
Task<std::optional<ConsentDecision>> prompt_consent(EventSink& app, ConsentWaiters& waiters, Clock& clock,
                                                    json prompt, bool& timed_out);

// The firewall's verdict on one host a provider's call names. Awaited: the
// verdict may read the firewall's file, which no run-time thread waits on.
using AddressGate = std::function<Task<Status>(std::string host)>;
// `gate` asked on `pool`.
AddressGate address_gate_on(asio::thread_pool& pool, http::HostGate gate);

// What one guarded call needs. A call the sentinel holds for consent, or one
// that needs the locked vault, is refused when there is nobody to ask (no
// event sink, waiters or clock): never let through unasked.
struct ToolCallGuards {
  std::shared_ptr<safety::LeaseCell> leases = nullptr;
  std::shared_ptr<safety::SentinelCell> sentinel = nullptr;
  std::shared_ptr<skills::SkillRegistryCell> skills = nullptr;
  std::shared_ptr<EventSink> app = nullptr;
  std::shared_ptr<ConsentWaiters> consent_waiters = nullptr;
  // One permit: at most one consent prompt is open at a time.
  std::shared_ptr<Semaphore> consent_gate = nullptr;
  std::shared_ptr<Clock> clock = nullptr;
  std::shared_ptr<VaultCell> vault = nullptr;
  std::shared_ptr<VaultUnlockRequests> unlock_requests = nullptr;
  // The firewall's rules on the hosts a provider's reaching-out call names
  // (its URLs, hosts, recipients' domains): a blocked one is refused before
  // the call is sent. None: not asked.
  AddressGate address_gate = nullptr;
  // Where a step the user denied or let time out goes into its task's
  // audit trail (action, details). None: not recorded.
  std::function<Task<void>(std::string task_id, std::string action, std::string details)> record_audit = nullptr;
};

// How a guarded call ended.
struct ToolCallOutcome {
  bool ok = false;
  json result;   // ok: the tool's own result, for Kelo's own use
  json payload;  // ok: the result as a model may see it (redacted)
  // Refused or failed: the gateway's code ("LEASE_REJECTED", "UNKNOWN_TOOL",
  // "SENTINEL_BLOCKED", "CONSENT_REJECTED", "VAULT_LOCKED", "TOOL_FAILED")
  // and the text the agent gets.
  std::string code;
  std::string error;
  // The consent permit of an approved or refused prompt, held until the
  // caller drops the outcome (after it has answered), so that no second
  // prompt opens before the first call's answer is out.
  std::shared_ptr<void> permit;
};

// Lease, registration, sentinel, consent, the vault's passphrase, the tool;
// in this order, each lock let go before the next step. Every refusal and
// failure logs one warn line "[Dispatch] …: task=… tool=… — reason".
Task<ToolCallOutcome> guarded_tool_call(ToolCallGuards guards, std::string task_id, std::string tool, json args);

// A call of the gateway's own `browser` tool, as the gateway reads it, which
// the gateway runs itself once Kelo lets it: the task's lease, the
// sentinel's browser rules (an acting call against `page_host`, where its
// tab's page is; the user asked where it wants so), the lease and the
// task's stop once more, then the budget spent and the call in the task's
// audit. ok: the call may run; otherwise `code` and `error` say why not, and
// `error` is what the agent hears. Each refusal logs the dispatcher's warn
// line. A prompt shows `context` beside the call (as its `browser`: the
// tab's site, the names of the elements the call names).
Task<ToolCallOutcome> judge_browser_call(ToolCallGuards guards, std::string task_id, safety::BrowserCall call,
                                         std::optional<std::string> page_host = std::nullopt,
                                         json context = json::object());
// Whether the task may call the browser now (its lease, no Stop of it): ok,
// or the refusal as `judge_browser_call` gives it.
Task<ToolCallOutcome> check_browser_lease(ToolCallGuards guards, std::string task_id);

struct DispatchHandles {
  std::shared_ptr<openclaw::OpenClawClient> node;
  std::shared_ptr<skills::SkillRegistryCell> skills;
  std::shared_ptr<safety::SentinelCell> sentinel;
  std::shared_ptr<safety::LeaseCell> leases;
  std::shared_ptr<EventSink> app;
  std::shared_ptr<ConsentWaiters> consent_waiters;
  // One permit: at most one consent prompt is open at a time.
  std::shared_ptr<Semaphore> consent_gate;
  std::shared_ptr<Clock> clock;
  // Names the task a call is made for, from the task id the request carries
  // (empty when none); without it the request's own text is the task id.
  std::function<std::string(const std::string& named)> task_of_call = nullptr;
  // Where a call that needs the locked vault asks for its passphrase; without
  // them such a call is refused.
  std::shared_ptr<VaultCell> vault = nullptr;
  std::shared_ptr<VaultUnlockRequests> unlock_requests = nullptr;
  AddressGate address_gate = nullptr;
  std::function<Task<void>(std::string task_id, std::string action, std::string details)> record_audit = nullptr;
};

// The guards of the dispatcher's handles.
ToolCallGuards guards_of(const DispatchHandles& h);

// Starts the dispatcher, detached, on `ex`; it serves the node client's tool
// calls one at a time until that client's invoke queue is closed.
void spawn_dispatch(asio::any_io_executor ex, DispatchHandles handles);

// The dispatcher's body.
Task<void> dispatch_tool_calls(DispatchHandles handles);

// The payload of a tool's result as the gateway may see it: the redacted
// text parsed again, or the redacted text itself as a JSON string when
// redaction left something that no longer parses; never the raw result.
// The caller holds the sentinel's lock. The screenshot of Kelo's own desktop
// tools (`tool`) keeps its image as it is.
json redacted_payload(const safety::Sentinel& sentinel, const json& result, std::string_view tool = {});

// A stopped task's open prompts close: its consent prompts end unanswered
// (the call is refused, never run) and the window is told with
// `consent_closed` {draft_id, task_id}; its request for the vault's
// passphrase is cancelled and the window told with `passphrase_closed`
// {task_id}. `all` closes every prompt (the kill switch). A consent prompt
// of a named task that had not opened yet never opens.
Task<void> close_task_prompts(ToolCallGuards guards, std::vector<std::string> task_ids, bool all = false);

// The command side of a prompt: hands the user's answer to the waiting
// dispatcher. An unknown draft id (never issued, answered or timed out)
// changes nothing.
Task<void> answer_consent(ConsentWaiters& waiters, std::string draft_id, bool approved, json edits);

}  // namespace kelo
