#pragma once
// The loopback listener that Kelo's plugin inside the Executor asks before
// each call of the gateway's `browser` tool: one POST a hook event,
// {secret, hook, runId, sessionKey, toolName, params}, answered with
// {block, blockReason}. The run names the task, and the call is judged as a
// node call is (`judge_browser_call`). Whatever cannot be judged (a wrong
// secret, a run of no task, a hook or tool this listener does not know, Kelo
// not ready yet) is refused with its reason.
#include "agent/tool_dispatch.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kelo::openclaw {
struct ProcessCell;
}

namespace kelo::agent {

// The tabs each task opened, by the relay's target ids. Only one task runs
// on the gateway at a time, so a tab that appears after a task's `open` is
// that task's.
struct BrowserTabs {
  std::mutex mutex;
  std::map<std::string, std::string> owner;                  // target id: its task
  std::map<std::string, std::string> current;                // task: the tab it opened last
  std::map<std::string, std::string> opening;                // task: the host its pending open goes to
  std::set<std::string> known;                               // every tab listed before the pending open
};

struct BrowserJudgeHandles {
  ToolCallGuards guards;
  // The Executor's browser relay (http://127.0.0.1:<port>), the Executor
  // whose token it takes, and where its requests wait: what keeps each task to its
  // own tabs (the token is the running Executor's). Without them every call
  // that needs a tab is refused.
  std::string relay_url;
  std::shared_ptr<openclaw::ProcessCell> executor;
  asio::thread_pool* pool = nullptr;
  std::shared_ptr<BrowserTabs> tabs;
  // The task a run of the gateway belongs to; nothing for a run the runner
  // has no record of.
  std::function<std::optional<std::string>(const std::string& run_id)> task_of_run;
};

// One hook event's answer, {block, blockReason}, or {block: false, params}
// with the call's arguments as they are to run (a call that names no tab
// goes to the task's own).
Task<nlohmann::json> judge_hook_event(BrowserJudgeHandles handles, nlohmann::json event);

class BrowserJudge : public std::enable_shared_from_this<BrowserJudge> {
 public:
  // Listens on a free port of 127.0.0.1, with a newly drawn secret, until
  // `stop`.
  static Result<std::shared_ptr<BrowserJudge>> start(asio::any_io_executor ex, std::shared_ptr<Clock> clock);
  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }
  // Until they are set, every call is refused.
  void set_handles(BrowserJudgeHandles handles);
  std::optional<BrowserJudgeHandles> handles() const;
  void stop();

  BrowserJudge(std::uint16_t port, std::string secret) : port_(port), secret_(std::move(secret)) {}

 private:
  std::uint16_t port_ = 0;
  std::string secret_;
  mutable std::mutex mutex_;
  std::optional<BrowserJudgeHandles> handles_;
  std::function<void()> close_;
};

}  // namespace kelo::agent
