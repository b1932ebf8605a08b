// Start-ups on a data folder an earlier start left (a job, a vault, sealed
// model settings), with one thing damaged in turn: what start-up says names
// the file at fault, where the window must see it the window sees it, and
// what must remain remains.
#include "commands/registry.hpp"
#include "core/dispatcher.hpp"
#include "platform/data_protection.hpp"
#include "support/backend.hpp"
#include "support/command_answer.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "vault/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace kelo {
namespace damaged_startups {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kFolderVar = "KELO_DAMAGED_STARTUP_FOLDER";
constexpr const char* kKeyVar = "KELO_DAMAGED_STARTUP_KEY";

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read(const fs::path& p) { return test::read_file(p); }

// 32 bytes that are no salt of this vault.
std::string other_salt() { return std::string(32, '\x5a'); }

bool has_kept_copy(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// What an earlier start leaves after a clean stop: a job in kelo.db, the
// vault with its stored passphrase, sealed model settings; the data
// protection key beside them.
struct EarlierStart {
  test::TempDir dir;
  fs::path home() const { return dir.path() / "home"; }
  fs::path key() const { return dir.path() / "dp.key"; }
};

void make_earlier_start(EarlierStart& e) {
  test::Backend b;
  ASSERT_TRUE(b.start());
  Dispatcher d(b.runtime().executor(), b.states());
  commands::register_all(d);
  ASSERT_TRUE(test::call_command(d, "job_create",
                                 json{{"instruction", "Read the morning news"}, {"cron", "0 9 * * *"}, {"name", "News"}})
                  .ok);
  ASSERT_TRUE(test::call_command(d, "vault_set", json{{"field_path", "user_profile"}, {"value", {{"name", "Ada"}}}}).ok);
  ASSERT_TRUE(test::call_command(d, "set_cost_budgets", json{{"max_task_cost", 1.0}, {"max_daily_cost", 5.0}}).ok);
  b.stop();
  fs::copy(b.app_home(), e.home(), fs::copy_options::recursive);
  fs::copy_file(b.options().state.protection->key_file(), e.key());
}

// The earlier start's folder and key in place of the back end's own.
void take_earlier(test::Backend& b, const EarlierStart& e, const fs::path& home) {
  fs::copy(e.home(), home, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const auto& key = b.options().state.protection->key_file();
  fs::create_directories(key.parent_path());
  fs::copy_file(e.key(), key, fs::copy_options::overwrite_existing);
  ::chmod(key.c_str(), 0600);
}

struct Said {
  std::vector<std::string> window;  // events and startup_status
  std::vector<std::string> all;     // the same, the log lines and the command answers
};

struct Row {
  const char* name;
  bool earlier;  // on the earlier start's folder; else on an empty one
  std::function<void(test::Backend&, const fs::path& home)> damage;
  bool ready;
  const char* file;                // named in the message, in the data folder
  std::vector<std::string> words;  // all in one message beside the file's path
  bool in_window;                  // that message is one the window sees
  std::vector<std::string> never;  // in no message at all
  std::function<void(test::Backend&, Dispatcher&, const fs::path& home)> after;
};

json command(Dispatcher& d, const char* name, json args, bool expect_ok = true) {
  auto a = test::call_command(d, name, std::move(args));
  EXPECT_EQ(a.ok, expect_ok) << name << ": " << a;
  return a.value;
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::vector<Row> rows() {
  return {
      {"an emptied kelo.db after an earlier start", true,
       [](test::Backend&, const fs::path& home) { fs::resize_file(home / "kelo.db", 0); }, true, "kelo.db",
       {"was empty though this data folder was used before", "kept as"}, true, {},
       [](test::Backend&, Dispatcher& d, const fs::path& home) {
         EXPECT_TRUE(has_kept_copy(home, "kelo.db.damaged-"));
         // The vault and the settings of the earlier start are untouched.
         EXPECT_EQ(command(d, "vault_get", json{{"field_path", "user_profile.name"}}), json({{"value", "Ada"}}));
       }},
      {"an emptied kelo.db on a true first start", false,
       [](test::Backend&, const fs::path& home) {
         fs::create_directories(home);
         write(home / "kelo.db", "");
       },
       true, nullptr, {}, false, {"was empty", "too short for a database"},
       [](test::Backend&, Dispatcher&, const fs::path& home) { EXPECT_FALSE(has_kept_copy(home, "kelo.db.damaged-")); }},
      {".vault_passphrase missing beside a vault under the user's passphrase", true,
       [](test::Backend& b, const fs::path& home) {
         auto v = open_vault_at_startup(b.vault_options());
         ASSERT_TRUE(v && v->is_unlocked());
         ASSERT_TRUE(v->change_passphrase("words of my own"));
         fs::remove(home / ".vault_passphrase");
       },
       true, ".vault_passphrase", {"is missing", "enter your vault passphrase"}, true, {"Legacy vault unlock failed"},
       [](test::Backend&, Dispatcher& d, const fs::path& home) {
         EXPECT_EQ(command(d, "vault_status", json::object())["unlocked"], json(false));
         EXPECT_FALSE(fs::exists(home / ".vault_passphrase"));
         command(d, "vault_unlock", json{{"passphrase", "words of my own"}});
         EXPECT_EQ(command(d, "vault_get", json{{"field_path", "user_profile.name"}}), json({{"value", "Ada"}}));
       }},
      {"a .vault_key of random bytes", true,
       [](test::Backend&, const fs::path& home) { write(home / ".vault_key", other_salt()); }, true, ".vault_key",
       {"held another salt than the one that opens", "written again"}, true, {},
       [](test::Backend& b, Dispatcher& d, const fs::path& home) {
         EXPECT_EQ(read(home / ".vault_key"), read(home / "vault.json").substr(0, 32));
         // With the salt file damaged again, a wrong passphrase is still
         // a wrong passphrase and the right one opens the vault.
         write(home / ".vault_key", other_salt());
         command(d, "vault_lock", json::object());
         EXPECT_EQ(command(d, "vault_unlock", json{{"passphrase", "not the passphrase"}}, false),
                   json("Wrong passphrase"));
         auto stored = Vault(b.vault_options()).read_machine_passphrase();
         ASSERT_TRUE(stored);
         command(d, "vault_unlock", json{{"passphrase", *stored}});
         EXPECT_EQ(command(d, "vault_get", json{{"field_path", "user_profile.name"}}), json({{"value", "Ada"}}));
       }},
      {"a damaged salt in vault.json, a wrong .vault_key and a sound .vault_check", true,
       [](test::Backend&, const fs::path& home) {
         auto vault = read(home / "vault.json");
         vault[0] = char(vault[0] ^ 0x01);
         write(home / "vault.json", vault);
         write(home / ".vault_key", other_salt());
       },
       true, "vault.json", {"has a damaged salt", "kept as"}, true, {},
       [](test::Backend&, Dispatcher& d, const fs::path& home) {
         EXPECT_EQ(command(d, "vault_get", json{{"field_path", "user_profile.name"}}), json({{"value", "Ada"}}));
         EXPECT_TRUE(has_kept_copy(home, "vault.json.damaged-"));
         EXPECT_EQ(read(home / ".vault_key"), read(home / "vault.json").substr(0, 32));
       }},
      {"a junk data-protection key", true,
       [](test::Backend& b, const fs::path&) { write(b.options().state.protection->key_file(), "junk-key"); }, true,
       nullptr, {"The data protection key", "is damaged (it is 8 bytes, not 32)"}, false,
       {"llm_config.json is damaged", "llm_config.json cannot be opened"},
       [](test::Backend&, Dispatcher& d, const fs::path&) {
         auto answer = test::call_command(d, "get_llm_config", json::object());
         EXPECT_NE(text_of(answer.value).find("The data protection key"), std::string::npos) << answer;
       }},
  };
}

// The data folder on a read-only mount: start-up fails naming the database.
Row read_only_row() {
  return {"a read-only data folder", true, nullptr, false, "kelo.db", {"cannot be opened", "Read-only file system"},
          true, {}, nullptr};
}

// One row's start and checks; the key the message names for rows that name
// none in the data folder is the data-protection key.
void run_row(const Row& r, test::Backend& b, const fs::path& home) {
  std::vector<std::unique_ptr<test::LogCapture>> logs;
  for (const char* target : {"kelo", "kelo_lib", "kelo_lib::state", "kelo_lib::storage::db", "kelo_lib::llm",
                             "kelo_lib::commands::vault", "kelo_lib::commands::llm"}) {
    logs.push_back(std::make_unique<test::LogCapture>(target));
  }
  const bool ready = b.start();
  EXPECT_EQ(ready, r.ready);
  Dispatcher d(b.runtime().executor(), b.states());
  commands::register_all(d);
  Said said;
  for (const char* event : {"startup_failed", "vault_unlock_failed", "startup_warnings"}) {
    for (const auto& p : b.events().payloads(event)) said.window.push_back(p.dump());
  }
  said.window.push_back(command(d, "startup_status", json::object()).dump());
  if (ready && r.after) r.after(b, d, home);
  said.all = said.window;
  if (ready) said.all.push_back(text_of(test::call_command(d, "get_llm_config", json::object()).value));
  for (const auto& log : logs) {
    for (const auto& line : log->lines()) said.all.push_back(line);
  }
  const std::string named =
      r.file ? (home / r.file).string() : b.options().state.protection->key_file().string();
  if (!r.words.empty()) {
    bool found = false;
    for (const auto& message : r.in_window ? said.window : said.all) {
      bool all = message.find(named) != std::string::npos;
      for (const auto& w : r.words) all = all && message.find(w) != std::string::npos;
      found = found || all;
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(r.in_window ? said.window : said.all);
  }
  for (const auto& message : said.all) {
    for (const auto& w : r.never) EXPECT_EQ(message.find(w), std::string::npos) << message;
  }
}

TEST(DamagedStartups, EachDamagedFileIsNamedAndWhatMustRemainRemains) {
  EarlierStart earlier;
  make_earlier_start(earlier);
  if (::testing::Test::HasFatalFailure()) return;
  for (const auto& r : rows()) {
    SCOPED_TRACE(r.name);
    test::Backend b;
    const fs::path home = b.app_home();
    if (r.earlier) take_earlier(b, earlier, home);
    if (r.damage) r.damage(b, home);
    if (::testing::Test::HasFatalFailure()) return;
    run_row(r, b, home);
  }
}

// A mount can only be made read-only in a mount namespace of its own, which
// only a process with one thread may enter: this test again, in a new
// process, on a bind mount of the earlier start's folder made read-only.
TEST(DamagedStartups, ADataFolderOnAReadOnlyMountIsNamed) {
  const Row r = read_only_row();
  if (const char* folder = std::getenv(kFolderVar)) {
    // The process on the read-only mount.
    test::Backend b;
    const fs::path home = folder;
    b.options().state.app_home = home;
    const auto& key = b.options().state.protection->key_file();
    fs::create_directories(key.parent_path());
    fs::copy_file(std::getenv(kKeyVar), key, fs::copy_options::overwrite_existing);
    ::chmod(key.c_str(), 0600);
    run_row(r, b, home);
    return;
  }
  if (!test::user_namespaces_allowed()) GTEST_SKIP() << "no user namespaces here for a read-only mount";
  EarlierStart earlier;
  make_earlier_start(earlier);
  if (::testing::Test::HasFatalFailure()) return;
  test::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::copy(earlier.home(), home, fs::copy_options::recursive);
  auto env = test::current_env();
  env[kFolderVar] = home.string();
  env[kKeyVar] = earlier.key().string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string script = "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$1\" "
                             "--gtest_filter=DamagedStartups.ADataFolderOnAReadOnlyMountIsNamed";
  auto [status, out] = test::run_program({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script, home.string(), self}, env);
  EXPECT_EQ(status, 0) << out;
  // The row ran there, and passed.
  EXPECT_NE(out.find("[       OK ] DamagedStartups.ADataFolderOnAReadOnlyMountIsNamed"), std::string::npos) << out;
}

}  // namespace
}  // namespace damaged_startups
}  // namespace kelo
