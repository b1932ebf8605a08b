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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {
class Notifier;
}
namespace kelo::openclaw {
struct ProcessCell;
class RelayWatch;
}
namespace kelo::safety {
class BrowserGuard;
}

namespace kelo::agent {

// The tabs each task opened, by the relay's target ids. Only one task runs
// on the gateway at a time, so a tab that appears after a task's `open` is
// that task's. When a task leaves the gateway its tabs are closed; a blank
// tab of Kelo's own, no task's, stays beside the user's: the gateway falls
// back to the only tab there is when it cannot find the one asked for, and
// that must never be the user's own.
struct BrowserTabs {
  std::mutex mutex;
  std::map<std::string, std::string> owner;                  // target id: its task
  std::map<std::string, std::string> current;                // task: the tab it opened last
  std::map<std::string, std::string> opening;                // task: the host its pending open goes to
  // The tabs an open made that the gateway may not have taken on yet (it
  // answers an open before it has), from the open's answer until the
  // gateway finds them; and, while one asks the gateway for a tab, the
  // calls waiting for that.
  std::set<std::string> taking_on;
  std::map<std::string, std::vector<std::shared_ptr<Notifier>>> take_on_waiters;
  // The calls waiting for an open's answer (`note_tool_result`).
  std::vector<std::shared_ptr<Notifier>> answer_waiters;
  std::string holder;                                        // Kelo's blank tab
  // Tabs of tasks that have ended, until they are really closed (the
  // extension may have been cut off from the relay when they were to go).
  std::set<std::string> unclosed;
  // Whether `tend_tabs` runs, and whether it is to run once more after.
  bool tending = false;
  bool tend_again = false;
  // From the relay's debugging socket: its session of each tab, and the
  // address each tab's page went to last (for a page the browser could not
  // load, the one it failed to reach). The relay's own list keeps a tab's
  // address from when it was attached.
  std::map<std::string, std::string> tab_of_session;
  std::map<std::string, std::string> page_address;           // target id: address
  // From the latest snapshot the gateway returned of each tab: its
  // elements' accessible names by ref, which a prompt names them by, and
  // the page's address then (the site a prompt names where the relay has
  // told no navigation of the tab).
  std::map<std::string, std::map<std::string, std::string>> element_names;
  std::map<std::string, std::string> snapshot_address;
};

// One event of the relay's debugging socket, into the books.
void note_relay_event(BrowserTabs& tabs, const nlohmann::json& event);

// The elements' names a snapshot's text gives, by ref: each line
// `- role "name" [ref=e3]`; an element without a name is left out.
std::map<std::string, std::string> snapshot_element_names(std::string_view snapshot);

// A `snapshot` the gateway returned to a task (the plugin's after_tool_call
// event: params and result), into the names of its tab's elements; only of
// a tab of the task's own.
void note_snapshot(BrowserTabs& tabs, const std::string& task, const nlohmann::json& params,
                   const nlohmann::json& result);

// What a prompt about the browser call `params` shows beside it: the host
// the task's tab is on now (`site`) and the names of the elements the call
// names by ref (`element_names`), as far as known.
nlohmann::json browser_call_context(BrowserTabs& tabs, const std::string& task, const nlohmann::json& params);

// What a call of `task` answered, as the plugin's `after_tool_call` tells it:
// an `open` whose answer names its tab makes that tab the task's own and
// current; an open that made none (an error) ends the wait for it. The tab
// it made the task's, or empty.
std::string note_tool_result(BrowserTabs& tabs, const std::string& task, const nlohmann::json& params,
                             const nlohmann::json& result);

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
  // The browser's guard: an open or navigation it would refuse is refused
  // with its words before the browser goes, and a call on a tab that met a
  // refused tunnel is told that refusal.
  std::weak_ptr<safety::BrowserGuard> guard;
  // What the waits for the gateway are timed by (the listener's own).
  std::shared_ptr<Clock> clock;
};

// A task has left the gateway: its tabs are no one's now, and the tabs
// answered are to be closed (`close_tabs`, which first makes sure Kelo's
// blank tab is there; a tab gone already is no matter).
std::vector<std::string> release_task_tabs(BrowserTabs& tabs, const std::string& task);
Task<void> close_tabs(BrowserJudgeHandles handles, std::shared_ptr<Clock> clock, std::vector<std::string> tabs);
// The browser has attached (again) to the relay: Kelo's blank tab is made
// if it is not there, and the tabs left unclosed are closed.
Task<void> tend_tabs(BrowserJudgeHandles handles, std::shared_ptr<Clock> clock);

// One hook event's answer, {block, blockReason}, or {block: false, params}
// with the call's arguments as they are to run (a call that names no tab
// goes to the task's own). An `after_tool_call` event is noted and
// answered {block: false}.
Task<nlohmann::json> judge_hook_event(BrowserJudgeHandles handles, nlohmann::json event);

class BrowserJudge : public std::enable_shared_from_this<BrowserJudge> {
 public:
  // The plugin sends its whole request at once, but the gateway's loop may
  // be held up a long while between its connecting and its writing (the
  // first load of its plugins with an empty cache held it 33 s on two idle
  // cores, over a minute on two busy ones): a connection still without a
  // whole request after this long is no plugin's, and so are those beyond a
  // few dozen at a time (the gateway judges its calls one by one). Both are
  // closed.
  static constexpr std::chrono::seconds kSilentLimit{300};
  static constexpr std::size_t kMaxConnections = 64;
  // Listens on a free port of 127.0.0.1, with a newly drawn secret, until
  // `stop`.
  static Result<std::shared_ptr<BrowserJudge>> start(asio::any_io_executor ex, std::shared_ptr<Clock> clock);
  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }
  // Until they are set, every call is refused.
  void set_handles(BrowserJudgeHandles handles);
  // What the browser's tabs do, heard until `stop`.
  void watch_relay(std::shared_ptr<openclaw::RelayWatch> watch);
  // The plugin's word as a gateway loaded it: its version and the digest of
  // that gateway's token.
  void note_plugin_loaded(std::string version, std::string gateway);
  // Empty once the plugin in the gateway running in `executor` now has been
  // heard (and is the one Kelo wrote), else why the browser is not offered.
  Task<std::string> unheard(openclaw::ProcessCell& executor) const;
  std::optional<BrowserJudgeHandles> handles() const;
  void stop();

  BrowserJudge(std::uint16_t port, std::string secret) : port_(port), secret_(std::move(secret)) {}

 private:
  std::uint16_t port_ = 0;
  std::string secret_;
  mutable std::mutex mutex_;
  std::optional<BrowserJudgeHandles> handles_;
  std::shared_ptr<openclaw::RelayWatch> watch_;
  std::string heard_version_;  // under mutex_
  std::string heard_gateway_;  // under mutex_
  std::function<void()> close_;
};

}  // namespace kelo::agent
