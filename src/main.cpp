/*
 * Passes the arguments, program name included, and the command registration to program_main.
 */
#include "app/app.hpp"
#include "commands/registry.hpp"

int main(int argc, char** argv) {
  return kelo::program_main(std::vector<std::string>(argv, argv + argc), kelo::commands::register_all);
}
