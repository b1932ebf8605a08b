#include "vault_fixture.hpp"

#include "core/atomic_file.hpp"
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace kelo::test {
namespace {

using nlohmann::json;

TEST(VaultStore, FreshUnlockWritesSaltAndEmptyFileThatIndependentCodeOpens) {
  VaultFolder f;
  Vault v = f.vault();
  EXPECT_FALSE(v.initialized());
  EXPECT_FALSE(v.is_unlocked());
  ASSERT_TRUE(v.unlock("pass one"));
  EXPECT_TRUE(v.initialized());
  EXPECT_TRUE(v.is_unlocked());
  EXPECT_EQ(f.bytes(".vault_key").size(), 32u);
  std::string file = f.bytes("vault.json");
  ASSERT_EQ(file.size(), 62u);
  EXPECT_EQ(file.substr(0, 32), f.bytes(".vault_key"));

  ASSERT_TRUE(v.set("teller.enrollments", json::array({"e1"})));
  ASSERT_TRUE(v.set("llm_key_openai", "sk-123"));
  std::string plain;
  ASSERT_TRUE(independent_decrypt(f.bytes("vault.json"), "pass one", kTestIterations, plain));
  EXPECT_EQ(json::parse(plain), json::parse(R"({"llm_key_openai":"sk-123","teller":{"enrollments":["e1"]}})"));
  EXPECT_EQ(plain.find(' '), std::string::npos) << "compact form";
  EXPECT_FALSE(independent_decrypt(f.bytes("vault.json"), "pass two", kTestIterations, plain));
  // Owner-only file; no temporary file left behind.
  struct stat st {};
  ASSERT_EQ(::stat(f.file("vault.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_FALSE(std::filesystem::exists(atomic_file::temp_for(f.file("vault.json"))));
}

// The file of a vault under "right" holding a = 1.
std::string vault_with_one_entry(VaultFolder& f) {
  Vault v = f.vault();
  EXPECT_TRUE(v.unlock("right"));
  EXPECT_TRUE(v.set("a", 1));
  return f.bytes("vault.json");
}

// The file's structure and the key are checked apart: a damaged file is
// said to be damaged, with its path, and only a key proven wrong is a wrong
// passphrase.
TEST(VaultStore, DamagedFileAndWrongPassphraseAreToldApart) {
  VaultFolder f;
  const std::string good = vault_with_one_entry(f);
  const std::string damaged = "The vault file " + f.file("vault.json").string() + " is damaged (";
  auto cut = [&](std::size_t n) { return good.substr(0, n); };
  auto flip = [&](std::size_t at) {
    std::string bad = good;
    bad[at] ^= 1;
    return bad;
  };
  struct Case {
    const char* name;
    std::string content;
    const char* passphrase;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", cut(0), "right", damaged + "0 bytes, too short to hold a sealed vault)"},
      {"header only", cut(44), "right", damaged + "44 bytes, too short to hold a sealed vault)"},
      {"no room for the tag", cut(61), "wrong", damaged + "61 bytes, too short to hold a sealed vault)"},
      {"last byte cut", cut(good.size() - 1), "right", damaged + "its sealed data does not verify with the right key)"},
      {"nonce flipped", flip(32), "right", damaged + "its sealed data does not verify with the right key)"},
      {"data flipped", flip(50), "right", damaged + "its sealed data does not verify with the right key)"},
      {"intact, wrong passphrase", good, "wrong", "Wrong passphrase"},
      {"cut, wrong passphrase", cut(good.size() - 1), "wrong", "Wrong passphrase"},
      {"overwritten", std::string(good.size(), 'j'), "right", damaged + "its sealed data does not verify with the right key)"},
      {"overwritten, wrong passphrase", std::string(good.size(), 'j'), "wrong", "Wrong passphrase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(atomic_file::write_file(f.file("vault.json"), c.content));
    Vault v = f.vault();
    auto s = v.unlock(c.passphrase);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    EXPECT_FALSE(v.is_unlocked());
  }
  ASSERT_TRUE(atomic_file::write_file(f.file("vault.json"), good));
  EXPECT_TRUE(f.vault().unlock("right"));
  // A vault kept before there was a key check can't tell: it says wrong, and
  // the next good unlock keeps a check.
  std::filesystem::remove(f.file(".vault_check"));
  ASSERT_TRUE(atomic_file::write_file(f.file("vault.json"), flip(50)));
  EXPECT_EQ(f.vault().unlock("right").error(), "Wrong passphrase");
  ASSERT_TRUE(atomic_file::write_file(f.file("vault.json"), good));
  EXPECT_TRUE(f.vault().unlock("right"));
  EXPECT_TRUE(f.has(".vault_check"));
  ASSERT_TRUE(atomic_file::write_file(f.file("vault.json"), flip(50)));
  EXPECT_TRUE(f.vault().unlock("right").error().starts_with(damaged));
  std::filesystem::remove(f.file("vault.json"));
  Vault v = f.vault();
  EXPECT_FALSE(v.initialized());
}

// The salt is kept beside the vault: a file whose own salt is damaged opens
// with the right passphrase from the kept one, is kept as a dated copy and
// written whole again; a wrong passphrase is still wrong, and with neither
// salt opening it the file is called damaged, never a wrong passphrase.
TEST(VaultStore, ADamagedSaltOpensFromTheKeptOne) {
  VaultFolder f;
  const std::string good = vault_with_one_entry(f);
  std::string bad = good;
  for (std::size_t i = 0; i < 8; ++i) bad[i] = static_cast<char>(~bad[i]);
  ASSERT_TRUE(atomic_file::write_file(f.file("vault.json"), bad));
  EXPECT_EQ(f.vault().unlock("wrong").error(), "Wrong passphrase");
  EXPECT_EQ(f.bytes("vault.json"), bad);
  {
    Vault v = f.vault();
    ASSERT_TRUE(v.unlock("right"));
    EXPECT_EQ(v.get("a")->value(), 1);
  }
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(f.file(""))) {
    if (e.path().filename().string().starts_with("vault.json.damaged-")) copies.push_back(read_file(e.path()));
  }
  EXPECT_EQ(copies, std::vector<std::string>{bad});
  EXPECT_EQ(f.bytes("vault.json").substr(0, 32), good.substr(0, 32));
  EXPECT_TRUE(f.vault().unlock("right"));

  // Without the key check the passphrase can't be proven; the salts still
  // disagree, so the file is the damaged one.
  std::filesystem::remove(f.file(".vault_check"));
  ASSERT_TRUE(atomic_file::write_file(f.file("vault.json"), std::string(good.size(), 'j')));
  EXPECT_EQ(f.vault().unlock("right").error(),
            "The vault file " + f.file("vault.json").string() + " is damaged (its salt disagrees with the one kept in " +
                f.file(".vault_key").string() + ", and the passphrase opens it with neither)");
}

// The file's salt, `.vault_key` and the key check all damaged, each to
// another salt: the check's salt agrees with nothing, so it proves no
// passphrase wrong, and the right one is told the file is damaged (not
// "Wrong passphrase", which leads to a reset).
TEST(VaultStore, ThreeDisagreeingSaltsAreDamageNotAWrongPassphrase) {
  VaultFolder f;
  const std::string good = vault_with_one_entry(f);
  auto flipped = [](std::string bytes) {
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    return bytes;
  };
  ASSERT_TRUE(atomic_file::write_file(f.file("vault.json"), flipped(good)));
  ASSERT_TRUE(atomic_file::write_file(f.file(".vault_key"), std::string(32, 'k')));
  ASSERT_EQ(f.bytes(".vault_check").size(), 64u);
  ASSERT_TRUE(atomic_file::write_file(f.file(".vault_check"), std::string(64, 'c')));
  for (const char* passphrase : {"right", "wrong"}) {
    SCOPED_TRACE(passphrase);
    EXPECT_EQ(f.vault().unlock(passphrase).error(),
              "The vault file " + f.file("vault.json").string() + " is damaged (its salt disagrees with the ones kept in " +
                  f.file(".vault_key").string() + " and " + f.file(".vault_check").string() +
                  ", and the passphrase opens it with none of them)");
  }
}

// A `.vault_key` cut short is named and, once the vault opens, written again
// with the salt that opened it: the next start finds it whole.
TEST(VaultStore, AShortSaltFileIsWrittenAgain) {
  VaultFolder f;
  const std::string good = vault_with_one_entry(f);
  ASSERT_TRUE(atomic_file::write_file(f.file(".vault_key"), good.substr(0, 7)));
  test::LogCapture log("kelo_lib::state");
  ASSERT_TRUE(f.vault().unlock("right"));
  EXPECT_EQ(f.bytes(".vault_key"), good.substr(0, 32));
  EXPECT_TRUE(log.contains("The vault's salt file " + f.file(".vault_key").string() + " is damaged (7 bytes, not 32)"));
  EXPECT_TRUE(log.contains("The vault's salt file " + f.file(".vault_key").string() +
                           " was damaged; it was written again with the salt that opens " +
                           f.file("vault.json").string()));
  const auto said = log.lines().size();
  ASSERT_TRUE(f.vault().unlock("right"));
  EXPECT_EQ(log.lines().size(), said) << "the next start finds nothing to say";
}

// A vault path that is a folder is named with the system's reason.
TEST(VaultStore, AFolderInPlaceOfTheFileIsUnreadable) {
  VaultFolder f;
  std::filesystem::create_directory(f.file("vault.json"));
  Vault v = f.vault();
  auto s = v.unlock("p");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to read vault file: cannot read " + f.file("vault.json").string() +
                           ": Is a directory (os error 21)");
}

TEST(VaultStore, FileThatIsNotAnObjectFailsToParse) {
  VaultFolder f;
  std::string salt(32, 's'), nonce(12, 'n');
  for (const char* text : {"[1,2]", "{\"a\":", "\"x\"", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(text);
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC("p", 1, reinterpret_cast<const unsigned char*>(salt.data()), 32, kTestIterations, EVP_sha256(),
                      32, key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string pt(text), ct(pt.size() + 16, '\0');
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<const unsigned char*>(nonce.data()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &len,
                      reinterpret_cast<const unsigned char*>(pt.data()), static_cast<int>(pt.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ct.data()) + len, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + pt.size());
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_TRUE(atomic_file::write_file(f.file("vault.json"), salt + nonce + ct));
    Vault v = f.vault();
    EXPECT_EQ(v.unlock("p").error(),
              "The vault file " + f.file("vault.json").string() + " is damaged (its content is no vault document)");
  }
}

TEST(VaultStore, DottedPathTable) {
  struct Step {
    const char* op;  // set, get, del
    const char* path;
    const char* value;     // JSON for set; expected JSON for get ("absent" for none)
    const char* expect_a;  // expected entry "a" afterwards ("absent" for none), or nullptr
  };
  const std::vector<std::vector<Step>> scripts = {
      {{"set", "a.b.c", "1", R"({"b":{"c":1}})"}, {"get", "a.b", R"({"c":1})", nullptr}},
      {{"set", "a", "\"text\"", nullptr}, {"set", "a.b", "1", R"({"b":1})"}},
      {{"set", "a", "[1,2]", nullptr}, {"get", "a.0", "absent", nullptr}, {"set", "a.y", "1", R"({"y":1})"}},
      {{"set", "a", R"({"0":"zero"})", nullptr}, {"get", "a.0", "\"zero\"", nullptr}},
      // Empty segments are written by no set; a stored empty member name is
      // still read and deleted by a path with an empty segment.
      {{"set", "a", R"({"":1})", nullptr}, {"get", "a.", "1", nullptr}},
      {{"set", "a", R"({"":{"b":2}})", nullptr}, {"get", "a..b", "2", nullptr}, {"del", "a..b", "", R"({"":{}})"}},
      {{"set", "a.b.c", "1", nullptr}, {"set", "a.b", "5", R"({"b":5})"}, {"get", "a.b.c", "absent", nullptr}},
      {{"set", "a.b", "1", nullptr}, {"del", "a.b", "", "{}"}, {"del", "a.zz.q", "", "{}"}},
      {{"set", "a.b", "null", R"({"b":null})"}, {"get", "a.b", "null", nullptr}, {"del", "a", "", "absent"}},
      {{"set", "a", R"({"z":1,"b":2})", nullptr}, {"get", "a", R"({"b":2,"z":1})", nullptr}},
  };
  VaultFolder f;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE("script " + std::to_string(i));
    Vault v = f.vault();
    ASSERT_TRUE(v.unlock("p"));
    for (auto [name, value] : std::vector(v.entries().begin(), v.entries().end())) ASSERT_TRUE(v.remove(name));
    for (const auto& st : scripts[i]) {
      SCOPED_TRACE(std::string(st.op) + " " + st.path);
      std::string op = st.op;
      if (op == "set") {
        ASSERT_TRUE(v.set(st.path, json::parse(st.value)));
      }
      if (op == "del") {
        ASSERT_TRUE(v.remove(st.path));
      }
      if (op == "get") {
        auto got = v.get(st.path);
        ASSERT_TRUE(got);
        if (std::string(st.value) == "absent") {
          EXPECT_FALSE(got->has_value());
        } else {
          ASSERT_TRUE(got->has_value());
          EXPECT_EQ(**got, json::parse(st.value));
        }
      }
      if (st.expect_a) {
        auto a = v.get("a");
        ASSERT_TRUE(a);
        if (std::string(st.expect_a) == "absent") {
          EXPECT_FALSE(a->has_value());
        } else {
          ASSERT_TRUE(a->has_value());
          EXPECT_EQ(**a, json::parse(st.expect_a));
          EXPECT_EQ(a->value().dump(), json::parse(st.expect_a).dump()) << "members sorted";
        }
      }
    }
    // What memory holds is what the file holds.
    Vault again = f.vault();
    ASSERT_TRUE(again.unlock("p"));
    EXPECT_EQ(again.entries(), v.entries());
  }
}

// A path with an empty segment would write a member named "" somewhere
// nobody asked for: every such path is refused and nothing changes.
TEST(VaultStore, SetRefusesEmptySegments) {
  VaultFolder f;
  Vault v = f.vault();
  ASSERT_TRUE(v.unlock("p"));
  ASSERT_TRUE(v.set("a.b", 1));
  const auto entries = v.entries();
  const std::string file = f.bytes("vault.json");
  for (const char* path : {".", "..", "a..b", "a.", ".a", "a.b.", "a...b", "a.b..c", "..."}) {
    SCOPED_TRACE(path);
    auto s = v.set(path, 2);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Invalid field path '" + std::string(path) + "': a segment between dots is empty");
  }
  // A line break stays escaped in the text.
  EXPECT_EQ(v.set("a\n..b", 2).error(), "Invalid field path 'a\\n..b': a segment between dots is empty");
  EXPECT_EQ(v.entries(), entries);
  EXPECT_EQ(f.bytes("vault.json"), file);
  // A path of non-empty segments is taken as before.
  ASSERT_TRUE(v.set("a.c", 3));
  EXPECT_EQ(**v.get("a"), (json{{"b", 1}, {"c", 3}}));
}

TEST(VaultStore, EmptyPathAndLockedVaultErrors) {
  VaultFolder f;
  Vault v = f.vault();
  EXPECT_EQ(v.get("a").error(), "Vault is locked");
  EXPECT_EQ(v.set("a", 1).error(), "Vault is locked");
  EXPECT_EQ(v.remove("a").error(), "Vault is locked");
  EXPECT_EQ(v.save().error(), "Vault is locked");
  ASSERT_TRUE(v.unlock("p"));
  EXPECT_EQ(v.set("", 1).error(), "Empty field path");
  auto got = v.get("");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  ASSERT_TRUE(v.set("k", "secret"));
  const std::string file = f.bytes("vault.json"), salt = f.bytes(".vault_key");
  v.lock();
  v.lock();
  EXPECT_FALSE(v.is_unlocked());
  EXPECT_TRUE(v.entries().empty());
  EXPECT_EQ(v.get("k").error(), "Vault is locked");
  EXPECT_EQ(f.bytes("vault.json"), file);
  EXPECT_EQ(f.bytes(".vault_key"), salt);
}

TEST(VaultStore, WrongPassphraseWhileUnlockedKeepsEveryEntry) {
  VaultFolder f;
  Vault v = f.vault();
  ASSERT_TRUE(v.unlock("right"));
  ASSERT_TRUE(v.set("a.b", 1));
  ASSERT_TRUE(v.set("c", "two"));
  auto before = v.entries();
  EXPECT_EQ(v.unlock("wrong").error(), "Wrong passphrase");
  EXPECT_TRUE(v.is_unlocked());
  EXPECT_EQ(v.entries(), before);
  // The key kept is still the right one: a later save opens with it.
  ASSERT_TRUE(v.set("d", 3));
  Vault again = f.vault();
  ASSERT_TRUE(again.unlock("right"));
  EXPECT_EQ(again.entries().size(), 3u);
  // Re-unlocking re-reads the file.
  ASSERT_TRUE(v.unlock("right"));
  EXPECT_EQ(v.entries(), again.entries());
}

TEST(VaultStore, EachSaveUsesAFreshNonceAndDeleteOfNothingRewrites) {
  VaultFolder f;
  Vault v = f.vault();
  ASSERT_TRUE(v.unlock("p"));
  ASSERT_TRUE(v.set("a", 1));
  std::string first = f.bytes("vault.json");
  ASSERT_TRUE(v.remove("nothing.here"));
  std::string second = f.bytes("vault.json");
  EXPECT_NE(first.substr(32, 12), second.substr(32, 12));
  EXPECT_EQ(first.substr(0, 32), second.substr(0, 32));
}

// The salt travels with the key: a .vault_key changed or removed behind the
// vault's back never makes a file that no passphrase opens.
TEST(VaultStore, TamperedSaltFileDoesNotBreakLaterSaves) {
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "removed" : "replaced");
    VaultFolder f;
    Vault v = f.vault();
    ASSERT_TRUE(v.unlock("p"));
    const std::string salt = f.bytes(".vault_key");
    if (remove) {
      std::filesystem::remove(f.file(".vault_key"));
    } else {
      ASSERT_TRUE(atomic_file::write_file(f.file(".vault_key"), std::string(32, 'x')));
    }
    ASSERT_TRUE(v.set("a", 1));
    EXPECT_EQ(f.bytes(".vault_key"), salt);
    Vault again = f.vault();
    ASSERT_TRUE(again.unlock("p"));
    EXPECT_EQ(again.get("a")->value(), 1);
  }
}

TEST(VaultStore, FailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
  VaultFolder f;
  Vault v = f.vault();
  ASSERT_TRUE(v.unlock("p"));
  ASSERT_TRUE(v.set("a", 1));
  const std::string file = f.bytes("vault.json");
  // A folder where the temporary file must go makes the write fail.
  const auto temp = atomic_file::temp_for(f.file("vault.json"));
  std::filesystem::create_directory(temp);
  EXPECT_EQ(v.set("b", 2).error(), "Failed to write vault temp file: cannot create " + temp.string() +
                                        ": Is a directory (os error 21)");
  EXPECT_EQ(v.get("b")->value(), 2);
  EXPECT_EQ(f.bytes("vault.json"), file);
  std::filesystem::remove(temp);
  // A rename that fails takes its temporary file away with it.
  std::filesystem::rename(f.file("vault.json"), f.file("saved.json"));
  std::filesystem::create_directories(f.file("vault.json") / "in-the-way");
  auto refused = v.set("b", 2);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to commit vault file: cannot rename onto " +
                                          f.file("vault.json").string() + ": "))
      << refused.error();
  EXPECT_FALSE(std::filesystem::exists(temp));
  std::filesystem::remove_all(f.file("vault.json"));
  std::filesystem::rename(f.file("saved.json"), f.file("vault.json"));
  ASSERT_TRUE(v.set("c", 3));
  Vault again = f.vault();
  ASSERT_TRUE(again.unlock("p"));
  EXPECT_EQ(again.entries().size(), 3u);
}

TEST(VaultLists, EntryNamesAndRecoveryCodeRemoval) {
  VaultEntries e{{"llm_key_openai", 1}, {"llm_key_anthropic", 2}, {"teller", json::object()}};
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(collect_vault_entry_names(e, "llm_key_")),
            (std::vector<std::string>{"llm_key_anthropic", "llm_key_openai"}));
  EXPECT_EQ(collect_vault_entry_names(e, "").size(), 3u);
  EXPECT_TRUE(collect_vault_entry_names(e, "LLM_KEY_").empty());
  EXPECT_TRUE(collect_vault_entry_names(e, "teller.").empty());

  using V = std::vector<std::string>;
  EXPECT_EQ(remove_recovery_code(V{"A", "B", "C"}, "B"), (V{"A", "C"}));
  EXPECT_EQ(remove_recovery_code(V{"AB12-CD34"}, "ab12-cd34"), (V{"AB12-CD34"}));
  EXPECT_EQ(remove_recovery_code(V{"X", "Y", "X"}, "X"), (V{"Y"}));

  struct Split {
    const char* in;
    V out;
  };
  for (const auto& c : {Split{"", {""}}, Split{"a", {"a"}}, Split{"a.b", {"a", "b"}}, Split{".a.", {"", "a", ""}},
                        Split{"a..b", {"a", "", "b"}}}) {
    auto got = split_on_dots(c.in);
    EXPECT_EQ(V(got.begin(), got.end()), c.out) << c.in;
  }
}

// Counts the places in this process's writable memory that hold `len` bytes
// equal to `shifted` with one taken from each byte, so that the text looked
// for never exists itself. Regions that can't be read are skipped. Nothing
// is allocated on the heap while scanning, so a scan leaves the heap as it
// found it.
int copies_in_memory(const char* shifted, std::size_t len) {
  const std::size_t chunk = 1 << 20, maps_room = 1 << 20;
  void* mapped = ::mmap(nullptr, chunk + maps_room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return -1;
  auto* buf = static_cast<unsigned char*>(mapped);
  char* maps = reinterpret_cast<char*>(buf + chunk);
  const auto own_lo = reinterpret_cast<std::uintptr_t>(mapped), own_hi = own_lo + chunk + maps_room;
  std::size_t maps_len = 0;
  if (int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC); fd >= 0) {
    for (ssize_t n; maps_len + 1 < maps_room && (n = ::read(fd, maps + maps_len, maps_room - 1 - maps_len)) > 0;) {
      maps_len += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  maps[maps_len] = '\0';
  int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  int found = 0;
  for (char* line = maps; mem >= 0 && *line;) {
    char* next = std::strchr(line, '\n');
    if (next) *next = '\0';
    std::uintptr_t lo = 0, hi = 0;
    char perms[5] = {};
    bool rw = std::sscanf(line, "%zx-%zx %4s", &lo, &hi, perms) == 3 && perms[0] == 'r' && perms[1] == 'w';
    line = next ? next + 1 : line + std::strlen(line);
    if (!rw) continue;
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's shadow of the whole address space holds no
    // program data, and reading its terabytes would take the test's time.
    if (lo >= 0x00007fff8000ull && hi <= 0x10007fff8000ull) continue;
#endif
    for (std::uintptr_t at = lo; at < hi;) {
      // The scan's own buffers are left out.
      if (at >= own_lo && at < own_hi) {
        at = own_hi;
        continue;
      }
      std::size_t want = std::min<std::uintptr_t>(chunk, hi - at);
      if (at < own_lo) want = std::min<std::uintptr_t>(want, own_lo - at);
      ssize_t got = ::pread(mem, buf, want, static_cast<off_t>(at));
      if (got <= 0) break;
      auto n = static_cast<std::size_t>(got);
      for (std::size_t i = 0; i + len <= n; ++i) {
        std::size_t j = 0;
        while (j < len && buf[i + j] + 1 == static_cast<unsigned char>(shifted[j])) ++j;
        if (j == len) ++found;
      }
      if (n < want) break;
      // Overlap the next read so that a copy across the seam is seen.
      at += n > len ? n - len + 1 : n;
    }
  }
  if (mem >= 0) ::close(mem);
  OPENSSL_cleanse(buf, chunk);
  ::munmap(mapped, chunk + maps_room);
  return found;
}

// After a secret is stored, saved, re-read and the vault is locked, no copy of
// it is left in freed memory: neither the stored text nor the buffers that
// held the plaintext while it was serialized or parsed.
TEST(VaultStore, LockLeavesNoCopyOfASecretInMemory) {
  VaultFolder f;
  // Random letters made in place, kept only shifted by one; a glibc free
  // reuses a chunk's first 16 bytes, so the tail is what is looked for.
  std::string secret(64, '\0');
  ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(secret.size())), 1);
  for (auto& c : secret) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  std::string shifted = secret;
  for (auto& c : shifted) c = static_cast<char>(c + 1);
  const char* tail = shifted.data() + 32;
  const std::size_t tail_len = 32;
  {
    Vault v = f.vault();
    ASSERT_TRUE(v.unlock("pass one"));
    ASSERT_TRUE(v.set("llm_key_openai", secret));
    OPENSSL_cleanse(secret.data(), secret.size());
    ASSERT_TRUE(v.set("account.token", "short"));
    ASSERT_TRUE(v.set("other", json::array({1, 2.5, "x"})));
    ASSERT_TRUE(v.unlock("pass one"));  // parsed again
    ASSERT_TRUE(v.set("llm_key_openai", "replaced"));
    ASSERT_TRUE(v.unlock("pass one"));
    v.lock();
  }
  EXPECT_EQ(copies_in_memory(tail, tail_len), 0);
  // The scan does find a copy that is there.
  std::string present(shifted);
  for (auto& c : present) c = static_cast<char>(c - 1);
  EXPECT_GE(copies_in_memory(tail, tail_len), 1);
  OPENSSL_cleanse(present.data(), present.size());
}

// The vault's own reader gives back every kind of value as it was stored.
TEST(VaultStore, EveryKindOfValueComesBackAfterUnlock) {
  VaultFolder f;
  const std::vector<std::pair<std::string, json>> values = {
      {"text", "plain"},
      {"empty", ""},
      {"escapes", "quote \" backslash \\ slash / \b\f\n\r\t and \x01\x1f"},
      {"unicode", "\u00e9\u4e2d\U0001F642\u2028"},
      {"numbers", json::array({0, -0, 7, -7, 18446744073709551615ull, -9223372036854775807ll - 1, 0.5, -2.5e-300,
                               1.7976931348623157e308})},
      {"nested", json::parse(R"({"a":{"b":[[],{},[{"c":null}],true,false]},"":1})")},
      {"empty object", json::object()},
      {"null", nullptr},
  };
  {
    Vault v = f.vault();
    ASSERT_TRUE(v.unlock("pass"));
    for (const auto& [name, value] : values) ASSERT_TRUE(v.set(name, value)) << name;
  }
  Vault again = f.vault();
  ASSERT_TRUE(again.unlock("pass"));
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    auto got = again.get(name);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, value);
    EXPECT_EQ((*got)->dump(), value.dump());
  }
  EXPECT_EQ(again.get("numbers")->value()[4].type(), json::value_t::number_unsigned);
  EXPECT_EQ(again.get("numbers")->value()[5].type(), json::value_t::number_integer);
}

}  // namespace
}  // namespace kelo::test
