/*
 * Sends vault commands through the dispatcher by name, with JSON arguments, and checks the
 * answers, the vault file, the events and the log. A CommandBench starts with the commands
 * registered but no vault; manage() opens one in a fresh folder and places it in the state
 * registry, where the commands find it. Calls then run one after another on the same vault, so
 * within a test each step depends on those before it.
 */
#include "vault_fixture.hpp"

#include "commands/registry.hpp"
#include "core/atomic_file.hpp"
#include "core/flags.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "platform/event_sink.hpp"
#include "support/recording_sink.hpp"
#include "vault/unlock_requests.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kelo::test {
namespace {

using nlohmann::json;

// The outcome of one call: on success the command's JSON result, otherwise the error text as a
// JSON string.
struct Answer {
  bool ok;
  json value;
};

// The order of the members matters: the dispatcher is built from the runtime's executor and the
// state registry, so both are declared before it and are destroyed after it.
struct CommandBench {
  VaultFolder f;
  Runtime rt{2, 1};
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{rt.executor(), states};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<VaultCell> cell;

  CommandBench() { commands::register_all(d); }

  // Opens the vault as a program start would and makes it available to the commands. Without the
  // app, the event sink is left out, which lets a test check a command that needs it.
  void manage(bool with_app = true) {
    auto v = open_vault_at_startup(f.options());
    EXPECT_TRUE(v) << v.error();
    cell = std::make_shared<VaultCell>(std::move(*v));
    states->manage<VaultCell>(cell);
    if (with_app) states->manage<EventSink>(sink);
  }

  // Turns the resolver's callback into a return value by waiting on a promise. An unregistered
  // command gives "not found" and one that does not answer within 20 seconds gives "timeout", so
  // either shows up as a failed answer.
  Answer call(const std::string& name, json args = json::object()) {
    std::promise<Answer> p;
    auto fut = p.get_future();
    CommandCall c{name, std::move(args),
                  Resolver([&p](bool ok, json v) { p.set_value(Answer{ok, std::move(v)}); })};
    if (!d.dispatch(c)) return {false, "not found"};
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "timeout"};
    return fut.get();
  }
};

TEST(VaultCommands, EveryCommandIsRegistered) {
  CommandBench b;
  for (const char* n : {"vault_status", "vault_unlock", "vault_lock", "vault_get", "vault_set", "vault_delete",
                        "vault_list", "vault_recovery_generate", "vault_recovery_unlock", "vault_reset",
                        "passphrase_set"}) {
    EXPECT_TRUE(b.d.contains(n)) << n;
  }
}

// Missing or mistyped arguments, or no managed state, end the call before the
// vault is touched: no file changes, no event.
TEST(VaultCommands, ArgumentAndStateErrorsComeFirst) {
  struct Case {
    const char* command;
    json args;
    const char* key;  // named in the error
  };
  // The cases cover an argument that is absent, null or of the wrong type. For vault_set only the
  // absence of the value is an error; null is a value that can be stored.
  const std::vector<Case> cases = {
      {"vault_unlock", json::object(), "passphrase"},
      {"vault_unlock", {{"passphrase", nullptr}}, "passphrase"},
      {"vault_unlock", {{"passphrase", 5}}, "passphrase"},
      {"vault_get", json::object(), "field_path"},
      {"vault_set", {{"field_path", "a"}}, "value"},
      {"vault_set", {{"value", 1}}, "field_path"},
      {"vault_delete", {{"field_path", true}}, "field_path"},
      {"vault_list", json::object(), "prefix"},
      {"vault_list", {{"prefix", json::array()}}, "prefix"},
      {"vault_recovery_unlock", json::object(), "code"},
      {"passphrase_set", {{"new_passphrase", 1.5}}, "new_passphrase"},
  };
  {
    CommandBench unmanaged;
    // These commands are called without arguments, so the missing state is the only thing left to
    // complain about.
    for (const char* n : {"vault_status", "vault_lock", "vault_reset", "vault_recovery_generate"}) {
      auto a = unmanaged.call(n);
      EXPECT_FALSE(a.ok);
      EXPECT_NE(a.value.get<std::string>().find("state not managed"), std::string::npos) << n;
    }
  }
  CommandBench b;
  b.manage();
  ASSERT_TRUE(b.call("vault_set", {{"field_path", "a"}, {"value", 1}}).ok);
  // The bytes are taken after a first successful write, so a later write by a failing command
  // would show as a difference.
  const std::string file = b.f.bytes("vault.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto a = b.call(c.command, c.args);
    ASSERT_FALSE(a.ok);
    const std::string text = a.value.get<std::string>();
    EXPECT_NE(text.find(c.key), std::string::npos) << text;
    // The error names the command as well as the argument.
    EXPECT_NE(text.find(c.command), std::string::npos) << text;
  }
  EXPECT_EQ(b.f.bytes("vault.json"), file);
  EXPECT_TRUE(b.sink->take().empty());
  EXPECT_TRUE(b.cell->vault().is_unlocked());
}

TEST(VaultCommands, StatusUnlockLockAndTheirEvents) {
  // The flag belongs to the whole process, so it is cleared in case an earlier test left it set.
  flags::vault_auto_unlock_failed().store(false);
  CommandBench b;
  b.manage();
  auto st = b.call("vault_status");
  ASSERT_TRUE(st.ok);
  EXPECT_EQ(st.value.dump(), R"({"initialized":true,"unlocked":true})");
  // From here on the vault opens with a passphrase the test knows and can type.
  ASSERT_TRUE(b.call("passphrase_set", {{"new_passphrase", "mine"}}).ok);

  auto lock1 = b.call("vault_lock");
  // Locking a locked vault succeeds with the same answer, and it is announced again.
  auto lock2 = b.call("vault_lock");
  EXPECT_EQ(lock1.value, (json{{"unlocked", false}}));
  EXPECT_EQ(lock2.value, (json{{"unlocked", false}}));
  EXPECT_EQ(b.call("vault_status").value, (json{{"initialized", true}, {"unlocked", false}}));

  auto wrong = b.call("vault_unlock", {{"passphrase", "not mine"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value, "Wrong passphrase");
  // The lock is checked before the path: "a" was never stored, yet the answer is the lock error
  // and not null.
  EXPECT_EQ(b.call("vault_get", {{"field_path", "a"}}).value, "Vault is locked");
  EXPECT_EQ(b.call("vault_list", {{"prefix", ""}}).value, "Vault is locked");

  auto right = b.call("vault_unlock", {{"passphrase", "mine"}});
  EXPECT_TRUE(right.ok);
  EXPECT_EQ(right.value, (json{{"unlocked", true}}));

  // Only unlock, lock and reset (which leaves the vault open) speak, and only on success.
  ASSERT_TRUE(b.call("vault_set", {{"field_path", "x.y"}, {"value", nullptr}}).ok);
  // Deleting a path that does not exist is a success.
  ASSERT_TRUE(b.call("vault_delete", {{"field_path", "nothing"}}).ok);
  ASSERT_TRUE(b.call("vault_recovery_generate").ok);
  ASSERT_TRUE(b.call("vault_reset").ok);
  auto events = b.sink->take();
  // The four are the two locks, the correct unlock and the reset. The wrong passphrase and the
  // calls to set, delete and generate add none.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (RecordingSink::Event{"vault_status", {{"unlocked", false}}}));
  EXPECT_EQ(events[1], (RecordingSink::Event{"vault_status", {{"unlocked", false}}}));
  EXPECT_EQ(events[2], (RecordingSink::Event{"vault_status", {{"unlocked", true}}}));
  EXPECT_EQ(events[3], (RecordingSink::Event{"vault_status", {{"unlocked", true}}}));
}

// A vault locked under a passphrase nobody knows is not a dead end: the reset
// leaves an empty vault, open at once and at the next start, tells every
// window, and lets a task waiting for the vault go on.
TEST(VaultCommands, ResetOfALockedVaultOpensAnEmptyOneForEveryone) {
  flags::vault_auto_unlock_failed().store(false);
  CommandBench b;
  b.manage();
  ASSERT_TRUE(b.call("vault_set", {{"field_path", "keys.openai"}, {"value", "sk-old"}}).ok);
  ASSERT_TRUE(b.call("passphrase_set", {{"new_passphrase", "forgotten words"}}).ok);
  ASSERT_TRUE(b.call("vault_lock").ok);
  auto requests = std::make_shared<VaultUnlockRequests>();
  // Both ends of the channel stay in this scope, so the waiting side still exists when the reset
  // answers it.
  [[maybe_unused]] auto [reply, answer] = make_oneshot<UnlockAnswer>();
  // Poses as a task that is waiting for the vault to open; the reset has to take this entry out of
  // the map.
  requests->by_task["task-1"] = VaultUnlockRequests::Pending{1, "vault.get", std::move(reply)};
  b.states->manage<VaultUnlockRequests>(requests);
  (void)b.sink->take();

  auto reset = b.call("vault_reset");
  ASSERT_TRUE(reset.ok) << reset.value.dump();
  EXPECT_EQ(reset.value, (json{{"status", "reset"}}));
  EXPECT_EQ(b.sink->take(), (std::vector<RecordingSink::Event>{{"vault_status", {{"unlocked", true}}}}));
  EXPECT_TRUE(requests->by_task.empty());
  EXPECT_EQ(b.call("vault_status").value, (json{{"initialized", true}, {"unlocked", true}}));
  EXPECT_EQ(b.call("vault_get", {{"field_path", "keys.openai"}}).value, (json{{"value", nullptr}}));

  b.cell.reset();
  // Opening the same folder again plays the next program start. It has to unlock without a typed
  // passphrase, so the reset must have left behind a stored passphrase that fits the new vault.
  auto next = open_vault_at_startup(b.f.options());
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->is_unlocked());
  EXPECT_FALSE(flags::vault_auto_unlock_failed().load());
}

TEST(VaultCommands, UnlockNeedsTheAppHandle) {
  CommandBench b;
  b.manage(/*with_app=*/false);
  auto a = b.call("vault_unlock", {{"passphrase", "x"}});
  EXPECT_FALSE(a.ok);
  // The vault is managed here, so the complaint must be about the app and not about the wrong
  // passphrase.
  EXPECT_NE(a.value.get<std::string>().find("app"), std::string::npos);
}

TEST(VaultCommands, ReadWriteListDeleteAndRecovery) {
  CommandBench b;
  b.manage();
  auto set = [&](const char* path, json v) { return b.call("vault_set", {{"field_path", path}, {"value", v}}); };
  EXPECT_EQ(set("llm_key_openai", "sk-1").value, (json{{"status", "ok"}}));
  ASSERT_TRUE(set("llm_key_anthropic", "sk-2").ok);
  ASSERT_TRUE(set("teller.app_id", "app").ok);
  ASSERT_TRUE(set("teller.enrollments", json::array({1, 2})).ok);
  // A stored null is listed as a key, although reading it gives the same answer as reading a path
  // that does not exist.
  ASSERT_TRUE(set("nothing_here", nullptr).ok);
  EXPECT_EQ(set("", 1).value, "Empty field path");
  EXPECT_EQ(set(".", 1).value, "Invalid field path '.': a segment between dots is empty");
  EXPECT_EQ(set("a..b", 1).value, "Invalid field path 'a..b': a segment between dots is empty");

  EXPECT_EQ(b.call("vault_get", {{"field_path", "teller"}}).value,
            (json{{"value", {{"app_id", "app"}, {"enrollments", {1, 2}}}}}));
  EXPECT_EQ(b.call("vault_get", {{"field_path", "nothing_here"}}).value, (json{{"value", nullptr}}));
  EXPECT_EQ(b.call("vault_get", {{"field_path", "missing.deep"}}).value, (json{{"value", nullptr}}));

  // The names are sorted here, so the tests do not depend on the order in which the command lists
  // them.
  auto keys = [&](const char* prefix) {
    auto v = b.call("vault_list", {{"prefix", prefix}}).value.at("keys").get<std::vector<std::string>>();
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys("llm_key_"), (V{"llm_key_anthropic", "llm_key_openai"}));
  // Listing covers top-level names only: "teller" appears once, although two values lie beneath
  // it.
  EXPECT_EQ(keys(""), (V{"llm_key_anthropic", "llm_key_openai", "nothing_here", "teller"}));
  // The prefix is matched with its exact case.
  EXPECT_EQ(keys("LLM_KEY_"), V{});

  EXPECT_EQ(b.call("vault_delete", {{"field_path", "teller.app_id"}}).value, (json{{"status", "deleted"}}));
  // Deleting a nested value leaves its parent and its sibling in place.
  EXPECT_EQ(b.call("vault_get", {{"field_path", "teller"}}).value, (json{{"value", {{"enrollments", {1, 2}}}}}));

  auto codes = b.call("vault_recovery_generate").value.at("codes");
  ASSERT_EQ(codes.size(), 8u);
  ASSERT_TRUE(b.call("vault_lock").ok);
  EXPECT_EQ(b.call("vault_recovery_unlock", {{"code", "0000-0000"}}).value, "Invalid recovery code");
  EXPECT_EQ(b.call("vault_recovery_unlock", {{"code", codes[2]}}).value, (json{{"unlocked", true}}));
  // Reading the list again shows that a recovery code opens the existing data and not an empty
  // vault.
  EXPECT_EQ(keys("llm_key_").size(), 2u);

  EXPECT_EQ(b.call("vault_reset").value, (json{{"status", "reset"}}));
  EXPECT_EQ(b.call("vault_list", {{"prefix", ""}}).value, (json{{"keys", json::array()}}));
  ASSERT_TRUE(b.call("vault_lock").ok);
  // Codes made before the reset still open the emptied vault. The third code was spent above, so
  // this uses another one.
  EXPECT_EQ(b.call("vault_recovery_unlock", {{"code", codes[3]}}).value, (json{{"unlocked", true}}));
  EXPECT_EQ(b.call("passphrase_set", {{"new_passphrase", "p"}}).value, (json{{"status", "ok"}}));
}

// A full run of the commands at the most verbose level leaves no secret and no
// passphrase in the log.
TEST(VaultCommands, NoSecretReachesTheLog) {
  TempDir logs;
  auto filter = log::Filter::parse("trace");
  ASSERT_TRUE(filter);
  auto guard = log::init(logs.path(), *filter);
  ASSERT_TRUE(guard) << guard.error();
  std::vector<std::string> secrets = {"sk-very-secret-value", "user typed passphrase", "another-passphrase-42"};
  {
    // The bench lives in this inner block and is gone before the log is closed and read, so lines
    // written while it shuts down are searched too.
    flags::vault_auto_unlock_failed().store(false);
    CommandBench b;
    b.manage();
    ASSERT_TRUE(b.cell->vault().finish_making());
    // Secrets that arise during the run join the list as they appear, so the search at the end
    // also covers the machine's passphrase and the recovery codes.
    secrets.push_back(*b.cell->vault().read_machine_passphrase());
    b.call("vault_set", {{"field_path", "llm_key_openai"}, {"value", secrets[0]}});
    b.call("vault_get", {{"field_path", "llm_key_openai"}});
    b.call("passphrase_set", {{"new_passphrase", secrets[1]}});
    b.call("vault_lock");
    // A mistyped passphrase may be nearly the right one, so failed attempts must stay out of the
    // log as well.
    b.call("vault_unlock", {{"passphrase", secrets[2]}});
    b.call("vault_unlock", {{"passphrase", secrets[1]}});
    auto codes = b.call("vault_recovery_generate").value.at("codes").get<std::vector<std::string>>();
    secrets.insert(secrets.end(), codes.begin(), codes.end());
    b.call("vault_recovery_unlock", {{"code", codes[0]}});
    // The same code is used a second time for what this may log; the outcome is not checked.
    b.call("vault_recovery_unlock", {{"code", codes[0]}});
    // Read once more, so that a passphrase replaced since the first reading is searched for too.
    secrets.push_back(*b.cell->vault().read_machine_passphrase());
    b.call("vault_list", {{"prefix", ""}});
    b.call("vault_delete", {{"field_path", "llm_key_openai"}});
    b.call("vault_reset");
    // A start-up that fails to unlock logs its line, without the passphrase.
    b.cell->vault().lock();
    ASSERT_TRUE(b.cell->vault().unlock(*b.cell->vault().read_machine_passphrase()));
    ASSERT_TRUE(b.cell->vault().change_passphrase("temporary"));
    // The stored passphrase is overwritten with one that does not fit the vault, so the next start
    // reads it without trouble and then fails to unlock.
    ASSERT_TRUE(atomic_file::write_file(b.f.file(".vault_passphrase"), *b.f.protection->protect(secrets[2])));
    auto locked = open_vault_at_startup(b.f.options());
    // A failed automatic unlock is not a failed start: the vault is returned, but locked.
    ASSERT_TRUE(locked);
    EXPECT_FALSE(locked->is_unlocked());
    // Clears the process-wide flag again, so that this staged failure does not carry over into
    // other tests.
    flags::vault_auto_unlock_failed().store(false);
  }
  // The log is released before its files are read, so that the search sees everything that was
  // written.
  guard->release();
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(logs.path())) all += read_file(e.path());
  // Besides checking the wording, this proves that the log was captured at all; on an empty log
  // the search for secrets would pass without meaning anything.
  EXPECT_NE(all.find("Vault auto-unlock failed: Wrong passphrase. The vault passphrase may have been changed."),
            std::string::npos)
      << all;
  for (const auto& s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << "leaked: " << s;
}

}  // namespace
}  // namespace kelo::test
