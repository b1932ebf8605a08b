// The kelo executable end to end: first log line, data folders, clean stop.
#include "support/subprocess.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace kelo;

namespace {

std::string today_utc() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

test::Env env_for(const fs::path& root) {
  return {{"HOME", (root / "home").string()},
          {"KELO_HOME", (root / "data").string()},
          {"XDG_DATA_HOME", (root / "xdg").string()},
          {"PATH", "/usr/bin:/bin"},
          {"NO_COLOR", "1"}};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; ++p) ++n;
  return n;
}

// Waits until the log shows the n-th run's setup step.
void wait_for_setup(const fs::path& log_dir, std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (count(test::read_file(log_dir / ("kelo.log." + today_utc())), "[Setup] Application home") >= n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "kelo did not reach its setup step";
}

bool eventually_directory(const fs::path& dir) {
  for (int i = 0; i < 1000 && !fs::is_directory(dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::is_directory(dir);
}

TEST(Program, StartsLogsCreatesFoldersAndStopsOnSignal) {
  test::TempDir tmp;
  fs::path log_dir = tmp.path() / "xdg" / "kelo" / "logs";
  for (int run = 0; run < 2; ++run) {
    test::Subprocess kelo({test::kelo_binary()}, env_for(tmp.path()), tmp.path());
    fs::path sessions = tmp.path() / "data" / "sessions" / "archive";
    wait_for_setup(log_dir, run + 1);
    // The setup step logs before it creates the folders.
    EXPECT_TRUE(eventually_directory(sessions));
    EXPECT_TRUE(eventually_directory(tmp.path() / "data" / "semantic_maps"));
    kelo.signal(run == 0 ? SIGTERM : SIGINT);
    auto status = kelo.wait();
    ASSERT_TRUE(status.has_value()) << "kelo did not stop";
    EXPECT_EQ(*status, 0);
  }
  std::string log = test::read_file(log_dir / ("kelo.log." + today_utc()));
  std::string first = log.substr(0, log.find('\n'));
  EXPECT_NE(first.find(" INFO kelo: Kelo starting. Log dir: " + log_dir.string()), std::string::npos) << first;
  EXPECT_EQ(first.find("\x1b["), std::string::npos) << "no colour codes";
  // Two runs on one day append to the same file, and each flushed its last line.
  EXPECT_EQ(count(log, "Kelo starting."), 2u);
  EXPECT_EQ(count(log, "Kelo stopped."), 2u);
}

TEST(Program, UnwritableLogFolderStillStarts) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "xdg");
  std::ofstream(tmp.path() / "xdg" / "kelo") << "a file where the folder should be";
  test::Subprocess kelo({test::kelo_binary()}, env_for(tmp.path()), tmp.path());
  for (int i = 0; i < 400 && !fs::exists(tmp.path() / "data" / "semantic_maps"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::is_directory(tmp.path() / "data" / "semantic_maps"));
  kelo.signal(SIGTERM);
  auto status = kelo.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
