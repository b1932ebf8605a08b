/*
 * Runs the task and profile commands by name through a dispatcher and checks both the answers and
 * what they leave behind: the aborts and sends at the gateway, the rows of the task queue and the
 * profile file on disk. Each test builds a fresh rig whose runner and database are the same
 * objects the commands use, so a test can set up state directly and then see it through a command.
 * The task tests depend on order: the first task handed over gets the gateway, later ones wait
 * until its run ends. The profile tests compare the stored file byte for byte, so a refused save
 * must leave it untouched.
 */
#include "core/atomic_file.hpp"
#include "../agent/task_rig.hpp"
#include "agent/mobile_commands.hpp"
#include "agent/profile_file.hpp"
#include "commands/registry.hpp"
#include "safety/safety_state.hpp"
#include "support/command_answer.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelo::test::task_commands_tests {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using Answer = CommandAnswer;
// Expected answers are built whole, so one comparison covers both the outcome and its value.
Answer ok(json v) { return answered(std::move(v)); }
Answer err(json v) { return refused(std::move(v)); }

// The commands as the front-end reaches them, over the task rig's runner,
// its database file and a data folder of their own.
struct CommandRig : TaskRig {
  // Must stay declared before d: members are initialised in declaration order, and the dispatcher
  // is built from this registry.
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{rt.rt.executor(), states};
  std::shared_ptr<safety::SafetyState> safety = std::make_shared<safety::SafetyState>();

  CommandRig() {
    commands::register_all(d);
    safety->home = dir.path() / "data";
    // Made up front because std::ofstream creates no folders, and one test below writes the
    // profile file itself.
    std::filesystem::create_directories(safety->home);
    // Handed over as a plain address; rt comes from the base, which is destroyed only after this
    // struct's own members.
    safety->pool = &rt.rt.blocking_pool();
    // The registry shares these objects with the rig, so a change made through rig.r() or raw SQL
    // shows up in the next command's answer.
    states->manage<agent::RunnerCell>(runner);
    states->manage<storage::Database>(db);
    states->manage<safety::SafetyState>(safety);
  }

  Answer call(const std::string& name, json args = json::object()) { return call_command(d, name, std::move(args)); }

  // Built from the same home the commands are given, so tests look at the very file that a save
  // writes.
  std::filesystem::path profile_file() const { return agent::user_profile_path(safety->home); }
};

TEST(TaskCommands, AllRegistered) {
  CommandRig rig;
  for (const char* name : {"start_task", "continue_task", "stop_task", "kill_switch", "active_tasks", "clear_conversation",
                           "get_task_status", "passphrase_response", "get_task_history", "delete_task_history",
                           "clear_task_history", "get_suspended_tasks", "cancel_suspended_task", "get_user_profile",
                           "save_user_profile"}) {
    // Checks registration only; no command runs here.
    EXPECT_TRUE(rig.d.contains(name)) << name;
  }
}

TEST(TaskCommands, StopKillAndContinueAnswers) {
  CommandRig rig;
  rig.hand_over("t1");
  rig.hand_over("t2");  // waits behind t1
  // Both tasks count as active although only t1 has been sent to the gateway.
  EXPECT_EQ(rig.call("active_tasks").value.size(), 2u);
  EXPECT_EQ(rig.call("continue_task", {{"task_id", "t1"}, {"message", "also this"}}), ok({{"status", "continued"}}));
  EXPECT_EQ(rig.call("stop_task", {{"task_id", "t1"}}), ok({{"status", "stopped"}}));
  // The abort names the run, so that the gateway aborts it even before it knows the session's run.
  const json abort_t1{{"runId", "kelo-plan-t1"}, {"sessionKey", "kelo-task-t1"}};
  // One abort only: t1 held the gateway's run, and stopping it is what asked for the abort.
  EXPECT_EQ(rig.aborts(), json::array({abort_t1}));
  // The session is gone as soon as the task is stopped, even though its run on the gateway has not
  // ended yet.
  EXPECT_EQ(rig.call("continue_task", {{"task_id", "t1"}, {"message", "x"}}), err("No active session for task t1"));
  auto listed = rig.call("active_tasks");
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["id"], "t2");

  // An id that was never handed over gets the same answer as a real stop, and adds no abort to the
  // list checked below.
  EXPECT_EQ(rig.call("stop_task", {{"task_id", "never"}}), ok({{"status", "stopped"}}));
  // t1's run has not ended: the kill switch aborts it again; t2 never ran.
  EXPECT_EQ(rig.call("kill_switch"), ok({{"status", "killed"}}));
  EXPECT_EQ(rig.aborts(), json::array({abort_t1, abort_t1}));
  EXPECT_EQ(rig.call("active_tasks"), ok(json::array()));
  // The single send is t1's first one: neither the continue message nor the waiting t2 caused
  // another.
  EXPECT_EQ(rig.gateway_state()["chat_sends"].size(), 1u);
  // Once the run has ended, nothing is left to abort.
  EXPECT_TRUE(rig.end_run("kelo-plan-t1").empty());
  EXPECT_EQ(rig.call("kill_switch"), ok({{"status", "killed"}}));
  EXPECT_EQ(rig.aborts().size(), 2u);
  // Still one send: the kill switch dropped t2, so the end of t1's run did not let it through.
  EXPECT_EQ(rig.gateway_state()["chat_sends"].size(), 1u);
  // A missing task_id is refused, unlike an unknown one.
  EXPECT_FALSE(rig.call("stop_task", json::object()).ok);
}

TEST(TaskCommands, ClearConversationStartsANewThread) {
  CommandRig rig;
  // Gives the clear something to remove, so the empty list below means it worked.
  rig.r().remember_turn("user", "a");
  std::string before = rig.r().conversation_thread_id();
  EXPECT_EQ(rig.call("clear_conversation"), ok({{"status", "cleared"}}));
  EXPECT_TRUE(rig.r().turns().empty());
  EXPECT_NE(rig.r().conversation_thread_id(), before);
}

TEST(TaskCommands, SuspendedListAndCancel) {
  CommandRig rig;
  rig.add_suspended("t1");
  EXPECT_EQ(rig.call("get_suspended_tasks"),
            ok(json::array({{{"task_id", "t1"}, {"instruction", "later t1"}, {"missing", json::array()}}})));
  EXPECT_EQ(rig.call("cancel_suspended_task", {{"task_id", "t1"}}), ok({{"status", "cancelled"}}));
  // A second cancel is refused, whereas stop_task accepts an id it does not know.
  EXPECT_EQ(rig.call("cancel_suspended_task", {{"task_id", "t1"}}), err("No suspended task with id 't1'"));
  EXPECT_EQ(rig.call("get_suspended_tasks"), ok(json::array()));
}

TEST(TaskCommands, StatusIsTheQueueRowAndNoPassphraseIsAwaited) {
  CommandRig rig;
  rig.enqueue("q1");
  auto row = rig.call("get_task_status", {{"task_id", "q1"}});
  ASSERT_TRUE(row.ok);
  EXPECT_EQ(row.value["id"], "q1");
  EXPECT_EQ(row.value["status"], "pending");
  // An unknown id is a successful answer holding null, not a refusal.
  EXPECT_EQ(rig.call("get_task_status", {{"task_id", "nope"}}), ok(nullptr));
  EXPECT_EQ(rig.call("passphrase_response", {{"task_id", "q1"}, {"passphrase", "p"}}),
            err("No task is waiting for a passphrase"));
}

// Keeps the order of the answer, since the tests check sorting. Expects a bare array whose entries
// all have an id; the paged form keeps its entries under "tasks" instead.
std::vector<std::string> ids_of(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& e : a.value) out.push_back(e["id"]);
  return out;
}

// With a cursor the history answers one page and the cursor of the next;
// every page is read while a dispatch holds the runner's lock (it holds it
// through a run's planning and hand-over): the history does not wait for it.
TEST(TaskCommands, HistoryPagesByCursorWithoutTheRunnersLock) {
  CommandRig rig;
  for (int i = 0; i < 7; ++i) {
    const std::string id = "h" + std::to_string(i);
    rig.enqueue(id);
    auto c = rig.raw();
    SQLite::Statement s(c, "UPDATE task_queue SET created_at = ? WHERE id = ?");
    // Fixed times make the order independent of the clock: h0 gets 1000 and h6 gets 1006, so h6 is
    // the newest.
    s.bind(1, 1000.0 + i);
    s.bind(2, id);
    s.exec();
  }
  // The guard stays in this variable to the end of the test, so the lock is held during every call
  // below. The coroutine takes the runner as a parameter, not a capture, because parameters are
  // copied into its frame while captures live in the temporary lambda.
  auto held = rig.run([](std::shared_ptr<agent::RunnerCell> c) -> Task<AsyncMutex::Guard> {
    co_return co_await c->mutex.lock();
  }(rig.runner));
  std::vector<std::string> ids;
  std::vector<std::size_t> sizes;
  // The cursor key is present from the first call on; the later call without it gets a bare array.
  json args{{"limit", 3}, {"cursor", ""}};
  // Three pages are expected; the bound ends the loop should next_cursor never become null.
  for (int pages = 0; pages < 10; ++pages) {
    auto a = call_command(rig.d, "get_task_history", args, std::chrono::seconds(20));
    ASSERT_TRUE(a.ok) << a.value.dump();
    sizes.push_back(a.value["tasks"].size());
    for (const auto& e : a.value["tasks"]) ids.push_back(e["id"]);
    if (a.value["next_cursor"].is_null()) break;
    args["cursor"] = a.value["next_cursor"];
  }
  // The joined pages give each row once, in order: h6 to h4, h3 to h1, then h0 alone with a null
  // next cursor.
  EXPECT_EQ(ids, (std::vector<std::string>{"h6", "h5", "h4", "h3", "h2", "h1", "h0"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
  // Without a cursor: the entries alone, as before.
  auto plain = call_command(rig.d, "get_task_history", {{"limit", 2}}, std::chrono::seconds(20));
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  EXPECT_EQ(ids_of(plain), (std::vector<std::string>{"h6", "h5"}));
  // A row's id is not a cursor, even when the row exists; callers must pass back the value they
  // received.
  EXPECT_EQ(call_command(rig.d, "get_task_history", {{"cursor", "h3"}}, std::chrono::seconds(20)),
            err("Invalid page cursor"));
}

TEST(TaskCommands, HistoryPagesNewestFirst) {
  CommandRig rig;
  EXPECT_EQ(rig.call("get_task_history"), ok(json::array()));
  double created = 1000;
  for (const char* id : {"a", "b", "c"}) {
    rig.enqueue(id);
    // Distinct creation times, newest last.
    auto c = rig.raw();
    SQLite::Statement s(c, "UPDATE task_queue SET created_at = ? WHERE id = ?");
    // Binds 1000 for a, 1001 for b and 1002 for c, so newest first reads c, b, a.
    s.bind(1, created++);
    s.bind(2, id);
    s.exec();
  }
  struct Case {
    json args;
    std::vector<std::string> ids;
  };
  // Null counts as absent, a limit of 0 gives nothing, a negative limit means no limit and a
  // negative offset counts as 0. The offset applies after sorting: limit 1 with offset 1 skips c
  // and gives b, and offset 3 is past the end, which is an empty list and no error.
  const Case cases[] = {
      {json::object(), {"c", "b", "a"}},
      {{{"limit", nullptr}, {"offset", nullptr}}, {"c", "b", "a"}},
      {{{"limit", 0}}, {}},
      {{{"limit", -1}}, {"c", "b", "a"}},
      {{{"limit", -1}, {"offset", 1}}, {"b", "a"}},
      {{{"limit", 1}, {"offset", 1}}, {"b"}},
      {{{"offset", -5}}, {"c", "b", "a"}},
      {{{"offset", 3}}, {}},
  };
  for (const auto& c : cases) {
    auto a = rig.call("get_task_history", c.args);
    ASSERT_TRUE(a.ok) << c.args.dump() << " " << a.value.dump();
    EXPECT_EQ(ids_of(a), c.ids) << c.args.dump();
  }
  auto first = rig.call("get_task_history", {{"limit", 1}}).value[0];
  // Compares the whole entry, so an added or renamed field fails here; created_at is taken from
  // the answer itself.
  EXPECT_EQ(first, (json{{"id", "c"},
                         {"instruction", "do c"},
                         {"status", "pending"},
                         {"name", nullptr},
                         {"result_summary", nullptr},
                         {"usage", nullptr},
                         {"audit_trail", json::array()},
                         {"created_at", first["created_at"]},
                         {"started_at", nullptr},
                         {"completed_at", nullptr},
                         {"error", nullptr}}));
  EXPECT_FALSE(rig.call("get_task_history", {{"limit", 1.5}}).ok);
  // This is 2 to the power 32, which would wrap to 0 in a 32-bit integer; it is refused instead.
  EXPECT_FALSE(rig.call("get_task_history", {{"limit", 4294967296LL}}).ok);

  // Gives b a usage row, so the check below shows that deleting a task removes its usage as well.
  ASSERT_TRUE(rig.run(rig.db->record_usage("b", 1, 2, 3, 0.1, std::nullopt, std::nullopt)));
  EXPECT_EQ(rig.call("delete_task_history", {{"task_id", "b"}}), ok({{"status", "deleted"}}));
  // Deleting again succeeds, so a repeated request does no harm.
  EXPECT_EQ(rig.call("delete_task_history", {{"task_id", "b"}}), ok({{"status", "deleted"}}));
  EXPECT_EQ(ids_of(rig.call("get_task_history")), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(rig.usage_rows().empty());
  EXPECT_EQ(rig.call("clear_task_history"), ok({{"status", "cleared"}}));
  EXPECT_EQ(rig.call("get_task_history"), ok(json::array()));
}

// A task waiting for another's run on the gateway reads "waiting" in the
// history, its status and the phone's answers, by its queue row for a
// background task and by its own id for a chat task; the database keeps it
// active, and once its run is on the gateway it reads active again.
TEST(TaskCommands, TasksWaitingForTheGatewayReadWaitingEverywhere) {
  CommandRig rig;
  for (const char* id : {"t1", "row2", "chat3", "done4"}) rig.enqueue(id);
  // Every row is stored as active, so a "waiting" in the answers can't come from the database.
  rig.raw().exec("UPDATE task_queue SET status = 'active'");
  rig.raw().exec("UPDATE task_queue SET status = 'completed' WHERE id = 'done4'");
  rig.hand_over("t1");
  // Ties task t2 to the row named row2, which is why its waiting state appears under row2 and not
  // t2.
  rig.r().set_history_row("t2", "row2");
  rig.hand_over("t2");
  rig.hand_over("chat3");
  agent::MobileHandles phone{rig.db, rig.runner, nullptr, nullptr};
  // Keyed by id, so the comparisons ignore the order of the rows.
  auto statuses = [](const json& rows) {
    std::map<std::string, std::string> out;
    for (const auto& r : rows) out[r["id"]] = r["status"];
    return out;
  };
  using Statuses = std::map<std::string, std::string>;
  const Statuses waiting{{"t1", "active"}, {"row2", "waiting"}, {"chat3", "waiting"}, {"done4", "completed"}};
  EXPECT_EQ(statuses(rig.call("get_task_history").value), waiting);
  EXPECT_EQ(statuses(rig.run(agent::handle_mobile_command("get_task_history", json::object(), phone))), waiting);
  EXPECT_EQ(rig.call("get_task_status", {{"task_id", "row2"}}).value["status"], "waiting");
  EXPECT_EQ(rig.run(agent::handle_mobile_command("get_task_detail", {{"id", "chat3"}}, phone))["status"], "waiting");
  // The filter works on the status as reported: both rows are stored as active and are still found
  // as waiting.
  EXPECT_EQ(statuses(rig.run(agent::handle_mobile_command("get_task_history", {{"status", "waiting"}}, phone))),
            (Statuses{{"row2", "waiting"}, {"chat3", "waiting"}}));
  EXPECT_EQ(rig.queue_col("row2", "status"), "active");
  // The phone's list of active tasks marks the waiting one beside its state.
  for (const char* id : {"t1", "t2", "chat3"}) {
    // The records use task ids, so here the background task is t2, not row2.
    models::Task t;
    t.id = id;
    t.instruction = std::string("do ") + id;
    rig.r().task_records[id] = t;
  }
  std::map<std::string, bool> marked;
  for (const auto& t : rig.run(agent::handle_mobile_command("active_tasks", json::object(), phone))) {
    // A missing flag counts as not waiting.
    marked[t["id"]] = t.value("waiting", false);
  }
  EXPECT_EQ(marked, (std::map<std::string, bool>{{"t1", false}, {"t2", true}, {"chat3", true}}));
  rig.r().task_records.clear();

  // The run on the gateway ends: the first waiting one goes and reads active.
  EXPECT_TRUE(rig.end_run("kelo-plan-t1").empty());
  // Waiting tasks go in hand-over order, so row2 moves up and chat3 stays. The row of t1 still
  // reads active: the end of its run alone does not complete it here.
  EXPECT_EQ(statuses(rig.call("get_task_history").value),
            (Statuses{{"t1", "active"}, {"row2", "active"}, {"chat3", "waiting"}, {"done4", "completed"}}));
  EXPECT_EQ(rig.run(agent::handle_mobile_command("get_task_detail", {{"id", "row2"}}, phone))["status"], "active");
}

// Compared byte for byte: keys in alphabetical order, two spaces of indent and no newline at the
// end. The keys a save leaves out, here avoid and language, are written with their defaults.
const char* kProfileGolden = R"({
  "agent_style": "brief",
  "always_confirm_before": [
    "payments"
  ],
  "avoid": [],
  "language": "",
  "name": "Ana",
  "preferred_browser": "chrome",
  "role": "dev",
  "timezone": "Europe/Lisbon",
  "work_hours": {
    "end": "17:00",
    "start": "09:00"
  }
})";

// Enough for a save to be accepted; the other fields get defaults.
json five_keys() {
  return {{"name", "Ana"}, {"role", "dev"}, {"timezone", "Europe/Lisbon"}, {"agent_style", "brief"},
          {"preferred_browser", "chrome"}};
}

std::string file_text(const std::filesystem::path& p) {
  // Binary mode keeps line endings as stored, which the byte comparison needs. A file that can't
  // be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProfileCommands, SavedFileIsTheGoldenForm) {
  CommandRig rig;
  json profile = five_keys();
  profile["work_hours"] = {{"start", "09:00"}, {"end", "17:00"}};
  profile["always_confirm_before"] = {"payments"};
  // A key the profile does not know is dropped without refusing the save.
  profile["extra"] = "not kept";
  EXPECT_EQ(rig.call("save_user_profile", {{"profile", profile}}), ok({{"status", "ok"}}));
  EXPECT_EQ(file_text(rig.profile_file()), kProfileGolden);
  // No temporary file may remain beside the profile after a save.
  EXPECT_FALSE(std::filesystem::exists(atomic_file::temp_for(rig.profile_file())));
  auto read = rig.call("get_user_profile");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value, json::parse(kProfileGolden));
}

TEST(ProfileCommands, DefaultsAndRefusalsKeepTheFile) {
  CommandRig rig;
  // Before the first save there is no profile, which is a successful null.
  EXPECT_EQ(rig.call("get_user_profile"), ok(nullptr));
  EXPECT_EQ(rig.call("save_user_profile", {{"profile", five_keys()}}), ok({{"status", "ok"}}));
  json expected = five_keys();
  // The defaults differ by field: null for the work hours, empty arrays for the two lists.
  expected.update({{"work_hours", nullptr}, {"avoid", json::array()}, {"always_confirm_before", json::array()},
                   {"language", ""}});
  EXPECT_EQ(rig.call("get_user_profile"), ok(expected));
  // Taken after the good save; the three refused saves below must leave exactly these bytes.
  const std::string kept = file_text(rig.profile_file());

  json no_name = five_keys();
  no_name.erase("name");
  auto refused = rig.call("save_user_profile", {{"profile", no_name}});
  EXPECT_FALSE(refused.ok);
  // The refusal text has to name the missing key.
  EXPECT_NE(refused.value.get<std::string>().find("name"), std::string::npos) << refused.value;
  json half_hours = five_keys();
  // Work hours may be left out altogether, but a start without an end is refused.
  half_hours["work_hours"] = {{"start", "09:00"}};
  EXPECT_FALSE(rig.call("save_user_profile", {{"profile", half_hours}}).ok);
  EXPECT_FALSE(rig.call("save_user_profile", {{"profile", "text"}}).ok);
  EXPECT_EQ(file_text(rig.profile_file()), kept);
}

TEST(ProfileCommands, UnusableFileReadsAsNoProfile) {
  CommandRig rig;
  const std::string no_name = R"({"role":"dev","timezone":"x","agent_style":"x","preferred_browser":"x"})";
  // The library's default parse would accept this and keep the last name; here a repeated key
  // makes the whole file unusable.
  const std::string twice = R"({"name":"a","name":"b","role":"dev","timezone":"x","agent_style":"x","preferred_browser":"x"})";
  for (const std::string& text : {std::string("null"), std::string("{not json"), no_name, twice, std::string("")}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // command reads it.
    std::ofstream(rig.profile_file(), std::ios::binary | std::ios::trunc) << text;
    // Valid JSON that is no object, broken JSON, a missing key and a repeated key all read like an
    // absent file, not as an error.
    EXPECT_EQ(rig.call("get_user_profile"), ok(nullptr)) << text;
  }
}

}  // namespace
}  // namespace kelo::test::task_commands_tests
