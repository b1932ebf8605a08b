// A child process saves and changes passphrases in a loop and is killed
// (SIGKILL) at an arbitrary moment; the vault must then open with the
// passphrase of just before or just after, holding every committed entry.
#include "vault_fixture.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace kelo::test {
namespace {

void note(int fd, const std::string& line) {
  std::string l = line + "\n";
  (void)::write(fd, l.data(), l.size());
}

VaultOptions child_options(const char* home, const char* key) {
  VaultOptions o;
  o.home = home;
  o.iterations = kTestIterations;
  o.protection = std::make_shared<DataProtection>(key);
  return o;
}

// Runs only when started by the test below.
TEST(VaultCrashChild, Run) {
  const char* home = std::getenv("KELO_VAULT_CRASH_HOME");
  const char* key = std::getenv("KELO_VAULT_CRASH_KEY");
  const char* progress = std::getenv("KELO_VAULT_CRASH_PROGRESS");
  const char* round = std::getenv("KELO_VAULT_CRASH_ROUND");
  if (!home || !key || !progress || !round) GTEST_SKIP() << "helper of the crash test";
  int fd = ::open(progress, O_WRONLY | O_APPEND | O_CREAT, 0600);
  auto v = open_vault_at_startup(child_options(home, key));
  if (!v || !v->is_unlocked()) {
    note(fd, "open-failed");
    std::_Exit(2);
  }
  for (int i = 0;; ++i) {
    std::string tag = std::string(round) + "-" + std::to_string(i);
    if (i % 4 == 3) {
      std::string pass = "pass-" + tag;
      note(fd, "changing " + pass);
      if (!v->change_passphrase(pass)) std::_Exit(3);
      note(fd, "changed " + pass);
    } else {
      if (!v->set("entries.k" + tag, i)) std::_Exit(4);
      note(fd, "set k" + tag);
    }
  }
}

TEST(VaultCrash, KilledMidSaveAlwaysReopens) {
  VaultFolder f;
  const auto progress = f.dir.path() / "progress";
  std::mt19937 rng(12345);
  std::set<std::string> committed;
  std::string last_changed;  // the passphrase going into a round, which may change none
  {
    // The vault the first round opens, made here so its passphrase is known:
    // a kill inside the first change leaves that one.
    auto first = open_vault_at_startup(f.options());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->finish_making());
    ASSERT_TRUE(first->is_unlocked());
    auto pass = first->read_machine_passphrase();
    ASSERT_TRUE(pass);
    last_changed = *pass;
  }
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Env env = current_env();
    env["KELO_VAULT_CRASH_HOME"] = f.home.string();
    env["KELO_VAULT_CRASH_KEY"] = f.protection->key_file().string();
    env["KELO_VAULT_CRASH_PROGRESS"] = progress.string();
    env["KELO_VAULT_CRASH_ROUND"] = std::to_string(round);
    std::filesystem::remove(progress);
    {
      Subprocess child({"/proc/self/exe", "--gtest_filter=VaultCrashChild.Run"}, env);
      // Start the random delay once the child is at work: process start-up
      // time varies with the machine and what the test binary links.
      for (int i = 0; i < 1000 && read_file(progress).find("set ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 160));
      child.signal(SIGKILL);
      child.wait();
    }
    std::istringstream lines(read_file(progress));
    std::string line, in_flight;
    int sets = 0;
    while (std::getline(lines, line)) {
      ASSERT_NE(line, "open-failed");
      if (line.starts_with("set ")) {
        committed.insert(line.substr(4));
        ++sets;
      } else if (line.starts_with("changing ")) {
        in_flight = line.substr(9);
      } else if (line.starts_with("changed ")) {
        last_changed = line.substr(8);
        in_flight.clear();
      }
    }
    ASSERT_GT(sets, 0) << "the child did some work before the kill";

    auto v = open_vault_at_startup(f.options());
    ASSERT_TRUE(v) << v.error();
    ASSERT_TRUE(v->is_unlocked());
    auto stored = v->read_machine_passphrase();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == last_changed || *stored == in_flight)
        << *stored << " last " << last_changed << " in flight " << in_flight;
    last_changed = *stored;
    Vault check = f.vault();
    ASSERT_TRUE(check.unlock(*stored));
    auto entries = check.get("entries");
    ASSERT_TRUE(entries && entries->has_value());
    for (const auto& k : committed) EXPECT_TRUE((*entries)->contains(k)) << "lost " << k;
  }
}

}  // namespace
}  // namespace kelo::test
