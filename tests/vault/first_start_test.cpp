// A first start's vault: open at once, empty and unlocked, its making (the
// machine passphrase, the key's derivation, the files) left for later or for
// the first operation that needs the key or the files.
#include "vault_fixture.hpp"

#include "core/atomic_file.hpp"
#include "core/atomic_file_testing.hpp"
#include "core/crypto.hpp"
#include "core/flags.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace kelo::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

std::string passphrase_of(const VaultOptions& o) {
  auto p = Vault(o).read_machine_passphrase();
  EXPECT_TRUE(p) << p.error();
  return p ? *p : std::string();
}
std::string passphrase_of(const VaultFolder& f) { return passphrase_of(f.options()); }

// What the next start finds: opened with the stored passphrase, its entries.
json next_start_entries(const VaultOptions& o) {
  flags::clear_vault_unlock_failure();
  auto v = open_vault_at_startup(o);
  EXPECT_TRUE(v) << v.error();
  if (!v) return "no vault";
  EXPECT_FALSE(v->making_pending());
  EXPECT_FALSE(flags::vault_auto_unlock_failed().load());
  if (!v->is_unlocked()) return "locked";
  json out = json::object();
  for (const auto& [name, value] : v->entries()) out[name] = value;
  return out;
}
json next_start_entries(const VaultFolder& f) { return next_start_entries(f.options()); }

// The order in which the making commits its files, seen at each commit.
std::vector<std::string>* commits = nullptr;
bool note_commit(const fs::path& target) {
  if (commits) commits->push_back(target.filename().string());
  return false;
}

TEST(VaultFirstStart, OpensWithoutDerivingAndIsMadeLaterAsAStartMadeIt) {
  VaultFolder f;
  const auto before = crypto::derivation_count();
  auto v = open_vault_at_startup(f.options());
  ASSERT_TRUE(v) << v.error();
  // Whatever a reader asks is answered from the empty vault.
  EXPECT_TRUE(v->making_pending());
  EXPECT_TRUE(v->is_unlocked());
  EXPECT_TRUE(v->initialized());
  EXPECT_TRUE(v->entries().empty());
  auto got = v->get("mcp.connections");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(crypto::derivation_count(), before);
  EXPECT_TRUE(files_in(f.home).empty());

  std::vector<std::string> order;
  commits = &order;
  atomic_file::testing::set_folder_sync_fault(&note_commit);
  Status made = v->finish_making();
  atomic_file::testing::set_folder_sync_fault(nullptr);
  commits = nullptr;
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(crypto::derivation_count() - before, 1u);
  EXPECT_FALSE(v->making_pending());
  EXPECT_TRUE(v->is_unlocked());
  EXPECT_EQ(order, (std::vector<std::string>{".vault_passphrase", ".vault_key", "vault.json", ".vault_check",
                                             ".vault_key_cache"}));

  // The same files as a vault made at once with the machine passphrase.
  VaultFolder at_once;
  {
    Vault w = at_once.vault();
    auto machine = w.machine_passphrase(false);
    ASSERT_TRUE(machine) << machine.error();
    ASSERT_TRUE(w.unlock_with_stored(machine->passphrase));
  }
  EXPECT_EQ(files_in(f.home), files_in(at_once.home));
  for (const auto& name : files_in(at_once.home)) {
    EXPECT_EQ(f.bytes(name.c_str()).size(), at_once.bytes(name.c_str()).size()) << name;
  }
  EXPECT_EQ(f.bytes("vault.json").substr(0, 32), f.bytes(".vault_key"));
  std::string plain;
  ASSERT_TRUE(independent_decrypt(f.bytes("vault.json"), passphrase_of(f), kTestIterations, plain));
  EXPECT_EQ(plain, "{}");

  // Made once: nothing more to do, and the next start uses the kept key.
  const auto made_at = crypto::derivation_count();
  EXPECT_TRUE(v->finish_making());
  EXPECT_EQ(next_start_entries(f), json::object());
  EXPECT_EQ(crypto::derivation_count(), made_at);
}

// Each operation that needs the key or the files, on a vault still to be
// made, answers as on a made one and leaves a vault the next start opens.
TEST(VaultFirstStart, OperationsThatNeedTheKeyMakeTheVaultFirst) {
  struct Case {
    const char* name;
    std::function<Status(Vault&, VaultFolder&)> op;
    json next_start;  // the entries the next start finds
  };
  const std::vector<Case> cases = {
      {"set", [](Vault& v, VaultFolder&) { return v.set("llm_key_openai", "sk-1"); }, {{"llm_key_openai", "sk-1"}}},
      {"set a nested entry", [](Vault& v, VaultFolder&) { return v.set("mcp.connections.gmail", json{{"on", true}}); },
       {{"mcp", {{"connections", {{"gmail", {{"on", true}}}}}}}}},
      {"remove", [](Vault& v, VaultFolder&) { return v.remove("nothing.here"); }, json::object()},
      {"save", [](Vault& v, VaultFolder&) { return v.save(); }, json::object()},
      {"change the passphrase",
       [](Vault& v, VaultFolder& f) {
         Status s = v.change_passphrase("the user's words");
         EXPECT_EQ(passphrase_of(f), "the user's words");
         if (s) return v.set("after", 1);
         return s;
       },
       {{"after", 1}}},
      {"lock, then unlock with the stored passphrase",
       [](Vault& v, VaultFolder& f) {
         v.lock();
         EXPECT_FALSE(v.is_unlocked());
         EXPECT_EQ(v.unlock("not the passphrase").error(), "Wrong passphrase");
         Status s = v.unlock(passphrase_of(f));
         if (s) return v.set("back", true);
         return s;
       },
       {{"back", true}}},
      {"unlock while open, wrong then right",
       [](Vault& v, VaultFolder& f) {
         EXPECT_EQ(v.unlock("not the passphrase").error(), "Wrong passphrase");
         EXPECT_TRUE(v.is_unlocked());
         return v.unlock(passphrase_of(f));
       },
       json::object()},
      {"recovery codes, then a recovery unlock",
       [](Vault& v, VaultFolder&) {
         auto codes = v.generate_recovery_codes();
         if (!codes) return Status(Error{codes.error()});
         v.lock();
         Status s = v.unlock_with_recovery_code(codes->at(2));
         if (s) return v.set("recovered", "yes");
         return s;
       },
       {{"recovered", "yes"}}},
      {"a recovery unlock without codes",
       [](Vault& v, VaultFolder&) {
         Status s = v.unlock_with_recovery_code("0000-0000");
         EXPECT_EQ(s.error(), "No recovery codes configured");
         return ok();
       },
       json::object()},
      {"reset", [](Vault& v, VaultFolder&) { return v.reset(); }, json::object()},
      {"reset, then set",
       [](Vault& v, VaultFolder&) {
         Status s = v.reset();
         if (s) return v.set("fresh", 2);
         return s;
       },
       {{"fresh", 2}}},
  };
  for (const auto& c : cases) {
    for (bool made_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (made_first ? " on a made vault" : " on a vault still to be made"));
      VaultFolder f;
      auto v = open_vault_at_startup(f.options());
      ASSERT_TRUE(v) << v.error();
      ASSERT_TRUE(v->making_pending());
      if (made_first) ASSERT_TRUE(v->finish_making());
      Status s = c.op(*v, f);
      EXPECT_TRUE(s) << s.error();
      EXPECT_FALSE(v->making_pending());
      EXPECT_TRUE(v->is_unlocked());
      EXPECT_TRUE(f.has("vault.json"));
      EXPECT_TRUE(f.has(".vault_passphrase"));
      EXPECT_EQ(next_start_entries(f), c.next_start);
    }
  }
}

// A making that fails (a file it must write cannot be written, the user's
// key cannot seal the passphrase) says why, to the background making and to
// every write that needed it; the vault stays empty, unlocked and still to
// be made, and once the cause is gone the next write makes it.
TEST(VaultFirstStart, AMakingThatFailsIsToldAndTriedAgain) {
  struct Case {
    const char* name;
    std::string blocked;  // a folder in place of this file of the data folder
    bool seal_fails;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"the passphrase cannot be sealed", "", true, "Cannot seal the vault passphrase: "},
      {"the salt file a folder", ".vault_key", false, "Failed to write vault key: "},
      {"the vault's temporary file a folder", atomic_file::temp_for("vault.json").string(), false, "Failed to write vault temp file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultFolder f;
    auto options = f.options();
    const fs::path not_a_folder = f.dir.path() / "not-a-folder";
    if (c.seal_fails) {
      std::ofstream(not_a_folder) << "a file where the key's folder would go";
      options.protection = std::make_shared<DataProtection>(not_a_folder / "key");
    }
    if (!c.blocked.empty()) fs::create_directories(f.file(c.blocked.c_str()) / "inside");
    auto v = open_vault_at_startup(options);
    ASSERT_TRUE(v) << v.error();
    ASSERT_TRUE(v->making_pending());

    Status made = v->finish_making();
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with(c.error)) << made.error();
    EXPECT_TRUE(v->making_pending());
    EXPECT_TRUE(v->is_unlocked());
    EXPECT_TRUE(v->entries().empty());
    EXPECT_FALSE(f.has("vault.json"));
    Status set = v->set("kept", "value");
    EXPECT_EQ(set.error(), made.error());
    EXPECT_TRUE(v->entries().empty()) << "a refused write keeps nothing it did not store";

    if (!c.blocked.empty()) fs::remove_all(f.file(c.blocked.c_str()));
    if (c.seal_fails) fs::remove(not_a_folder);
    ASSERT_TRUE(v->set("kept", "value"));
    EXPECT_FALSE(v->making_pending());
    EXPECT_EQ(passphrase_of(options).size(), 43u);
    EXPECT_EQ(next_start_entries(options), (json{{"kept", "value"}}));
  }
}

// A start that ends between two of the making's steps leaves the files of
// the steps before; the next start opens that data folder, and what is
// written then is there at the start after.
TEST(VaultFirstStart, AMakingCutShortBetweenStepsLeavesAFolderTheNextStartOpens) {
  VaultFolder made;
  {
    auto v = open_vault_at_startup(made.options());
    ASSERT_TRUE(v && v->finish_making());
  }
  const std::vector<const char*> steps = {".vault_passphrase", ".vault_key", "vault.json", ".vault_check",
                                          ".vault_key_cache"};
  for (std::size_t done = 0; done <= steps.size(); ++done) {
    SCOPED_TRACE(std::to_string(done) + " steps done");
    VaultFolder f;
    // The user's key the sealed files were made with.
    fs::create_directories(f.protection->key_file().parent_path());
    fs::copy_file(made.protection->key_file(), f.protection->key_file());
    for (std::size_t i = 0; i < done; ++i) fs::copy_file(made.file(steps[i]), f.file(steps[i]));
    {
      flags::clear_vault_unlock_failure();
      auto v = open_vault_at_startup(f.options());
      ASSERT_TRUE(v) << v.error();
      EXPECT_FALSE(flags::vault_auto_unlock_failed().load());
      EXPECT_TRUE(v->is_unlocked());
      EXPECT_EQ(v->making_pending(), done == 0);
      ASSERT_TRUE(v->set("after", static_cast<int>(done)));
    }
    EXPECT_EQ(next_start_entries(f), (json{{"after", done}}));
  }
}

}  // namespace
}  // namespace kelo::test
