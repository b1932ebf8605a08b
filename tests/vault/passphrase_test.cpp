/*
 * Exercises the vault's passphrase handling on real files in a folder per test: sealing, start-up
 * unlocking, the kept key, passphrase changes, recovery codes and reset. A typical test opens a
 * vault, alters or damages a file beside it, opens the folder again as the next start would, and
 * compares the bytes on disk with what the vault reports. The unlock-failure flag, the derivation
 * counter and the folder-flush hook are shared by the whole process, so tests clear the flag
 * before a start they judge, compare counter differences and take the hook out again.
 */
#include "vault_fixture.hpp"

#include "core/atomic_file.hpp"
#include "core/atomic_file_testing.hpp"
#include "core/crypto.hpp"
#include "core/flags.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>

namespace kelo::test {
namespace {

using nlohmann::json;

// Reads through a separate Vault over the same folder, so the answer is what the disk holds and
// not what the vault under test remembers. A failed read also returns an empty string, which is a
// legal passphrase here; the EXPECT is what tells the two apart.
std::string stored_passphrase(const VaultFolder& f) {
  auto p = f.vault().read_machine_passphrase();
  EXPECT_TRUE(p) << p.error();
  return p ? *p : std::string();
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller's next line reads it.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Makes a vault file under `passphrase` the way an earlier version left it:
// no .vault_passphrase beside it.
void make_foreign_vault(const VaultFolder& f, const std::string& passphrase) {
  Vault v = f.vault();
  // With no vault.json in the folder, unlocking makes a vault under the given passphrase, and
  // nothing stores that passphrase. The ASSERTs leave only this helper when they fail; the calling
  // test goes on.
  ASSERT_TRUE(v.unlock(passphrase));
  ASSERT_TRUE(v.set("llm_key_openai", "sk-legacy"));
}

TEST(DataProtection, RoundTripAndForeignBlobsFail) {
  TempDir d;
  DataProtection mine(d.path() / "a" / "key"), other(d.path() / "b" / "key");
  // The length is given because the text holds a nul: 5 bytes, the nul and 8 more make 14. Without
  // it the string would end after "bytes" and the nul would go untested.
  const std::string secret("bytes\0with nul", 14);
  auto blob = mine.protect(secret);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->find("with nul"), std::string::npos);
  EXPECT_EQ(*mine.unprotect(*blob), secret);
  // A second object over the same key file reads it too (next start).
  EXPECT_EQ(*DataProtection(d.path() / "a" / "key").unprotect(*blob), secret);
  EXPECT_FALSE(other.unprotect(*blob));
  std::string flipped = *blob;
  // One changed bit in the last byte must be enough for the blob to be refused, not opened to
  // altered content.
  flipped.back() ^= 1;
  EXPECT_FALSE(mine.unprotect(flipped));
  // Input that was never sealed is an error too; it is not handed back as if it were the secret.
  EXPECT_FALSE(mine.unprotect("[\"plain\"]"));
  EXPECT_FALSE(mine.unprotect(""));
  struct stat st {};
  ASSERT_EQ(::stat((d.path() / "a" / "key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A key others can read is refused rather than used.
  ::chmod((d.path() / "b" / "key").c_str(), 0644);
  // This needs the second key file to exist already, from the earlier use of `other`. The chmod
  // result is not checked, so on an absent file it would change nothing and protect would have no
  // readable-by-others key to refuse.
  EXPECT_FALSE(DataProtection(d.path() / "b" / "key").protect("x"));
}

struct StartupCase {
  const char* name;
  const char* prepare;  // fresh, restart, legacy, foreign, custom
};

// Gives the data folder four different histories, then runs the same start on each. All must end
// unlocked with the failure flag down; what differs is which files the start may write.
TEST(VaultStartup, Matrix) {
  for (const char* prep : {"fresh", "restart", "legacy", "custom"}) {
    SCOPED_TRACE(prep);
    flags::vault_auto_unlock_failed().store(false);
    VaultFolder f;
    std::string prep_s = prep;
    if (prep_s == "restart" || prep_s == "custom") {
      auto first = open_vault_at_startup(f.options());
      ASSERT_TRUE(first) << first.error();
      // The first write also makes the vault's files, so the start under test finds a finished
      // vault and not one still to be made.
      ASSERT_TRUE(first->set("a", 1));
      if (prep_s == "custom") {
        ASSERT_TRUE(first->change_passphrase("my own words"));
      }
    }
    // This is the passphrase a start tries when none is stored beside the vault. A vault under any
    // other one stays locked, as the next test shows.
    if (prep_s == "legacy") make_foreign_vault(f, "qivu");
    // Taken before the start under test, so that a restart can be shown to write nothing and a
    // migration to rewrite the file. An absent file counts as empty.
    auto before = f.has("vault.json") ? f.bytes("vault.json") : "";
    auto before_pass = f.has(".vault_passphrase") ? f.bytes(".vault_passphrase") : "";

    auto v = open_vault_at_startup(f.options());
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(v->is_unlocked());
    EXPECT_FALSE(flags::vault_auto_unlock_failed().load());
    // Only a first start leaves the making to do.
    EXPECT_EQ(v->making_pending(), prep_s == "fresh");
    if (prep_s == "fresh") {
      EXPECT_FALSE(f.has(".vault_passphrase"));
      ASSERT_TRUE(v->finish_making());
      EXPECT_TRUE(v->is_unlocked());
      EXPECT_EQ(f.bytes("vault.json").size(), 62u);
      EXPECT_EQ(stored_passphrase(f).size(), 43u);
      EXPECT_TRUE(std::regex_match(stored_passphrase(f), std::regex("[A-Za-z0-9_-]{43}")));
      EXPECT_TRUE(v->entries().empty());
    }
    if (prep_s == "restart" || prep_s == "custom") {
      EXPECT_EQ(f.bytes("vault.json"), before) << "a restart writes nothing";
      EXPECT_EQ(f.bytes(".vault_passphrase"), before_pass);
      EXPECT_EQ(v->get("a")->value(), 1);
    }
    if (prep_s == "custom") {
      EXPECT_EQ(stored_passphrase(f), "my own words");
    }
    if (prep_s == "legacy") {
      EXPECT_NE(f.bytes("vault.json"), before);
      EXPECT_EQ(v->get("llm_key_openai")->value(), "sk-legacy");
      std::string plain;
      // The migration must leave the old passphrase useless and the stored one working. Decrypting
      // outside the Vault class shows that the file itself changed keys, not just the object in
      // memory.
      EXPECT_FALSE(independent_decrypt(f.bytes("vault.json"), "qivu", kTestIterations, plain));
      EXPECT_TRUE(independent_decrypt(f.bytes("vault.json"), stored_passphrase(f), kTestIterations, plain));
      // The first 32 bytes of vault.json are the salt and must equal .vault_key; a migration that
      // renewed only one of them would break this.
      EXPECT_EQ(f.bytes("vault.json").substr(0, 32), f.bytes(".vault_key"));
      // A second start unlocks without migrating again.
      auto again_before = f.bytes("vault.json");
      auto again = open_vault_at_startup(f.options());
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->is_unlocked());
      EXPECT_EQ(f.bytes("vault.json"), again_before);
    }
    EXPECT_FALSE(f.has(".vault_passphrase.next"));
  }
}

TEST(VaultStartup, VaultUnderAnotherPassphraseStaysLockedWithTheFlag) {
  // Every start finds the vault locked with the missing passphrase file
  // named, and none writes a passphrase file that opens nothing.
  VaultFolder f;
  make_foreign_vault(f, "something else");
  // The second pass matters: the first ends with an unlock by hand, and that must not store the
  // passphrase, or the second start would open the vault and raise no flag.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    flags::clear_vault_unlock_failure();
    auto opened = open_vault_at_startup(f.options());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(opened->is_unlocked());
    EXPECT_TRUE(opened->initialized());
    EXPECT_TRUE(flags::vault_auto_unlock_failed().load());
    auto why = flags::vault_unlock_failure();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->file, opened->passphrase_path().string());
    EXPECT_NE(why->reason.find("is missing"), std::string::npos) << why->reason;
    EXPECT_NE(why->reason.find("enter your vault passphrase"), std::string::npos) << why->reason;
    EXPECT_FALSE(f.has(".vault_passphrase"));
    // The user can still open it with the passphrase it really has.
    ASSERT_TRUE(opened->unlock("something else"));
    EXPECT_EQ(opened->get("llm_key_openai")->value(), "sk-legacy");
  }
  flags::clear_vault_unlock_failure();
}

// A start after the first opens the vault with the key kept for the stored
// passphrase instead of deriving it again; the kept key is sealed for the
// user, and a change of passphrase or a reset keeps the new one.
TEST(VaultKeyCache, LaterStartsSkipTheDerivation) {
  VaultFolder f;
  {
    auto first = open_vault_at_startup(f.options());
    ASSERT_TRUE(first && first->is_unlocked());
    // The vault of a first start has no files yet; this write makes them, the kept key among them.
    ASSERT_TRUE(first->set("secret", "s3cr3t-value"));
  }
  ASSERT_TRUE(f.has(".vault_key_cache"));
  struct stat st {};
  ASSERT_EQ(::stat(f.file(".vault_key_cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Compares the counter before and after, since it counts derivations for the whole process. The
  // entry is read as well, because skipping the derivation is worth nothing if the kept key does
  // not decrypt the vault.
  auto reopen = [&f](const char* step, std::uint64_t derivations) {
    SCOPED_TRACE(step);
    const auto before = crypto::derivation_count();
    auto v = open_vault_at_startup(f.options());
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(v->is_unlocked());
    EXPECT_EQ(crypto::derivation_count() - before, derivations);
    if (v->is_unlocked()) EXPECT_EQ(v->get("secret")->value(), "s3cr3t-value");
  };
  reopen("restart", 0);
  {
    Vault v = *open_vault_at_startup(f.options());
    ASSERT_TRUE(v.change_passphrase("words of the user"));
  }
  reopen("after a change of passphrase", 0);
  // Another user's protection key cannot open the kept key: it derives.
  VaultFolder other;
  auto options = f.options();
  options.protection = other.protection;
  // Sealing the same passphrase under the other key lets the start read it, while the kept key is
  // still sealed under the first one. Only the kept key is out of reach, so exactly one derivation
  // is expected.
  ASSERT_TRUE(atomic_file::write_file(f.file(".vault_passphrase"), *other.protection->protect("words of the user")));
  {
    const auto before = crypto::derivation_count();
    auto v = open_vault_at_startup(options);
    ASSERT_TRUE(v && v->is_unlocked());
    EXPECT_EQ(crypto::derivation_count() - before, 1u);
  }
  {
    // The stored passphrase is now sealed under the other key, so this start leaves the vault
    // locked. Reset works on a locked vault and stores a new passphrase and key under this
    // folder's own protection, which the start below then uses without deriving.
    Vault v = *open_vault_at_startup(f.options());
    ASSERT_TRUE(v.reset());
  }
  const auto before = crypto::derivation_count();
  auto v = open_vault_at_startup(f.options());
  ASSERT_TRUE(v && v->is_unlocked());
  EXPECT_EQ(crypto::derivation_count() - before, 0u);
}

// A kept key is used only for the passphrase, salt and derivation count it
// was made with: any other start derives as before, and a stored passphrase
// that does not open the vault still leaves it locked.
TEST(VaultKeyCache, AKeyKeptForSomethingElseIsNotUsed) {
  // `change` alters the folder or the options after a good vault was made; `opens` says whether
  // deriving afresh still gives the right key. It does when only the kept key is bad, and does not
  // when the passphrase or the derivation count is wrong.
  struct Case {
    const char* name;
    std::function<void(VaultFolder&, VaultOptions&)> change;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"junk in the file",
       [](VaultFolder& f, VaultOptions&) {
         // The junk is sealed properly, so unsealing succeeds and it is the content that has to be
         // refused. The next case fails one step earlier, at the unsealing.
         ASSERT_TRUE(atomic_file::write_file(f.file(".vault_key_cache"), *f.protection->protect("junk")));
       },
       true},
      {"not sealed", [](VaultFolder& f, VaultOptions&) { write_file(f.file(".vault_key_cache"), std::string(100, 'k')); },
       true},
      {"another derivation count", [](VaultFolder&, VaultOptions& o) { o.iterations = kTestIterations + 1; }, false},
      {"a key kept under an older salt",
       [](VaultFolder& f, VaultOptions&) {
         // Changing to the same passphrase renews only the salt and the key. Putting the old kept
         // key back then leaves a file that matches in passphrase and count but not in salt, so a
         // check that ignored the salt would be caught.
         const std::string old = f.bytes(".vault_key_cache");
         Vault v = *open_vault_at_startup(f.options());
         ASSERT_TRUE(v.change_passphrase(stored_passphrase(f)));
         write_file(f.file(".vault_key_cache"), old);
       },
       true},
      {"another stored passphrase",
       [](VaultFolder& f, VaultOptions&) {
         // The kept key still fits the vault file here. If it were used without comparing
         // passphrases, the vault would open although the stored passphrase is wrong.
         ASSERT_TRUE(atomic_file::write_file(f.file(".vault_passphrase"), *f.protection->protect("not the one")));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flags::vault_auto_unlock_failed().store(false);
    VaultFolder f;
    {
      Vault v = *open_vault_at_startup(f.options());
      ASSERT_TRUE(v.set("secret", "kept"));
    }
    auto options = f.options();
    c.change(f, options);
    const auto before = crypto::derivation_count();
    auto v = open_vault_at_startup(options);
    ASSERT_TRUE(v) << v.error();
    // A lower bound is enough: one derivation already shows that the kept key was not relied on.
    EXPECT_GE(crypto::derivation_count() - before, 1u);
    EXPECT_EQ(v->is_unlocked(), c.opens);
    EXPECT_EQ(flags::vault_auto_unlock_failed().load(), !c.opens);
    if (c.opens) {
      EXPECT_EQ(v->get("secret")->value(), "kept");
      // Derived again, the key is kept afresh for the next start.
      const auto next = crypto::derivation_count();
      ASSERT_TRUE(open_vault_at_startup(options)->is_unlocked());
      EXPECT_EQ(crypto::derivation_count(), next);
    }
  }
  // The last case leaves the flag raised, and it outlives the test unless lowered here.
  flags::vault_auto_unlock_failed().store(false);
}

// A damaged vault file at start-up is said to be damaged, naming the vault
// file, not taken for a changed passphrase; start-up goes on with it locked.
TEST(VaultStartup, ADamagedVaultFileIsNamedNotTakenForAWrongPassphrase) {
  // Capturing has to begin before the start below, or the check for the absent "changed
  // passphrase" message would prove nothing.
  test::LogCapture log("kelo_lib::state");
  flags::clear_vault_unlock_failure();
  VaultFolder f;
  {
    auto first = open_vault_at_startup(f.options());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->set("user_profile", json{{"name", "Ada"}}));
  }
  const std::string good = f.bytes("vault.json");
  // Cuts five bytes off the end. The salt at the front and the stored passphrase stay as they
  // were, so the damage is the only reason left for the vault not to open.
  write_file(f.file("vault.json"), good.substr(0, good.size() - 5));
  auto v = open_vault_at_startup(f.options());
  ASSERT_TRUE(v) << v.error();
  EXPECT_FALSE(v->is_unlocked());
  auto why = flags::vault_unlock_failure();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->file, f.file("vault.json").string());
  EXPECT_EQ(why->reason, "The vault file " + f.file("vault.json").string() +
                             " is damaged (its sealed data does not verify with the right key)");
  EXPECT_FALSE(log.contains("may have been changed"));
  flags::clear_vault_unlock_failure();
}

// A stored passphrase file that cannot be used stops nothing: the vault
// stays locked with the flag and the file's name, the file is kept byte for
// byte, the user unlocks by hand, and setting a passphrase mends the file.
TEST(VaultStartup, UnusableStoredPassphraseLeavesTheVaultLocked) {
  // `reason` is either the end of a message that begins with the passphrase file's path or, for
  // the text that is not UTF-8, the whole message. The comparison below tells them apart by how
  // the text begins.
  struct Case {
    const char* name;
    std::function<void(VaultFolder&)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"made for another user",
       [](VaultFolder& f) {
         DataProtection other(f.dir.path() / "other" / "key");
         write_file(f.file(".vault_passphrase"), *other.protect("their passphrase"));
       },
       "cannot be opened (it is sealed under another key)"},
      {"18 bytes of junk", [](VaultFolder& f) { write_file(f.file(".vault_passphrase"), "\x01junk-junk-junk!\xfe\x7f"); },
       "is damaged (it holds no sealed passphrase)"},
      {"empty", [](VaultFolder& f) { write_file(f.file(".vault_passphrase"), ""); },
       "is damaged (it holds no sealed passphrase)"},
      {"not UTF-8", [](VaultFolder& f) { write_file(f.file(".vault_passphrase"), *f.protection->protect("\xff\xfe")); },
       "Passphrase is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flags::clear_vault_unlock_failure();
    VaultFolder f;
    std::string machine;
    {
      auto first = open_vault_at_startup(f.options());
      ASSERT_TRUE(first);
      ASSERT_TRUE(first->set("user_profile", json{{"name", "Ada"}}));
      // Read before the damage, since afterwards the file can no longer give the passphrase needed
      // to unlock by hand.
      machine = stored_passphrase(f);
    }
    c.damage(f);
    const std::string damaged = f.bytes(".vault_passphrase");
    const std::string vault_before = f.bytes("vault.json");

    auto v = open_vault_at_startup(f.options());
    ASSERT_TRUE(v) << v.error();
    EXPECT_FALSE(v->is_unlocked());
    EXPECT_TRUE(v->initialized());
    EXPECT_TRUE(flags::vault_auto_unlock_failed().load());
    auto why = flags::vault_unlock_failure();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->file, f.file(".vault_passphrase").string());
    const std::string reason = c.reason;
    EXPECT_EQ(why->reason, reason.starts_with("cannot be opened") || reason.starts_with("is damaged")
                               ? "The vault passphrase file " + f.file(".vault_passphrase").string() + " " + reason
                               : reason);
    // A start that cannot use the file must not replace it or the vault: a fresh passphrase
    // written here would not open the existing vault.
    EXPECT_EQ(f.bytes(".vault_passphrase"), damaged);
    EXPECT_EQ(f.bytes("vault.json"), vault_before);

    // By hand, then a passphrase of the user's own: the next start opens it.
    ASSERT_TRUE(v->unlock(machine));
    EXPECT_EQ(v->get("user_profile")->value(), (json{{"name", "Ada"}}));
    // The change seals a new passphrase over the damaged file, which is why the next start opens
    // without help.
    ASSERT_TRUE(v->change_passphrase("mine now"));
    flags::clear_vault_unlock_failure();
    auto next = open_vault_at_startup(f.options());
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->is_unlocked());
    EXPECT_FALSE(flags::vault_auto_unlock_failed().load());
  }
}

TEST(VaultPassphrase, ChangeReEncryptsAndStoresTheNewPassphrase) {
  VaultFolder f;
  Vault v = *open_vault_at_startup(f.options());
  ASSERT_TRUE(v.set("a", "x"));
  // The empty passphrase and one outside ASCII are valid and must survive sealing, storing and
  // derivation like any other.
  for (const char* next : {"", "new words", "ünïcödé"}) {
    SCOPED_TRACE(next);
    const std::string old_salt = f.bytes(".vault_key");
    ASSERT_TRUE(v.change_passphrase(next));
    // Each change draws a new salt, and both places that hold it must change together.
    EXPECT_NE(f.bytes(".vault_key"), old_salt);
    EXPECT_EQ(f.bytes("vault.json").substr(0, 32), f.bytes(".vault_key"));
    EXPECT_EQ(stored_passphrase(f), next);
    std::string plain;
    EXPECT_TRUE(independent_decrypt(f.bytes("vault.json"), next, kTestIterations, plain));
    EXPECT_FALSE(f.has(".vault_passphrase.next"));
    ASSERT_TRUE(v.set("b", next));  // later saves use the new key
    Vault again = f.vault();
    ASSERT_TRUE(again.unlock(next));
    // The value differs in each round, so an entry left from an earlier round cannot pass. The
    // second vault knows only the passphrase, so reading it shows that the save used the new key.
    EXPECT_EQ(again.get("b")->value(), next);
  }
  v.lock();
  const std::string file = f.bytes("vault.json");
  // A locked vault has no content to re-encrypt, so the change is refused and the file stays
  // untouched.
  EXPECT_EQ(v.change_passphrase("x").error(), "Vault is locked");
  EXPECT_EQ(f.bytes("vault.json"), file);
}

// A cut-short change (new passphrase pending, vault.json already re-encrypted)
// is finished at the next start.
TEST(VaultPassphrase, PendingPassphraseIsSettledAtStart) {
  VaultFolder f;
  {
    Vault v = *open_vault_at_startup(f.options());
    ASSERT_TRUE(v.set("a", 1));
  }
  const std::string old_pass = stored_passphrase(f);
  // Simulate the crash point: pending file written and vault.json committed
  // under the new passphrase, .vault_passphrase still the old one.
  auto blob = f.protection->protect("the new one");
  ASSERT_TRUE(atomic_file::write_file(f.file(".vault_passphrase.next"), *blob));
  {
    Vault v = f.vault();
    ASSERT_TRUE(v.unlock(old_pass));
    ASSERT_TRUE(v.change_passphrase("the new one"));
    // The real change above leaves everything finished, including the pending file written
    // earlier. Putting back the old stored passphrase and the pending one recreates the moment
    // between the two commits: vault.json opens only with the new one.
    ASSERT_TRUE(atomic_file::write_file(f.file(".vault_passphrase"), *f.protection->protect(old_pass)));
    ASSERT_TRUE(atomic_file::write_file(f.file(".vault_passphrase.next"), *blob));
  }
  auto v = open_vault_at_startup(f.options());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_unlocked());
  EXPECT_EQ(stored_passphrase(f), "the new one");
  EXPECT_FALSE(f.has(".vault_passphrase.next"));
  // Crash before vault.json was committed: the old passphrase still opens it
  // and the stale pending file goes away.
  ASSERT_TRUE(atomic_file::write_file(f.file(".vault_passphrase.next"), *f.protection->protect("never used")));
  auto w = open_vault_at_startup(f.options());
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->is_unlocked());
  EXPECT_EQ(stored_passphrase(f), "the new one");
  EXPECT_FALSE(f.has(".vault_passphrase.next"));
}

// The folder flush after vault.json's rename fails: the file already holds
// the new key's content, so the new key and the pending passphrase must be
// kept, or the next start finds no passphrase that opens it.
int vault_flush_faults = 0;
// Returning true makes the flush fail, and only for vault.json, so the other files are committed
// normally. The count lets the test show that the fault was really met.
bool fail_vault_flush(const std::filesystem::path& target) {
  if (target.filename() != "vault.json") return false;
  ++vault_flush_faults;
  return true;
}
// Holds the process-wide fault for one scope. The destructor removes it even when a failed ASSERT
// leaves the test early, so later tests do not run into it. The counter restarts with each
// instance.
struct FlushFault {
  FlushFault() {
    vault_flush_faults = 0;
    atomic_file::testing::set_folder_sync_fault(&fail_vault_flush);
  }
  ~FlushFault() { atomic_file::testing::set_folder_sync_fault(nullptr); }
};

TEST(VaultPassphrase, FailingFolderFlushAfterTheRenameKeepsTheNewPassphrase) {
  for (bool recovery : {false, true}) {
    SCOPED_TRACE(recovery ? "recovery unlock" : "passphrase change");
    VaultFolder f;
    Vault v = *open_vault_at_startup(f.options());
    ASSERT_TRUE(v.set("keep", "me"));
    std::vector<std::string> codes;
    if (recovery) {
      codes = *v.generate_recovery_codes();
      v.lock();
    }
    const std::string before = f.bytes("vault.json");
    {
      FlushFault fault;
      // Success is expected despite the fault: the rename has already put the new content in
      // place, so reporting a failure would tell the caller the old passphrase still applies.
      EXPECT_TRUE(recovery ? v.unlock_with_recovery_code(codes[0]) : v.change_passphrase("after the change"));
      EXPECT_GE(vault_flush_faults, 1);
    }
    EXPECT_NE(f.bytes("vault.json"), before);
    EXPECT_FALSE(f.has(".vault_passphrase.next"));
    // A recovery unlock picks a random passphrase, so there is no known text to compare; the start
    // below covers that case.
    if (!recovery) {
      EXPECT_EQ(stored_passphrase(f), "after the change");
    }
    // The next start opens it, and later saves use the key the file holds.
    auto open_next = [&] {
      // The lambda returns a value, which gtest's ASSERT macros do not allow, so it uses EXPECT
      // and leaves the ASSERT to its callers.
      flags::vault_auto_unlock_failed().store(false);
      auto next = open_vault_at_startup(f.options());
      EXPECT_TRUE(next) << next.error();
      EXPECT_FALSE(flags::vault_auto_unlock_failed().load());
      return next;
    };
    auto next = open_next();
    ASSERT_TRUE(next && next->is_unlocked());
    EXPECT_EQ(next->get("keep")->value(), "me");
    // Saves through the object that lived through the fault. Had it gone back to the old key, this
    // write would leave a file that the next start's passphrase does not open.
    ASSERT_TRUE(v.set("later", 2));
    next = open_next();
    ASSERT_TRUE(next && next->is_unlocked());
    EXPECT_EQ(next->get("later")->value(), 2);
  }
}

TEST(VaultRecovery, CodesFormatSingleUseAndRegeneration) {
  VaultFolder f;
  Vault v = *open_vault_at_startup(f.options());
  ASSERT_TRUE(v.set("keep", "me"));
  EXPECT_EQ(v.unlock_with_recovery_code("0000-0000").error(), "No recovery codes configured");
  auto first = v.generate_recovery_codes();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 8u);
  for (const auto& c : *first) EXPECT_TRUE(std::regex_match(c, std::regex("[0-9A-F]{4}-[0-9A-F]{4}"))) << c;
  const std::string stored = f.bytes(".recovery_codes");
  for (const auto& c : *first) EXPECT_EQ(stored.find(c), std::string::npos) << "stored protected";

  // A new set replaces the old one entirely, so a code from the first set must fail below.
  auto second = v.generate_recovery_codes();
  ASSERT_TRUE(second);
  v.lock();
  EXPECT_EQ(v.unlock_with_recovery_code((*first)[0]).error(), "Invalid recovery code");
  std::string lower = (*second)[1];
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A code made of digits alone, such as 1234-5678, is unchanged in lower case and would be
  // accepted and spent here, so the check is skipped for it.
  if (lower != (*second)[1]) {
    EXPECT_EQ(v.unlock_with_recovery_code(lower).error(), "Invalid recovery code");
  }
  // The code is compared exactly: a leading space is not trimmed. Neither this refusal nor the
  // earlier ones use up the code, as its success below shows.
  EXPECT_EQ(v.unlock_with_recovery_code(" " + (*second)[1]).error(), "Invalid recovery code");

  const std::string pass_before = stored_passphrase(f);
  ASSERT_TRUE(v.unlock_with_recovery_code((*second)[1]));
  EXPECT_TRUE(v.is_unlocked());
  EXPECT_EQ(v.get("keep")->value(), "me");
  EXPECT_NE(stored_passphrase(f), pass_before) << "switched to a new random passphrase";
  EXPECT_EQ(stored_passphrase(f).size(), 43u);
  Vault again = f.vault();
  ASSERT_TRUE(again.unlock(stored_passphrase(f)));
  v.lock();
  EXPECT_EQ(v.unlock_with_recovery_code((*second)[1]).error(), "Invalid recovery code");
  // Another code of the same set still works after the first changed the passphrase, so codes are
  // not tied to the passphrase in force when they were made.
  ASSERT_TRUE(v.unlock_with_recovery_code((*second)[0]));

  v.lock();
  Vault locked = f.vault();
  EXPECT_EQ(locked.generate_recovery_codes().error(), "Vault must be unlocked to generate recovery codes");
}

TEST(VaultRecovery, PlainListIsAcceptedAndWrittenBackProtected) {
  VaultFolder f;
  Vault v = *open_vault_at_startup(f.options());
  ASSERT_TRUE(atomic_file::write_file(f.file(".recovery_codes"), R"(["AAAA-BBBB","CCCC-DDDD"])"));
  v.lock();
  ASSERT_TRUE(v.unlock_with_recovery_code("CCCC-DDDD"));
  auto blob = f.bytes(".recovery_codes");
  EXPECT_EQ(blob.find("AAAA"), std::string::npos);
  // The used code is gone and the rest of the list is sealed, although the file started out as
  // plain text.
  EXPECT_EQ(*f.protection->unprotect(blob), R"(["AAAA-BBBB"])");
  ASSERT_TRUE(atomic_file::write_file(f.file(".recovery_codes"), R"({"not":"a list"})"));
  EXPECT_FALSE(v.unlock_with_recovery_code("AAAA-BBBB"));
}

TEST(VaultRecovery, MissingStoredPassphraseFallsBackToLegacyAndSpendsTheCode) {
  VaultFolder f;
  Vault v = *open_vault_at_startup(f.options());
  auto codes = *v.generate_recovery_codes();
  std::filesystem::remove(f.file(".vault_passphrase"));
  v.lock();
  // The error concerns the passphrase, not the code: the code was accepted, but without the stored
  // passphrase the vault did not open. The second try shows that the code is spent even so.
  EXPECT_EQ(v.unlock_with_recovery_code(codes[0]).error(), "Wrong passphrase");
  EXPECT_EQ(v.unlock_with_recovery_code(codes[0]).error(), "Invalid recovery code");
}

TEST(VaultReset, LockedVaultBecomesEmptyAndOldCodesStillWork) {
  VaultFolder f;
  Vault v = *open_vault_at_startup(f.options());
  ASSERT_TRUE(v.set("gone", 1));
  auto codes = *v.generate_recovery_codes();
  // Reset replaces the passphrase and the entries but must leave this file byte for byte, so that
  // codes the user has written down still open the emptied vault.
  const std::string codes_file = f.bytes(".recovery_codes");
  const std::string old_pass = stored_passphrase(f);
  v.lock();
  ASSERT_TRUE(v.reset());
  EXPECT_TRUE(v.is_unlocked());
  EXPECT_TRUE(v.initialized());
  EXPECT_TRUE(v.entries().empty());
  EXPECT_EQ(f.bytes("vault.json").size(), 62u);
  EXPECT_NE(stored_passphrase(f), old_pass);
  EXPECT_EQ(f.bytes(".recovery_codes"), codes_file);
  v.lock();
  ASSERT_TRUE(v.unlock_with_recovery_code(codes[3]));
  EXPECT_TRUE(v.entries().empty());
  auto next = open_vault_at_startup(f.options());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->is_unlocked());
}

}  // namespace
}  // namespace kelo::test

namespace kelo::test {
namespace {

TEST(DataProtection, DefaultKeyLivesInTheUserConfigFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv. Whether
  // the variable was set at all is kept in `old`, so that unset and empty are restored
  // differently.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
  EXPECT_EQ(DataProtection::default_key_file(), std::filesystem::path("/somewhere/config/kelo/data-protection.key"));
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  // A relative value is ignored and the path falls back to .config/kelo/data-protection.key. Going
  // up two folders from the file checks that without depending on the home folder.
  EXPECT_EQ(DataProtection::default_key_file().filename(), "data-protection.key");
  EXPECT_EQ(DataProtection::default_key_file().parent_path().parent_path().filename(), ".config");
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace kelo::test

namespace kelo::test {
namespace {

TEST(VaultStartup, MigrationCutShortIsFinishedAtTheNextStart) {
  flags::vault_auto_unlock_failed().store(false);
  VaultFolder f;
  make_foreign_vault(f, "qivu");
  // The first start stored its machine passphrase, then died before re-encrypting.
  ASSERT_TRUE(f.vault().machine_passphrase(true));
  // The stored passphrase does not open the vault at this point, because the file is still under
  // the older one. The start has to try that one as well and finish the re-encryption, not report
  // a changed passphrase.
  auto v = open_vault_at_startup(f.options());
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(v->is_unlocked());
  EXPECT_FALSE(flags::vault_auto_unlock_failed().load());
  std::string plain;
  // Opening alone would not prove the migration: the file itself must now decrypt with the stored
  // passphrase, with the old entry still in it.
  EXPECT_TRUE(independent_decrypt(f.bytes("vault.json"), stored_passphrase(f), kTestIterations, plain));
  EXPECT_EQ(v->get("llm_key_openai")->value(), "sk-legacy");
}

}  // namespace
}  // namespace kelo::test
