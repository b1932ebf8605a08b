#include "core/tool_dispatch.hpp"

#include "core/logging.hpp"
#include "openclaw/client.hpp"
#include "platform/event_sink.hpp"
#include "safety/lease.hpp"
#include "safety/pii.hpp"
#include "safety/sentinel.hpp"
#include "skills/registry.hpp"

#include <variant>

namespace kelo {

namespace tool_dispatch_detail {

auto logger() { return log::get("kelo_lib::core::tool_dispatch"); }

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
Refusal sentinel_refusal(const std::string& why) {
  return {"SENTINEL_BLOCKED", "Sentinel blocked", why, fmt::format("Sentinel blocked: {}", why)};
}
Refusal consent_refusal(std::string why) { return {"CONSENT_REJECTED", "Consent refused", std::move(why), "rejected"}; }
Refusal tool_failure(std::string why) {
  std::string text = why;
  return {"TOOL_FAILED", "Tool failed", std::move(why), std::move(text)};
}

// Every refusal of the dispatcher passes here, and only here: one warn line
// with the task, the tool and the reason, then the answer with the reason
// where the gateway reads it. Task ids, tool names and reasons come from the
// agent or a tool, so the line carries them redacted.
Task<void> refuse(openclaw::OpenClawClient& node, std::string id, const std::string& task, const std::string& tool,
                  Refusal r) {
  logger()->warn("[Dispatch] {}: task={} tool={} — {}", r.head, safety::redact_for_log(task),
                 safety::redact_for_log(tool), safety::redact_for_log(r.reason));
  // Named first: g++ 12 destroys some temporaries inside a co_await
  // expression twice.
  openclaw::InvokeError error{r.code, std::move(r.text)};
  (void)co_await node.send_invoke_error(std::move(id), std::move(error));
}

// A tool that throws fails like one that reports an error, so its call is
// still answered and the dispatcher lives on.
Task<Result<json>> run_tool(skills::SkillRegistryCell& skills, std::string tool, json args) {
  std::string failure;
  try {
    co_return co_await skills::find_tool(skills, std::move(tool), std::move(args));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return Error{std::move(failure)};
}

// Gives the consent permit back however the prompt ends.
struct PermitGuard {
  Semaphore* gate;
  ~PermitGuard() { gate->release(); }
};

Task<void> wait_for_consent(const DispatchHandles& h, std::string id, safety::ConsentDraft draft) {
  co_await h.consent_gate->acquire();
  PermitGuard permit{h.consent_gate.get()};

  auto [tx, rx] = make_oneshot<ConsentDecision>();
  {
    auto g = co_await h.consent_waiters->mutex.lock();
    h.consent_waiters->waiters.insert_or_assign(draft.draft_id, std::move(tx));
  }
  json params = json::object();
  for (const auto& [k, v] : draft.params) params[k] = v;
  if (h.app) {
    try {
      h.app->emit("consent_required", json{{"draft_id", draft.draft_id},
                                           {"task_id", draft.task_id},
                                           {"action_type", draft.tool},
                                           {"params", params}});
    } catch (const std::exception&) {
      // The prompt still waits out its time; the gateway then hears "rejected".
    }
  }
  bool timed_out = false;
  auto decision = co_await rx.recv_for(*h.clock, kConsentTimeout, &timed_out);
  {
    auto g = co_await h.consent_waiters->mutex.lock();
    h.consent_waiters->waiters.erase(draft.draft_id);
  }

  if (decision && decision->approved) {
    if (decision->edits) {
      for (auto& [k, v] : *decision->edits) params[k] = std::move(v);
    }
    // The user has seen this very call: it is not checked again.
    co_await run_dispatched_tool(h.node, h.skills, h.sentinel, std::move(id), std::move(draft.task_id),
                                 std::move(draft.tool), std::move(params));
  } else {
    std::string why = decision ? "denied by the user"
                      : timed_out ? "no answer within 120 s"
                                  : "prompt closed unanswered";
    auto refusal = consent_refusal(std::move(why));
    co_await refuse(*h.node, std::move(id), draft.task_id, draft.tool, std::move(refusal));
  }
}

// Lease, registration and sentinel, in this order; each lock is let go
// before the answer goes out, so a slow gateway reply holds up nobody.
Task<void> serve(const DispatchHandles& h, InvokeRequest req) {
  Status lease = ok();
  {
    auto g = co_await lock_now(h.leases->mutex);
    lease = h.leases->leases.check_lease(req.task_id, req.command);
  }
  if (!lease) {
    auto refusal = lease_refusal(lease.error());
    co_await refuse(*h.node, std::move(req.id), req.task_id, req.command, std::move(refusal));
    co_return;
  }

  bool registered = false;
  {
    auto g = co_await lock_now(h.skills->mutex);
    registered = h.skills->registry.has_tool(req.command);
  }
  if (!registered) {
    auto refusal = unknown_tool_refusal(req.command);
    co_await refuse(*h.node, std::move(req.id), req.task_id, req.command, std::move(refusal));
    co_return;
  }

  std::optional<safety::ToolCallVerdict> verdict;
  {
    auto g = co_await lock_now(h.sentinel->mutex);
    verdict.emplace(h.sentinel->sentinel.check_tool_call(req.command, req.params, req.task_id));
  }
  if (auto* allow = std::get_if<safety::AllowCall>(&*verdict)) {
    co_await run_dispatched_tool(h.node, h.skills, h.sentinel, std::move(req.id), std::move(req.task_id),
                                 std::move(req.command), std::move(allow->args));
  } else if (auto* block = std::get_if<safety::BlockCall>(&*verdict)) {
    auto refusal = sentinel_refusal(block->message);
    co_await refuse(*h.node, std::move(req.id), req.task_id, req.command, std::move(refusal));
  } else {
    auto& ask = std::get<safety::AskConsent>(*verdict);
    co_await wait_for_consent(h, std::move(req.id), std::move(ask.draft));
  }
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
  std::string redacted = sentinel.redact_output(text);
  json parsed = json::parse(redacted, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  // A mask may break the JSON (a number taken for a phone number becomes
  // "***-***-1234"); the redacted text still goes, as a text.
  return json(std::move(redacted));
}

Task<void> run_dispatched_tool(std::shared_ptr<openclaw::OpenClawClient> node,
                               std::shared_ptr<skills::SkillRegistryCell> skills,
                               std::shared_ptr<safety::SentinelCell> sentinel, std::string id, std::string task_id,
                               std::string tool, json args) {
  using namespace tool_dispatch_detail;
  auto result = co_await run_tool(*skills, tool, std::move(args));
  if (!result) {
    // A tool's error can quote what it read: the agent gets it redacted, as
    // it would the result.
    std::string why;
    {
      auto g = co_await lock_now(sentinel->mutex);
      why = sentinel->sentinel.redact_output(result.error());
    }
    if (why.empty()) why = fmt::format("Tool '{}' failed", tool);
    auto refusal = tool_failure(std::move(why));
    co_await refuse(*node, std::move(id), task_id, tool, std::move(refusal));
    co_return;
  }
  json payload;
  {
    auto g = co_await lock_now(sentinel->mutex);
    payload = redacted_payload(sentinel->sentinel, *result, tool);
  }
  co_await answer(*node, std::move(id), std::move(payload));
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
    co_await serve(handles, std::move(request));
  }
}

void spawn_dispatch(asio::any_io_executor ex, DispatchHandles handles) {
  spawn_detached(std::move(ex), dispatch_tool_calls(std::move(handles)));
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
