// The task commands: starting, continuing, stopping and listing the agent's
// tasks, the task history of the queue database and the suspended tasks.
// Every command that reads the runner holds its lock for its whole work; no
// start holds it across a wait, so each answers at once.
#include "agent/queue_executor.hpp"
#include "agent/runner.hpp"
#include "agent/task_control.hpp"
#include "commands/registry.hpp"
#include "core/logging.hpp"
#include "agent/run_completion.hpp"
#include "platform/event_sink.hpp"
#include "queue/task_queue.hpp"
#include "storage/database.hpp"
#include "core/crypto.hpp"
#include "desktop/relay.hpp"
#include "vault/store.hpp"
#include "vault/unlock_requests.hpp"

#include <algorithm>
#include <limits>

namespace kelo::commands {

namespace task_commands_detail {

using agent::RunnerCell;

json status_of(const char* s) { return json{{"status", s}}; }

// The start after its admission, detached: the start answered already, and
// its outcome reaches the window as the runner's events (`plan_created`,
// `task_blocked`, `task_dependency_required`, `task_finished`). The runner's
// lock is held only between the start's waits.
Task<void> run_admitted(std::shared_ptr<RunnerCell> cell, models::Task task) {
  const std::string id = task.id;
  Result<std::string> started = Error{std::string()};
  std::shared_ptr<storage::Database> database;
  {
    auto guard = co_await cell->mutex.lock();
    database = cell->runner.handles().database;
    started = co_await cell->runner.plan_and_run(std::move(task));
  }
  if (started) co_return;
  const std::string& error = started.error();
  // Stopped: its stop wrote its end. Suspended: active until it runs or is
  // cancelled.
  if (error == agent::kTaskStopped || error.find("waiting for dependencies") != std::string::npos) co_return;
  co_await finish_task_history(database, id, RunOutcome::Failed, error);
  // A block and an unknown tool have told the window already.
  if (error.starts_with("Guardian blocked: ") || error.starts_with("Unknown tool")) co_return;
  emit_event(cell->runner.app(), "task_finished", {{"error", error}, {"state", "FAILED"}, {"task_id", id}});
}

// At most three tasks count as active, suspended ones included; the check,
// the seeding and the admission happen under one lock, so two calls never
// both take the last slot. The start answers at the admission, with the
// task's id: planning, judging, a planned step's prompt and the hand-off
// follow without the caller waiting for them. `skill_id` is accepted and
// unused.
Task<Result<json>> start_task(std::shared_ptr<RunnerCell> cell, std::string instruction,
                              std::optional<std::string> skill_id, std::optional<std::vector<json>> chat_history) {
  (void)skill_id;
  models::Task task = models::Task::make(std::move(instruction));
  const std::string id = task.id;
  {
    auto guard = co_await cell->mutex.lock();
    agent::AgentRunner& runner = cell->runner;
    if (runner.running_snapshot().size() >= agent::kMaxConcurrentTasks) {
      co_return Error{std::string(agent::kTooManyTasks)};
    }
    if (chat_history) agent::seed_conversation(runner, json(std::move(*chat_history)));
    runner.admit(task, agent::AgentRunner::Origin::Chat);
    // The history keeps the task from its start; a row that can't be written
    // costs the history that one entry, never the task.
    const auto& database = runner.handles().database;
    if (database) {
      if (auto st = co_await database->record_started_task(id, task.instruction); !st) {
        log::get("kelo_lib::commands")->warn("Task {} not recorded in the history: {}", id, st.error());
      }
    }
  }
  spawn_detached(co_await asio::this_coro::executor, run_admitted(cell, std::move(task)));
  co_return json{{"status", "started"}, {"task_id", id}};
}

// `task_id` names a task, or the history row a queued, scheduled or phone
// task runs for (what the Runs page shows). Every view hears the end at once,
// whatever phase the task was in: a stopped run's own end reports nothing.
// A desktop sequence in progress acts for the task on the gateway or for a
// starting task's own steps: the stop of either cuts it off.
Task<Result<json>> stop_task(RunnerCell& cell, std::optional<std::shared_ptr<desktop::DesktopCell>> desktop,
                             std::string task_id) {
  auto guard = co_await cell.mutex.lock();
  agent::AgentRunner& runner = cell.runner;
  std::string task = task_id;
  if (!agent::task_in_progress(runner, task)) {
    if (auto of_row = runner.task_of_history_row(task_id)) task = std::move(*of_row);
  }
  const bool in_progress = agent::task_in_progress(runner, task);
  agent::cut_browser_action(cell, task);
  if (desktop && *desktop) {
    auto on_gateway = runner.gateway_run();
    const auto starting = runner.starting_tasks();
    if ((on_gateway && on_gateway->task_id == task) || std::find(starting.begin(), starting.end(), task) != starting.end()) {
      (*desktop)->halt();
    }
  }
  (void)co_await agent::end_task(runner, task);
  co_await finish_task_history(runner.handles().database, std::move(task_id), RunOutcome::Cancelled);
  if (in_progress) agent::report_stopped(runner, task);
  co_return status_of("stopped");
}

// The queue first: its pending rows end cancelled and no row claimed before
// this starts, so nothing queued runs after the tasks below have ended.
Task<Result<json>> kill_switch(RunnerCell& cell, std::optional<std::shared_ptr<queue::TaskQueueCell>> queue,
                               std::optional<std::shared_ptr<desktop::DesktopCell>> desktop) {
  // The desktop's input in progress stops first: no key or click after this.
  if (desktop && *desktop) (*desktop)->halt();
  if (queue && *queue) (void)co_await queue::cancel_queued_work(**queue, cell.runner.app());
  auto guard = co_await cell.mutex.lock();
  agent::cut_browser_action(cell);
  std::vector<std::string> ended;
  for (const auto& [id, _] : cell.runner.running_snapshot()) ended.push_back(id);
  for (const auto& [id, _] : cell.runner.suspended_tasks) ended.push_back(id);
  for (const auto& id : cell.runner.starting_tasks()) {
    if (std::find(ended.begin(), ended.end(), id) == ended.end()) ended.push_back(id);
  }
  (void)co_await agent::end_all_tasks(cell.runner);
  for (const auto& id : ended) {
    co_await finish_task_history(cell.runner.handles().database, id, RunOutcome::Cancelled);
    agent::report_stopped(cell.runner, id);
  }
  co_return status_of("killed");
}

Task<Result<json>> active_tasks(RunnerCell& cell) {
  auto guard = co_await cell.mutex.lock();
  co_return agent::active_tasks_json(cell.runner);
}

Task<Result<json>> clear_conversation(RunnerCell& cell) {
  auto guard = co_await cell.mutex.lock();
  cell.runner.clear_conversation();
  co_return status_of("cleared");
}

Task<Result<json>> continue_task(RunnerCell& cell, std::string task_id, std::string message) {
  auto guard = co_await cell.mutex.lock();
  auto sent = co_await agent::continue_task(cell.runner, std::move(task_id), std::move(message));
  if (!sent) co_return Error{sent.error()};
  co_return status_of("continued");
}

// The task's queue row, or null.
Task<Result<json>> get_task_status(RunnerCell& cell, std::string task_id) {
  auto guard = co_await cell.mutex.lock();
  auto row = co_await cell.runner.handles().database->get_task_detail(std::move(task_id));
  if (!row) co_return Error{row.error()};
  json detail = row->value_or(json());
  agent::show_waiting(detail, cell.runner.waiting_history_ids());
  co_return detail;
}

// The user's answer to a task's request for the vault's passphrase: the
// passphrase unlocks the vault and every waiting task goes on; a wrong one
// asks again with the vault's text; null cancels the task's request. The
// passphrase goes to the vault alone: it is neither logged nor kept.
Task<Result<json>> passphrase_response(std::optional<std::shared_ptr<EventSink>> events,
                                       std::optional<std::shared_ptr<VaultCell>> vault_cell,
                                       std::optional<std::shared_ptr<VaultUnlockRequests>> waiting, std::string task_id,
                                       std::optional<std::string> passphrase) {
  if (!waiting || !vault_cell) co_return Error{std::string("No task is waiting for a passphrase")};
  VaultUnlockRequests& requests = **waiting;
  VaultCell& vault = **vault_cell;
  auto emit = [&events](std::string_view name, const json& payload) {
    if (events) (*events)->emit(name, payload);
  };
  std::string tool;
  {
    auto guard = co_await requests.mutex.lock();
    auto it = requests.by_task.find(task_id);
    if (it == requests.by_task.end()) co_return Error{std::string("No task is waiting for a passphrase")};
    if (!passphrase) {
      (void)it->second.reply.send(UnlockAnswer::Cancelled);
      requests.by_task.erase(it);
      co_return status_of("cancelled");
    }
    tool = it->second.tool;
  }
  Status opened = ok();
  {
    auto guard = co_await vault.mutex.lock();
    Vault& v = vault.vault();
    opened = co_await run_blocking(vault.worker(), [&v, &passphrase] { return v.unlock(*passphrase); });
    crypto::wipe(*passphrase);
    if (opened) emit("vault_status", json{{"unlocked", true}});
  }
  if (!opened) {
    // The request stays open: the prompt asks again, saying why.
    emit("passphrase_required", passphrase_request_payload(task_id, tool, opened.error()));
    co_return Error{opened.error()};
  }
  {
    auto guard = co_await requests.mutex.lock();
    requests.answer_all(UnlockAnswer::Unlocked);
  }
  co_return status_of("unlocked");
}

// The user asks for more time on a task's passphrase prompt: its wait goes
// on for one more limit, at most kPassphraseExtensions times.
Task<Result<json>> passphrase_extend(std::optional<std::shared_ptr<VaultUnlockRequests>> waiting, std::string task_id) {
  if (!waiting) co_return Error{std::string("No task is waiting for a passphrase")};
  auto guard = co_await (*waiting)->mutex.lock();
  auto it = (*waiting)->by_task.find(task_id);
  if (it == (*waiting)->by_task.end()) co_return Error{std::string("No task is waiting for a passphrase")};
  if (it->second.extended >= kPassphraseExtensions) co_return Error{std::string("This prompt has had all the time it can get")};
  ++it->second.extended;
  co_return json{{"added_secs", kPassphraseTimeout.count()}, {"extensions", kPassphraseExtensions - it->second.extended}};
}

// SQLite's own rules: a negative LIMIT is no limit, a negative OFFSET is 0;
// but no call reads more than one page of history.
std::uint32_t history_limit(std::optional<std::int32_t> limit) {
  std::int32_t l = limit.value_or(50);
  return l < 0 ? storage::Database::kMaxPage : std::min<std::uint32_t>(static_cast<std::uint32_t>(l),
                                                                      storage::Database::kMaxPage);
}

// With a `cursor` (the empty text for the newest) the answer is one page
// {tasks, next_cursor}; without one, the entries alone as before. Read
// through the database's own turn: the runner's lock is held through every
// dispatch, and the history neither waits for it nor holds it up.
// A row whose task waits for another's run on the gateway reads "waiting".
Task<Result<json>> get_task_history(storage::Database& db, RunnerCell& cell, std::optional<std::int32_t> limit,
                                    std::optional<std::int32_t> offset, std::optional<std::string> cursor) {
  if (cursor) {
    auto page = co_await db.task_history_page(history_limit(limit), std::move(*cursor));
    if (page && page->contains("tasks")) agent::show_waiting((*page)["tasks"], cell.runner.waiting_history_ids());
    co_return page;
  }
  std::uint32_t off = static_cast<std::uint32_t>(std::max<std::int32_t>(offset.value_or(0), 0));
  auto rows = co_await db.task_history(history_limit(limit), off);
  if (rows) agent::show_waiting(*rows, cell.runner.waiting_history_ids());
  co_return rows;
}

Task<Result<json>> delete_task_history(storage::Database& db, std::string task_id) {
  auto st = co_await db.delete_task(std::move(task_id));
  if (!st) co_return Error{st.error()};
  co_return status_of("deleted");
}

Task<Result<json>> clear_task_history(storage::Database& db) {
  auto st = co_await db.clear_history();
  if (!st) co_return Error{st.error()};
  co_return status_of("cleared");
}

Task<Result<json>> get_suspended_tasks(RunnerCell& cell) {
  auto guard = co_await cell.mutex.lock();
  co_return agent::suspended_tasks_json(cell.runner);
}

Task<Result<json>> cancel_suspended_task(RunnerCell& cell, std::string task_id) {
  auto guard = co_await cell.mutex.lock();
  if (!co_await agent::cancel_suspended_task(cell.runner, task_id)) {
    co_return Error{"No suspended task with id '" + task_id + "'"};
  }
  co_await finish_task_history(cell.runner.handles().database, task_id, RunOutcome::Cancelled);
  co_return status_of("cancelled");
}

}  // namespace task_commands_detail

void register_task_commands(Dispatcher& d) {
  namespace tcd = task_commands_detail;
  d.add("start_task", {"state", "instruction", "skill_id", "chat_history"}, tcd::start_task);
  d.add("continue_task", {"state", "task_id", "message"}, tcd::continue_task);
  d.add("stop_task", {"state", "state", "task_id"}, tcd::stop_task);
  d.add("kill_switch", {"state", "state", "state"}, tcd::kill_switch);
  d.add("active_tasks", {"state"}, tcd::active_tasks);
  d.add("clear_conversation", {"state"}, tcd::clear_conversation);
  d.add("get_task_status", {"state", "task_id"}, tcd::get_task_status);
  d.add("passphrase_response", {"app", "state", "state", "task_id", "passphrase"}, tcd::passphrase_response);
  d.add("passphrase_extend", {"state", "task_id"}, tcd::passphrase_extend);
  d.add("get_task_history", {"state", "state", "limit", "offset", "cursor"}, tcd::get_task_history);
  d.add("delete_task_history", {"state", "task_id"}, tcd::delete_task_history);
  d.add("clear_task_history", {"state"}, tcd::clear_task_history);
  d.add("get_suspended_tasks", {"state"}, tcd::get_suspended_tasks);
  d.add("cancel_suspended_task", {"state", "task_id"}, tcd::cancel_suspended_task);
}

}  // namespace kelo::commands
