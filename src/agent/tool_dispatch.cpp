#include "agent/tool_dispatch.hpp"

#include "core/logging.hpp"
#include "openclaw/client.hpp"
#include "platform/event_sink.hpp"
#include "safety/lease.hpp"
#include "safety/pii.hpp"
#include "safety/sentinel.hpp"
#include "skills/registry.hpp"
#include "vault/store.hpp"
#include "vault/unlock_requests.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <variant>

namespace kelo {

namespace tool_dispatch_detail {

auto logger() { return log::get("kelo_lib::core::tool_dispatch"); }
// The trail of the acting calls that ran: one info line each.
auto calls_logger() { return log::get("kelo_lib::core::tool_calls"); }

// Every call takes four or five short locks; taking a free one on the spot
// spares a trip through the executor's queue each time. A lock with waiters
// is never free here, so nobody is overtaken.
Task<AsyncMutex::Guard> lock_now(AsyncMutex& m) {
  if (auto g = m.try_lock()) co_return std::move(*g);
  co_return co_await m.lock();
}

struct InvokeRequest {
  std::string id;
  std::string command;
  json params;
  std::string task_id;
};

std::string text_member(const json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A member that is absent or not a text reads as empty text. The gateway
// itself sends the arguments as JSON text under `paramsJSON`; an object
// under `params` is taken first.
InvokeRequest read_request(const json& payload) {
  InvokeRequest r;
  if (!payload.is_object()) return r;
  r.id = text_member(payload, "id");
  r.command = text_member(payload, "command");
  r.task_id = text_member(payload, "task_id");
  if (auto it = payload.find("params"); it != payload.end()) {
    r.params = *it;
  } else if (auto pj = payload.find("paramsJSON"); pj != payload.end() && pj->is_string()) {
    r.params = json::parse(pj->get_ref<const std::string&>(), nullptr, false);
    if (r.params.is_discarded()) r.params = nullptr;
  }
  return r;
}

// The outcome of sending is not ours to act on: the gateway gave up, refused
// or went away, and the next call is served either way.
Task<void> answer(openclaw::OpenClawClient& node, std::string id, json payload) {
  (void)co_await node.send_invoke_result(std::move(id), std::move(payload));
}

// Why a call is not served. `code` prefixes what the agent is told; the log
// line reads "[Dispatch] <head>: task=… tool=… — <reason>"; `text` is what
// the gateway and the agent get.
struct Refusal {
  const char* code;
  const char* head;
  std::string reason;
  std::string text;
};

Refusal lease_refusal(const std::string& why) {
  return {"LEASE_REJECTED", "Lease rejected", why, fmt::format("Lease rejected: {}", why)};
}
Refusal unknown_tool_refusal(const std::string& tool) {
  return {"UNKNOWN_TOOL", "Unknown tool rejected", "not registered", fmt::format("Unknown tool: {}", tool)};
}
Refusal firewall_refusal(const std::string& why) {
  return {"SENTINEL_BLOCKED", "Firewall blocked", why, fmt::format("Sentinel blocked: {}", why)};
}
Refusal sentinel_refusal(const std::string& why) {
  return {"SENTINEL_BLOCKED", "Sentinel blocked", why, fmt::format("Sentinel blocked: {}", why)};
}
// The agent hears why: the user said no, or nobody answered in time.
Refusal consent_refusal(std::string why) {
  std::string text = "rejected: " + why;
  return {"CONSENT_REJECTED", "Consent refused", std::move(why), std::move(text)};
}
Refusal vault_refusal(const std::string& tool, std::string why) {
  std::string text = fmt::format("The vault is locked and {}: {} did not run", why, tool);
  return {"VAULT_LOCKED", "Vault locked", std::move(why), std::move(text)};
}
Refusal tool_failure(std::string why) {
  std::string text = why;
  return {"TOOL_FAILED", "Tool failed", std::move(why), std::move(text)};
}

// Every refusal of a guarded call passes here, and only here: one warn line
// with the task, the tool and the reason. Task ids, tool names and reasons
// come from the agent or a tool, so the line carries them redacted.
ToolCallOutcome refused(const std::string& task, const std::string& tool, Refusal r,
                        std::shared_ptr<void> permit = nullptr) {
  logger()->warn("[Dispatch] {}: task={} tool={} — {}", r.head, safety::redact_for_log(task),
                 safety::redact_for_log(tool), safety::redact_for_log(r.reason));
  ToolCallOutcome out;
  out.code = r.code;
  out.error = std::move(r.text);
  out.permit = std::move(permit);
  return out;
}

// A tool that throws fails like one that reports an error, so its call is
// still answered and the dispatcher lives on.
Task<Result<json>> run_tool(skills::SkillRegistryCell& skills, std::string tool, std::string task_id, json args) {
  std::string failure;
  try {
    co_return co_await skills::find_tool_for_task(skills, std::move(tool), std::move(task_id), std::move(args));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return Error{std::move(failure)};
}

// Gives the consent permit back however the call ends.
class PermitGuard {
 public:
  explicit PermitGuard(std::shared_ptr<Semaphore> gate) : gate_(std::move(gate)) {}
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  ~PermitGuard() { gate_->release(); }

 private:
  std::shared_ptr<Semaphore> gate_;
};

}  // namespace tool_dispatch_detail

Task<std::optional<ConsentDecision>> prompt_consent(EventSink& app, ConsentWaiters& waiters, Clock& clock,
                                                    json prompt, bool& timed_out) {
  const std::string draft_id = prompt.value("draft_id", "");
  const std::string task_id = prompt.value("task_id", "");
  auto [tx, rx] = make_oneshot<ConsentDecision>();
  {
    auto lock = co_await waiters.mutex.lock();
    if (!task_id.empty() && waiters.closed_tasks.contains(task_id)) co_return std::nullopt;
    waiters.waiters.insert_or_assign(draft_id, std::move(tx));
    waiters.tasks.insert_or_assign(draft_id, task_id);
  }
  const std::chrono::seconds limit = waiters.limit;
  prompt["timeout_secs"] = limit.count();
  prompt["extensions"] = kConsentExtensions;
  try {
    app.emit("consent_required", prompt);
  } catch (const std::exception&) {
    // The prompt still waits out its time, and the call is then refused.
  }
  // Each extension the user asked for meanwhile is one more limit to wait.
  int waited = 0;
  std::optional<ConsentDecision> decision;
  for (;;) {
    decision = co_await rx.recv_for(clock, limit, &timed_out);
    auto lock = co_await waiters.mutex.lock();
    if (timed_out) {
      auto more = waiters.extended.find(draft_id);
      if (more != waiters.extended.end() && more->second > waited && waiters.waiters.contains(draft_id)) {
        ++waited;
        continue;
      }
    }
    waiters.waiters.erase(draft_id);
    waiters.tasks.erase(draft_id);
    waiters.extended.erase(draft_id);
    break;
  }
  // The prompt closes, and the chat says that its step did not run.
  json closed{{"draft_id", draft_id}, {"task_id", task_id}};
  if (timed_out) {
    closed["timed_out"] = true;
    closed["timeout_secs"] = limit.count() * (waited + 1);
  } else if (decision && !decision->approved) {
    closed["denied"] = true;
  }
  if (closed.size() > 2) {
    if (auto step = prompt.find("step_description"); step != prompt.end()) closed["step_description"] = *step;
    closed["action_type"] = prompt.value("action_type", "");
    try {
      app.emit("consent_closed", closed);
    } catch (const std::exception&) {
    }
  }
  co_return decision;
}

namespace tool_dispatch_detail {

// A member whose name says it holds a secret: a password, a code, a token, a
// card's number.
bool secret_name(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (std::isalnum(static_cast<unsigned char>(c))) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static const std::set<std::string, std::less<>> names = {
      "password", "passwd", "pass", "pwd", "passphrase", "pin", "otp", "secret", "apikey", "cvv", "cvc", "cardnumber"};
  return names.contains(k) || k.ends_with("password") || k.ends_with("secret") || k.ends_with("token");
}

// The secrets an address carries: its user-info's password, and the values
// of its query's members named as secrets.
void address_secrets(std::string_view text, std::vector<std::string>& out) {
  auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return;
  auto rest = text.substr(scheme + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    if (auto colon = info.find(':'); colon != std::string_view::npos) out.emplace_back(info.substr(colon + 1));
  }
  auto query = text.find('?');
  if (query == std::string_view::npos) return;
  auto q = text.substr(query + 1);
  q = q.substr(0, q.find('#'));
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    if (auto eq = pair.find('='); eq != std::string_view::npos && secret_name(pair.substr(0, eq))) {
      out.emplace_back(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
}

void collect_secrets(const json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (v.is_string() && secret_name(k)) out.push_back(v.get<std::string>());
      collect_secrets(v, out);
    }
  } else if (value.is_array()) {
    for (const auto& v : value) collect_secrets(v, out);
  } else if (value.is_string()) {
    address_secrets(value.get_ref<const std::string&>(), out);
  }
}

constexpr std::string_view kHidden = "••••••";

void hide_in(json& value, const std::vector<std::string>& secrets) {
  if (value.is_object() || value.is_array()) {
    for (auto& v : value) hide_in(v, secrets);
  } else if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    for (const auto& secret : secrets) {
      for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kHidden.size())) {
        text.replace(at, secret.size(), kHidden);
      }
    }
  }
}

// A prompt shows no secret in the clear, in any of its texts (the
// arguments, the planned ones, the task's words): `secrets` (those its plan
// carries) and those its call's own members name.
void hide_secrets(json& prompt, std::vector<std::string> secrets) {
  for (const char* key : {"params", "planned_params"}) {
    if (auto it = prompt.find(key); it != prompt.end()) collect_secrets(*it, secrets);
  }
  std::erase_if(secrets, [](const std::string& s) { return s.size() < 3; });
  // The longest first, so that a secret inside another is hidden whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  if (secrets.empty()) return;
  for (const char* key : {"params", "planned_params", "task_instruction", "step_description", "reason", "browser",
                          "unplanned_addresses"}) {
    if (auto it = prompt.find(key); it != prompt.end()) hide_in(*it, secrets);
  }
}

// The prompt's payload: the call itself and what the user needs to judge it
// (which task asks, the planned step, the planned arguments when the call's
// differ, the addresses no one named, why Kelo asks), shown once
// `hide_secrets` has hidden every secret in it.
json consent_prompt(const safety::ConsentDraft& draft) {
  json params = json::object();
  for (const auto& [k, v] : draft.params) params[k] = v;
  json prompt{{"draft_id", draft.draft_id}, {"task_id", draft.task_id}, {"action_type", draft.tool}, {"params", params}};
  if (!draft.task_instruction.empty()) prompt["task_instruction"] = draft.task_instruction;
  if (!draft.step_description.empty()) prompt["step_description"] = draft.step_description;
  if (draft.planned_params) {
    prompt["planned_params"] = *draft.planned_params;
    prompt["differs_from_plan"] = true;
  }
  if (!draft.unplanned_addresses.empty()) prompt["unplanned_addresses"] = draft.unplanned_addresses;
  if (!draft.reason.empty()) prompt["reason"] = draft.reason;
  return prompt;
}

struct ConsentOutcome {
  std::optional<json> args;  // approved: what the user let run
  std::string refusal;       // otherwise: why not
  std::shared_ptr<void> permit;
};

Task<ConsentOutcome> ask_consent(const ToolCallGuards& g, safety::ConsentDraft draft, json context = json()) {
  ConsentOutcome out;
  if (!g.app || !g.consent_waiters || !g.consent_gate || !g.clock) {
    out.refusal = "nobody here can answer a consent prompt";
    co_return out;
  }
  co_await g.consent_gate->acquire();
  out.permit = std::make_shared<PermitGuard>(g.consent_gate);

  json params = json::object();
  for (const auto& [k, v] : draft.params) params[k] = v;
  bool timed_out = false;
  json prompt = consent_prompt(draft);
  if (context.is_object() && !context.empty()) prompt["browser"] = std::move(context);
  // A secret the plan carries, or the call's own members name, is never
  // shown in the clear: the call itself runs with it.
  hide_secrets(prompt, draft.secrets);
  auto decision = co_await prompt_consent(*g.app, *g.consent_waiters, *g.clock, std::move(prompt), timed_out);
  if (decision && decision->approved) {
    if (decision->edits) {
      for (auto& [k, v] : *decision->edits) params[k] = std::move(v);
    }
    out.args = std::move(params);
  } else {
    out.refusal = decision    ? std::string("denied by the user")
                  : timed_out ? fmt::format("no answer within {} s", g.consent_waiters->limit.count())
                              : std::string("prompt closed unanswered");
  }
  co_return out;
}

// A tool that reads the vault, while it is locked, waits for the user to
// unlock it: empty when the vault is open (or the tool needs none), else why
// the call cannot run.
Task<std::optional<std::string>> wait_for_open_vault(const ToolCallGuards& g, const std::string& task_id,
                                                     const std::string& tool) {
  if (!g.vault || !tool_needs_vault(tool)) co_return std::nullopt;
  {
    auto lock = co_await g.vault->mutex.lock();
    if (g.vault->vault().is_unlocked()) co_return std::nullopt;
  }
  if (!g.app || !g.unlock_requests || !g.clock) co_return std::string("nobody here can unlock it");
  auto& requests = *g.unlock_requests;
  auto [tx, rx] = make_oneshot<UnlockAnswer>();
  std::uint64_t id = 0;
  bool stopped = false;
  {
    auto lock = co_await requests.mutex.lock();
    // A stop closes its task's requests under this lock; one that came
    // before this entry found nothing to close, so the call is refused here
    // rather than ask for a stopped task.
    stopped = requests.closed_tasks.contains(task_id);
    if (!stopped) {
      id = requests.next_id++;
      requests.by_task.insert_or_assign(task_id, VaultUnlockRequests::Pending{id, tool, std::move(tx)});
    }
  }
  // An unlock between the check above and the request's entry answered
  // nothing: look once more before asking.
  bool open = false;
  if (!stopped) {
    auto lock = co_await g.vault->mutex.lock();
    open = g.vault->vault().is_unlocked();
  }
  std::optional<UnlockAnswer> answer;
  bool timed_out = false;
  if (stopped) {
    answer = UnlockAnswer::Cancelled;
  } else if (open) {
    answer = UnlockAnswer::Unlocked;
  } else {
    try {
      g.app->emit("passphrase_required", passphrase_request_payload(task_id, tool, std::nullopt));
    } catch (const std::exception&) {
      // The request still waits out its time.
    }
  }
  // Each extension the user asked for meanwhile is one more wait; the
  // window hears when the last one ran out.
  for (int waited = 0;;) {
    if (!answer) answer = co_await rx.recv_for(*g.clock, kPassphraseTimeout, &timed_out);
    auto lock = co_await requests.mutex.lock();
    auto it = requests.by_task.find(task_id);
    const bool ours = it != requests.by_task.end() && it->second.id == id;
    if (!answer && timed_out && ours && it->second.extended > waited) {
      ++waited;
      continue;
    }
    if (ours) requests.by_task.erase(it);
    break;
  }
  if (timed_out) emit_to_window(g.app.get(), "passphrase_closed", json{{"task_id", task_id}, {"timed_out", true}});
  if (answer == UnlockAnswer::Unlocked) co_return std::nullopt;
  if (answer == UnlockAnswer::Cancelled) co_return std::string("the user cancelled its unlock");
  co_return std::string(timed_out ? "no passphrase came within 120 s" : "its unlock prompt closed unanswered");
}

}  // namespace tool_dispatch_detail

json redacted_payload(const safety::Sentinel& sentinel, const json& result, std::string_view tool) {
  // A screenshot's base64 is no personal text, but its random letters match
  // the secret rules now and then, and a masked PNG is a broken one: it is
  // set aside while the rest is redacted and put back unchanged. Only for
  // the desktop's own screenshots: any other tool's member of that name is
  // text like the rest.
  if (result.is_object() && (tool == "desktop.screenshot" || tool == "desktop.screenshot_active")) {
    auto image = result.find("image_base64");
    if (image != result.end() && image->is_string()) {
      json rest = json::object();
      for (auto it = result.begin(); it != result.end(); ++it) {
        if (it.key() != "image_base64") rest[it.key()] = it.value();
      }
      json out = redacted_payload(sentinel, rest);
      // A rest that no longer parses goes as its text, without the image.
      if (out.is_object()) out["image_base64"] = *image;
      return out;
    }
  }
  std::string text;
  try {
    text = result.dump();
  } catch (const json::exception&) {
    text.clear();  // a text that is not UTF-8 cannot be written
  }
  std::string redacted = std::move(text);
  sentinel.redact_output_in_place(redacted);
  json parsed = json::parse(redacted, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  // A mask may break the JSON (a number taken for a phone number becomes
  // "***-***-1234"); the redacted text still goes, as a text.
  return json(std::move(redacted));
}

Task<ToolCallOutcome> guarded_tool_call(ToolCallGuards g, std::string task_id, std::string tool, json args) {
  using namespace tool_dispatch_detail;
  if (!g.leases || !g.sentinel || !g.skills) {
    co_return refused(task_id, tool, lease_refusal("no lease or sentinel to check against"));
  }
  Status lease = ok();
  {
    auto lock = co_await lock_now(g.leases->mutex);
    lease = g.leases->leases.check_lease(task_id, tool);
  }
  if (!lease) co_return refused(task_id, tool, lease_refusal(lease.error()));

  bool registered = false;
  {
    auto lock = co_await lock_now(g.skills->mutex);
    registered = g.skills->registry.has_tool(tool);
  }
  if (!registered) co_return refused(task_id, tool, unknown_tool_refusal(tool));

  std::optional<safety::ToolCallVerdict> verdict;
  {
    auto lock = co_await lock_now(g.sentinel->mutex);
    verdict.emplace(g.sentinel->sentinel.check_tool_call(tool, args, task_id));
  }
  // The firewall's lists hold for the places a provider's call reaches,
  // before anyone is asked and before anything is sent.
  if (g.address_gate) {
    std::vector<std::string> hosts;
    {
      auto lock = co_await lock_now(g.sentinel->mutex);
      const auto* kind = g.sentinel->sentinel.provider_tool(tool);
      if (kind && kind->open_world) {
        // Each host is one decision, however often the call names it.
        for (const auto& a : safety::call_addresses(args)) {
          auto host = safety::address_host(a);
          if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
            hosts.push_back(std::move(host));
          }
        }
      }
    }
    for (const auto& host : hosts) {
      if (auto allowed = co_await g.address_gate(host); !allowed) {
        co_return refused(task_id, tool, firewall_refusal(allowed.error()));
      }
    }
  }
  json checked;
  std::shared_ptr<void> permit;
  if (auto* allow = std::get_if<safety::AllowCall>(&*verdict)) {
    checked = std::move(allow->args);
  } else if (auto* block = std::get_if<safety::BlockCall>(&*verdict)) {
    co_return refused(task_id, tool, sentinel_refusal(block->message));
  } else {
    auto& draft = std::get<safety::AskConsent>(*verdict).draft;
    std::string step = draft.step_description;
    json shown = json::object();
    for (const auto& [k, v] : draft.params) shown[k] = v;
    auto consent = co_await ask_consent(g, std::move(draft));
    permit = std::move(consent.permit);
    if (!consent.args) {
      // The task's history keeps the step the user did not let run.
      if (g.record_audit) {
        std::string details = fmt::format("{} {} — {}", tool, safety::redact_json_for_log(shown), consent.refusal);
        if (!step.empty()) details += fmt::format(" (planned step: {})", safety::redact_for_log(step));
        co_await g.record_audit(task_id, "Step not run: consent refused", std::move(details));
      }
      co_return refused(task_id, tool, consent_refusal(std::move(consent.refusal)), std::move(permit));
    }
    // The user has seen this very call: it is not checked again.
    checked = std::move(*consent.args);
  }

  if (auto locked = co_await wait_for_open_vault(g, task_id, tool)) {
    co_return refused(task_id, tool, vault_refusal(tool, std::move(*locked)), std::move(permit));
  }

  // The budget is spent by a call that runs, never by one refused above.
  bool acting = false;
  {
    auto lock = co_await lock_now(g.sentinel->mutex);
    auto& sentinel = g.sentinel->sentinel;
    if (auto spent = sentinel.spend_budget(task_id, tool); !spent) {
      co_return refused(task_id, tool, sentinel_refusal(spent.error()), std::move(permit));
    }
    acting = !sentinel.reads_only(tool);
  }
  if (acting) {
    calls_logger()->info("[Dispatch] Acting call: task={} tool={} args={}", safety::redact_for_log(task_id),
                   safety::redact_for_log(tool), safety::redact_json_for_log(checked));
  }

  auto result = co_await run_tool(*g.skills, tool, task_id, std::move(checked));
  if (!result) {
    // A tool's error can quote what it read: the agent gets it redacted, as
    // it would the result.
    std::string why;
    {
      auto lock = co_await lock_now(g.sentinel->mutex);
      why = g.sentinel->sentinel.redact_output(result.error());
    }
    if (why.empty()) why = fmt::format("Tool '{}' failed", tool);
    co_return refused(task_id, tool, tool_failure(std::move(why)), std::move(permit));
  }
  ToolCallOutcome out;
  out.ok = true;
  {
    auto lock = co_await lock_now(g.sentinel->mutex);
    out.payload = redacted_payload(g.sentinel->sentinel, *result, tool);
  }
  out.result = std::move(*result);
  out.permit = std::move(permit);
  co_return out;
}

namespace tool_dispatch_detail {

// Whether the task may still call the browser: its lease, and no Stop of it
// (a Stop closes the task's prompts before its lease goes).
Task<Status> browser_lease(const ToolCallGuards& g, const std::string& task_id) {
  if (!g.leases || !g.sentinel) co_return Error{"no lease or sentinel to check against"};
  Status lease = ok();
  {
    auto lock = co_await lock_now(g.leases->mutex);
    lease = g.leases->leases.check_lease(task_id, "browser");
  }
  if (!lease) co_return lease;
  if (g.consent_waiters) {
    auto lock = co_await lock_now(g.consent_waiters->mutex);
    if (g.consent_waiters->closed_tasks.contains(task_id)) co_return Error{"the task was stopped"};
  }
  co_return ok();
}

}  // namespace tool_dispatch_detail

Task<ToolCallOutcome> check_browser_lease(ToolCallGuards g, std::string task_id) {
  using namespace tool_dispatch_detail;
  if (auto lease = co_await browser_lease(g, task_id); !lease) {
    co_return refused(task_id, "browser", lease_refusal(lease.error()));
  }
  ToolCallOutcome out;
  out.ok = true;
  co_return out;
}

Task<ToolCallOutcome> judge_browser_call(ToolCallGuards g, std::string task_id, safety::BrowserCall call,
                                         std::optional<std::string> page_host, json context) {
  using namespace tool_dispatch_detail;
  const std::string tool = "browser";
  if (auto lease = co_await browser_lease(g, task_id); !lease) {
    co_return refused(task_id, tool, lease_refusal(lease.error()));
  }
  auto audit = [&](std::string action, std::string details) -> Task<void> {
    if (g.record_audit) co_await g.record_audit(task_id, std::move(action), std::move(details));
  };
  const std::string shown_action = call.action;

  std::optional<safety::ToolCallVerdict> verdict;
  {
    auto lock = co_await lock_now(g.sentinel->mutex);
    verdict.emplace(g.sentinel->sentinel.check_browser_call(call, task_id, std::move(page_host)));
  }
  std::shared_ptr<void> permit;
  const bool asked = std::holds_alternative<safety::AskConsent>(*verdict);
  if (auto* block = std::get_if<safety::BlockCall>(&*verdict)) {
    co_await audit("Browser call refused", fmt::format("{} — {}", shown_action, safety::redact_for_log(block->message)));
    co_return refused(task_id, tool, sentinel_refusal(block->message));
  }
  if (auto* ask = std::get_if<safety::AskConsent>(&*verdict)) {
    auto draft = std::move(ask->draft);
    std::string words = draft.reason;
    auto consent = co_await ask_consent(g, std::move(draft), std::move(context));
    permit = std::move(consent.permit);
    if (!consent.args) {
      co_await audit("Step not run: consent refused",
                     fmt::format("browser: {} — {}", safety::redact_for_log(words), consent.refusal));
      co_return refused(task_id, tool, consent_refusal(std::move(consent.refusal)), std::move(permit));
    }
    // The gateway runs the call the user was shown, as the agent made it:
    // an answer's edits have no way into it.
  }

  // The last look before the call may run: a Stop while it was judged (or
  // the user was asked) holds, and nothing is spent or recorded for it.
  if (auto lease = co_await browser_lease(g, task_id); !lease) {
    co_return refused(task_id, tool, lease_refusal(lease.error()), std::move(permit));
  }
  // The budget is spent by a call that runs, never by one refused above.
  {
    auto lock = co_await lock_now(g.sentinel->mutex);
    auto& sentinel = g.sentinel->sentinel;
    if (auto spent = sentinel.spend_budget(task_id, tool); !spent) {
      co_return refused(task_id, tool, sentinel_refusal(spent.error()), std::move(permit));
    }
    // A site the user let the agent go to is the task's now, still unnamed.
    if (asked && call.move == safety::BrowserMove::Goes) sentinel.enter_browser_site(task_id, call.host);
  }
  if (call.move != safety::BrowserMove::Reads) {
    calls_logger()->info("[Dispatch] Acting call: task={} tool={} args={}", safety::redact_for_log(task_id),
                         safety::redact_for_log(tool), safety::redact_json_for_log(call.params));
  }
  co_await audit("Browser call", fmt::format("{} {}", shown_action, safety::redact_json_for_log(call.params)));
  ToolCallOutcome out;
  out.ok = true;
  out.permit = std::move(permit);
  co_return out;
}

namespace tool_dispatch_detail {

// Owns its gate and host: the caller's copy of the gate may go first.
Task<Status> ask_address_gate(asio::thread_pool& pool, http::HostGate gate, std::string host) {
  co_return co_await run_blocking(pool, [&gate, &host] { return gate(host); });
}

}  // namespace tool_dispatch_detail

AddressGate address_gate_on(asio::thread_pool& pool, http::HostGate gate) {
  return [&pool, gate = std::move(gate)](std::string host) {
    return tool_dispatch_detail::ask_address_gate(pool, gate, std::move(host));
  };
}

ToolCallGuards guards_of(const DispatchHandles& h) {
  return {h.leases,       h.sentinel, h.skills, h.app,           h.consent_waiters, h.consent_gate,
          h.clock,        h.vault,    h.unlock_requests, h.address_gate, h.record_audit};
}

Task<void> dispatch_tool_calls(DispatchHandles handles) {
  using namespace tool_dispatch_detail;
  auto queue = handles.node->invoke_requests();
  for (;;) {
    auto frame = co_await queue->recv();
    if (!frame) co_return;
    if (frame->event != "node.invoke.request") continue;
    auto request = read_request(frame->payload);
    if (handles.task_of_call) request.task_id = handles.task_of_call(request.task_id);
    // Named first: g++ 12 destroys some temporaries inside a co_await
    // expression twice.
    ToolCallGuards guards = guards_of(handles);
    std::string task_id = request.task_id;
    auto outcome = co_await guarded_tool_call(std::move(guards), std::move(task_id), std::move(request.command),
                                              std::move(request.params));
    if (outcome.ok) {
      co_await answer(*handles.node, std::move(request.id), std::move(outcome.payload));
    } else {
      openclaw::InvokeError error{std::move(outcome.code), std::move(outcome.error)};
      (void)co_await handles.node->send_invoke_error(std::move(request.id), std::move(error));
    }
    // The consent permit, if the call held one, goes back after the answer.
  }
}

void spawn_dispatch(asio::any_io_executor ex, DispatchHandles handles) {
  spawn_detached(std::move(ex), dispatch_tool_calls(std::move(handles)));
}

Task<void> close_task_prompts(ToolCallGuards guards, std::vector<std::string> task_ids, bool all) {
  auto named = [&](const std::string& id) {
    return all || std::find(task_ids.begin(), task_ids.end(), id) != task_ids.end();
  };
  std::vector<json> closed;
  if (guards.consent_waiters) {
    auto& w = *guards.consent_waiters;
    auto lock = co_await w.mutex.lock();
    for (const auto& id : task_ids) {
      if (!id.empty()) (void)w.closed_tasks.add(id);
    }
    for (auto it = w.tasks.begin(); it != w.tasks.end();) {
      if (!named(it->second)) {
        ++it;
        continue;
      }
      // The sender goes: the prompt's wait ends unanswered at once.
      w.waiters.erase(it->first);
      closed.push_back({{"draft_id", it->first}, {"task_id", it->second}});
      it = w.tasks.erase(it);
    }
  }
  for (const auto& c : closed) emit_to_window(guards.app.get(), "consent_closed", c);
  std::vector<std::string> asked;
  if (guards.unlock_requests) {
    auto& r = *guards.unlock_requests;
    auto lock = co_await r.mutex.lock();
    for (const auto& id : task_ids) {
      if (!id.empty()) (void)r.closed_tasks.add(id);
    }
    for (auto it = r.by_task.begin(); it != r.by_task.end();) {
      if (!named(it->first)) {
        ++it;
        continue;
      }
      (void)it->second.reply.send(UnlockAnswer::Cancelled);
      asked.push_back(it->first);
      it = r.by_task.erase(it);
    }
  }
  for (const auto& id : asked) emit_to_window(guards.app.get(), "passphrase_closed", json{{"task_id", id}});
}

Task<Result<json>> extend_consent(ConsentWaiters& waiters, std::string draft_id) {
  auto g = co_await waiters.mutex.lock();
  if (!waiters.waiters.contains(draft_id)) co_return Error{std::string("This prompt is no longer waiting for an answer")};
  int& given = waiters.extended[draft_id];
  if (given >= kConsentExtensions) co_return Error{std::string("This prompt has had all the time it can get")};
  ++given;
  co_return json{{"added_secs", waiters.limit.count()}, {"extensions", kConsentExtensions - given}};
}

Task<void> answer_consent(ConsentWaiters& waiters, std::string draft_id, bool approved, json edits) {
  auto g = co_await waiters.mutex.lock();
  auto it = waiters.waiters.find(draft_id);
  if (it == waiters.waiters.end()) co_return;
  auto sender = std::move(it->second);
  waiters.waiters.erase(it);
  ConsentDecision decision{std::move(draft_id), std::nullopt, approved};
  if (edits.is_object()) {
    decision.edits.emplace();
    for (auto& [k, v] : edits.items()) (*decision.edits)[k] = v;
  }
  // Nobody may wait any longer; that is no error of the command.
  (void)sender.send(std::move(decision));
}

}  // namespace kelo
