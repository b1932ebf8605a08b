// Starting the program anew after this process ends: the new program runs
// only once the old process has gone, so it finds the single-instance lock
// free and becomes the instance; it gets none of the old process's
// descriptors.
#include "platform/relaunch.hpp"
#include "platform/single_instance.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

using namespace kelo;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Relaunch, TheNewProgramRunsAfterTheOldProcessEndedAndTakesTheInstance) {
  // The old process is this test run again in a process of its own; it finds
  // the folder through the environment it inherits.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kRootVar = "KELO_RELAUNCH_TEST_ROOT";
  std::optional<test::TempDir> tmp;
  fs::path root;
  if (const char* given = std::getenv(kRootVar)) {
    root = given;
  } else {
    tmp.emplace();
    root = tmp->path();
    ::setenv(kRootVar, root.c_str(), 1);
  }
  const fs::path dir = root / "instance";
  const std::string name = "relaunch-test";
  const fs::path ended = root / "ended";
  const fs::path out = root / "out.txt";
  constexpr int kStray = 100;  // a descriptor the old process leaves open across programs
  // What the new program sees, written at once when it starts.
  const std::string script =
      "{ cat '" + ended.string() + "' 2>/dev/null || echo 'old process still running'; "
      "flock -n '" + (dir / (name + ".lock")).string() + "' true && echo 'lock free' || echo 'lock held'; "
      "[ -e /proc/$$/fd/" + std::to_string(kStray) + " ] && echo 'descriptor inherited' || echo 'no stray descriptor'; "
      "} > '" + out.string() + ".part' && mv '" + out.string() + ".part' '" + out.string() + "'";

  // The old process: holds the instance, starts the new program, lingers a
  // while (a new program that did not wait would run meanwhile) and ends.
  EXPECT_EXIT(
      {
        bool handed = false;
        auto instance = SingleInstance::acquire(dir, name, {{"old"}, "/"}, &handed);
        if (!instance || !*instance) ::_exit(10);
        int stray = ::open("/dev/null", O_RDONLY);
        if (stray < 0 || ::dup2(stray, kStray) != kStray) ::_exit(11);
        if (!start_after_exit("/bin/sh", {"sh", "-c", script})) ::_exit(12);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::ofstream(ended) << "old process ended\n";
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  ::unsetenv(kRootVar);
  for (int i = 0; i < 400 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_text(out), "old process ended\nlock free\nno stray descriptor\n");
}

TEST(Relaunch, NothingStartsWithoutArgumentsAndTheOwnProgramIsThisTestBinary) {
  EXPECT_FALSE(start_after_exit("/bin/sh", {}));
  const fs::path self = own_program();
  EXPECT_TRUE(self.is_absolute()) << self;
  EXPECT_EQ(fs::canonical(self), fs::canonical("/proc/self/exe"));
}

}  // namespace
