/*
 * Wires one set of shared cells into a runner and, through handles(), into an event relay, so both
 * work on the same state and the test can look at it directly. A test fills the queue, ties run
 * ids to rows, feeds in frames built by the functions at the end, and reads the results from the
 * sink or the database. Database results are read through a separate SQLite connection, so they
 * show what was really stored. Set-up errors are thrown.
 */
#pragma once
// The handles a finished run passes through, for real: a task database file
// in a temporary folder, the runner, registry, lease holder and sentinel on a
// manual clock, and a sink that records every event.
#include "agent/runner.hpp"
#include "agent/event_relay.hpp"
#include "agent/native_steps.hpp"
#include "queue/queue_runs.hpp"
#include "fakes/test_runtime.hpp"
#include "platform/event_sink.hpp"
#include "safety/lease.hpp"
#include "safety/sentinel.hpp"
#include "skills/registry.hpp"
#include "storage/database.hpp"
#include "support/subprocess.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/recording_sink.hpp"

namespace kelo::test {

using nlohmann::json;

// Members are built in the order written and destroyed in reverse. The clock must come before the
// leases and the sentinel, whose initialisers use it.
struct RoadRig {
  // First, so it is destroyed last: the database uses its blocking pool and the coroutines run on
  // it.
  TestRuntime rt;
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Null until the constructor has opened the file; the runner is made after that because it takes
  // this pointer.
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<skills::SkillRegistryCell> registry = std::make_shared<skills::SkillRegistryCell>();
  std::shared_ptr<safety::LeaseCell> leases = std::make_shared<safety::LeaseCell>(clock);
  std::shared_ptr<safety::SentinelCell> sentinel =
      std::make_shared<safety::SentinelCell>(safety::Sentinel(safety::PolicyConfig{}, clock));
  std::shared_ptr<agent::RunnerCell> runner;
  std::shared_ptr<QueueRuns> queue_runs = std::make_shared<QueueRuns>();
  std::shared_ptr<QueueRunTexts> queue_run_texts = std::make_shared<QueueRunTexts>();

  // Opens the database to the end before anything else uses it. Errors are thrown because
  // GoogleTest's fatal assertions cannot be used in a constructor.
  RoadRig() {
    auto opened = rt.run(storage::Database::open_file(dir.path() / "kelo.db", rt.rt.blocking_pool(), clock));
    if (!opened) throw std::runtime_error(opened.error());
    db = *opened;
    agent::RunnerHandles h;
    h.database = db;
    h.sentinel = sentinel;
    h.leases = leases;
    h.registry = registry;
    h.clock = clock;
    runner = std::make_shared<agent::RunnerCell>(h);
  }

  // The list is positional and must follow the field order of EventRelayHandles. It copies the
  // pointers, not the cells.
  EventRelayHandles handles() const {
    return {sink, runner, registry, queue_runs, queue_run_texts, db, leases, sentinel, clock};
  }

  // Runs a task to its end on the rig's run time.
  template <class T>
  T run(Task<T> task) {
    return rt.run(std::move(task));
  }
  // Starts a task and answers at once.
  std::future<void> start(Task<void> task) { return rt.start(std::move(task)); }

  // Only the id and the lane vary: enqueue("q1") stores the text "do q1" in the lane "llm".
  void enqueue(const std::string& id, const std::string& lane = "llm") {
    auto st = rt.run(db->enqueue_task(id, std::nullopt, "do " + id, 3, "[]", lane, std::nullopt));
    if (!st) throw std::runtime_error(st.error());
  }
  // Overwrites an earlier entry for the same run id.
  void add_queue_run(const std::string& run_id, const std::string& row_id, bool mobile) {
    queue_runs->runs[run_id] = {row_id, mobile};
  }

  // Opens a new connection for each call, which sees only committed data. The file must already
  // exist, since the open mode does not create it.
  SQLite::Database raw() const { return SQLite::Database((dir.path() / "kelo.db").string(), SQLite::OPEN_READWRITE); }
  // One column of a queue row as text ("NULL" for NULL).
  std::string queue_col(const std::string& id, const std::string& col) const {
    auto c = raw();
    // A column name cannot be bound as a parameter, so it is joined into the statement; the id is
    // bound.
    SQLite::Statement s(c, "SELECT " + col + " FROM task_queue WHERE id = ?");
    s.bind(1, id);
    // Keeps a missing row apart from a column that is NULL.
    if (!s.executeStep()) return "<no row>";
    return s.getColumn(0).isNull() ? "NULL" : s.getColumn(0).getString();
  }
  // Every usage row as {task_id, prompt, completion, total, cost, model, provider}.
  std::vector<json> usage_rows() const {
    auto c = raw();
    // Sorted by task id for a stable comparison; rows with the same task id have no fixed order
    // among themselves.
    SQLite::Statement s(c,
                        "SELECT task_id, prompt_tokens, completion_tokens, total_tokens, cost_usd, model, provider "
                        "FROM task_usage ORDER BY task_id");
    std::vector<json> out;
    while (s.executeStep()) {
      // Keeps NULL as JSON null, so a missing model or provider differs from an empty text.
      auto text = [&](int i) { return s.getColumn(i).isNull() ? json(nullptr) : json(s.getColumn(i).getString()); };
      out.push_back(json::array({s.getColumn(0).getString(), s.getColumn(1).getInt64(), s.getColumn(2).getInt64(),
                                 s.getColumn(3).getInt64(), s.getColumn(4).getDouble(), text(5), text(6)}));
    }
    return out;
  }

  // A tool that records the arguments of every call.
  std::shared_ptr<std::vector<json>> add_recording_tool(const std::string& name,
                                                        Result<json> answer = json{{"ok", true}}) {
    // Shared between the handler and the caller, so the test sees calls made after this function
    // has returned.
    auto calls = std::make_shared<std::vector<json>>();
    auto fn = [calls, answer](json args) -> Task<Result<json>> {
      // Recorded before the answer is given, so calls answered with an error are listed too.
      calls->push_back(args);
      co_return answer;
    };
    registry->registry.register_tool({name, "test", json::object(), skills::make_handler(fn), 0});
    return calls;
  }
};

// Log lines without their line ends.
template <class Capture>
std::vector<std::string> lines_of(const Capture& log) {
  std::vector<std::string> out;
  // Works on copies, so the capture stays unchanged. "a\r\n" becomes "a", and a line of line ends
  // alone stays as an empty entry, which keeps the count.
  for (auto l : log.lines()) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    out.push_back(std::move(l));
  }
  return out;
}

inline safety::PlanStep plan_step(std::uint32_t n, std::string tool, json args, std::string desc = "d") {
  safety::PlanStep s;
  s.step_number = n;
  s.tool = std::move(tool);
  s.args = std::move(args);
  s.description = std::move(desc);
  return s;
}

inline openclaw::EventFrame frame(std::string event, json payload) {
  openclaw::EventFrame f;
  f.type = "event";
  f.event = std::move(event);
  f.payload = std::move(payload);
  return f;
}
// The stream's own fields are nested under "data", unlike in a chat frame, where they stand beside
// runId.
inline openclaw::EventFrame agent_frame(const std::string& run, const std::string& stream, json data) {
  return frame("agent", {{"runId", run}, {"stream", stream}, {"data", std::move(data)}});
}
// Sets runId and state last, so they replace any such keys in extra; extra is a copy and the
// caller's object is not changed.
inline openclaw::EventFrame chat_frame(const std::string& run, const std::string& state, json extra = json::object()) {
  extra["runId"] = run;
  extra["state"] = state;
  return frame("chat", std::move(extra));
}

}  // namespace kelo::test
