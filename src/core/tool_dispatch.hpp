#pragma once
// The gateway's tool calls: every `node.invoke.request` of the node connection
// passes the task's lease, the tool registry and the sentinel (with the
// user's consent when the sentinel asks for it), runs, and gets exactly one
// `node.invoke.result` with the redacted result or the reason it was refused.
#include "core/channels.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kelo {
class EventSink;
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
struct ConsentWaiters {
  AsyncMutex mutex;
  std::map<std::string, OneShotSender<ConsentDecision>> waiters;
};

// How long a consent prompt waits for the user.
inline constexpr std::chrono::seconds kConsentTimeout{120};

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
  std::function<std::string(const std::string& named)> task_of_call;
};

// Starts the dispatcher, detached, on `ex`; it serves the node client's tool
// calls one at a time until that client's invoke queue is closed.
void spawn_dispatch(asio::any_io_executor ex, DispatchHandles handles);

// The dispatcher's body.
Task<void> dispatch_tool_calls(DispatchHandles handles);

// Runs one approved call of task `task_id` and answers it: the tool's result
// after output redaction, or its error (redacted, and logged once).
Task<void> run_dispatched_tool(std::shared_ptr<openclaw::OpenClawClient> node,
                               std::shared_ptr<skills::SkillRegistryCell> skills,
                               std::shared_ptr<safety::SentinelCell> sentinel, std::string id, std::string task_id,
                               std::string tool, json args);

// The payload of a tool's result as the gateway may see it: the redacted
// text parsed again, or the redacted text itself as a JSON string when
// redaction left something that no longer parses; never the raw result.
// The caller holds the sentinel's lock. The screenshot of Kelo's own desktop
// tools (`tool`) keeps its image as it is.
json redacted_payload(const safety::Sentinel& sentinel, const json& result, std::string_view tool = {});

// The command side of a prompt: hands the user's answer to the waiting
// dispatcher. An unknown draft id (never issued, answered or timed out)
// changes nothing.
Task<void> answer_consent(ConsentWaiters& waiters, std::string draft_id, bool approved, json edits);

}  // namespace kelo
