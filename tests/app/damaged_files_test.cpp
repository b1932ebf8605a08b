// Each file the data folder holds, damaged or unreadable before a start:
// whatever start-up or the command that reads it says names the file and
// the reason.
#include "commands/registry.hpp"
#include "core/atomic_file.hpp"
#include "core/dispatcher.hpp"
#include "llm/settings_file.hpp"
#include "platform/data_protection.hpp"
#include "support/backend.hpp"
#include "support/command_answer.hpp"
#include "support/log_capture.hpp"
#include "vault/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace kelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a table of damage cases, each on a new back end. A case changes the data folder first; then
// the back end starts, and the answer of the case's command, if it has one, joins the failure
// events and captured log lines in one list. A case passes when a single message in that list
// holds both the file's full path and every expected phrase. Log captures have to exist before the
// start, and the damage has to be in place by then, or the start-up messages under test would be
// lost or never arise.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed when this statement ends, before the
  // back end can read the file.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A vault with one entry, as an earlier start left it.
void make_vault(test::Backend& b) {
  fs::create_directories(b.app_home());
  auto v = open_vault_at_startup(b.vault_options());
  // A failed ASSERT leaves only this function; the damage step that called it still goes on.
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->set("user_profile", json{{"name", "Ada"}}));
}

TEST(DamagedFiles, EveryMessageNamesTheFileAndTheReason) {
  struct Case {
    const char* name;
    const char* file;  // in the data folder
    // Gets the full path of `file`, but may act beside it: the `.vault_passphrase.next` row puts a
    // folder where the atomic write's temporary file would go.
    std::function<void(test::Backend&, const fs::path&)> damage;
    // A command whose answer is one of the things said; none: start-up alone.
    const char* command;
    json args;
    // Matched as substrings, so a row can leave out parts that vary, such as the rest of a
    // parser's message.
    std::vector<std::string> words;  // all in one message, beside the file's path
  };
  const std::vector<Case> cases = {
      {"model settings, not JSON", "llm_config.json", [](test::Backend&, const fs::path& f) { write(f, "{broken"); },
       "get_llm_config", json::object(), {"The model settings file", "is damaged ([json.exception.parse_error.101]"}},
      {"model settings, sealed under another key", "llm_config.json",
       [](test::Backend& b, const fs::path& f) {
         // The sealed text is valid JSON under a key made elsewhere, so only the key can be at
         // fault, not the content.
         DataProtection other(b.app_home() / "elsewhere" / "dp.key");
         write(f, *other.protect(R"({"budgets":{}})"));
       },
       "get_budget_status", json::object(), {"The model settings file", "cannot be opened (it is sealed under another key)"}},
      {"model settings, a folder", "llm_config.json",
       [](test::Backend&, const fs::path& f) { fs::create_directories(f); }, "set_cost_budgets",
       json{{"max_task_cost", 1.0}, {"max_daily_cost", 5.0}},
       {"The model settings file", "cannot be read (Is a directory"}},
      {"vault passphrase, junk", ".vault_passphrase",
       [](test::Backend& b, const fs::path& f) {
         // The vault comes first: opening it after the junk was written would meet the damage too
         // early.
         make_vault(b);
         write(f, "\x01junk-junk-junk!\xfe\x7f");
       },
       nullptr, json(), {"The vault passphrase file", "is damaged (it holds no sealed passphrase)"}},
      {"vault passphrase, no room to write", ".vault_passphrase.next",
       [](test::Backend&, const fs::path& f) { fs::create_directories(atomic_file::temp_for(f)); },
       "passphrase_set", json{{"new_passphrase", "words of my own"}},
       {"Failed to write vault passphrase file", "Is a directory"}},
      {"vault, overwritten", "vault.json",
       [](test::Backend& b, const fs::path& f) {
         make_vault(b);
         // The size is read while the argument is built, before write() truncates the file, so the
         // junk has the vault's exact length.
         write(f, std::string(fs::file_size(f), 'j'));
       },
       nullptr, json(), {"The vault file", "is damaged (its sealed data does not verify with the right key)"}},
      {"task database log, a folder", "kelo.db-wal",
       [](test::Backend&, const fs::path& f) { fs::create_directories(f); }, nullptr, json(),
       {"The task database's log", "cannot be read (", "Is a directory"}},
      {"task database log, junk", "kelo.db-wal",
       [](test::Backend&, const fs::path& f) { write(f, std::string(40 * 1024, 'x')); }, nullptr, json(),
       {"The task database's log", "is damaged (it does not begin as SQLite's log does)", "kept as"}},
      {"device identity, junk", "gateway_device.json",
       [](test::Backend&, const fs::path& f) { write(f, "{\"device_id\": 3"); }, nullptr, json(),
       {"The device identity", "is damaged (it is no JSON object)", "kept as"}},
      {"user providers, not a list", "mcp_providers.json",
       [](test::Backend&, const fs::path& f) { write(f, "{\"providerId\": \"mine\"}"); }, "mcp_registry_problems",
       json::object(), {"The provider list", "is damaged (it holds object, not a list of providers)"}},
      {"user profile, not JSON", "user_profile.json",
       [](test::Backend&, const fs::path& f) { write(f, "{\"name\": "); }, "get_user_profile", json::object(),
       {"The user profile", "cannot be read ("}},
      {"installed skills, not JSON", "installed_skills.json",
       [](test::Backend&, const fs::path& f) { write(f, "[1, 2"); }, "marketplace_get_installed", json::object(),
       {"Failed to parse installed_skills.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the back end and so destroyed after it.
    std::vector<std::unique_ptr<test::LogCapture>> logs;
    for (const char* target : {"kelo", "kelo_lib", "kelo_lib::state", "kelo_lib::storage::db",
                               "kelo_lib::openclaw::client", "kelo_lib::mcp::registry", "kelo_lib::commands::vault",
                               "kelo_lib::agent::profile", "kelo_lib::commands::marketplace",
                               "kelo_lib::bundled_skills"}) {
      logs.push_back(std::make_unique<test::LogCapture>(target));
    }
    test::Backend b;
    const fs::path file = b.app_home() / c.file;
    c.damage(b, file);
    // The result is not asserted, since some damage may stop the start; the messages alone decide
    // the case.
    const bool ready = b.start();
    std::vector<std::string> said;
    if (ready && c.command) {
      Dispatcher d(b.runtime().executor(), b.states());
      commands::register_all(d);
      auto answer = test::call_command(d, c.command, c.args);
      // A string is taken as it is, because dump() would add quotes and escape those inside it,
      // and phrases could then fail to match.
      said.push_back(answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump());
    }
    for (const char* event : {"startup_failed", "vault_unlock_failed"}) {
      for (const auto& p : b.events().payloads(event)) said.push_back(p.dump());
    }
    for (const auto& log : logs) {
      for (const auto& line : log->lines()) said.push_back(line);
    }
    bool found = false;
    for (const auto& message : said) {
      // Starts afresh for each message: if one has the path and "is damaged" and another only
      // "kept as", neither counts and `found` stays false.
      bool all = message.find(file.string()) != std::string::npos;
      for (const auto& w : c.words) all = all && message.find(w) != std::string::npos;
      found = found || all;
    }
    // EXPECT lets the remaining cases run, and a failure prints everything that was said.
    EXPECT_TRUE(found) << ::testing::PrintToString(said);
  }
}

}  // namespace
}  // namespace kelo
