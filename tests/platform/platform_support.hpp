#pragma once
// Shared by the window-side tests: where the sources lie (read from the
// build's cache, so it holds however the build folder was placed) and a shell
// that records what the window would do.
#include "platform/shell.hpp"
#include "support/build_paths.hpp"
#include "support/recording_shell.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

inline std::filesystem::path source_dir() {
  std::ifstream cache(std::filesystem::path(test::test_bin_dir()).parent_path() / "CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return {};
}

inline std::filesystem::path platform_fixture() { return source_dir() / "tests" / "platform" / "fixture_dist"; }

}  // namespace kelo::test
