// libFuzzer's entry points for the one fuzzing program: the target named by
// KELO_FUZZ_TARGET is picked before the first input, and every input goes to
// it alone.
#include "fuzz_target.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace kelo::fuzz {
namespace {

struct Entry {
  OneInput one_input = nullptr;
  Init init = nullptr;
};

// Filled by the targets' static registrations, before main.
std::map<std::string, Entry>& targets() {
  static std::map<std::string, Entry> all;
  return all;
}

OneInput chosen = nullptr;

}  // namespace

bool register_target(const char* name, OneInput one_input) {
  targets()[name].one_input = one_input;
  return true;
}

bool register_init(const char* name, Init init) {
  targets()[name].init = init;
  return true;
}

}  // namespace kelo::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace kelo::fuzz;
  const char* name = std::getenv("KELO_FUZZ_TARGET");
  auto it = name ? targets().find(name) : targets().end();
  if (it == targets().end() || !it->second.one_input) {
    std::fprintf(stderr, "KELO_FUZZ_TARGET must name one of the fuzz targets:\n");
    for (const auto& [n, entry] : targets()) std::fprintf(stderr, "  %s\n", n.c_str());
    std::exit(2);
  }
  if (it->second.init) it->second.init();
  chosen = it->second.one_input;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kelo::fuzz::chosen(data, size);
}
