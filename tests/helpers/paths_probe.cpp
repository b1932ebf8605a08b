// Prints the paths a fresh process computes, then changes KELO_HOME and prints
// the home again: the value must not move.
#include "core/paths.hpp"

#include <cstdio>
#include <cstdlib>

int main() {
  using namespace kelo::paths;
  std::printf("home=%s\n", app_home().c_str());
  std::printf("db=%s\n", (app_home() / "kelo.db").c_str());
  std::printf("skills=%s\n", gateway_skills_dir().c_str());
  std::printf("logs=%s\n", log_dir().c_str());
  setenv("KELO_HOME", "/somewhere/else", 1);
  std::printf("home_after=%s\n", app_home().c_str());
  return 0;
}
