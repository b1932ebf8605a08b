// What the program's own arguments ask for, and what `kelo` prints and ends
// with when it is asked for help, its version or an option it does not have.
#include "app/app.hpp"
#include "support/build_paths.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kelo;

namespace {

using Action = CommandLine::Action;

TEST(CommandLine, ReadsHelpVersionLinksAndRefusesUnknownOptions) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    const char* error;
  };
  const Case cases[] = {
      {{"kelo"}, Action::run, ""},
      {{"kelo", "kelo://checkout/success?session_id=x"}, Action::run, ""},
      {{"kelo", "kelo://a", "kelo://b"}, Action::run, ""},
      {{"kelo", "--automation"}, Action::run, ""},
      {{"kelo", "-"}, Action::run, ""},
      {{"kelo", "--help"}, Action::help, ""},
      {{"kelo", "-h"}, Action::help, ""},
      {{"kelo", "--version"}, Action::version, ""},
      // Help wins wherever it stands, even after an option that is refused alone.
      {{"kelo", "--version", "--help"}, Action::help, ""},
      {{"kelo", "--bogus", "--help"}, Action::help, ""},
      {{"kelo", "--bogus"}, Action::refuse, "unknown option '--bogus'"},
      {{"kelo", "kelo://a", "-x"}, Action::refuse, "unknown option '-x'"},
      {{"kelo", "--help=yes"}, Action::refuse, "unknown option '--help=yes'"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto read = read_command_line(c.args);
    EXPECT_EQ(read.action, c.action);
    EXPECT_EQ(read.error, c.error);
  }
}

// The program run with the arguments, its standard error joined to its
// output; nothing when it is still running after its bound.
std::optional<std::pair<int, std::string>> run_kelo(const fs::path& root, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", test::kelo_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::Subprocess kelo(argv,
                        {{"HOME", (root / "home").string()},
                         {"KELO_HOME", (root / "data").string()},
                         {"XDG_DATA_HOME", (root / "xdg").string()},
                         {"PATH", "/usr/bin:/bin"}},
                        root);
  auto status = kelo.wait(std::chrono::seconds(20));
  if (!status) return std::nullopt;
  return std::pair{*status, kelo.read_stdout()};
}

TEST(CommandLine, TheProgramPrintsAndEndsWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* output_has;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: kelo [kelo://LINK]"},
      {{"-h"}, 0, "--version      print the version and exit"},
      {{"--version"}, 0, "Kelo 1.0.25\n"},
      {{"--bogus"}, 2, "kelo: unknown option '--bogus'\nTry 'kelo --help' for more information.\n"},
      {{"kelo://checkout/success", "--no-such"}, 2, "unknown option '--no-such'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    test::TempDir tmp;
    auto ran = run_kelo(tmp.path(), c.args);
    ASSERT_TRUE(ran) << "kelo started instead of ending";
    EXPECT_EQ(ran->first, c.status);
    EXPECT_NE(ran->second.find(c.output_has), std::string::npos) << ran->second;
    // Nothing started: no log, no data folder.
    EXPECT_FALSE(fs::exists(tmp.path() / "xdg" / "kelo"));
    EXPECT_FALSE(fs::exists(tmp.path() / "data"));
  }
}

}  // namespace
