#pragma once
// A user, network and mount namespace of a test's own: loopback up, the
// public documentation range 203.0.113.0/24 answered on loopback without
// being any interface's address (so it is not this machine's own address),
// and the given hosts file in place of /etc/hosts. The test binary runs its
// own disabled tests of `filter` in there.
#include "support/subprocess.hpp"

#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelo::test {

constexpr const char* kTestNetScript = R"sh(
set -eu
exec 2>>"$1"
shift
export PATH="$PATH:/usr/sbin:/sbin"
command -v unshare >/dev/null && command -v ip >/dev/null || exit 125
unshare --user --map-root-user --net --mount true 2>/dev/null || exit 125
exec unshare --user --map-root-user --net --mount sh -c '
  ip link set lo up
  ip route add local 203.0.113.0/24 dev lo
  mount --bind "$1" /etc/hosts
  shift
  exec "$@"' test_net "$@"
)sh";

struct TestNetRun {
  std::optional<int> status;  // 124: not ended within the limit; 125: no namespace here
  std::string out;  // standard output: the inner tests' own report
  std::string err;  // standard error: the programs' logs (the browser's, the gateway's, Kelo's)

  // What to read when it failed: the inner tests' failures first (a report
  // that is cut keeps them), then their whole report, then the end of the
  // logs without the browser's complaints about the missing system bus.
  std::string report() const {
    std::string failures;
    std::istringstream lines(out);
    std::string line;
    int context = 0;
    while (std::getline(lines, line)) {
      if (line.find(": Failure") != std::string::npos || line.rfind("[  FAILED  ]", 0) == 0) context = 12;
      if (context > 0) {
        failures += line + "\n";
        --context;
      }
    }
    std::deque<std::string> tail;
    std::istringstream logs(err);
    while (std::getline(logs, line)) {
      if (line.find("dbus/") != std::string::npos) continue;
      if (line.find("runtime error:") != std::string::npos || line.find("ERROR: AddressSanitizer") != std::string::npos ||
          line.find("ERROR: LeakSanitizer") != std::string::npos || line.rfind("SUMMARY:", 0) == 0) {
        failures += line + "\n";
      }
      tail.push_back(line);
      if (tail.size() > 150) tail.pop_front();
    }
    std::string text = "--- the inner tests' failures:\n" + failures + "--- their report:\n" + out +
                       "--- the last lines of their logs:\n";
    for (const auto& l : tail) text += l + "\n";
    return text;
  }
};

// Runs `argv` with `env` in the test network, bounded as a whole by
// `limit_secs`.
inline TestNetRun run_in_test_net(const std::vector<std::string>& argv, const Env& env, const std::string& hosts,
                                  int limit_secs) {
  TempDir dir;
  const auto script = dir.path() / "test_net.sh";
  const auto hosts_file = dir.path() / "hosts";
  const auto err_file = dir.path() / "stderr";
  std::ofstream(script) << kTestNetScript;
  std::ofstream(hosts_file) << hosts;
  std::vector<std::string> command{"/usr/bin/timeout", std::to_string(limit_secs), "/bin/sh", script.string(),
                                   err_file.string(), hosts_file.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  Subprocess inner(command, env);
  TestNetRun run;
  run.out = inner.read_stdout();
  run.status = inner.wait(std::chrono::seconds(60));
  run.err = read_file(err_file);
  return run;
}

// The running program, or empty.
inline std::string this_program() {
  char self[4096];
  auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = 0;
  return self;
}

// Runs this test binary's `filter` (disabled tests) in the test network,
// bounded as a whole by `limit_secs`.
inline TestNetRun run_in_test_net(const std::string& filter, const std::string& hosts, int limit_secs) {
  const std::string self = this_program();
  if (self.empty()) return {std::nullopt, "the test binary cannot be found", ""};
  return run_in_test_net({self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter}, current_env(), hosts,
                         limit_secs);
}

}  // namespace kelo::test
