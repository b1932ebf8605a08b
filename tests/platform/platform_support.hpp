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

inline std::filesystem::path platform_fixture() { return std::filesystem::path(source_dir()) / "tests" / "platform" / "fixture_dist"; }

}  // namespace kelo::test
