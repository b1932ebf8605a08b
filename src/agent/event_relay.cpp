#include "agent/event_relay.hpp"

#include "agent/execution.hpp"
#include "agent/runner.hpp"
#include "agent/supervisor.hpp"
#include "core/logging.hpp"
#include "agent/native_steps.hpp"
#include "core/recent_set.hpp"
#include "agent/run_completion.hpp"
#include "core/text.hpp"
#include "openclaw/client.hpp"
#include "storage/database.hpp"

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace kelo {

namespace event_relay_detail {

using openclaw::EventFrame;

auto logger() { return log::get("kelo_lib::event_relay"); }

// A text member, or the empty text when it is missing or not a string.
std::string str_of(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Runs that have ended, the oldest forgotten first. The gateway ends every run
// twice (chat final and lifecycle end); only the first end runs the sequence.
class EndedRuns {
 public:
  struct Entry {
    std::string task_id;
    bool completed = false;
    // Usage with real counts is on record; a later end frame can't improve it.
    bool counted = false;
    // A queue run's usage is kept under its row's id.
    std::optional<std::string> usage_row;
  };

  Entry* find(const std::string& run_id) {
    auto it = entries_.find(run_id);
    return it == entries_.end() ? nullptr : &it->second;
  }

  void add(const std::string& run_id, Entry e) {
    if (entries_.contains(run_id)) return;
    if (order_.size() >= kEndedRunsKept) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(run_id);
    entries_.emplace(run_id, std::move(e));
  }

 private:
  std::deque<std::string> order_;
  std::unordered_map<std::string, Entry> entries_;
};

struct QueueLookup {
  bool found = false;
  bool mobile = false;
  std::string row_id;
  // The run's end was reported already (the supervisor ended its task): the
  // end frame emits nothing and leaves the queue row to the one who reported.
  bool reported = false;
  // A queue run whose lane is not "mobile" says nothing to the front-end.
  bool silent() const { return reported || (found && !mobile); }
};

// Sent beside the relay, which goes on with the run's next events meanwhile.
Task<void> abort_begun_run(std::shared_ptr<openclaw::OpenClawClient> executor, agent::GatewayRun run) {
  (void)co_await agent::abort_stopped_run(std::move(executor), std::move(run));
}

QueueUpdateHandles queue_handles_of(const EventRelayHandles& h) {
  return {h.database, h.queue_runs, h.queue_run_texts, h.app, h.queue};
}

// The run has ended on the gateway: the gateway takes the next waiting run;
// one whose start failed ends as a failed run.
Task<void> free_gateway_of(const EventRelayHandles& h, std::string run) {
  std::vector<agent::FailedStart> failed;
  {
    auto lock = co_await h.runner->mutex.lock();
    failed = co_await h.runner->runner.gateway_run_ended(run);
  }
  for (auto& f : failed) {
    co_await end_unstarted_run(std::move(f.run_id), std::move(f.task_id), std::move(f.error), queue_handles_of(h));
  }
}

// A run the gateway aborted sends no lifecycle end once the abort has ended
// the gateway's handling of it (its agent's events are no longer listened
// to); the gateway's `agent.wait` answers when that handling is over. Until
// then it stays the run on the gateway; a wait that runs out leaves it to
// the supervisor's release of a stale abort.
Task<void> free_gateway_after_abort(EventRelayHandles h, std::string run) {
  auto ended = co_await agent::wait_for_run_end(h.runner->runner.handles().executor, run);
  if (!ended) {
    logger()->warn("[EventRelay] aborted run '{}': no word of its end: {}", text::log_safe(run), ended.error());
    co_return;
  }
  if (!ended->is_object() || ended->value("status", "") == "timeout") {
    logger()->warn("[EventRelay] aborted run '{}' has not ended on the gateway yet", text::log_safe(run));
    co_return;
  }
  logger()->info("[EventRelay] aborted run '{}' has ended on the gateway", text::log_safe(run));
  co_await free_gateway_of(h, std::move(run));
}

class Relay {
 public:
  Relay(EventRelayHandles h, asio::any_io_executor ex) : h_(std::move(h)), ex_(std::move(ex)) {}

  Task<void> handle(const EventFrame& frame) {
    const std::string& name = frame.event;
    if (name == "tick" || name == "connect.challenge" || name == "node.invoke.request") co_return;
    if (name == openclaw::kConnectionClosedEvent) {
      // No end frame comes from a gateway that is gone: its run ends now.
      agent::SupervisorHandles ends{h_.runner, queue_handles(), h_.clock, nullptr};
      co_await agent::end_runs_of_lost_gateway(std::move(ends));
      co_return;
    }
    if (name == "chat") {
      co_await on_chat(frame.payload);
    } else if (name == "agent") {
      co_await on_agent(frame.payload);
    } else {
      logger()->debug("[EventRelay] ignoring unknown event '{}'", name);
    }
  }

 private:
  enum class EndKind { Completed, Failed, Cancelled };

  Task<void> on_chat(const json& payload) {
    std::string state = str_of(payload, "state");
    std::string run = str_of(payload, "runId");
    if (state != "final" && state != "error" && state != "aborted") co_return;
    if (auto* ended = ended_run(run)) {
      if (state == "final") co_await after_end(run, *ended, payload);
      // A later end frame of an ended run frees the gateway if nothing did;
      // the aborted notice is no end of the run there.
      if (state != "aborted") co_await free_gateway(run);
      co_return;
    }
    if (state == "final") {
      co_await complete(run, payload);
    } else if (state == "error") {
      const json* m = member(payload, "errorMessage");
      std::string error = m && m->is_string() ? m->get<std::string>() : "Unknown error";
      co_await fail(run, std::move(error));
    } else {
      co_await cancel(run);
    }
  }

  Task<void> on_agent(const json& payload) {
    std::string stream = str_of(payload, "stream");
    const json* d = member(payload, "data");
    json data = d ? *d : json();
    std::string phase = str_of(data, "phase");
    std::string run = str_of(payload, "runId");
    auto* ended = ended_run(run);

    // The run's agent has begun on the gateway: a stop that came before is
    // sent now, when the gateway can still abort the run's model call.
    const bool begun = stream == "assistant" || stream == "tool" || (stream == "lifecycle" && phase == "start");
    if (!run.empty() && begun) {
      if (auto stopped = h_.runner->runner.note_run_started(run)) {
        spawn_detached(ex_, abort_begun_run(h_.runner->runner.handles().executor, std::move(*stopped)));
      }
    }
    if (!run.empty() && !ended) co_await touch(run);
    auto q = co_await lookup(run);

    if (stream == "assistant") {
      std::optional<std::string> text;
      if (const json* delta = member(data, "delta");
          delta && delta->is_string() && !delta->get_ref<const std::string&>().empty()) {
        text = delta->get<std::string>();
      } else if (const json* t = member(data, "text"); t && t->is_string()) {
        text = t->get<std::string>();
      }
      if (!text || text->empty()) co_return;
      auto task = co_await task_of(run);
      // Another run's text never reaches a task's chat.
      if (!task) co_return;
      if (!q.silent()) emit("agent_message", {{"task_id", *task}, {"content", *text}});
      // What arrives after the run's end would only linger in the maps.
      const json* full = member(data, "text");
      if (ended || !full || !full->is_string() || full->get_ref<const std::string&>().empty()) co_return;
      const auto& whole = full->get_ref<const std::string&>();
      if (q.found) {
        auto lock = co_await h_.queue_run_texts->mutex.lock();
        h_.queue_run_texts->texts[run] = text::take_chars(whole, kQueueRunTextChars);
      } else {
        // Kept at a queue run's length: a run not yet recorded as a queue
        // run when its text arrived may still turn out to be one at its end.
        run_texts_[run] = text::take_chars(whole, kQueueRunTextChars);
      }
    } else if (stream == "tool") {
      if (q.silent()) co_return;
      std::string status;
      if (phase == "start") {
        status = "executing";
      } else if (phase == "result") {
        const json* e = member(data, "isError");
        status = e && e->is_boolean() && e->get<bool>() ? "error" : "done";
      } else {
        co_return;
      }
      auto task = co_await task_of(run);
      if (!task) co_return;
      emit("tool_result", {{"task_id", *task}, {"tool", str_of(data, "name")}, {"status", status}});
    } else if (stream == "lifecycle") {
      if (phase == "end") {
        if (ended) {
          co_await after_end(run, *ended, payload);
          co_await free_gateway(run);
        } else {
          co_await complete(run, payload);
        }
      } else if (phase == "error") {
        if (ended) {
          co_await free_gateway(run);
        } else {
          const json* e = member(data, "error");
          std::string error = e && e->is_string() ? e->get<std::string>() : "Unknown error";
          co_await fail(run, std::move(error));
        }
      }
    }
  }

  // ---- end-of-run sequences

  Task<void> complete(const std::string& run, const json& payload) {
    auto known = co_await task_of(run);
    auto q = co_await end_lookup(run);
    if (!known) co_return co_await end_unknown(run, RunOutcome::Completed, std::nullopt, q);
    const std::string task = *known;
    const bool silent = q.silent();
    remember_end(run, task, true, q);
    // The text that came before the run was known as a queue run is its result.
    auto early = run_texts_.extract(run);
    if (!early.empty()) {
      if (q.found) {
        auto lock = co_await h_.queue_run_texts->mutex.lock();
        h_.queue_run_texts->texts.try_emplace(run, std::move(early.mapped()));
      } else {
        run_texts_.insert(std::move(early));
      }
    }
    // Arguments are named first: g++ 12 destroys some temporaries inside a
    // co_await expression twice.
    NativeStepHandles steps{h_.runner, h_.registry, h_.queue_run_texts, {h_.leases, h_.sentinel}};
    co_await run_native_steps(run, task, std::move(steps));
    auto usage = read_run_usage(payload);
    std::optional<std::string> usage_row;
    if (q.found) usage_row = q.row_id;
    co_await record_task_usage(task, usage, h_.database, h_.app, usage_row);
    if (auto* e = ended_run(run)) e->counted = usage.has_counts();
    // The gateway's end frames carry no counts: its own count of the task's
    // session follows, asked for beside the relay.
    if (!usage.has_counts()) {
      spawn_detached(ex_, record_session_usage(h_.runner->runner.handles().executor, task, agent::task_session_key(task),
                                               h_.database, h_.app, std::move(usage_row)));
    }

    // A chat task's reply joins the conversation, and becomes the summary of
    // a queue row with the task's id when there is one.
    auto kept = run_texts_.extract(run);
    if (!kept.empty()) {
      std::string reply = text::take_chars(kept.mapped(), kRunTextChars);
      if (!reply.empty()) {
        auto lock = co_await h_.runner->mutex.lock();
        if (h_.runner->runner.is_chat_task(task)) h_.runner->runner.remember_turn("assistant", reply);
      }
      spawn_detached(ex_, write_result_summary(h_.database, task, std::move(reply)));
    }

    // The runner lets the task go before the front-end hears it finished: a
    // task started on that news must find its slot free.
    co_await close_run(run);
    co_await finish_task_history(h_.database, task, RunOutcome::Completed);
    if (!silent) emit("task_finished", {{"task_id", task}, {"state", "COMPLETED"}});
    auto queue = queue_handles();
    if (!q.reported) co_await update_queue_after_run(run, RunOutcome::Completed, std::nullopt, std::move(queue));
  }

  Task<void> fail(const std::string& run, std::string error) {
    auto known = co_await task_of(run);
    auto q = co_await end_lookup(run);
    if (!known) co_return co_await end_unknown(run, RunOutcome::Failed, std::move(error), q);
    const std::string task = *known;
    const bool silent = q.silent();
    remember_end(run, task, false, q);
    run_texts_.erase(run);
    co_await close_run(run);
    co_await finish_task_history(h_.database, task, RunOutcome::Failed, error);
    if (!silent) emit("task_finished", {{"task_id", task}, {"state", "FAILED"}, {"error", error}});
    auto queue = queue_handles();
    std::optional<std::string> given = std::move(error);
    if (!q.reported) co_await update_queue_after_run(run, RunOutcome::Failed, std::move(given), std::move(queue));
  }

  // The gateway's aborted notice ends the task, not the run on the gateway:
  // that one ends with its lifecycle, and no run is sent beside it meanwhile.
  Task<void> cancel(const std::string& run) {
    {
      auto lock = co_await h_.runner->mutex.lock();
      h_.runner->runner.mark_gateway_run_aborted(run);
    }
    if (!run.empty()) spawn_detached(ex_, free_gateway_after_abort(h_, run));
    auto known = co_await task_of(run);
    auto q = co_await end_lookup(run);
    if (!known) co_return co_await end_unknown(run, RunOutcome::Cancelled, std::nullopt, q, false);
    const std::string task = *known;
    const bool silent = q.silent();
    remember_end(run, task, false, q);
    run_texts_.erase(run);
    co_await close_run(run, false);
    co_await finish_task_history(h_.database, task, RunOutcome::Cancelled);
    if (!silent) emit("task_finished", {{"task_id", task}, {"state", "CANCELLED"}});
    auto queue = queue_handles();
    if (!q.reported) co_await update_queue_after_run(run, RunOutcome::Cancelled, std::nullopt, std::move(queue));
  }

  // The end of a run no task of the runner's owns any longer (stopped, or
  // never Kelo's): nothing reaches the front-end; a queue run's row still
  // gets its state, and the gateway is free for the next run.
  Task<void> end_unknown(const std::string& run, RunOutcome outcome, std::optional<std::string> error,
                         const QueueLookup& q, bool frees_gateway = true) {
    remember_end(run, std::string(), false, q);
    run_texts_.erase(run);
    co_await close_run(run, frees_gateway);
    auto queue = queue_handles();
    if (q.found && !q.reported) co_await update_queue_after_run(run, outcome, std::move(error), std::move(queue));
  }

  // A further completion frame of an ended run: only real counts that the
  // first end frame lacked are recorded; zeros never replace them.
  Task<void> after_end(const std::string& run, EndedRuns::Entry& ended, const json& payload) {
    if (!ended.completed || ended.counted) co_return;
    auto usage = read_run_usage(payload);
    if (!usage.has_counts()) co_return;
    ended.counted = true;
    std::string task = ended.task_id;
    auto usage_row = ended.usage_row;
    co_await record_task_usage(std::move(task), std::move(usage), h_.database, h_.app, std::move(usage_row));
  }

  // The runner forgets the run's task, and, at the run's real end, the
  // gateway takes the next waiting run; one whose start failed ends as a
  // failed run.
  Task<void> close_run(const std::string& run, bool frees_gateway = true) {
    {
      auto lock = co_await h_.runner->mutex.lock();
      h_.runner->runner.forget_task(run);
    }
    last_touch_.erase(run);
    if (frees_gateway) co_await free_gateway(run);
  }

  Task<void> free_gateway(const std::string& run) { co_await free_gateway_of(h_, run); }

  // ---- helpers

  EndedRuns::Entry* ended_run(const std::string& run) { return run.empty() ? nullptr : ended_.find(run); }

  // A frame without a run id names no run to remember; its ends run each time.
  void remember_end(const std::string& run, const std::string& task, bool completed, const QueueLookup& q) {
    if (run.empty()) return;
    std::optional<std::string> usage_row;
    if (q.found) usage_row = q.row_id;
    ended_.add(run, {task, completed, false, std::move(usage_row)});
  }

  Task<void> touch(const std::string& run) {
    auto now = h_.clock->steady_now();
    auto it = last_touch_.find(run);
    if (it != last_touch_.end() && now - it->second < kTouchInterval) co_return;
    last_touch_[run] = now;
    // The activity instants have a short lock of their own: a streaming run
    // never waits for another task's planning.
    h_.runner->runner.touch_task(run);
    remember_known_task(run);
    co_return;
  }

  // The task a run belongs to, as the runner has it now: a task stopped
  // since is no longer the run's. A run the runner doesn't know yet may be
  // one whose start still holds the runner's lock: the first time, that
  // start is waited for and the run asked about again. A run no task owns is
  // logged once.
  Task<std::optional<std::string>> task_of(const std::string& run) {
    if (auto known = remember_known_task(run)) co_return known;
    if (seen_.contains(run) || unknown_.contains(run)) co_return std::nullopt;
    std::optional<std::string> known;
    {
      auto lock = co_await h_.runner->mutex.lock();
      known = remember_known_task(run);
    }
    if (!known && unknown_.add(run)) {
      logger()->info("[EventRelay] run '{}' belongs to no running task; its events are not forwarded",
                     text::log_safe(run));
    }
    co_return known;
  }

  std::optional<std::string> remember_known_task(const std::string& run) {
    auto task = h_.runner->runner.known_task_for_run(run);
    if (task) seen_.add(run);
    return task;
  }

  Task<QueueLookup> lookup(const std::string& run) {
    auto lock = co_await h_.queue_runs->mutex.lock();
    auto it = h_.queue_runs->runs.find(run);
    if (it == h_.queue_runs->runs.end()) co_return QueueLookup{};
    co_return QueueLookup{true, it->second.mobile, it->second.row_id};
  }

  // The queue executor records a queue run while it still holds the runner's
  // lock; once that lock has been ours, a run started from the queue is on
  // record, however soon after its start it ended. Under the same lock the
  // run's end is claimed, so that it and the supervisor never both report it.
  Task<QueueLookup> end_lookup(const std::string& run) {
    bool claimed = false;
    {
      auto lock = co_await h_.runner->mutex.lock();
      claimed = h_.runner->runner.claim_run_end(run);
    }
    auto q = co_await lookup(run);
    q.reported = !claimed;
    co_return q;
  }

  QueueUpdateHandles queue_handles() const { return queue_handles_of(h_); }

  void emit(std::string_view event, const json& payload) { emit_event(h_.app, event, payload); }

  EventRelayHandles h_;
  asio::any_io_executor ex_;
  std::unordered_map<std::string, std::string> run_texts_;
  std::unordered_map<std::string, Clock::Steady::time_point> last_touch_;
  EndedRuns ended_;
  // Runs once known to the runner, and runs never known: neither waits for
  // the runner's lock again.
  RecentSet seen_{kEndedRunsKept};
  RecentSet unknown_{kEndedRunsKept};
};

}  // namespace event_relay_detail

Task<void> run_event_relay(BroadcastReceiver<openclaw::EventFrame> events, EventRelayHandles handles,
                           std::shared_ptr<void> keep_alive) {
  using namespace event_relay_detail;
  using K = BroadcastItem<openclaw::EventFrame>::Kind;
  Relay relay(std::move(handles), co_await asio::this_coro::executor);
  for (;;) {
    auto item = co_await events.recv();
    if (item.kind == K::Closed) break;
    if (item.kind == K::Lagged) {
      logger()->warn("[EventRelay] Dropped {} events (slow consumer)", item.lagged);
      continue;
    }
    try {
      co_await relay.handle(*item.value);
    } catch (const std::exception& e) {
      // One bad frame must not end the relay for the rest of the program.
      logger()->error("[EventRelay] '{}' event failed: {}", item.value->event, e.what());
    }
  }
  keep_alive.reset();
}

void spawn_event_relay(asio::any_io_executor ex, std::shared_ptr<openclaw::OpenClawClient> executor,
                       EventRelayHandles handles) {
  auto events = executor->subscribe();
  spawn_detached(ex, run_event_relay(std::move(events), std::move(handles), std::move(executor)));
}

}  // namespace kelo
