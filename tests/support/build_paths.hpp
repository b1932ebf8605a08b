#pragma once
// Where this build tree put the programs the tests start. Only the one file
// CMake generates from build_paths.cpp.in holds the tree's folder, so the
// compiled text of every other test file is the same in a clone elsewhere and
// the compiler cache serves it there.
#include <string>

namespace kelo::test {

const std::string& kelo_binary();
// The source tree, for the tests of its scripts.
const std::string& source_dir();
// The folder of the test programs and the small helper programs beside them.
const std::string& test_bin_dir();
const std::string& fake_gateway_binary();
const std::string& cloud_standin_binary();

}  // namespace kelo::test
