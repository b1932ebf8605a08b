/*
 * Checks how the data home, the log folder and the folders below the home are chosen and created.
 * The pure path rules are tested through a lookup built from a map, so those cases leave the real
 * environment alone. What depends on the process-wide home goes through a helper program, whose
 * name=value output is read back into a map. The folder tests work on real temporary directories
 * and look at modes and at what exists after success or failure.
 */
#include "core/paths.hpp"
#include "support/build_paths.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace kelo;

namespace {

paths::EnvLookup table(std::map<std::string, std::string> vars) {
  // The map is captured by copy, so the lookup stays valid after the caller's temporary map is
  // gone.
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    // An absent name gives nullopt while a name set to "" gives an empty string. The cases rely on
    // that difference: an empty KELO_HOME yields an empty home, an absent one falls back to HOME.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppHome, ChosenFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path home;
  } cases[] = {
      {{{"KELO_HOME", "/data/k"}, {"HOME", "/home/u"}}, "/data/k"},
      {{{"KELO_HOME", ""}, {"HOME", "/home/u"}}, ""},
      {{{"HOME", "/home/u"}}, "/home/u/.kelo"},
      {{{"KELO_HOME", "/bad\xff"}, {"HOME", "/home/u"}}, "/home/u/.kelo"},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) EXPECT_EQ(paths::compute_app_home(table(c.env)), c.home);
}

TEST(LogDir, FollowsTheXdgDataFolder) {
  EXPECT_EQ(paths::compute_log_dir(table({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})), "/x/kelo/logs");
  // A relative XDG_DATA_HOME counts as unset, so the result falls back to the folder under HOME.
  EXPECT_EQ(paths::compute_log_dir(table({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})), "/h/.local/share/kelo/logs");
  EXPECT_EQ(paths::compute_log_dir(table({{"HOME", "/h"}})), "/h/.local/share/kelo/logs");
}

// Each run is a fresh process, since the home is fixed at first use.
std::map<std::string, std::string> probe(const test::Env& env, const fs::path& cwd) {
  auto [status, out] = test::run_program({test::test_bin_dir() + "/kelo_paths_probe"}, env, cwd);
  EXPECT_EQ(status, 0);
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    // On a last line without a newline, nl is npos and the count is huge; substr cuts it at the
    // end of the text.
    std::string line = out.substr(start, nl - start);
    auto eq = line.find('=');
    // The split is at the first '=', so a value may hold more of them: "a=b=c" gives "b=c" for
    // "a".
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    start = nl == std::string::npos ? out.size() : nl + 1;
  }
  return values;
}

TEST(AppHome, InFreshProcessesSetEmptyAndUnset) {
  test::TempDir tmp;
  test::Env base{{"HOME", tmp.path().string()}, {"PATH", "/usr/bin:/bin"}};

  auto set = base;
  set["KELO_HOME"] = (tmp.path() / "custom").string();
  auto v = probe(set, tmp.path());
  EXPECT_EQ(v["home"], (tmp.path() / "custom").string());
  EXPECT_EQ(v["home_after"], v["home"]) << "changing KELO_HOME later changes nothing";
  EXPECT_EQ(v["skills"], (tmp.path() / ".openclaw/skills").string()) << "KELO_HOME does not move it";

  auto empty = base;
  empty["KELO_HOME"] = "";
  v = probe(empty, tmp.path());
  EXPECT_EQ(v["home"], "");
  EXPECT_EQ(v["db"], "kelo.db") << "data paths are relative to the working folder";

  v = probe(base, tmp.path());
  EXPECT_EQ(v["home"], (tmp.path() / ".kelo").string());
  EXPECT_EQ(v["logs"], (tmp.path() / ".local/share/kelo/logs").string());
}

TEST(EnsureDataDirs, CreatesEveryFolderWithMissingParents) {
  test::TempDir tmp;
  fs::path home = tmp.path() / "not" / "yet";
  ASSERT_TRUE(paths::ensure_data_dirs(home));
  for (const char* d : {"sessions", "sessions/archive", "skills", "models", "insights", "audit", "plugins",
                        "app_guides", "semantic_maps"}) {
    EXPECT_TRUE(fs::is_directory(home / d)) << d;
  }
  EXPECT_TRUE(paths::ensure_data_dirs(home)) << "existing folders count as success";
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so a directory's 040700 compares as 0700, yet setuid,
  // setgid and sticky bits would still show.
  return st.st_mode & 07777;
}

// The home holds task data: owner only, whatever the umask, and a folder an
// earlier start left 0755 is tightened.
TEST(EnsureDataDirs, HomeIsPrivate) {
  test::TempDir tmp;
  // The umask belongs to the whole process. Fixing it at 022 makes the parent's mode predictable:
  // 0777 less 022 is 0755.
  const mode_t old_mask = ::umask(022);
  fs::path fresh = tmp.path() / "parent" / ".kelo";
  ASSERT_TRUE(paths::ensure_data_dirs(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "parent"), 0755u) << "folders above the home keep the usual mode";

  fs::path old = tmp.path() / "old";
  fs::create_directories(old / "sessions");
  ::chmod(old.c_str(), 0755);
  ASSERT_TRUE(paths::ensure_data_dirs(old));
  EXPECT_EQ(mode_of(old), 0700u);
  EXPECT_TRUE(fs::is_directory(old / "semantic_maps"));
  ::umask(old_mask);
}

TEST(EnsureDataDirs, StopsAtTheFirstFailure) {
  test::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  // The temporary stream closes at the end of this statement, so the plain file is in place before
  // the folders are made.
  std::ofstream(home / "models") << "a file in the way";
  auto st = paths::ensure_data_dirs(home);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("models"), std::string::npos) << st.error();
  for (const char* d : {"sessions", "sessions/archive", "skills"}) EXPECT_TRUE(fs::is_directory(home / d)) << d;
  // These come after "models" in the creation order, so their absence shows that the work stopped
  // there.
  for (const char* d : {"insights", "audit", "plugins", "app_guides", "semantic_maps"}) {
    EXPECT_FALSE(fs::exists(home / d)) << d << " must not be attempted";
  }
}

}  // namespace
