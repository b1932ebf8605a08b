#include "app/app.hpp"
#include "commands/registry.hpp"

int main() { return kelo::program_main(kelo::commands::register_all); }
