#pragma once
// Starting a program as a child in tests, with an environment of our choosing.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelo::test {

using Env = std::map<std::string, std::string>;

// The current environment as a map, to copy and change.
Env current_env();

class Subprocess {
 public:
  Subprocess(std::vector<std::string> argv, const Env& env, const std::filesystem::path& cwd = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Exit status, or nothing when it is still running at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // All of standard output (reads until the child closes it).
  std::string read_stdout();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::optional<int> status_;
};

// Runs to the end and returns {exit status, standard output}.
std::pair<int, std::string> run_program(std::vector<std::string> argv, const Env& env,
                                        const std::filesystem::path& cwd = {});

std::string read_file(const std::filesystem::path& p);

// Whether this system lets a process make a user and mount namespace of its
// own and map itself in it, as the launcher does for a gateway's /tmp.
bool user_namespaces_allowed();

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelo::test
