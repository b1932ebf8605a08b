#pragma once
// The size a benchmark's large fixture is built at. A default run (the one
// every CI run makes) builds the smaller size, so the whole executable runs
// in a couple of minutes and still prints every figure against its floor;
// KELO_BENCH_FULL=1 in the environment builds the full sizes the figures'
// targets are stated for. A row whose figure depends on the size says the
// size it ran at in a counter.
#include <cstdlib>
#include <string_view>

namespace kelo::bench {

inline bool full_size() {
  static const bool full = [] {
    const char* v = std::getenv("KELO_BENCH_FULL");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return full;
}

// `full` with KELO_BENCH_FULL=1, `small` otherwise.
template <class T>
T sized(T full, T small) {
  return full_size() ? full : small;
}

}  // namespace kelo::bench
